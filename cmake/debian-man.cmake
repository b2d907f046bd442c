# CPack pre-build script: Debian wants manual pages compressed with gzip -9n
# (no name or time stamp, so the same page gives the same bytes).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man*/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9n -f "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
