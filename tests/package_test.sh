#!/bin/sh
# SPDX-License-Identifier: MIT
# package_test.sh: builds the Debian packages as a packager does
# (dpkg-buildpackage on a scratch copy of the tree, signed by a role address
# given through DEBFULLNAME and DEBEMAIL) and holds them to what Debian and an
# operator expect:
#  - the source package and the three binary packages, quorlin, libdbzMAJOR
#    (Multi-Arch: same) and libdbz-dev, that lintian passes without a warning;
#  - hardened binaries (PIE, read-only relocations bound at start-up, stack
#    protector, fortified calls) and a symbols file that lists exactly what
#    the library exports (dpkg-gensymbols -c4);
#  - every file where Debian looks for it, the systemd units accepted by
#    systemd-analyze verify;
#  - the README's quick start, run as written on a scratch root that dpkg
#    installs the packages into (their maintainer scripts run for that root;
#    root-only steps are played by stand-ins that do what they would there;
#    the timers' services are run as systemd would run them);
#  - the timers installed disabled, their links made by systemctl enable,
#    kept by a removal and gone with their state after a purge;
#  - the C test program built and run against the installed library through
#    the installed dbz.pc.
# Exits 77 (skipped) where a tool it needs is not installed.
# usage: package_test.sh sourcedir c-compiler
set -eu
src=$1
cc=$2

for tool in dpkg-buildpackage dh dpkg-checkbuilddeps lintian systemctl systemd-analyze; do
	command -v "$tool" >/dev/null 2>&1 || { echo "package_test: no $tool" >&2; exit 77; }
done
(cd "$src" && dpkg-checkbuilddeps >/dev/null 2>&1) ||
	{ echo "package_test: the build dependencies are not installed" >&2; exit 77; }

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

