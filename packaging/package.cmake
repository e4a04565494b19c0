# Installed layout and the Debian package (`make package`), for both
# programs, the engine library and the files a desktop needs.

# Where the project is published: the AppStream metadata and the package
# point there. Set both when building a package for another home.
set(TOLVANE_HOMEPAGE_URL "https://tolvane.org"
    CACHE STRING "The project's home page, named in the package and its metadata")
set(TOLVANE_SCREENSHOT_URL "${TOLVANE_HOMEPAGE_URL}/docs/window.png"
    CACHE STRING "Where docs/window.png is published, for software centres")
set(TOLVANE_PACKAGE_MAINTAINER "Tolvane developers <maintainers@tolvane.org>"
    CACHE STRING "The package's Maintainer field")
set(TOLVANE_APPSTREAM_ID "org.tolvane.tolvane")

# The engine library is private to the programs: in a folder of its own
# (/usr/lib/<triplet>/tolvane in the package, <prefix>/lib/tolvane
# elsewhere), which the loader does not search and ldconfig does not cache.
# The programs find it through a run path relative to their own folder, so
# an installed tree works wherever it lies and wherever it is moved.
set(TOLVANE_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/tolvane)
file(RELATIVE_PATH tolvane_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/tolvane)
set(TOLVANE_INSTALL_RPATH "$ORIGIN/${tolvane_bin_to_lib}")

# What Debian wants beside every package's programs: the copyright and
# licence in the machine-readable form, and the changelog, which a native
# package (a version without a Debian revision) names changelog.gz.
# Compressed without a name or a time, so two builds give the same bytes.
set(tolvane_docs ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${tolvane_docs}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${tolvane_docs}/changelog COPYONLY)
add_custom_command(OUTPUT ${tolvane_docs}/changelog.gz
  COMMAND gzip -9nkf changelog
  DEPENDS ${tolvane_docs}/changelog
  WORKING_DIRECTORY ${tolvane_docs}
  VERBATIM)
add_custom_target(tolvane_changelog ALL DEPENDS ${tolvane_docs}/changelog.gz)
install(FILES ${tolvane_docs}/copyright ${tolvane_docs}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make picture files smaller")
set(CPACK_PACKAGE_DESCRIPTION
    "Tolvane decodes pictures in JPEG, PNG, BMP, TIFF, PCX, Photo CD, HEIF (HEIC
and AVIF) or WebP format and writes them again as JPEG files at the quality
asked for. An existing
file is replaced only once its new JPEG is complete.

This package holds the window (tolvane) and the command-line tool
(tolvane-convert), which converts files, file lists and folder trees.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TOLVANE_HOMEPAGE_URL}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends worked out by dpkg-shlibdeps from the libraries the programs load.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
