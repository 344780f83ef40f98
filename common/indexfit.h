// SPDX-License-Identifier: MIT
// indexfit.h: whether an index can be the index of its history at all: a
// .dir whose numbers do not fit its .pag and history (a table of one slot
// for a history of many lines, a table no history could fill, one whose
// byte count overflows) or a .pag whose values point nowhere in the history
// (noise, another history's index) would make every lookup miss and every
// store go astray. quorlin refuses such an index at start-up and the dbz
// command before it inspects, repairs or rebuilds it; both name dbz build.
//
// An index that is merely small for its history (spilled) or empty is no
// misfit.
#ifndef QUORLIN_COMMON_INDEXFIT_H_
#define QUORLIN_COMMON_INDEXFIT_H_

#include <cstdint>
#include <string>

#include "dbz/dbz.h"

namespace common {

// The largest table the tools make or accept: 2^36 slots, a .pag of 512
// GiB, room for some 45 billion IDs.
inline constexpr int64_t kMaxTableSlots = int64_t{1} << 36;

// Why a table of p's size cannot serve a history of histbytes bytes, of
// which manylines tells whether it holds more than one line; nullptr when
// it can. The text completes "<history>.dir: ".
const char *unfitsize(const dbzparams &p, int64_t histbytes, bool manylines);

// Why the index ix cannot be the index of history: its table's size
// (unfitsize()). "" when it fits. Reads the history's first block.
std::string unfitnumbers(dbz_index *ix, const char *history);

// Why the values of the index ix cannot be the history's: most of a
// sample of the first values its .pag holds are not where the index puts
// the IDs of the history's lines (noise, another history's index, a table
// size that is not the .pag's own). "" when they can. Reads up to 64 Ki
// slots, and the line at each of up to 64 values.
std::string unfitvalues(dbz_index *ix, const char *history);

// unfitnumbers(), then unfitvalues(): what quorlin and dbz repair refuse.
std::string unfit(dbz_index *ix, const char *history);

// The message for a misfit: "<history>.dir: <why>: make a new index with
// dbz build <history>".
std::string unfitmessage(const char *history, const std::string &why);

}  // namespace common

#endif  // QUORLIN_COMMON_INDEXFIT_H_
