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

# The programs find the engine library through $ORIGIN wherever the tree is
# installed; in a folder the loader searches anyway (/usr/lib/<triplet>, as
# the package has it) they need no run path at all.
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES OR
   CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(TOLVANE_INSTALL_RPATH "")
else()
  set(TOLVANE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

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
