# Run by CPack on the staged files before it builds the .deb: a Debian package
# is built in Release mode and carries its man pages and changelog compressed
# (gzip -9n, so the same input gives the same bytes) and a copyright file.
if(NOT CPACK_ZE_BUILD_TYPE STREQUAL "Release")
  message(FATAL_ERROR "the package is built from a Release build, not '${CPACK_ZE_BUILD_TYPE}': "
                      "configure with -DCMAKE_BUILD_TYPE=Release (scripts/package.sh does)")
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docs "${root}/share/doc/${CPACK_PACKAGE_NAME}")

function(gzip_in_place file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed: ${status}")
  endif()
endfunction()

file(GLOB pages "${root}/share/man/man*/*")
foreach(page IN LISTS pages)
  gzip_in_place("${page}")
endforeach()

file(MAKE_DIRECTORY "${docs}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${docs}/changelog"
     "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}, packaged with CPack.\n\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
gzip_in_place("${docs}/changelog")
set(ZE_LOCAL_CONTACT "${CPACK_PACKAGE_CONTACT}")
configure_file("${CPACK_ZE_SOURCE_DIR}/doc/copyright" "${docs}/copyright" @ONLY)
file(CHMOD_RECURSE "${docs}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