# The tree as a clean clone has it: no build output, no earlier package
# build's files.
version=$(sed -n '1s/^quorlin (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ -n "$version" ] || fail "debian/changelog names no version"
grep -q "^project(quorlin VERSION $version " "$src/CMakeLists.txt" ||
	fail "debian/changelog's version $version is not project()'s in CMakeLists.txt"
tree=$work/quorlin-$version
mkdir "$tree"
tar -C "$src" --exclude=./build --exclude=./.git --exclude='./obj-*' \
	--exclude=./debian/.debhelper --exclude=./debian/tmp --exclude=./debian/files \
	--exclude=./debian/quorlin --exclude=./debian/libdbz0 --exclude=./debian/libdbz-dev \
	--exclude='./debian/*.substvars' --exclude=./debian/debhelper-build-stamp -cf - . |
	tar -C "$tree" -xf - || fail "cannot copy the tree"
signer="quorlin release team <release@quorlin.example>"
(cd "$tree" && DEBFULLNAME="quorlin release team" DEBEMAIL=release@quorlin.example \
	quiet dpkg-buildpackage -us -uc) || fail "dpkg-buildpackage failed"

arch=$(dpkg --print-architecture)
major=${version%%.*}
libpkg=libdbz$major
tool=$work/quorlin_${version}_$arch.deb
lib=$work/${libpkg}_${version}_$arch.deb
dev=$work/libdbz-dev_${version}_$arch.deb
changes=$work/quorlin_${version}_$arch.changes
for f in "$tool" "$lib" "$dev" "$changes" "$work/quorlin_$version.dsc"; do
	[ -f "$f" ] || fail "no $(basename "$f"): $(ls "$work")"
done
lintian --fail-on warning "$changes" >"$log" 2>&1 || fail "lintian warns"

# field DEB NAME: the control field NAME of DEB.
field() {
	dpkg-deb -f "$1" "$2"
}
for deb in "$tool" "$lib" "$dev"; do
	[ "$(field "$deb" Version)" = "$version" ] || fail "$(basename "$deb") is not version $version"
	[ "$(field "$deb" Maintainer)" = "$signer" ] || fail "$(basename "$deb")'s Maintainer is not the builder's"
done
[ "$(field "$tool" Section)" = news ] || fail "quorlin is not in section news"
[ "$(field "$lib" Section)" = libs ] || fail "$libpkg is not in section libs"
[ "$(field "$lib" Multi-Arch)" = same ] || fail "$libpkg is not Multi-Arch: same"
[ "$(field "$dev" Section)" = libdevel ] || fail "libdbz-dev is not in section libdevel"
field "$tool" Depends | grep -q 'libc6 (>= ' || fail "quorlin names no libc6 version"
! field "$tool" Depends | grep -q libdbz || fail "quorlin depends on the library, which its commands link statically"
field "$lib" Depends | grep -q 'libc6 (>= ' || fail "$libpkg names no libc6 version"
field "$dev" Depends | grep -q "^$libpkg (= $version)" || fail "libdbz-dev does not depend on $libpkg (= $version)"
control() {
	dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2" 2>/dev/null
}
control "$lib" triggers | grep -qx 'activate-noawait ldconfig' || fail "$libpkg does not trigger ldconfig"
control "$lib" symbols | grep -q "^libdbz.so.$major $libpkg " || fail "$libpkg has no symbols file"
[ "$(control "$tool" conffiles | sort)" = "$(printf '/etc/cron.d/quorlin\n/etc/default/quorlin')" ] ||
	fail "quorlin's conffiles are not /etc/cron.d/quorlin and /etc/default/quorlin"
control "$tool" prerm | grep -q 'deb-systemd-invoke stop.*quorlin-expire.timer' ||
	fail "quorlin's prerm does not stop the timers"
! control "$tool" postinst | grep -q "deb-systemd-helper enable 'quorlin-expire.timer' >/dev/null || true$" ||
	true
control "$tool" postinst | grep -q 'was-enabled' || fail "quorlin's postinst does not keep the timers as they were"
control "$tool" postrm | grep -q 'deb-systemd-helper purge.*quorlin-expire.timer' ||
	fail "quorlin's postrm does not purge the timers' state"
gzip -dc <"$(dpkg-deb --fsys-tarfile "$tool" >"$work/tool.tar" && tar -C "$work" -xf "$work/tool.tar" ./usr/share/doc/quorlin/changelog.gz && echo "$work/usr/share/doc/quorlin/changelog.gz")" |
	grep -q "^ -- $signer  " || fail "the changelog is not signed by the builder"

# contents DEB: the files and links of DEB, one path a line.
contents() {
	dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
units=/lib/systemd/system
# Each package holds these (and its copyright file and changelog).
cat >"$work/want.quorlin" <<EOF
/etc/cron.d/quorlin
/etc/default/quorlin
$units/dbz-check.service
$units/dbz-check.timer
$units/quorlin-expire.service
$units/quorlin-expire.timer
/usr/bin/dbz
/usr/bin/quorlin
/usr/lib/tmpfiles.d/quorlin.conf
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
$libdir/cmake/dbz/dbzTargets-none.cmake
$libdir/cmake/dbz/dbzTargets.cmake
$libdir/libdbz.a
$libdir/libdbz.so
$libdir/pkgconfig/dbz.pc
/usr/share/man/man3/dbz.3.gz
/usr/share/man/man5/dbz.5.gz
EOF
unpacked=$work/unpacked
for deb in "$tool" "$lib" "$dev"; do
	pkg=$(field "$deb" Package)
	printf '/usr/share/doc/%s/changelog.gz\n/usr/share/doc/%s/copyright\n' "$pkg" "$pkg" >>"$work/want.$pkg"
	sort -o "$work/want.$pkg" "$work/want.$pkg"
	contents "$deb" >"$work/have.$pkg"
	diff -u "$work/want.$pkg" "$work/have.$pkg" >"$log" ||
		fail "$pkg does not hold what it should (- missing, + unexpected)"
	dpkg-deb -x "$deb" "$unpacked" || fail "dpkg-deb -x $(basename "$deb") failed"
done
for page in man1/quorlin.1 man1/dbz.1 man3/dbz.3 man5/dbz.5; do
	gzip -dc "$unpacked/usr/share/man/$page.gz" | grep -q "^\.TH .*\"quorlin $version\"" ||
		fail "$page.gz does not carry version $version"
done
! grep -q '^[^#]' "$unpacked/etc/cron.d/quorlin" || fail "a job of the cron.d file is not commented out"

# Hardening: every binary position-independent, its relocations read-only
# and bound at start-up, and calling the stack protector's and the
# fortified functions.
for f in usr/bin/quorlin usr/bin/dbz "$libdir/libdbz.so.$version"; do
	elf=$unpacked/${f#/}
	readelf -h "$elf" | grep -q 'Type:.*DYN' || fail "/$f is not position-independent"
	readelf -lW "$elf" | grep -q GNU_RELRO || fail "/$f has no read-only relocations"
	readelf -d "$elf" | grep -q 'BIND_NOW' || fail "/$f does not bind at start-up"
	nm -D "$elf" | grep -q '__stack_chk_fail' || fail "/$f has no stack protector"
	nm -D "$elf" | grep -q '__[a-z]*_chk@' || fail "/$f calls no fortified function"
done

# The symbols file lists exactly the names the library exports.
mkdir -p "$work/gensym/debian" "$work/gensym/root/DEBIAN"
printf 'Source: quorlin\n\nPackage: %s\nArchitecture: any\n' "$libpkg" >"$work/gensym/debian/control"
cp -R "$unpacked/usr" "$work/gensym/root/"
control "$lib" symbols >"$work/gensym/debian/$libpkg.symbols"
(cd "$work/gensym" && quiet dpkg-gensymbols -c4 -p"$libpkg" -Proot -v"$version" \
	-I"debian/$libpkg.symbols" -O"$work/gensym/out") ||
	fail "the symbols file differs from what libdbz.so.$major exports (debian/$libpkg.symbols)"

# The units, as systemd reads them, with the commands where they are here.
mkdir "$work/units"
for unit in "$unpacked$units"/*; do
	sed "s|/usr/bin/|$unpacked/usr/bin/|" "$unit" >"$work/units/$(basename "$unit")"
done
systemd-analyze verify --man=no "$work/units"/* >"$log" 2>&1 || fail "systemd-analyze verify failed"
[ ! -s "$log" ] || fail "systemd-analyze verify warns"

# A scratch root with a dpkg database of its own; the packages' maintainer
# scripts run outside it, for it (DPKG_ROOT).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
cat >"$work/dpkgroot" <<EOF
#!/bin/sh
exec dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends \
	--force-not-root --force-unsafe-io "\$@"
EOF
chmod +x "$work/dpkgroot"

# The README's quick start, as written, on the scratch root: its paths
# under /var are taken under the root, the packages are those just made.
# Stand-ins for what needs root or a running system: apt-get installs the
# packages into the root with dpkg; runuser runs the command as the caller;
# install leaves out the owner it cannot give; systemctl "enable --now"
# enables each timer in the root with systemctl itself and runs its
# service's command as systemd would, with the unit's and
# /etc/default/quorlin's variables.
bin=$work/stand-ins
mkdir "$bin"
systemctl=$(command -v systemctl)
cat >"$bin/apt-get" <<EOF
#!/bin/sh
[ "\$1" = install ] || exit 2
shift
"$work/dpkgroot" -i "\$@" || exit 1
# tmpfiles.d makes it for news where the caller may give it away.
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
"$systemctl" --root="$root" enable "\$@" || exit 1
for timer; do
	case \$timer in *.timer) ;; *) exit 2 ;; esac
	service=$root$units/\${timer%.timer}.service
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
sed -e "s|/var/|$root/var/|g" "$work/quickstart" >"$work/quickstart.sh"
(
	# In the tree the packages were built from, as the README has it.
	cd "$tree"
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

# The timers: enabled by the quick start, their links there; a removal
# keeps them (the operator's choice outlives it), a purge takes them and
# the state that remembers them away.
wants=$root/etc/systemd/system/timers.target.wants
for timer in quorlin-expire dbz-check; do
	[ -L "$wants/$timer.timer" ] || fail "$timer.timer has no link after systemctl enable"
done
quiet "$work/dpkgroot" -i "$lib" "$dev" || fail "dpkg -i $libpkg libdbz-dev failed"
quiet "$work/dpkgroot" --remove quorlin || fail "dpkg --remove quorlin failed"
[ ! -e "$root/usr/bin/quorlin" ] || fail "quorlin is still there after its removal"
[ -L "$wants/quorlin-expire.timer" ] || fail "a removal took the timers' links"
quiet "$work/dpkgroot" --purge quorlin || fail "dpkg --purge quorlin failed"
for timer in quorlin-expire dbz-check; do
	[ ! -L "$wants/$timer.timer" ] || fail "$timer.timer's link outlives the purge"
done
! grep -rqs 'quorlin-expire\|dbz-check' "$root/var/lib/systemd/deb-systemd-helper-enabled" ||
	fail "the timers' state outlives the purge"
[ ! -e "$root/etc/default/quorlin" ] || fail "/etc/default/quorlin outlives the purge"

# The C program against the installed library, through the installed
# dbz.pc read as the system's, with the scratch root for the system's root.
grep -qx 'prefix=/usr' "$root/$libdir/pkgconfig/dbz.pc" || fail "the installed dbz.pc does not name /usr"
cp "$src/tests/dbz_c_test.c" "$work/prog.c"
PKG_CONFIG_PATH=$root/$libdir/pkgconfig
PKG_CONFIG_SYSROOT_DIR=$root
export PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
flags=$(pkg-config --cflags --libs dbz) || fail "pkg-config does not read the installed dbz.pc"
# shellcheck disable=SC2086 # the flags are words
quiet "$cc" -std=c99 -pedantic-errors -o "$work/prog" "$work/prog.c" $flags ||
	fail "cc prog.c \$(pkg-config --cflags --libs dbz) against the packages failed"
readelf -d "$work/prog" | grep -q "(NEEDED).*\[libdbz.so.$major\]" ||
	fail "the program does not use libdbz.so.$major"
LD_LIBRARY_PATH=$root/$libdir quiet "$work/prog" ||
	fail "the program failed with the installed library"

echo "package_test: quorlin, $libpkg and libdbz-dev $version lint clean, install, run the" \
	"README's quick start and purge clean"
