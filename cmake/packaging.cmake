# Release packages: a .deb from each Linux build (native or cross, see
# linux-<arch>.cmake) and a .zip from the Windows (MinGW-w64) build, both made
# by CPack from the install rules, so that whatever a rule installs lands in
# them: the programs, their manual pages, the README and the licence.
set(CPACK_PACKAGE_NAME prorescue)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the prorescue developers")
# Debian asks for a name and an address; give the real one when building packages
# to publish.
set(PRORESCUE_MAINTAINER "prorescue developers <maintainers@prorescue.example>"
    CACHE STRING "Name <address> of the packages' maintainer")
set(CPACK_PACKAGE_CONTACT "${PRORESCUE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "rebuild a playable movie from a damaged ProRes camera recording")
# Lines of at most 79 characters, as Debian's control files want them; an
# empty line becomes a paragraph break.
set(CPACK_PACKAGE_DESCRIPTION
    "prorescue rescues a camera recording whose QuickTime .mov cannot be opened
because its index was never written (the camera lost power or the card was
pulled). Run in the clip's folder, it scans the damaged movie as plain bytes
for Apple ProRes frames, copies every frame byte for byte into a new, playable
QuickTime movie, and repairs the recording's WAV files with a fresh header.

Frames are never decoded or re-encoded, and the input files are never
changed. The outputs are written beside the inputs and put in place only
once they are complete and on the disk.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # Windows users unpack the zip and run the tool where it lies, so the
  # executable and the README sit at the top of the archive. These rules are
  # left out of a plain `cmake --install`, which keeps its bin/ layout.
  install(TARGETS prorescue RUNTIME DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
  install(FILES README.md LICENSE ${PROJECT_BINARY_DIR}/doc/prorescue.1 DESTINATION .
          COMPONENT windows_zip EXCLUDE_FROM_ALL)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL windows_zip)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PRORESCUE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # A cross build names its architecture; a native one asks dpkg.
  if(PRORESCUE_DEB_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PRORESCUE_DEB_ARCH})
  endif()
  # The real library dependencies when the packaging tool is there to find them.
  find_program(PRORESCUE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(PRORESCUE_STATIC)
    # A static tool needs no library at all.
  elseif(PRORESCUE_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
endif()

# The copyright file, the changelog and compressed manual pages, added to
# the staging folder of a .deb (see deb-staging.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-staging.cmake)
set(CPACK_PRORESCUE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PRORESCUE_STATIC ${PRORESCUE_STATIC})
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_PRORESCUE_DEBIAN_CHANGELOG "prorescue (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}; what changed is in the project's CHANGELOG.md.

 -- ${PRORESCUE_MAINTAINER}  ${changelog_date}
")

include(CPack)
