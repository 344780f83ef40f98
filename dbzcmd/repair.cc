// SPDX-License-Identifier: MIT
// repair.cc: dbz repair: stores the IDs that a crash, a failed write-back
// or a full disk left in the history only.
//
// The index records what it covers (dbzcovered()): an offset before which
// every indexable line is in it, written only after the lines and the
// index's pages are synced (common/history.h, quorlin's checkpoints). repair
// goes forward from there and stores, in history order, every line whose
// ID the index does not find, whatever the lines' stamps say (torn lines,
// zeros, other writers' lines, a clock set back); then it records that the
// index covers the whole history. Its cost follows the tail, not the
// history: the index is opened without the in-core table, so lookups and
// stores touch only the slots on the tail's probes.
//
// An index without that record (made by another implementation) is
// repaired by the lines' stamps: repair walks back from the end of the
// history to the first complete line stamped more than kRepairSlackSeconds
// before the .dir's modification time, and goes forward from the line
// after it. -a repairs the whole history.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/histread.h"
#include "common/io.h"
#include "common/openindex.h"
#include "common/history.h"
#include "common/health.h"
#include "common/indexfit.h"
#include "common/recorder.h"
#include "dbzcmd/ahead.h"
#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/tempindex.h"
#include "dbz/dbz.h"

