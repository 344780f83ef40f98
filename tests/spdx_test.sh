#!/bin/sh
# SPDX-License-Identifier: MIT
# spdx_test.sh: every source file of the tree names its licence in an
# SPDX-License-Identifier line, in the comment form of its kind, on its
# first line or, after a "#!" line, on its second. Sources are the code, build files, scripts, manual pages and
# system files; data (test fixtures, fuzz corpora and dictionaries) and the
# texts that are licences or prose (LICENSE, debian/copyright, *.md) are not.
# With --fix, the line is put in where it is missing, in the comment form of
# the file's kind, and the files changed are listed.
# usage: spdx_test.sh [--fix] sourcedir
set -eu
fix=no
if [ "${1:-}" = --fix ]; then
	fix=yes
	shift
fi
src=$1
tag="SPDX-License-Identifier: MIT"

# The tree's files: those git tracks or would (in a checkout), else all
# but the build folders.
files() {
	if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
		git -C "$src" ls-files --cached --others --exclude-standard
	else
		(cd "$src" && find . -path ./build -prune -o -path ./.git -prune -o -type f -print |
			sed 's|^\./||')
	fi
}

# comment FILE: the licence line in FILE's comment form, or nothing for a
# file that is no source.
comment() {
	case $1 in
	fuzz/corpus/* | tests/golden/history*) ;;
	*.c | *.cc | *.h | *.h.in) echo "// $tag" ;;
	*.map) echo "/* $tag */" ;;
	docs/*.[1-8]) echo ".\\\" $tag" ;;
	*.sh | *.py | *.cmake | *.cmake.in | *.pc.in | CMakeLists.txt | */CMakeLists.txt | \
	dist/* | debian/rules | debian/*.postinst | scripts/* | .ci/run | bench/peers/run)
		echo "# $tag" ;;
	esac
}

status=0
list=$(mktemp "${TMPDIR:-/tmp}/spdx.XXXXXX")
trap 'rm -f "$list" "$list.new"' EXIT
files | sort >"$list"
while IFS= read -r f; do
	line=$(comment "$f")
	[ -n "$line" ] || continue
	[ -f "$src/$f" ] || continue
	if head -n 1 "$src/$f" | grep -q '^#!'; then
		at=2
	else
		at=1
	fi
	sed -n "${at}p" "$src/$f" | grep -qxF "$line" && continue
	if [ $fix = yes ]; then
		# The line goes in at its place (through the environment, which
		# keeps its backslashes); the file keeps its mode.
		AT=$at LINE=$line awk 'NR == ENVIRON["AT"] { print ENVIRON["LINE"] } { print }
			END { if (NR < ENVIRON["AT"]) print ENVIRON["LINE"] }' "$src/$f" >"$list.new"
		cat "$list.new" >"$src/$f"
		echo "$f"
	else
		echo "spdx_test: $f: line $at is not \"$line\"" >&2
		status=1
	fi
done <"$list"
exit $status
