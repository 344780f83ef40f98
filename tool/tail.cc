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
// last few lines are looked up, and the run leaves the record as it is.
//
// A history that has passed the largest offset its index's tag layout
// stores gets every new ID refused; a run whose stores spill beyond the
// first table slows down with every ID. Both want a rebuild, and the
// operator is told: at start-up and at the end of the run.
#include <cinttypes>
#include <cstring>
#include <string>

#include <unistd.h>

#include "common/history.h"
#include <sys/stat.h>

#include "common/health.h"
#include "common/indexstate.h"
#include "dbz/dbz.h"
#include "tool/quorlin.h"

namespace quorlin {

namespace {

// How many of the history's last lines are looked up when the index's
// record of what it covers lies further back or is missing.
constexpr int kTailLines = 8;

}  // namespace

bool checktail(const char *histfile) {
	int fd = fileno(tool.histstream);
	off_t size = lseek(fd, 0, SEEK_END);
	if (size < 0)
		return true;
	int64_t mark = dbzcovered();
	if (mark > size) {
		fprintf(stderr,
		        "warning: %s is shorter than its index covers (%" PRId64 " bytes): "
		        "run \"dbz build %s\"\n",
		        histfile, mark, histfile);
		return true;
	}
	// All the lines after the mark, or the end of the history.
	bool all = mark >= 0 && size - mark <= static_cast<off_t>(common::kPastBytes);
	off_t from = all ? mark
	                 : size > static_cast<off_t>(kTailBytes)
	                       ? size - static_cast<off_t>(kTailBytes)
	                       : 0;
	char *const tail = tool.tail;
	ssize_t n = 0;
	if (size > from &&
	    (n = pread(fd, tail, static_cast<size_t>(size - from), from)) != size - from)
		return true;
	// A torn last line, or zeros where lines were (a power loss can
	// leave a file longer than what reached its blocks), is damage to
	// report whatever the index holds.
	bool damaged = n > 0 && (tail[n - 1] != '\n' || memchr(tail, '\0', static_cast<size_t>(n)) != nullptr);

	int looked = 0, missing = 0, twice = 0;
	char *end = n > 0 ? static_cast<char *>(memrchr(tail, '\n', static_cast<size_t>(n))) : nullptr;
	// Whole lines only: the block's first line may begin before it
	// (unless it starts at the mark), and a last line without its newline
	// was torn.
	while (end != nullptr && (all || looked < kTailLines)) {
		*end = '\0';
		char *start = static_cast<char *>(memrchr(tail, '\n', static_cast<size_t>(end - tail)));
		if (start == nullptr && from > 0 && !all)
			break;
		char *line = start == nullptr ? tail : start + 1;
		size_t idlen = strcspn(line, "\t");
		// Only lines that quorlin would have indexed count.
		if (line[idlen] == '\t' && history::indexable(line, idlen)) {
			line[idlen] = '\0';
			dbzitem key = dbzidkey(line, idlen);
			looked++;
			dbzitem found = dbzlookup(key);
			int64_t at = -1;
			if (found.ptr != nullptr)
				memcpy(&at, found.ptr, sizeof at);
			// An ID found at a later line was recorded again after a crash
			// that left it out of the index.
			if (at < 0)
				missing++;
			else if (at > from + (line - tail))
				twice++;
		}
		end = start;
	}
	if (all && missing == 0 && twice == 0 && !damaged && !tool.norecord) {
		// Every line is indexed: the run covers on from the end, once the
		// lines checked are synced.
		tool.covered = size;
		tool.coverok = true;
		tool.histsynced = size == mark;
	}
	// The lines the index says it covers: when none of the last of them is
	// in it, the index was emptied or is another history's, and no repair
	// from the record mends it.
	common::indexfacts facts;
	facts.size = size;
	facts.covered = mark;
	facts.after = looked;
	facts.aftermissing = missing;
	facts.twice = twice;
	common::tailsample before;
	if (mark > 0 && common::sampletail(fd, tail, &before, mark)) {
		facts.before = before.looked - before.after;
		facts.beforemissing = before.missing - before.aftermissing;
	}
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
		        tool.norecord ? "" : " after this run");
	// With a record of what the index covers, the record stays where it is
	// true and a plain repair starts from it; without one, this run's
	// checkpoints move the .dir's time past the lost lines' stamps.
	bool plain = mark >= 0 || tool.norecord;
	if (missing > 0)
		fprintf(stderr,
		        "warning: the index lacks %d of the last %d IDs of %s: "
		        "run \"dbz repair %s%s\"%s\n",
		        missing, looked, histfile, plain ? "" : "-a ", histfile,
		        tool.norecord ? "" : " after this run");
	if (damaged)
		fprintf(stderr,
		        "warning: %s ends in a torn line or zeros: "
		        "run \"dbz repair %s%s\"%s\n",
		        histfile, plain ? "" : "-a ", histfile,
		        tool.norecord ? "" : " after this run");
	return true;
}

void checklayout(const char *histfile) {
	struct stat st;
	dbzinfo info;
	if (fstat(fileno(tool.histstream), &st) != 0 || dbzgetinfo(&info) != 0 ||
	    !common::outgrown(st.st_size, info.params))
		return;
	fprintf(stderr,
	        "warning: %s has passed %lld bytes, the largest offset its index "
	        "can store: new IDs cannot be indexed; run \"dbz rebuild %s\"\n",
	        histfile, static_cast<long long>(dbzmaxvalue(&info.params)),
	        histfile);
}

void checkstores(const char *histfile) {
	dbzinfo info;
	tool.directstores = !tool.incore;
	tool.spilled = 0;
	if (dbzgetinfo(&info) != 0)
		return;
	tool.spilled = info.spilled;
	std::string pag = std::string(histfile) + ".pag";
	struct stat st;
	if (stat(pag.c_str(), &st) == 0 && info.params.tablesize <= INT64_MAX / 8 &&
	    st.st_size > info.params.tablesize * 8)
		tool.directstores = true;
}

int32_t countunindexed(const char *histfile) {
	if (tool.firstline < 0)
		return 0;
	dbzsetincore(0);
	if (dbmopen(histfile) < 0)
		return -1;
	int64_t at = tool.firstline;
	if (dbzcovered() > at)
		at = dbzcovered();
	dbzinfo info;
	char sep = dbzgetinfo(&info) == 0 ? static_cast<char>(info.params.separator) : '\t';
	char *const line = tool.histline;
	int32_t missing = 0;
	int64_t n;
	// Whole lines only: a torn last line was never stored.
	while ((n = dbzreadline(at, line, sizeof tool.histline)) > 0 && line[n - 1] == '\n') {
		size_t idlen;
		if (history::lineid(line, static_cast<size_t>(n), sep, &idlen) &&
		    history::indexable(line, idlen)) {
			line[idlen] = '\0';  // the key ends in a NUL
			if (dbzlookup(dbzidkey(line, idlen)).ptr == nullptr)
				missing++;
		}
		at += n;
	}
	dbmdone();
	return missing;
}

void checkspill(const char *histfile) {
	dbzinfo info;
	if (dbzgetinfo(&info) != 0 || !common::spills(info.spilled, info.stored))
		return;
	fprintf(stderr,
	        "warning: %lld of the %lld IDs this run recorded spilled beyond "
	        "the first table of the index of %s; run \"dbz rebuild %s\"\n",
	        static_cast<long long>(info.spilled),
	        static_cast<long long>(info.stored), histfile, histfile);
}

}  // namespace quorlin