namespace {

// A line's ID and the start of its date field lie in this many bytes.
constexpr size_t kHead = DBZ_MAXSTOREKEY + 32;

// Reads n bytes at offset at into buf; false on a read error or a file
// that has become shorter.
bool readat(int fd, char *buf, int64_t n, int64_t at) {
	size_t got;
	return common::readfull(fd, buf, static_cast<size_t>(n), at, &got) &&
	       got == static_cast<size_t>(n);
}

// True when the history (size bytes) ends with a newline.
bool endsline(int fd, int64_t size) {
	char c;
	return size > 0 && pread(fd, &c, 1, size - 1) == 1 && c == '\n';
}

// Walks back from the end of the history (fd, size bytes) to the last line
// stamped before bound and returns the offset of the line after it: where
// the lines begin that may be unindexed. 0 when no line is stamped before
// bound; -1 on a read error.
int64_t tailstart(int fd, int64_t size, int64_t bound) {
	constexpr int64_t kChunk = 65536;
	static char buf[kChunk + kHead];
	int64_t next = size;  // the start of the line after the one at hand
	for (int64_t b = size; b > 0;) {
		int64_t a = b > kChunk ? b - kChunk : 0;
		// The newlines of [a, b), and the heads of the lines after them.
		int64_t want = std::min<int64_t>(size, b + static_cast<int64_t>(kHead)) - a;
		if (!readat(fd, buf, want, a))
			return -1;
		// A line begins after every newline, and at the file's start.
		for (int64_t p = b - 1; p >= (a == 0 ? -1 : a); p--) {
			if (p >= 0 && buf[p - a] != '\n')
				continue;
			int64_t s = p + 1;
			if (s >= size)
				continue;
			int64_t t = history::arrival(buf + (s - a),
			                     static_cast<size_t>(std::min<int64_t>(
			                         static_cast<int64_t>(kHead), want - (s - a))));
			// A stamp counts only in a complete line: a torn one may have
			// lost its stamp's last digits.
			if (t >= 0 && t < bound && (next < size || endsline(fd, size)))
				return next;
			next = s;
		}
		b = a;
	}
	return 0;
}

struct tally {
	int64_t lines = 0;   // lines looked at
	int64_t stored = 0;  // IDs stored
	int64_t failed = 0;  // stores refused
	int64_t twice = 0;   // IDs the index finds at a later line of theirs
	int64_t end = 0;     // the end of the last line looked at
};

// Stores the line's ID unless the index finds it. False after printing the
// cause when the lookup failed: storing an ID the index may hold would
// index it twice.
bool storeunfound(history::recorder *rec, const char *history,
                  const dbzcmd::pendingline &l, tally *t) {
	int64_t at;
	int found = history::findid(rec->index, l.key, l.idlen, &at);
	if (found == 0) {
		// Recorded again after a crash that lost it: the index finds the
		// later line, and only a new index puts the first one first.
		if (at > l.offset)
			t->twice++;
		return true;
	}
	if (found != DBZ_NOTFOUND) {
		dbzcmd::errmsg("%s: line at %" PRId64 ": %.*s: cannot look up: %s: run \"dbz check %s\"",
		              history, l.offset, static_cast<int>(l.idlen), l.key,
		              dbz_strerror(found), history);
		return false;
	}
	if (history::store(rec, l.key, l.idlen, l.offset) != 0) {
		dbzcmd::syserr("%s: line at %" PRId64 ": %.*s: cannot store", history,
		              l.offset, static_cast<int>(l.idlen), l.key);
		t->failed++;
		return true;
	}
	t->stored++;
	return true;
}

// Goes forward from offset start to the end of the history and stores
// every indexable ID that the index does not find. False on a read error.
bool storemissing(dbz_index *ix, const char *history, int64_t start, tally *t) {
	history::histreader r;
	if (!history::histopen(&r, history)) {
		dbzcmd::syserr("%s", history);
		return false;
	}
	if (lseek(r.fd, start, SEEK_SET) != start) {
		dbzcmd::syserr("%s", history);
		history::histclose(&r);
		return false;
	}
	r.pos = start;
	history::recorder rec;
	history::startrecorder(&rec, r.fd, ix);
	// The ID ends at the index's separator, as its lookups read it.
	const char sep = history::separator(ix);
	dbzcmd::aheadlines ahead;
	ahead.index = ix;
	history::histline line;
	const dbzcmd::pendingline *due;
	int got;
	t->end = start;
	while ((got = history::histnext(&r, &line)) == 1) {
		t->lines++;
		t->end = line.offset + line.length + (line.newline ? 1 : 0);
		size_t idlen;
		if (!history::lineid(line.text, line.len, sep, &idlen) ||
		    !history::indexable(line.text, idlen))
			continue;
		if ((due = dbzcmd::aheadput(&ahead, line, idlen)) != nullptr &&
		    !storeunfound(&rec, history, *due, t))
			break;
	}
	bool looked = got != 1;
	while (looked && got == 0 && (due = dbzcmd::aheadtake(&ahead)) != nullptr)
		looked = storeunfound(&rec, history, *due, t);
	if (!looked) {
		history::histclose(&r);
		return false;
	}
	if (!history::histdone(&r, got)) {
		dbzcmd::syserr("%s", history);
		return false;
	}
	return true;
}

// Where the lines begin that may be unindexed: the start of the history
// with all; otherwise where the index's record of what it covers
// ends; for an index without that record, after the last line stamped well
// before the .dir's last write. *known tells whether every line before it
// is known to be indexed. -1 after printing the cause.
int64_t findstart(dbz_index *ix, const char *history, bool all, bool *known) {
	*known = true;
	int fd = open(history, O_RDONLY | O_CLOEXEC);
	struct stat hs;
	if (fd < 0 || fstat(fd, &hs) != 0) {
		dbzcmd::syserr("%s", history);
		if (fd >= 0)
			close(fd);
		return -1;
	}
	int64_t mark = dbz_covered(ix);
	if (all) {
		close(fd);
		return 0;
	}
	if (mark >= 0) {
		close(fd);
		return mark;
	}
	*known = false;
	char *dirname = joinpath(history, history::kDirSuffix);
	struct stat ds;
	bool ok = dirname != nullptr && stat(dirname, &ds) == 0;
	if (!ok)
		dbzcmd::syserr("%s.dir", history);
	free(dirname);
	int64_t start = -1;
	if (ok) {
		start = tailstart(fd, hs.st_size,
		                  ds.st_mtim.tv_sec - history::kRepairSlackSeconds);
		if (start < 0)
			dbzcmd::syserr("%s", history);
	}
	close(fd);
	return start;
}

// Records that the index covers the history up to end, once the history's
// lines are on disk (a crashed writer's lines may still be in memory
// only). False after printing the cause.
bool recordcovered(dbz_index *ix, const char *history, int64_t end) {
	int fd = open(history, O_RDONLY | O_CLOEXEC);
	history::recorder rec;
	history::startrecorder(&rec, fd, ix);
	history::coverto(&rec, end, false);
	bool synced = fd >= 0 && history::cover(&rec);
	if (!synced)
		dbzcmd::syserr("%s", history);
	if (fd >= 0)
		close(fd);
	return synced;
}

// Stores the unindexed lines and reports them. Returns the exit status.
int repair(const char *history, bool all) {
	// Without the in-core table the index reads and writes only the slots
	// that the tail's probes reach, and every store is in the .pag at once.
	// A repair of the whole history reaches every page of the first table:
	// it works in memory then, as build does, with no system call per
	// line, and writes the table back at the end.
	dbz_index *ix;
	int opened = dbz_open(history, all ? DBZ_COREALL : DBZ_NOCORE, &ix);
	if (opened != 0) {
		if (opened == DBZ_ECORRUPT)
			dbzcmd::errmsg("%s.dir: malformed index configuration: "
			              "run \"dbz build %s\" for a new index",
			              history, history);
		else
			dbzcmd::syserrnum(common::statuserrno(opened), "%s: cannot open the index",
			                 history);
		return kExitFail;
	}
	// An index ahead of its history (a history older than its index put
	// in its place) points past the history's end: storing cannot mend it.
	struct stat hs;
	std::string why = common::unfit(ix, history);
	if (why.empty() && stat(history, &hs) == 0 && dbz_covered(ix) > hs.st_size)
		why = "the index covers " + std::to_string(dbz_covered(ix)) +
		      " bytes of a history of " + std::to_string(hs.st_size) +
		      " (a history older than its index)";
	// Nor one that lacks the last lines it says it covers: emptied, or
	// another history's (-a stores every line again).
	static char tailbuf[history::kTailBytes + 1];
	common::tailsample ts;
	int fd = why.empty() && !all && dbz_covered(ix) > 0 ? open(history, O_RDONLY | O_CLOEXEC) : -1;
	if (fd >= 0 && common::sampletail(ix, fd, tailbuf, &ts, dbz_covered(ix), dbz_covered(ix)) &&
	    ts.looked > 0 && ts.missing == ts.looked)
		why = "none of the last " + std::to_string(ts.looked) +
		      " IDs that the index covers is in it (an emptied index, or one of "
		      "another history)";
	if (fd >= 0)
		close(fd);
	if (!why.empty()) {
		dbzcmd::errmsg("%s", common::unfitmessage(history, why).c_str());
		dbz_discard(ix);
		dbz_close(ix);
		return kExitNo;
	}
	bool known;
	int64_t start = findstart(ix, history, all, &known);
	if (start < 0) {
		dbz_close(ix);
		return kExitFail;
	}
	tally t;
	bool ok = storemissing(ix, history, start, &t);
	if (ok && t.failed == 0 && t.twice == 0 && known)
		ok = recordcovered(ix, history, t.end);
	if (int closed = dbz_close(ix); closed != 0) {
		errno = common::statuserrno(closed);
		dbzcmd::syserr("%s: cannot write the index back", history);
		ok = false;
	}
	printf("%s: %" PRId64 " lines from offset %" PRId64 " looked up, %" PRId64
	       " stored\n",
	       history, t.lines, start, t.stored);
	if (t.twice > 0)
		dbzcmd::errmsg("%s: %" PRId64 " IDs are recorded twice and the index finds their "
		              "later line: make a new index with dbz build %s",
		              history, t.twice, history);
	if (!dbzcmd::stdoutflushed())
		return kExitFail;
	if (!ok || t.failed > 0)
		return kExitFail;
	return t.twice > 0 ? kExitNo : kExitOK;
}

}  // namespace

int cmd_repair(int argc, char **argv) {
	bool all = false;
	dbzcmd::cmdline cl;
	if (int status = dbzcmd::readcmdline(&cl, argc, argv, {"aw:"}, &all))
		return status;
	const char *history = cl.history;

	// A writer, like quorlin: no other may append or store meanwhile.
	if (int status = dbzcmd::takelock(&cl, common::lockmode::exclusive))
		return status;
	// Under the lock no build or expiry runs: their temporaries are stale.
	dbzcmd::sweeptemps(history);
	return repair(history, all);
}
