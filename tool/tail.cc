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
// dbz stats makes (common/health.h).
//
// A history that has passed the largest offset its index's tag layout
// stores gets every new ID refused; a run whose stores spill beyond the
// first table slows down with every ID. Both want a rebuild, and the
// operator is told: at start-up and at the end of the run.
#include <cinttypes>
#include <cstdint>

#include <sys/stat.h>
#include <unistd.h>

#include "common/health.h"
#include "common/history.h"
#include "common/verdict.h"
#include "dbz/dbz.h"
#include "tool/record.h"
#include "tool/settings.h"

namespace quorlin {

bool checktail(const char *histfile) {
	int fd = fileno(record.histstream);
	off_t size = lseek(fd, 0, SEEK_END);
	if (size < 0)
		return true;
	int64_t mark = dbz_covered(record.rec.index);
	if (mark > size) {
		fprintf(stderr,
		        "warning: %s is shorter than its index covers (%" PRId64 " bytes): "
		        "run \"dbz build %s\"\n",
		        histfile, mark, histfile);
		return true;
	}
	dbz_index *ix = record.rec.index;
	char *const buf = record.tail;
	// All the lines after the mark when they are few; otherwise the first
	// of them, where a crash's unindexed lines begin and IDs offered again
	// after it went in twice, and the history's last lines.
	bool all = mark >= 0 && size - mark <= static_cast<off_t>(common::kPastBytes);
	common::pastlines past;
	common::tailsample last;  // when not all lie past the mark
	bool damaged;
	if (all) {
		if (!common::scanpast(ix, fd, mark, size, buf, &past))
			return true;
		damaged = common::endsbadly(buf, static_cast<size_t>(size - mark));
	} else {
		if (!common::sampletail(ix, fd, buf, &last, mark))
			return true;
		damaged = last.torn;
		if (mark >= 0)
			common::scanpast(ix, fd, mark, last.from, buf, &past);
	}
	int looked = past.looked + last.after;
	int missing = past.missing + last.aftermissing;
	int twice = past.twice + last.aftertwice;

	// The last lines the index says it covers: when none of them is in it,
	// the index was emptied or is another history's, and no repair from the
	// record mends it.
	common::tailsample covers;
	if (mark > 0)
		common::sampletail(ix, fd, buf, &covers, mark, mark);
	common::indexfacts facts;
	facts.size = size;
	facts.covered = mark;
	facts.after = looked;
	facts.aftermissing = missing;
	facts.twice = twice;
	facts.before = covers.looked;
	facts.beforemissing = covers.missing;
	common::indexverdict v = common::judge(histfile, facts);
	if (facts.before > 0 && facts.beforemissing == facts.before) {
		fprintf(stderr,
		        "quorlin: none of the last %d IDs that the index of %s covers is "
		        "in it (an emptied index, or one of another history): make a new "
		        "index with %s\n",
		        facts.before, histfile, v.fix.c_str());
		return false;
	}
	if (twice > 0)
		fprintf(stderr,
		        "warning: %d of the last %d IDs of %s are recorded twice and the "
		        "index finds their later line: run \"%s\"%s\n",
		        twice, looked, histfile, v.fix.c_str(),
		        config.norecord ? "" : " after this run");
	if (all && missing == 0 && twice == 0 && !damaged && !config.norecord)
		// Every line is indexed: the run covers on from the end, once the
		// lines checked are synced.
		history::coverto(&record.rec, size, size == mark);
	// With a record of what the index covers, the record stays where it is
	// true and a plain repair starts from it; without one, this run's
	// checkpoints move the .dir's time past the lost lines' stamps. An
	// index that needs more than a repair gets the verdict's fix.
	bool plain = mark >= 0 || config.norecord;
	std::string fix = v.state >= common::condition::twice
	                      ? v.fix
	                      : std::string("dbz repair ") + (plain ? "" : "-a ") + histfile;
	if (missing > 0)
		fprintf(stderr, "warning: the index lacks %d of the last %d IDs of %s: run \"%s\"%s\n",
		        missing, looked, histfile, fix.c_str(), config.norecord ? "" : " after this run");
	if (damaged)
		fprintf(stderr, "warning: %s ends in a torn line or zeros: run \"%s\"%s\n", histfile,
		        fix.c_str(), config.norecord ? "" : " after this run");
	return true;
}

void checklayout(const char *histfile) {
	struct stat st;
	dbzinfo info;
	if (fstat(fileno(record.histstream), &st) != 0 || dbz_info(record.rec.index, &info) != 0 ||
	    !common::outgrown(st.st_size, info.params))
		return;
	fprintf(stderr,
	        "warning: %s has passed %lld bytes, the largest offset its index "
	        "can store: new IDs cannot be indexed; run \"dbz rebuild %s\"\n",
	        histfile, static_cast<long long>(dbzmaxvalue(&info.params)),
	        histfile);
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
	fprintf(stderr,
	        "warning: %lld of the %lld IDs this run recorded spilled beyond "
	        "the first table of the index of %s; run \"dbz rebuild %s\"\n",
	        static_cast<long long>(info.spilled),
	        static_cast<long long>(info.stored), histfile, histfile);
}

}  // namespace quorlin
