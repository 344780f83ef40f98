// SPDX-License-Identifier: MIT
// recorder.h: recording IDs in a history and its index, for every writer:
// quorlin appends a line and stores its ID; dbz build, expire and repair
// store the IDs of lines already there. The recorder keeps account of what
// the index covers (dbz_setcovered()): the end of the history before which
// every indexable line is stored, and records it once the history's lines
// are on disk, so that the index never claims lines a crash could lose.
#ifndef QUORLIN_COMMON_RECORDER_H_
#define QUORLIN_COMMON_RECORDER_H_

#include <cstddef>
#include <cstdint>

#include "dbz/dbz.h"

namespace history {

struct recorder {
	int fd = -1;          // the history; for append() opened with O_APPEND
	dbz_index *index = nullptr;  // the index the IDs are stored into
	bool closed = false;  // the history is known to end with a newline
	// covered: an end of the history before which every indexable line
	// is stored, -1 when not known. It grows with the recorder's appends
	// while coverok holds, which a gap (a line of another writer, a failed
	// store) ends. synced is false while lines wait for a sync.
	int64_t covered = -1;
	bool coverok = false;
	bool synced = true;
	int32_t unindexed = 0;  // IDs whose store failed, not for their length
	int32_t unflushed = 0;  // stores since the index was last written back
	int64_t firstline = -1;  // offset of the first line appended, -1 none
	// What the writer knows of the history's end since it last looked
	// (watchend()): where its own appends end, and the first bytes of the
	// last line it appended and where. A history cut back or copied over
	// under the writer shows in them; changed then stops its appends.
	int64_t end = -1;
	int64_t lastat = -1;
	size_t lastlen = 0;
	char last[64] = {};
	bool changed = false;
};

// Starts a recorder on the history open at fd that stores into index,
// covering nothing known.
void startrecorder(recorder *r, int fd, dbz_index *index);

// Sets what the index covers: the history up to end, every line of it
// indexed; the recorder's appends extend it. synced tells whether the
// lines up to end are on disk.
void coverto(recorder *r, int64_t end, bool synced);

// Forgets what the index covers: another history or index may be in force.
void forgetcover(recorder *r);

// Stores the len-byte ID of the line at offset in the recorder's index
// and keeps count. A store whose slot goes to the .pag at once (every one
// without the in-core table, and one that spills beyond the first table)
// first syncs the history's lines, so that the index on disk never points
// past the history on disk; when that sync fails the store is refused.
// Returns storeline()'s result; errno is 0 on a refusal that set none.
int store(recorder *r, const char *id, size_t len, int64_t offset);

// Records an unseen ID as quorlin does: appends its line (n bytes, from
// formatline()) at the end of the history and stores the ID at the line's
// offset. A history that ends in a partial line gets it closed first; a
// short append is taken back. Returns -1 when the line did not go in (the
// cause printed: nothing stored), 0 when it was stored, 1 when the line
// went in but the store failed (printed). A line that lands before the
// end of the writer's earlier lines finds the history cut back or copied
// over: it is taken back, changed set, and -1 returned with nothing
// printed; so is every later one.
int record(recorder *r, const char *id, size_t idlen, const char *line, size_t n);

// Takes the history's end as the writer's from now on (at start, and when
// the writer has the history anew after another had it).
void watchend(recorder *r);
// True unless the history changed under the writer since watchend(): it
// ends before the writer's lines end, or the last line appended is no
// longer where it was. Sets changed when it did.
bool unchanged(recorder *r);

// The index's write-back is due: syncs the history's lines, then records
// what the index covers. False with errno set when the sync failed:
// nothing recorded then.
bool cover(recorder *r);

// The index was written back: its stores are on disk.
inline void written(recorder *r) { r->unflushed = 0; }

}  // namespace history

#endif  // QUORLIN_COMMON_RECORDER_H_
