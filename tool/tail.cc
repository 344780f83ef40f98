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
#include <cstdint>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "common/health.h"
#include "common/histread.h"
#include "common/history.h"
#include "dbz/dbz.h"
#include "tool/record.h"
#include "tool/settings.h"

namespace quorlin {

void checktail(const char *histfile) {
	int fd = fileno(record.histstream);
	off_t size = lseek(fd, 0, SEEK_END);
	if (size < 0)
		return;
	int64_t mark = dbz_covered(record.rec.index);
	if (mark > size) {
		fprintf(stderr,
		        "warning: %s is shorter than its index covers (%" PRId64 " bytes): "
		        "run \"dbz build %s\"\n",
		        histfile, mark, histfile);
		return;
	}
	// All the lines after the mark, or the end of the history.
	bool all = mark >= 0 && size - mark <= static_cast<off_t>(history::kTailBytes);
	char *const tail = record.tail;
	history::tail t;
	if (!history::readtail(fd, size, all ? mark : -1, tail, &t) ||
	    t.from + static_cast<int64_t>(t.n) != size)
		return;
	// A torn last line, or zeros where lines were (a power loss can
	// leave a file longer than what reached its blocks), is damage to
	// report whatever the index holds.
	bool damaged = t.n > 0 && (tail[t.n - 1] != '\n' || memchr(tail, '\0', t.n) != nullptr);

	int looked = 0, missing = 0;
	// Whole lines only: the block's first line may begin before it
	// (unless it starts at the mark), and a last line without its newline
	// was torn.
	history::tailwalk w;
	history::starttail(&w, tail, t, all);
	char *line;
	size_t idlen;
	while ((all || looked < history::kTailLines) &&
	       (line = history::prevline(&w, &idlen)) != nullptr) {
		// Only lines that quorlin would have indexed count.
		if (idlen != SIZE_MAX && history::indexable(line, idlen)) {
			line[idlen] = '\0';
			looked++;
			if (history::findid(record.rec.index, line, idlen) != 0)
				missing++;
		}
	}
	if (all && missing == 0 && !damaged && !config.norecord)
		// Every line is indexed: the run covers on from the end, once the
		// lines checked are synced.
		history::coverto(&record.rec, size, size == mark);
	// With a record of what the index covers, the record stays where it is
	// true and a plain repair starts from it; without one, this run's
	// checkpoints move the .dir's time past the lost lines' stamps.
	bool plain = mark >= 0 || config.norecord;
	if (missing > 0)
		fprintf(stderr,
		        "warning: the index lacks %d of the last %d IDs of %s: "
		        "run \"dbz repair %s%s\"%s\n",
		        missing, looked, histfile, plain ? "" : "-a ", histfile,
		        config.norecord ? "" : " after this run");
	if (damaged)
		fprintf(stderr,
		        "warning: %s ends in a torn line or zeros: "
		        "run \"dbz repair %s%s\"%s\n",
		        histfile, plain ? "" : "-a ", histfile,
		        config.norecord ? "" : " after this run");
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
