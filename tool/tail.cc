// SPDX-License-Identifier: MIT
// tail.cc: the start-up check of the history's end against the index. A
// run killed before its stores reached the index leaves the IDs it
// recorded last in the history only; the next run would append them again
// and could not cancel them. A power loss can also leave the history
// ending in a torn line or in zeros. Looking the end up costs a read and a
// handful of lookups, and tells the operator to repair.
//
// The index records what it covers (dbzcovered()): when the history has
// grown by little beyond that, every line after it is looked up, and a run
// that finds them all indexed goes on covering from the end. Otherwise the
// lines at the start of what lies beyond and the last few lines are looked
// up, and the run leaves the record as it is. The lookups are the ones
// dbz stats makes (common/health.h), and what they find is judged by the
// model the dbz command's reports share (common/verdict.h), which names
// the state and the command that mends it.
//
// A history that has passed the largest offset its index's tag layout
// stores gets every new ID refused; a run whose stores spill beyond the
// first table slows down with every ID. Both want a rebuild, and the
// operator is told: at start-up and at the end of the run.
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "common/health.h"
#include "common/histread.h"
#include "common/lock.h"
#include "common/history.h"
#include "common/verdict.h"
#include "dbz/dbz.h"
#include "tool/record.h"
#include "tool/settings.h"

