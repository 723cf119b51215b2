# Run by CPack once the install rules have filled the staging folder and
# before the package is made (CPACK_PRE_BUILD_SCRIPTS). A Debian package
# adds what Debian's policy asks of every package and a plain install does
# not need: the copyright file in Debian's machine-readable format, the
# changelog, and every manual page and the changelog compressed with gzip
# at its best, without a name or time stamp in the header (gzip -9n), so
# that a package made twice is the same. Pages are found by their folder,
# so every program's page is compressed, whoever installs it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

file(GLOB_RECURSE docs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/prorescue")
list(FILTER docs INCLUDE REGEX "/share/doc/prorescue$")
if(NOT docs)
  message(FATAL_ERROR "no share/doc/prorescue under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
list(GET docs 0 doc)
get_filename_component(share "${doc}/../.." ABSOLUTE)

# The copyright file holds the licence's text: the tree's LICENSE would be
# a second copy of it (lintian: extra-license-file).
file(REMOVE "${doc}/LICENSE")
configure_file("${CPACK_PRORESCUE_SOURCE_DIR}/doc/copyright" "${doc}/copyright" COPYONLY)
file(WRITE "${doc}/changelog" "${CPACK_PRORESCUE_DEBIAN_CHANGELOG}")

file(GLOB pages "${share}/man/man[1-9]/*.[1-9]")
foreach(file IN LISTS pages ITEMS "${doc}/changelog")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip -9n ${file} failed")
  endif()
  file(CHMOD "${file}.gz" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# Overrides of Debian's checks, each with its reason, for lintian to read.
set(overrides "# The messages about a section of 0.mt whose length is wrong keep their old
# spelling: they are the tool's own lines, which scripts match word for word.
prorescue: spelling-error-in-binary lengh length [usr/bin/prorescue]
")
if(CPACK_PRORESCUE_STATIC)
  string(APPEND overrides "# Linked statically on purpose: one binary runs on every distribution of its
# architecture, and under qemu-user without a foreign C library beside it.
")
  file(GLOB programs RELATIVE "${share}/.." "${share}/../bin/*")
  foreach(program IN LISTS programs)
    string(APPEND overrides "prorescue: statically-linked-binary [usr/${program}]\n")
  endforeach()
endif()
file(WRITE "${share}/lintian/overrides/prorescue" "${overrides}")
