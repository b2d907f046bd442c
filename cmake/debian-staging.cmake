# CPack pre-build script: the staged files as Debian's own tools leave them.
# Manual pages and the changelog compressed with gzip -9n (no name or time
# stamp, so the same text gives the same bytes); the copyright file and the
# changelog in the package's doc directory; no .comment section in the
# programs (the compiler's version strings, which strip keeps).
set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

file(GLOB_RECURSE pages "${usr}/share/man/man*/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9n -f "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")
execute_process(COMMAND install -d -m 0755 "${doc}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND install -m 0644 "${CPACK_FMSCOPE_PACKAGING_DIR}/copyright"
                        "${CPACK_FMSCOPE_PACKAGING_DIR}/changelog" "${doc}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9n -f "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)

file(GLOB programs "${usr}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND objcopy --remove-section=.comment "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
