# SPDX-License-Identifier: MIT
# prepare.sh: sourced by the benchmark scripts, with top set to the source
# tree.
#
# releasebuild BUILDDIR TARGET...: configures BUILDDIR as a release build
# without the tests and builds the targets, unless every target's command
# is in BUILDDIR/bin already (dbz-command is installed as dbz).
releasebuild() {
	dir=$1
	shift
	for target in "$@"; do
		command=$target
		[ "$target" = dbz-command ] && command=dbz
		[ -x "$dir/bin/$command" ] && continue
		cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
			-DQUORLIN_BUILD_TESTS=OFF >/dev/null
		cmake --build "$dir" --target "$@" >/dev/null
		return
	done
}
