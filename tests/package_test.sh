#!/bin/sh
# package_test.sh: builds the Debian package as CI does (a build configured
# for /usr, then cpack), passes it through lintian where it is installed
# (no errors allowed), unpacks it into a scratch root with dpkg -x and checks
# that every piece lies where Debian looks for it: the commands, the shared
# library by its soname in the multiarch folder, the header, dbz.pc in
# pkg-config's search path, the CMake package, compressed manual pages, the
# copyright file and changelog. Then it runs the unpacked commands, and
# builds and runs the C test program against the unpacked library with the
# flags of the unpacked dbz.pc.
# usage: package_test.sh sourcedir c-compiler c++-compiler cmake-generator
set -eu
src=$1
cc=$2
cxx=$3
generator=$4

command -v dpkg-deb >/dev/null 2>&1 || { echo "package_test: no dpkg-deb" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/dbz-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log

fail() {
	echo "package_test: $*" >&2
	[ -s "$log" ] && cat "$log" >&2
	exit 1
}
quiet() {
	"$@" >"$log" 2>&1
}

quiet cmake -S "$src" -B "$work/build" -G "$generator" -DCMAKE_INSTALL_PREFIX=/usr \
	-DQUORLIN_BUILD_TESTS=OFF -DQUORLIN_WERROR=ON \
	-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" || fail "configure failed"
quiet cmake --build "$work/build" || fail "build failed"
(cd "$work/build" && quiet cpack -G DEB) || fail "cpack failed"
version=$(sed -n 's/^#define QUORLIN_VERSION "\(.*\)"$/\1/p' "$work/build/generated/version.h")
major=${version%%.*}
arch=$(dpkg --print-architecture)
deb=$work/build/quorlin_${version}_$arch.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$work/build")"

[ "$(dpkg-deb -f "$deb" Package)" = quorlin ] || fail "the package is not named quorlin"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package is not version $version"
dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' || fail "Depends names no libc6 version"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' ||
	fail "the package does not trigger ldconfig"

if command -v lintian >/dev/null 2>&1; then
	lintian --fail-on error "$deb" >"$log" 2>&1 || fail "lintian finds errors"
	echo "package_test: lintian:"
	grep -v 'running with root privileges' "$log" || true
else
	echo "package_test: lintian is not installed; the package was not linted"
fi

root=$work/root
dpkg-deb -x "$deb" "$root" || fail "dpkg -x failed"
others=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$others" ] || fail "the package installs outside /usr: $others"

multiarch=$("$cc" -print-multiarch)
libdir=usr/lib/$multiarch
for f in usr/bin/quorlin usr/bin/dbz; do
	[ -x "$root/$f" ] || fail "/$f is not in the package"
done
for f in usr/include/dbz/dbz.h "$libdir/libdbz.a" "$libdir/libdbz.so.$version" \
	"$libdir/pkgconfig/dbz.pc" "$libdir/cmake/dbz/dbzConfig.cmake" \
	usr/share/doc/quorlin/copyright usr/share/doc/quorlin/changelog.gz; do
	[ -f "$root/$f" ] || fail "/$f is not in the package"
done
[ "$(readlink "$root/$libdir/libdbz.so.$major")" = "libdbz.so.$version" ] ||
	fail "/$libdir/libdbz.so.$major does not link to libdbz.so.$version"
[ "$(readlink "$root/$libdir/libdbz.so")" = "libdbz.so.$major" ] ||
	fail "/$libdir/libdbz.so does not link to libdbz.so.$major"
# Where Debian's pkg-config looks without being told.
case ":$(pkg-config --variable pc_path pkg-config):" in
*":/$libdir/pkgconfig:"*) ;;
*) fail "/$libdir/pkgconfig is not in pkg-config's search path" ;;
esac
for page in man1/quorlin.1 man1/dbz.1 man3/dbz.3 man5/dbz.5; do
	gz=$root/usr/share/man/$page.gz
	[ -f "$gz" ] || fail "/usr/share/man/$page.gz is not in the package"
	gzip -dc "$gz" | grep -q "^\.TH .*\"quorlin $version\"" ||
		fail "$page.gz does not carry version $version"
done
gzip -dc "$root/usr/share/doc/quorlin/changelog.gz" | head -n 1 |
	grep -q "^quorlin ($version) " || fail "the changelog's entry is not for $version"

quiet "$root/usr/bin/dbz" --version || fail "the packaged dbz does not run"
grep -qx "dbz (quorlin) $version" "$log" || fail "the packaged dbz is not version $version"

# dbz.pc names /usr, as the system's own do; pkg-config then leaves the
# compiler's default folders out of the flags.
grep -qx 'prefix=/usr' "$root/$libdir/pkgconfig/dbz.pc" || fail "the packaged dbz.pc does not name /usr"
# The C program against the unpacked library, through the unpacked dbz.pc
# read as the system's, with the scratch root for the system's root.
cp "$src/tests/dbz_c_test.c" "$work/prog.c"
PKG_CONFIG_PATH=$root/$libdir/pkgconfig
PKG_CONFIG_SYSROOT_DIR=$root
export PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
flags=$(pkg-config --cflags --libs dbz) || fail "pkg-config does not read the packaged dbz.pc"
# shellcheck disable=SC2086 # the flags are words
quiet "$cc" -std=c99 -pedantic-errors -o "$work/prog" "$work/prog.c" $flags ||
	fail "cc prog.c \$(pkg-config --cflags --libs dbz) against the package failed"
readelf -d "$work/prog" | grep -q "(NEEDED).*\[libdbz.so.$major\]" ||
	fail "the program does not use libdbz.so.$major"
LD_LIBRARY_PATH=$root/$libdir quiet "$work/prog" ||
	fail "the program failed with the packaged library"

echo "package_test: quorlin_${version}_$arch.deb lints clean and unpacks where Debian looks"
