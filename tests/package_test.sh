#!/bin/sh
# SPDX-License-Identifier: MIT
# package_test.sh: builds the Debian packages as CI does (a build configured
# for /usr, then cpack) and holds them to what Debian and an operator expect:
#  - three packages, quorlin, libdbzMAJOR and libdbz-dev, with their fields
#    and dependencies, that lintian passes without a warning;
#  - hardened binaries (PIE, read-only relocations bound at start-up, stack
#    protector, fortified calls) and a symbols file that lists exactly what
#    the library exports (dpkg-gensymbols -c4);
#  - every file where Debian looks for it, the configuration files marked
#    as such, the systemd units accepted by systemd-analyze verify (where it
#    is installed);
#  - the README's quick start, run as written on the unpacked packages in a
#    scratch root (root-only steps and systemd are played by stand-ins that
#    do what they would there; the timers' services are run as systemd would
#    run them, with the paths of /etc/default/quorlin);
#  - the C test program built and run against the unpacked library through
#    the unpacked dbz.pc.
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
libpkg=libdbz$major
tool=$work/build/quorlin_${version}_$arch.deb
lib=$work/build/${libpkg}_${version}_$arch.deb
dev=$work/build/libdbz-dev_${version}_$arch.deb
for deb in "$tool" "$lib" "$dev"; do
	[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/build")"
	[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$(basename "$deb") is not version $version"
done
[ "$(ls "$work/build"/*.deb | wc -l)" -eq 3 ] || fail "more packages than three: $(ls "$work/build"/*.deb)"

# field DEB NAME: the control field NAME of DEB.
field() {
	dpkg-deb -f "$1" "$2"
}
[ "$(field "$tool" Section)" = news ] || fail "quorlin is not in section news"
[ "$(field "$lib" Section)" = libs ] || fail "$libpkg is not in section libs"
[ "$(field "$dev" Section)" = libdevel ] || fail "libdbz-dev is not in section libdevel"
field "$tool" Depends | grep -q 'libc6 (>= ' || fail "quorlin names no libc6 version"
! field "$tool" Depends | grep -q libdbz || fail "quorlin depends on the library, which its commands link statically"
field "$lib" Depends | grep -q 'libc6 (>= ' || fail "$libpkg names no libc6 version"
[ "$(field "$dev" Depends)" = "$libpkg (= $version)" ] || fail "libdbz-dev does not depend on $libpkg (= $version)"
control() {
	dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2" 2>/dev/null
}
control "$lib" triggers | grep -qx 'activate-noawait ldconfig' || fail "$libpkg does not trigger ldconfig"
for script in postinst postrm; do
	! control "$lib" "$script" >/dev/null || fail "$libpkg has a $script (the trigger runs ldconfig)"
done
control "$lib" shlibs | grep -qx "libdbz $major $libpkg (>= $version)" || fail "$libpkg's shlibs file is wrong"
[ "$(control "$tool" conffiles | sort)" = "$(printf '/etc/cron.d/quorlin\n/etc/default/quorlin')" ] ||
	fail "quorlin's conffiles are not /etc/cron.d/quorlin and /etc/default/quorlin"

if command -v lintian >/dev/null 2>&1; then
	lintian --fail-on warning "$tool" "$lib" "$dev" >"$log" 2>&1 || fail "lintian warns"
	grep -v 'running with root privileges' "$log" || true
else
	echo "package_test: lintian is not installed; the packages were not linted"
fi

root=$work/root
for deb in "$tool" "$lib" "$dev"; do
	dpkg-deb -x "$deb" "$root" || fail "dpkg -x $(basename "$deb") failed"
done
others=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr ! -name etc)
[ -z "$others" ] || fail "the packages install outside /usr and /etc: $others"

# contents DEB: the files and links of DEB, one path a line.
contents() {
	dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort
}
multiarch=$("$cc" -print-multiarch)
libdir=/usr/lib/$multiarch
units=/usr/lib/systemd/system
# Each package holds these (and its copyright file and changelog).
cat >"$work/want.quorlin" <<EOF
/etc/cron.d/quorlin
/etc/default/quorlin
/usr/bin/dbz
/usr/bin/quorlin
/usr/lib/tmpfiles.d/quorlin.conf
$units/dbz-check.service
$units/dbz-check.timer
$units/quorlin-expire.service
$units/quorlin-expire.timer
/usr/share/man/man1/dbz.1.gz
/usr/share/man/man1/quorlin.1.gz
EOF
cat >"$work/want.$libpkg" <<EOF
$libdir/libdbz.so.$major
$libdir/libdbz.so.$version
EOF
cat >"$work/want.libdbz-dev" <<EOF
/usr/include/dbz/dbz.h
$libdir/cmake/dbz/dbzConfig.cmake
$libdir/cmake/dbz/dbzConfigVersion.cmake
$libdir/cmake/dbz/dbzTargets-relwithdebinfo.cmake
$libdir/cmake/dbz/dbzTargets.cmake
$libdir/libdbz.a
$libdir/libdbz.so
$libdir/pkgconfig/dbz.pc
/usr/share/man/man3/dbz.3.gz
/usr/share/man/man5/dbz.5.gz
EOF
for deb in "$tool" "$lib" "$dev"; do
	pkg=$(field "$deb" Package)
	printf '/usr/share/doc/%s/changelog.gz\n/usr/share/doc/%s/copyright\n' "$pkg" "$pkg" >>"$work/want.$pkg"
	sort -o "$work/want.$pkg" "$work/want.$pkg"
	contents "$deb" >"$work/have.$pkg"
	diff -u "$work/want.$pkg" "$work/have.$pkg" >"$log" ||
		fail "$pkg does not hold what it should (- missing, + unexpected)"
	gzip -dc "$root/usr/share/doc/$pkg/changelog.gz" | head -n 1 |
		grep -q "^$pkg ($version) " || fail "$pkg's changelog entry is not for $version"
	grep -qx 'License: Expat' "$root/usr/share/doc/$pkg/copyright" ||
		fail "$pkg's copyright file names no Expat licence"
done
[ "$(readlink "$root/$libdir/libdbz.so.$major")" = "libdbz.so.$version" ] ||
	fail "$libdir/libdbz.so.$major does not link to libdbz.so.$version"
[ "$(readlink "$root/$libdir/libdbz.so")" = "libdbz.so.$major" ] ||
	fail "$libdir/libdbz.so does not link to libdbz.so.$major"
case ":$(pkg-config --variable pc_path pkg-config):" in
*":$libdir/pkgconfig:"*) ;;
*) fail "$libdir/pkgconfig is not in pkg-config's search path" ;;
esac
for page in man1/quorlin.1 man1/dbz.1 man3/dbz.3 man5/dbz.5; do
	gzip -dc "$root/usr/share/man/$page.gz" | grep -q "^\.TH .*\"quorlin $version\"" ||
		fail "$page.gz does not carry version $version"
