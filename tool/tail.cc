// tail.cc: the start-up checks of the history against its index. A run
// killed before its stores reached the index leaves the IDs it recorded
// last in the history only; the next run would append them again and could
// not cancel them. Looking the last few lines up costs a read and a
// handful of lookups, and tells the operator to repair. A history that has
// passed the largest offset its index's tag layout stores gets every new
// ID refused; a run whose stores spill beyond the first table slows down
// with every ID. Both want a rebuild, and the operator is told.
#include <sys/stat.h>

#include "common/health.h"
#include "dbz/dbz.h"
#include "tool/quorlin.h"

namespace quorlin {

void checktail(const char *histfile) {
	common::tailsample sample;
	if (!common::sampletail(fileno(tool.histstream), tool.tail, &sample) ||
	    sample.missing == 0)
		return;
	fprintf(stderr,
	        "warning: the index lacks %d of the last %d IDs of %s: "
	        "run \"dbz repair %s%s\"%s\n",
	        sample.missing, sample.looked, histfile, tool.norecord ? "" : "-a ",
	        histfile, tool.norecord ? "" : " after this run");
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
