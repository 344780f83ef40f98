// SPDX-License-Identifier: MIT
// process.h: the work on one ID: cancelling a recorded ID (do_one) and
// recording an unseen one (do_new), and the counts of what was done.
#ifndef QUORLIN_TOOL_PROCESS_H_
#define QUORLIN_TOOL_PROCESS_H_

#include <cstdint>

namespace quorlin {

struct runcounts {
	int32_t arts_deleted;    // IDs cancelled
	int32_t files_deleted;   // article locations disposed of
	int32_t arts_added;      // IDs recorded
	int32_t unlooked;        // IDs left alone: their lookup failed
	bool descwarned;         // a failed write to the descriptor is reported
	// Removals: files looked for and found in the spool, of how many
	// cancelled IDs; a spool that holds none of many is said once.
	int32_t sought, found, soughtids;
	bool spoolwarned;
};

// After this many files looked for in vain, the spool is likely not the
// one the history's lines were written for (a wrong -s).
inline constexpr int32_t kWrongSpoolFiles = 20;

// The warning of a spool that holds none of the files looked for, once
// kWrongSpoolFiles were (at the end, again with the run's counts).
void checkspool();

extern runcounts counts;

// Handles one ID: cancels it when the index knows it (only if cancel is
// non-zero), records it when the index does not. An ID whose lookup fails
// is neither: it is reported on standard error and counted in unlooked.
void do_one(const char *id, int cancel);

// Records an ID that the index does not hold. Called by do_one().
void do_new(const char *id);

}  // namespace quorlin

#endif  // QUORLIN_TOOL_PROCESS_H_
