// SPDX-License-Identifier: MIT
// record.cc: the run's history, its recorder and the checkpoints that
// write the index back while stores are pending, also while the run waits
// for input or for room in an output.
#include "tool/record.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"
#include "common/openindex.h"
#include "common/report.h"
#include "common/verdict.h"
#include "dbz/dbz.h"
#include "tool/settings.h"

namespace quorlin {

recordstate record;

namespace {

constexpr int64_t kCheckpointNanos = history::kCheckpointSeconds * int64_t{1000000000};

// Writes the index back; one that fails is tried again an interval later,
// its stores still pending.
void checkpoint() {
	record.due = -1;
	if (!writeback(false, "main: dbzflush"))
		record.due = common::clocknow() + kCheckpointNanos;
}

}  // namespace

void tellchanged() {
	if (record.toldchanged)
		return;
	record.toldchanged = true;
	struct stat st;
	common::indexfacts facts;
	facts.size = fstat(record.rec.fd, &st) == 0 ? st.st_size : 0;
	facts.covered = record.rec.index != nullptr ? dbz_covered(record.rec.index) : -1;
	facts.damage.push_back("the history changed under the run that recorded into it");
	fprintf(stderr,
	        "main: %s changed under this run (it ends before the lines the run "
	        "appended, or the last of them is no longer where it was): no more IDs "
	        "are recorded, known ones are still cancelled; run \"%s\" after this run\n",
	        config.histfile, common::judge(config.histfile, facts).fix.c_str());
}

void resetrecord() {
	// A run that ended early (the fuzz target runs many) may have left its
	// index open: it is closed with its pending changes forgotten.
	if (record.rec.index != nullptr) {
		dbz_discard(record.rec.index);
		dbz_close(record.rec.index);
	}
	record.histstream = nullptr;
	history::startrecorder(&record.rec, -1, nullptr);
	record.due = -1;
	record.addedatcheckpoint = 0;
	record.coverknown = false;
	record.toldchanged = false;
}

// Opens the history for the run: for appending when the run may record,
// for reading only with -d or -r, which never write it. False after
// printing the cause.
bool openhistory() {
	bool append = records();
	record.histstream = fopen(config.histfile, append ? "r+" : "r");
	if (record.histstream == nullptr) {
		int e = errno;
		perror("main: fopen");
		std::string path = histpath();
		if (e == ENOENT)
			hint("no history file %s%s: start an empty one and make its index "
			     "with dbz build",
			     path.c_str(),
			     config.histfile[0] == '/' ? "" : " (a relative -h is taken under the spool, -s)");
		else
			hint("cannot open the history file %s%s", path.c_str(),
			     append ? " for appending" : "");
		return false;
	}
	if (append) {
		// Appends go in at the end whatever other writers do meanwhile.
		int fd = fileno(record.histstream);
		int fl = fcntl(fd, F_GETFL);
		if (fl < 0 || fcntl(fd, F_SETFL, fl | O_APPEND) < 0) {
			perror("main: fcntl");
			return false;
		}
	}
	record.rec.fd = fileno(record.histstream);
	return true;
}

int indexflags() {
	return (config.reportonly || config.norecord ? DBZ_RDONLY : 0) |
	       (config.incore ? 0 : DBZ_NOCORE);
}

void afterid(int32_t added) {
	if (added != record.addedatcheckpoint) {
		record.addedatcheckpoint = added;
		if (record.due < 0 && !config.reportonly)
			record.due = common::clocknow() + kCheckpointNanos;
	}
	if (record.due >= 0 && common::clocknow() >= record.due)
		checkpoint();
}

int64_t checkpointdue() {
	if (record.due >= 0 && record.due <= common::clocknow())
		checkpoint();
	return record.due;
}

bool writeback(bool close, const char *prefix) {
	dbz_index *ix = record.rec.index;
	if (ix != nullptr && records() && !record.rec.changed && !history::unchanged(&record.rec))
		tellchanged();
	if (record.rec.changed) {
		// The stores since the last write-back point into the history the
		// run had: the index keeps what it had written.
		if (ix != nullptr)
			dbz_discard(ix);
		if (close) {
			record.rec.index = nullptr;
			if (ix != nullptr)
				dbz_close(ix);
		}
		return true;
	}
	if (ix != nullptr && !config.reportonly && !history::cover(&record.rec)) {
		perror("main: fdatasync");
		if (close) {
			record.rec.index = nullptr;
			dbz_discard(ix);
			dbz_close(ix);
		}
		return false;
	}
	int status;
	if (close) {
		// The handle is gone whatever the close says.
		record.rec.index = nullptr;
		status = ix != nullptr ? dbz_close(ix) : -EBADF;
	} else {
		status = dbz_sync(ix);
	}
	if (status == 0) {
		history::written(&record.rec);
		return true;
	}
	common::reportstatus(status, prefix, "%s", "");
	return false;
}

}  // namespace quorlin
