# package.cmake: the Debian package of the whole project (cpack -G DEB in a
# build configured with -DCMAKE_INSTALL_PREFIX=/usr): the commands, the
# library both ways, the header, dbz.pc, the CMake package and the manual
# pages, with what Debian's policy asks of a package besides (compressed
# manual pages, a copyright file and a changelog: cmake/debian.cmake).
set(QUORLIN_DEB_MAINTAINER "quorlin maintainers <maintainers@quorlin.example>"
  CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorlin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "cancel and record Usenet message IDs against a news history")
set(CPACK_PACKAGE_DESCRIPTION
  "quorlin reads message IDs on standard input and acts on a news server's
history: an ID the history records is cancelled (its article files are
removed from the spool), an unseen one is recorded. The history's index is
dbz, a hashed on-disk index; the dbz command creates, builds, checks,
repairs and backs up such indexes. The package also holds the dbz library,
shared and static, with its header, pkg-config file and CMake package.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORLIN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION news)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from the binaries' needs (dpkg-shlibdeps), and a shlibs file for
# libdbz.so.MAJOR.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# libdbz.so is in the linker's path: ldconfig runs once per dpkg run.
file(WRITE ${PROJECT_BINARY_DIR}/deb/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/triggers)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/debian.cmake)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian.cmake.in
  ${PROJECT_BINARY_DIR}/debian.cmake @ONLY)
include(CPack)
