#!/bin/sh
# SPDX-License-Identifier: MIT
# peers_test.sh: bench/peers/run builds its peers and runs every phase on a
# small workload: the table has a row of four rates for quorlin and each
# peer (per second of wall time, and of CPU time), and the run's own checks (every ID recorded, cancelled and found in
# the built index) pass. Skipped without LMDB's and Kyoto Cabinet's
# development packages.
# usage: peers_test.sh sourcedir bindir
set -eu
src=$1
bin=$2
for header in lmdb.h kchashdb.h; do
	echo "#include <$header>" | g++ -std=c++20 -E -x c++ - >/dev/null 2>&1 || {
		echo "peers_test: no $header (liblmdb-dev, libkyotocabinet-dev): skipped"
		exit 77
	}
done
out=$(BINDIR=$bin REPS=1 sh "$src/bench/peers/run" 2000 2>"${TMPDIR:-/tmp}/peers_test.$$") &&
	cpu=$(CLOCK=cpu BINDIR=$bin REPS=1 PEERS=mem sh "$src/bench/peers/run" 50000 2>"${TMPDIR:-/tmp}/peers_test.$$") || {
	cat "${TMPDIR:-/tmp}/peers_test.$$" >&2
	rm -f "${TMPDIR:-/tmp}/peers_test.$$"
	echo "peers_test: bench/peers/run failed" >&2
	exit 1
}
rm -f "${TMPDIR:-/tmp}/peers_test.$$"
echo "$out"
echo "$cpu"
echo "$cpu" | grep -Eq "^\| mem( \| [0-9]+){4} \|$" || {
	echo "peers_test: no row of four rates per CPU second for mem" >&2
	exit 1
}
for row in quorlin kc lmdb mem; do
	echo "$out" | grep -Eq "^\| $row( \| [0-9]+){4} \|$" || {
		echo "peers_test: no row of four rates for $row" >&2
		exit 1
	}
done
[ "$(echo "$out" | head -n 1)" = "| store (wall) | record | cancel | build | cancel-locs |" ] || {
	echo "peers_test: the table's header is wrong" >&2
	exit 1
}
