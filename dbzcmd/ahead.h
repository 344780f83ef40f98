// SPDX-License-Identifier: MIT
// ahead.h: the lines of a history, read a few lines ahead of their turn so
// that the index can fetch their slots meanwhile. The passes that look
// every line's ID up (build, check, stats, repair) spend most of their time
// waiting for a random slot of a table far larger than the cache; with
// each ID announced (dbz_prefetch()) kAhead lines before its lookup, those
// waits overlap the work on the lines in between.
#ifndef QUORLIN_DBZCMD_AHEAD_H_
#define QUORLIN_DBZCMD_AHEAD_H_

#include <cstddef>
#include <cstdint>

#include "dbzcmd/cli.h"
#include "common/histread.h"
#include "dbz/dbz.h"

namespace dbzcmd {

constexpr int kAhead = 8;

// A line read ahead: its message ID, NUL-terminated, and where it is.
struct pendingline {
	char key[DBZ_MAXSTOREKEY + 1];
	size_t idlen;
	int64_t offset;
	int64_t number;
};

// The lines announced and not yet handed out; one slot more than kAhead,
// so that the line handed out is not overwritten by the next one read.
struct aheadlines {
	dbz_index *index = nullptr;  // the index the IDs are announced to
	pendingline ring[kAhead + 1];
	int64_t read = 0, done = 0;
};

// Takes in a line whose ID (idlen bytes, storable) is to be looked up, and
// announces it. Returns the line now due, read kAhead lines before, or
// nullptr while the first lines come in. The line returned stays valid
// until the next call.
const pendingline *aheadput(aheadlines *a, const history::histline &line, size_t idlen);

// After the last line: the lines still waiting, in order, then nullptr.
const pendingline *aheadtake(aheadlines *a);

}  // namespace dbzcmd

#endif  // QUORLIN_DBZCMD_AHEAD_H_
