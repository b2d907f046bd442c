# The hardening Debian builds its own packages with, in every build here: the
# flags dpkg-buildflags gives with all its hardening features on (fortified
# libc calls, a strong stack protector, format checks, relro and bind-now;
# PIE is gcc's default). Optimisation and debug information stay the build
# type's.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags (package dpkg-dev) not found: building without the distribution's hardening")
  return()
endif()

# $(dpkg-buildflags --get NAME) as a list, less what the build type decides.
function(fmscope_dpkg_buildflags var name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-all"
                          ${DPKG_BUILDFLAGS} --get ${name}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-O|^-g$")
  set(${var} ${flags} PARENT_SCOPE)
endfunction()

fmscope_dpkg_buildflags(cppflags CPPFLAGS)
fmscope_dpkg_buildflags(cflags CFLAGS)
fmscope_dpkg_buildflags(cxxflags CXXFLAGS)
fmscope_dpkg_buildflags(ldflags LDFLAGS)

# _FORTIFY_SOURCE checks only where the compiler optimises, and warns
# without it (Debug). The sanitizer builds check those calls themselves,
# through their own versions of them, which the fortified ones would bypass.
set(fortify ${cppflags})
list(FILTER fortify INCLUDE REGEX "^-D_FORTIFY_SOURCE")
list(FILTER cppflags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
if(FMSCOPE_SANITIZE)
  set(fortify "")
endif()

add_compile_options(${cppflags} "$<$<NOT:$<CONFIG:Debug>>:${fortify}>"
                    "$<$<COMPILE_LANGUAGE:C>:${cflags}>" "$<$<COMPILE_LANGUAGE:CXX>:${cxxflags}>")
add_link_options(${ldflags})