namespace quorlin {

namespace {

// The most of the history past what the index covers that the start-up
// stores itself: more than a checkpoint interval of recording at full
// speed leaves (5 seconds at 1.2 million IDs a second, lines of 64 bytes:
// about 384 MB, stored in a few seconds). A longer tail is no crash of one
// run (another writer, an index put back from a backup): the warning names
// dbz repair, for the operator to look first.
constexpr int64_t kRecoverBytes = int64_t{history::kCheckpointSeconds} * 1200000 * 64;

// One warning naming the state, why, and the fix; a run that records
// leaves the fix for after it.
void warn(const char *histfile, const common::indexverdict &v) {
	fprintf(stderr, "warning: %s: %s: %s: run \"%s\"%s\n", histfile,
	        common::statename(v.state), common::ownreasons(v).c_str(), v.fix.c_str(),
	        records() ? " after this run" : "");
}

// Stores, in history order, the IDs of the whole lines from mark on that
// the index lacks, as dbz repair does: a store that spilled beyond the
// first table before the crash is found again once the first-table slots
// before it are stored anew. Then the index records that it covers the
// history to its end, written back in a checkpoint's order: the lines
// synced, the .pag, the .dir. Returns the IDs stored, or -1 with the
// cause printed.
int64_t recover(const char *histfile, int64_t mark) {
	static history::histreader r;
	if (!history::histopen(&r, histfile) || lseek(r.fd, mark, SEEK_SET) != mark) {
		perror("main: recover");
		if (r.fd >= 0)
			history::histclose(&r);
		return -1;
	}
	r.pos = mark;
	// The lines are synced before any store reaches the .pag.
	history::coverto(&record.rec, mark, false);
	dbz_index *ix = record.rec.index;
	const char sep = history::separator(ix);
	char *const key = record.histline;
	history::histline line;
	int64_t stored = 0, end = mark;
	int got;
	while ((got = history::histnext(&r, &line)) == 1 && line.newline) {
		end = line.offset + line.length + 1;
		size_t idlen;
		if (!history::lineid(line.text, line.len, sep, &idlen) ||
		    !history::indexable(line.text, idlen))
			continue;
		memcpy(key, line.text, idlen);
		key[idlen] = '\0';  // the key ends in a NUL
		if (history::findid(ix, key, idlen) == 0)
			continue;
		if (history::store(&record.rec, key, idlen, line.offset) != 0) {
			perror("do_new: dbzstore");
			history::histclose(&r);
			return -1;
		}
		stored++;
	}
	if (!history::histdone(&r, got < 0 ? got : 0)) {
		perror("main: recover");
		return -1;
	}
	history::coverto(&record.rec, end, false);
	return writeback(false, "main: dbmflush") ? stored : -1;
}

}  // namespace

bool checktail(const char *histfile) {
	int fd = fileno(record.histstream);
	off_t size = lseek(fd, 0, SEEK_END);
	if (size < 0)
		return true;
	dbz_index *ix = record.rec.index;
	char *const buf = record.tail;
	common::indexfacts facts;
	facts.size = size;
	facts.covered = dbz_covered(ix);
	record.coverknown = facts.covered >= 0;
	// A run that only reports holds no lock: another may be recording.
	facts.writer = config.reportonly && common::writerholds(config.histfile);
	const int64_t mark = facts.covered;
	// All the lines after the mark when they are few; otherwise the first
	// of them, where a crash's unindexed lines begin and IDs offered again
	// after it went in twice, and the history's last lines. A mark past
	// the end is the model's "ahead" alone.
	bool all = mark >= 0 && mark <= size && size - mark <= static_cast<off_t>(common::kPastBytes);
	common::pastlines past;
	common::tailsample last;  // when not all lie past the mark
	if (all) {
		if (!common::scanpast(ix, fd, mark, size, buf, &past))
			return true;
		facts.torn = common::endsbadly(buf, static_cast<size_t>(size - mark));
	} else if (mark <= size) {
		if (!common::sampletail(ix, fd, buf, &last, mark))
			return true;
		facts.torn = last.torn;
		if (mark >= 0)
			common::scanpast(ix, fd, mark, last.from, buf, &past);
	}
	facts.after = past.looked + last.after;
	facts.aftermissing = past.missing + last.aftermissing;
	facts.twice = past.twice + last.aftertwice;
	// The last lines the index says it covers: when none of them is in it,
	// the index was emptied or is another history's.
	common::tailsample covers;
	if (mark > 0 && mark <= size && common::sampletail(ix, fd, buf, &covers, mark, mark)) {
		facts.before = covers.looked;
		facts.beforemissing = covers.missing;
	}
	common::indexverdict v = common::judge(histfile, facts);
	if (v.state == common::condition::healthy) {
		// Every line is indexed: the run covers on from the end, once the
		// lines checked are synced.
		if (all && records())
			history::coverto(&record.rec, size, size == mark);
		return true;
	}
	if (v.state == common::condition::written)
		return true;
	// A crash's unindexed tail, and nothing else amiss: a run that records
	// stores it before it reads any input, under its lock, so that no ID
	// of it is recorded twice.
	if (v.state == common::condition::tail && records() && !record.rec.changed && mark >= 0 &&
	    !facts.torn && size - mark <= kRecoverBytes) {
		int64_t stored = recover(histfile, mark);
		if (stored >= 0) {
			fprintf(stderr,
			        "quorlin: %s: stored %" PRId64 " IDs of the lines past what its "
			        "index covered, which a crash left out of it\n",
			        histfile, stored);
			return true;
		}
	}
	// An index that lacks every line it says it covers would miss every
	// known ID: the run must not use it.
	if (v.state == common::condition::foreign && facts.before > 0 &&
	    facts.beforemissing == facts.before) {
		fprintf(stderr, "quorlin: %s: %s: %s: make a new index with %s\n", histfile,
		        common::statename(v.state), common::ownreasons(v).c_str(), v.fix.c_str());
		return false;
	}
	warn(histfile, v);
	return true;
}

void checklayout(const char *histfile) {
	struct stat st;
	dbzinfo info;
	if (fstat(fileno(record.histstream), &st) != 0 || dbz_info(record.rec.index, &info) != 0 ||
	    !common::outgrown(st.st_size, info.params))
		return;
	common::indexfacts facts;
	facts.size = st.st_size;
	facts.covered = dbz_covered(record.rec.index);
	facts.rebuild.push_back("outgrown");
	fprintf(stderr,
	        "warning: %s has passed %lld bytes, the largest offset its index "
	        "can store: new IDs cannot be indexed; run \"%s\"\n",
	        histfile, static_cast<long long>(dbzmaxvalue(&info.params)),
	        common::judge(histfile, facts).fix.c_str());
}

void checkclock(const char *histfile) {
	int fd = fileno(record.histstream);
	off_t size = lseek(fd, 0, SEEK_END);
	std::string late = common::clockbehind(common::newestarrival(fd, size, record.tail),
	                                       static_cast<int64_t>(time(nullptr)));
	if (!late.empty())
		fprintf(stderr, "warning: %s: %s\n", histfile, late.c_str());
}

std::string unindexedfix(const char *histfile) {
	common::indexfacts facts;
	facts.covered = record.coverknown ? 0 : -1;
	facts.unfoundafter = 1;
	return common::judge(histfile, facts).fix;
}

int32_t countunindexed(const char *histfile) {
	int64_t at = record.rec.firstline;
	if (at < 0)
		return 0;
	dbz_index *ix;
	if (dbz_open(histfile, DBZ_RDONLY | DBZ_NOCORE, &ix) != 0)
		return -1;
	if (dbz_covered(ix) > at)
		at = dbz_covered(ix);
	const char sep = history::separator(ix);
	char *const line = record.histline;
	int32_t missing = 0;
	for (;;) {
		int64_t n = dbz_readline(ix, at, line, sizeof record.histline);
		if (n <= 0)
			break;
		// A line longer than the buffer (another writer's) is read on to
		// its end; a torn last line was never stored.
		int64_t end = at + n;
		bool whole = line[n - 1] == '\n';
		char rest[4096];
		for (int64_t m; !whole && (m = dbz_readline(ix, end, rest, sizeof rest)) > 0;) {
			end += m;
			whole = rest[m - 1] == '\n';
		}
		if (!whole)
			break;
		size_t idlen;
		if (history::lineid(line, static_cast<size_t>(n), sep, &idlen) &&
		    history::indexable(line, idlen)) {
			line[idlen] = '\0';  // the key ends in a NUL
			int found = history::findid(ix, line, idlen);
			if (found < 0) {
				// A count that cannot be made is no count.
				missing = -1;
				break;
			}
			if (found != 0)
				missing++;
		}
		at = end;
	}
	dbz_close(ix);
	return missing;
}

void checkspill(const char *histfile) {
	dbzinfo info;
	if (dbz_info(record.rec.index, &info) != 0 || !common::spills(info.spilled, info.stored))
		return;
	common::indexfacts facts;
	facts.rebuild.push_back("spilled");
	fprintf(stderr,
	        "warning: %lld of the %lld IDs this run recorded spilled beyond "
	        "the first table of the index of %s; run \"%s\"\n",
	        static_cast<long long>(info.spilled),
	        static_cast<long long>(info.stored), histfile,
	        common::judge(histfile, facts).fix.c_str());
}

}  // namespace quorlin