done

# Hardening: every binary position-independent, its relocations read-only
# and bound at start-up, and calling the stack protector's and the
# fortified functions.
for f in usr/bin/quorlin usr/bin/dbz "$libdir/libdbz.so.$version"; do
	elf=$root/${f#/}
	readelf -h "$elf" | grep -q 'Type:.*DYN' || fail "/$f is not position-independent"
	readelf -lW "$elf" | grep -q GNU_RELRO || fail "/$f has no read-only relocations"
	readelf -d "$elf" | grep -q 'BIND_NOW' || fail "/$f does not bind at start-up"
	nm -D "$elf" | grep -q '__stack_chk_fail' || fail "/$f has no stack protector"
	nm -D "$elf" | grep -q '__[a-z]*_chk@' || fail "/$f calls no fortified function"
done

# The symbols file lists exactly the names the library exports.
if command -v dpkg-gensymbols >/dev/null 2>&1; then
	mkdir -p "$work/gensym/debian" "$work/gensym/root/DEBIAN"
	printf 'Source: quorlin\n\nPackage: %s\nArchitecture: any\n' "$libpkg" >"$work/gensym/debian/control"
	cp -R "$root/usr" "$work/gensym/root/"
	control "$lib" symbols >"$work/gensym/debian/$libpkg.symbols"
	(cd "$work/gensym" && quiet dpkg-gensymbols -c4 -p"$libpkg" -Proot -v"$version" \
		-I"debian/$libpkg.symbols" -O"$work/gensym/out") ||
		fail "the symbols file differs from what libdbz.so.$major exports (cmake/deb/libdbz0.symbols)"
fi

# The units, as systemd reads them, with the commands where they are here.
if command -v systemd-analyze >/dev/null 2>&1; then
	mkdir "$work/units"
	for unit in "$root$units"/*; do
		sed "s|/usr/bin/|$root/usr/bin/|" "$unit" >"$work/units/$(basename "$unit")"
	done
	systemd-analyze verify --man=no "$work/units"/* >"$log" 2>&1 || fail "systemd-analyze verify failed"
	[ ! -s "$log" ] || fail "systemd-analyze verify warns"
else
	echo "package_test: systemd-analyze is not installed; the units were not verified"
fi
for timer in quorlin-expire dbz-check; do
	grep -qx 'WantedBy=timers.target' "$root$units/$timer.timer" || fail "$timer.timer is not for timers.target"
	grep -q '^#.*dbz' "$root/etc/cron.d/quorlin" || fail "the cron.d file lacks its jobs"
done
! grep -q '^[^#]' "$root/etc/cron.d/quorlin" || fail "a job of the cron.d file is not commented out"
grep -qx 'd /var/lib/news 0755 news news -' "$root/usr/lib/tmpfiles.d/quorlin.conf" ||
	fail "tmpfiles.d does not make /var/lib/news for news"

# The README's quick start, as written, on the scratch root: its paths
# under /var are taken under the root, the packages are those just made.
# Stand-ins for what needs root or a running systemd: apt-get unpacks the
# packages into the root and does what the postinst does; runuser runs the
# command as the caller; install leaves out the owner it cannot give;
# systemctl "enable --now" checks each timer and runs its service's
# command as systemd would, with the unit's and /etc/default/quorlin's
# variables.
bin=$work/stand-ins
mkdir "$bin"
cat >"$bin/apt-get" <<EOF
#!/bin/sh
[ "\$1" = install ] || exit 2
shift
for deb; do dpkg-deb -x "\$deb" "$root" || exit 1; done
mkdir -p "$root/var/lib/news"
EOF
cat >"$bin/runuser" <<'EOF'
#!/bin/sh
[ "$1" = -u ] && [ "$3" = -- ] || exit 2
shift 3
exec "$@"
EOF
cat >"$bin/install" <<'EOF'
#!/bin/sh
args=""
while [ $# -gt 0 ]; do
	case $1 in
	-o | -g) shift ;;
	*) args="$args $1" ;;
	esac
	shift
done
# shellcheck disable=SC2086 # the arguments hold no blanks
exec /usr/bin/install $args
EOF
cat >"$bin/systemctl" <<EOF
#!/bin/sh
[ "\$1" = enable ] && [ "\$2" = --now ] || exit 2
shift 2
for timer; do
	case \$timer in *.timer) ;; *) exit 2 ;; esac
	service=$root$units/\${timer%.timer}.service
	[ -f "$root$units/\$timer" ] && [ -f "\$service" ] || { echo "no unit \$timer" >&2; exit 1; }
	(
		# The unit's Environment= lines, then the file, as systemd reads them.
		eval "\$(sed -n 's/^Environment=//p' "\$service")"
		eval "\$(sed -n '/^[A-Z_]*=/p' "$root/etc/default/quorlin")"
		cmd=\$(sed -n 's/^ExecStart=//p' "\$service")
		cmd=\$(eval "echo \\"\$cmd\\"" | sed "s|/var/|$root/var/|g; s|/usr/bin/|$root/usr/bin/|")
		echo "\$timer: \$cmd"
		# shellcheck disable=SC2086 # the command's words
		exec \$cmd
	) || { echo "\$timer: its service failed" >&2; exit 1; }
done
EOF
chmod +x "$bin"/*
awk '/^## Quick start/ { on = 1 } on && /^```sh$/ { copy = 1; next } copy && /^```$/ { exit } copy' \
	"$src/README.md" >"$work/quickstart"
[ -s "$work/quickstart" ] || fail "README.md has no quick start"
grep -q "quorlin_${version}_$arch.deb" "$work/quickstart" ||
	fail "the README's quick start does not install quorlin_${version}_$arch.deb"
sed -e "s|\./build/deb/|$work/build/|g" -e "s|/var/|$root/var/|g" "$work/quickstart" >"$work/quickstart.sh"
(
	cd "$work"
	PATH=$bin:$root/usr/bin:$PATH
	export PATH
	sh -eu "$work/quickstart.sh"
) >"$log" 2>&1 || fail "the README's quick start failed"
grep -qx '+ <a1@example.org>' "$log" || fail "the quick start did not record <a1@example.org>"
grep -qx '+ <b2@example.org>' "$log" || fail "the quick start did not record <b2@example.org>"
grep -qx -- '- <a1@example.org>' "$log" || fail "the quick start did not cancel <a1@example.org>"
grep -q '^quorlin-expire.timer: .*/dbz expire ' "$log" || fail "the expiry's service did not run"
grep -q '^dbz-check.timer: .*/dbz check ' "$log" || fail "the check's service did not run"
[ "$(wc -l <"$root/var/lib/news/history")" -eq 2 ] || fail "the quick start's history does not hold 2 lines"

# The C program against the unpacked library, through the unpacked dbz.pc
# read as the system's, with the scratch root for the system's root.
grep -qx 'prefix=/usr' "$root/$libdir/pkgconfig/dbz.pc" || fail "the packaged dbz.pc does not name /usr"
cp "$src/tests/dbz_c_test.c" "$work/prog.c"
PKG_CONFIG_PATH=$root/$libdir/pkgconfig
PKG_CONFIG_SYSROOT_DIR=$root
export PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
flags=$(pkg-config --cflags --libs dbz) || fail "pkg-config does not read the packaged dbz.pc"
# shellcheck disable=SC2086 # the flags are words
quiet "$cc" -std=c99 -pedantic-errors -o "$work/prog" "$work/prog.c" $flags ||
	fail "cc prog.c \$(pkg-config --cflags --libs dbz) against the packages failed"
readelf -d "$work/prog" | grep -q "(NEEDED).*\[libdbz.so.$major\]" ||
	fail "the program does not use libdbz.so.$major"
LD_LIBRARY_PATH=$root/$libdir quiet "$work/prog" ||
	fail "the program failed with the packaged library"

echo "package_test: quorlin, $libpkg and libdbz-dev $version lint clean, install where Debian looks" \
	"and run the README's quick start"
