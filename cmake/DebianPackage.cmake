# make deb: the installed files as a Debian package under /usr, named
# fmscope_<version>_<arch>.deb, its run-time dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fmscope)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A placeholder; whoever publishes the package gives -DCPACK_PACKAGE_CONTACT="Name <address>".
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "fmscope maintainers <maintainers@fmscope.invalid>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian shows the long description as it is: lines kept short here.
set(CPACK_PACKAGE_DESCRIPTION "\
fmscope plays a frequency-modulated tone, a sine carrier swept by a slow
sine, through PulseAudio, PipeWire, ALSA or JACK, and draws its waveform
in a window as it plays. A dialog at the terminal picks the output and the
device; keys at the terminal change the two oscillators' frequencies.")
# Directories the package makes as Debian's tools make them, whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The copyright file and the changelog (packaging/), whose latest entry is
# this version.
set(CPACK_FMSCOPE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
file(STRINGS ${CPACK_FMSCOPE_PACKAGING_DIR}/changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^fmscope \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog's latest entry is not version ${PROJECT_VERSION}: ${latest}")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-staging.cmake)
include(CPack)
