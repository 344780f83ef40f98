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
// An index without that record (made by another implementation, or
// through dbzcreate()) tells no one where its gaps begin: repair goes over
// the whole history, as -a does, and writes the record. The state and the
// fix come from the model the other tools share (common/verdict.h): an
// index that a repair cannot mend is left alone, naming its fix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/histread.h"
#include "common/openindex.h"
#include "common/history.h"
#include "common/health.h"
#include "common/indexfit.h"
#include "common/verdict.h"
#include "common/recorder.h"
#include "dbzcmd/ahead.h"
#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/tempindex.h"
#include "dbz/dbz.h"

namespace {

struct repaircounts {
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
                  const dbzcmd::pendingline &l, repaircounts *t) {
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
bool storemissing(dbz_index *ix, const char *history, int64_t start, repaircounts *t) {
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

// Opens the index of history for a repair. Without the in-core table the
// index reads and writes only the slots that the tail's probes reach, and
// every store is in the .pag at once. A repair of the whole history
// reaches every page of the first table: it works in memory then, as build
// does, with no system call per line, and writes the table back at the
// end. An index without a record of what it covers is repaired whole.
// Returns 0 or the exit status after printing the cause.
int openindex(const char *history, bool *all, dbz_index **ix) {
	int opened = dbz_open(history, *all ? DBZ_COREALL : DBZ_NOCORE, ix);
	if (opened == 0 && !*all && dbz_covered(*ix) < 0) {
		dbz_close(*ix);
		*all = true;
		opened = dbz_open(history, DBZ_COREALL, ix);
	}
	if (opened == 0)
		return kExitOK;
	if (opened == DBZ_ECORRUPT)
		dbzcmd::errmsg("%s.dir: malformed index configuration: "
		               "run \"dbz build %s\" for a new index",
		               history, history);
	else
		dbzcmd::dbzerr(opened, "%s: cannot open the index", history);
	return kExitFail;
}

// What the model says of the index before a repair, from what can be
// learnt cheaply: values that are not the history's, coverage past its
// end, and the last lines it says it covers. Only the states a repair
// mends let it go on.
common::indexverdict judgebefore(dbz_index *ix, const char *history, int64_t size) {
	common::indexfacts f;
	f.size = size;
	f.covered = dbz_covered(ix);
	f.misfit = common::unfit(ix, history);
	static char tailbuf[history::kTailBytes + 1];
	common::tailsample ts;
	int fd = f.misfit.empty() && f.covered > 0 && f.covered <= size
	             ? open(history, O_RDONLY | O_CLOEXEC)
	             : -1;
	if (fd >= 0 && common::sampletail(ix, fd, tailbuf, &ts, f.covered, f.covered)) {
		f.before = ts.looked;
		f.beforemissing = ts.missing;
	}
	if (fd >= 0)
		close(fd);
	return common::judge(history, f);
}

// Stores the unindexed lines and reports them. Returns the exit status.
int repair(const char *history, bool all) {
	dbz_index *ix;
	if (int status = openindex(history, &all, &ix))
		return status;
	struct stat hs;
	if (stat(history, &hs) != 0) {
		dbzcmd::syserr("%s", history);
		dbz_close(ix);
		return kExitFail;
	}
	common::indexverdict v = judgebefore(ix, history, hs.st_size);
	if (v.damaged()) {
		dbzcmd::errmsg("%s: %s: %s: make a new index with %s", history,
		               common::statename(v.state), common::ownreasons(v).c_str(), v.fix.c_str());
		dbz_discard(ix);
		dbz_close(ix);
		return kExitNo;
	}
	int64_t start = all ? 0 : dbz_covered(ix);
	repaircounts t;
	bool ok = storemissing(ix, history, start, &t);
	if (ok && t.failed == 0 && t.twice == 0)
		ok = recordcovered(ix, history, t.end);
	if (int closed = dbz_close(ix); closed != 0) {
		dbzcmd::dbzerr(closed, "%s: cannot write the index back", history);
		ok = false;
	}
	printf("%s: %" PRId64 " lines from offset %" PRId64 " looked up, %" PRId64
	       " stored\n",
	       history, t.lines, start, t.stored);
	if (t.twice > 0) {
		common::indexfacts f;
		f.size = t.end;
		f.covered = start;
		f.twice = t.twice;
		v = common::judge(history, f);
		dbzcmd::errmsg("%s: %s: %s: make a new index with %s", history,
		               common::statename(v.state), common::ownreasons(v).c_str(), v.fix.c_str());
	}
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
