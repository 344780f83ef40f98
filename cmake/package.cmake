# SPDX-License-Identifier: MIT
# package.cmake: the Debian packages of the project, from one CPack set-up
# (cpack -G DEB in a build configured with -DCMAKE_INSTALL_PREFIX=/usr), one
# package per install component:
#   quorlin     the two commands, their manual pages, the systemd units and
#               timers, /etc/default/quorlin, the cron.d file, /var/lib/news
#   libdbz0     libdbz.so.0 and the file it names, with a symbols file
#   libdbz-dev  the header, libdbz.so, libdbz.a, dbz.pc, the CMake package,
#               dbz(3) and dbz(5)
# What Debian's policy asks beyond the install (compressed manual pages, a
# stripped archive, each package's copyright file and changelog) is done on
# the staged files by cmake/debian.cmake.
set(QUORLIN_DEB_MAINTAINER "quorlin maintainers <maintainers@quorlin.example>"
  CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorlin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quorlin libdbz0 libdbzdev)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORLIN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the binaries' needs (dpkg-shlibdeps). libdbz0's shlibs and
# symbols files are the project's own (cmake/deb); the ldconfig trigger
# updates the linker's cache, and the maintainer scripts that CPack adds to
# a package with a shared library to call ldconfig are taken out again
# (cmake/debian-post.cmake). The binaries are stripped as Debian strips
# them, by cmake/debian.cmake.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_QUORLIN_PACKAGE_NAME quorlin)
set(CPACK_DEBIAN_QUORLIN_PACKAGE_SECTION news)
set(CPACK_COMPONENT_QUORLIN_DESCRIPTION
  "cancel and record Usenet message IDs against a news history
quorlin reads message IDs on standard input and acts on a news server's
history: an ID the history records is cancelled (its article files are
removed from the spool), an unseen one is recorded. The history's index is
dbz, a hashed on-disk index; the dbz command creates, builds, checks,
repairs, expires and backs up such indexes.
.
The package ships a daily expiry and a weekly check as systemd timers
(disabled until enabled) and as a cron.d file (commented out), configured
in /etc/default/quorlin.")
set(deb ${PROJECT_BINARY_DIR}/deb)
file(MAKE_DIRECTORY ${deb}/quorlin ${deb}/libdbz0)
foreach(script postinst postrm)
  file(COPY ${PROJECT_SOURCE_DIR}/cmake/deb/${script} DESTINATION ${deb}/quorlin
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(COPY ${PROJECT_SOURCE_DIR}/cmake/deb/conffiles DESTINATION ${deb}/quorlin)
set(CPACK_DEBIAN_QUORLIN_PACKAGE_CONTROL_EXTRA
  ${deb}/quorlin/postinst ${deb}/quorlin/postrm ${deb}/quorlin/conffiles)
set(CPACK_DEBIAN_QUORLIN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIBDBZ0_PACKAGE_NAME libdbz${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBDBZ0_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBDBZ0_DESCRIPTION
  "hashed on-disk index from keys to offsets (shared library)
dbz keeps an index from keys, such as the message IDs of a news history, to
the offsets of their records in a base file, in two files beside it: a
configuration text and a table of 8-byte slots.
.
This package holds the shared library.")
# The symbols file gives, for every name the library exports, the version
# that brought it; the shlibs file serves tools that read no symbols.
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/libdbz0.symbols
  ${deb}/libdbz0/symbols COPYONLY)
file(WRITE ${deb}/libdbz0/shlibs
  "libdbz ${PROJECT_VERSION_MAJOR} libdbz${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
file(WRITE ${deb}/libdbz0/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBDBZ0_PACKAGE_CONTROL_EXTRA
  ${deb}/libdbz0/symbols ${deb}/libdbz0/shlibs ${deb}/libdbz0/triggers)
set(CPACK_DEBIAN_LIBDBZ0_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIBDBZDEV_PACKAGE_NAME libdbz-dev)
set(CPACK_DEBIAN_LIBDBZDEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBDBZDEV_PACKAGE_DEPENDS
  "libdbz${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_LIBDBZDEV_DESCRIPTION
  "hashed on-disk index from keys to offsets (development files)
dbz keeps an index from keys, such as the message IDs of a news history, to
the offsets of their records in a base file, in two files beside it: a
configuration text and a table of 8-byte slots.
.
This package holds the header, the static library, the pkg-config file, the
CMake package and the manual pages of the interface and the file format.")

set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/debian.cmake)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian.cmake.in
  ${PROJECT_BINARY_DIR}/debian.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian-post.cmake)
include(CPack)
