// SPDX-License-Identifier: MIT
// fill.h: a new index for a history, as dbz build, rebuild and expire
// make it: its size and layout, its creation, and filling it.
#ifndef QUORLIN_DBZCMD_FILL_H_
#define QUORLIN_DBZCMD_FILL_H_

#include <cstdint>

#include "dbzcmd/cli.h"
#include "dbzcmd/progress.h"
#include "common/histread.h"
#include "dbz/dbz.h"

namespace dbzcmd {

// The table size and tag layout of a new index for a history of lines
// lines and bytes bytes: a table of about 1.5 slots a line (two at
// least), and a tag field with room for the history to grow 16-fold.
// create, build, rebuild and expire size new indexes by this rule alone.
struct sizing {
	int64_t tablesize;
	int64_t tagmask;
};
sizing sizefor(int64_t lines, int64_t bytes);

// Creates the empty index at base for a history of lines lines and bytes
// bytes and opens it in *ix, its table held in memory. With old, the
// history whose index it replaces, the old configuration carries over,
// moved on a usage period and grown to fit as dbzfitconf() grows it
// (dbzrebuildfor()); without, it is sizefor()'s, IDs ending at a tab and
// keys folded from '@' (dbzcreatefrom()). False after printing the cause.
bool createfor(const char *base, const char *old, int64_t lines, int64_t bytes,
               dbz_index **ix);

// Counts the lines of the file open at fd without moving its offset: the
// newlines, and a last line that the file ends in the middle of. False
// with errno set on a read error.
bool countlines(int fd, int64_t *lines);

// What fill() did with the lines.
struct fillcounts {
	int64_t stored, repeated, bad;
	int64_t end;  // the end of the last line read
};

// After a fill, records that the index ix covers the history read (n.end)
// once the history's lines are on disk (the index's files are synced by
// the commit). False after printing the cause.
bool recordcovered(dbz_index *ix, history::histreader &r, const fillcounts &n);

// Stores every line's message ID of the history open in r in the index
// ix, at the line's offset, the way quorlin records an unseen ID. An ID
// already in the index keeps its first line; a line without a storable ID
// is reported and skipped. temppag names the index's .pag in messages.
// Returns false after printing the cause when the index could not be
// written or the history not read.
bool fill(dbz_index *ix, history::histreader &r, progress &pg, const char *temppag,
          fillcounts &n);

// Reports what fill() skipped, for history, on standard error.
void reportskipped(const char *history, const fillcounts &n);

}  // namespace dbzcmd

#endif  // QUORLIN_DBZCMD_FILL_H_
