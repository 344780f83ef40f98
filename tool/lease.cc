// SPDX-License-Identifier: MIT
// lease.cc: the history lock of a run, and letting maintenance in while
// quorlin runs. A run that may
// write holds the history lock from start to end, which can be hours when
// a news server feeds it through a pipe. Every kLookSeconds, between IDs,
// while it waits for input and while it waits for room in an output that
// nobody empties (standard output, the -a descriptor), it looks whether
// another process waits for
// the lock (common::lockwanted(): one fcntl(2), and a read of /proc/locks
// when no waiter marked its wait); when one does, it writes
// the index back and closes it, lets the lock go until the waiter has it,
// locks again and opens the history and the index that are then in force:
// an expiry or a build may have replaced them meanwhile, and a repair may
// have changed the .pag under the in-core table.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "common/lock.h"
#include "common/openindex.h"
#include "common/report.h"
#include "dbz/dbz.h"
#include "common/io.h"
#include "common/recorder.h"
#include "common/stop.h"
#include "tool/lease.h"
#include "tool/record.h"
#include "tool/settings.h"

namespace quorlin {

leasestate lease;

namespace {

// How often a run looks for a waiter. A maintainer gets the lock within
// this, the time to write the index back, and its own poll of the lock.
constexpr int64_t kLookNanos = int64_t{kLookSeconds} * 1000000000;
// After letting go, how long the run waits for the waiter to take the lock
// before it locks again, and how often it looks.
constexpr int kLetInPolls = 400;
constexpr long kLetInPollNanos = 5000000;

bool samefile(int a, int b) {
	struct stat sa, sb;
	return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
	       sa.st_ino == sb.st_ino;
}

// Lets the waiter in and takes the lock back. False when the run cannot go
// on (the cause printed, or a stop signal came while it waited); the index
// is closed then.
bool handover() {
	if (!writeback(true, "main: dbmdone"))
		return false;
	record.due = -1;
	int fd = fileno(record.histstream);
	common::unlockhistory(&lease.lock);
	// The waiter polls for the lock; ours would often win the race, so
	// wait until it has the lock (its wish is gone) or seems not to come.
	for (int i = 0; i < kLetInPolls && common::wantedat(fd); i++) {
		struct timespec ts = {0, kLetInPollNanos};
		nanosleep(&ts, nullptr);
	}
	if (common::stopsignal() != 0 ||
	    common::lockhistory(&lease.lock, config.histfile, common::lockmode::exclusive,
	                        -1, "main: lock") != 0)
		return false;
	// The lock is on the file the path names now; appends must go there.
	if (!samefile(fd, lease.lock.fd)) {
		fclose(record.histstream);
		record.histstream = nullptr;
		record.rec.fd = -1;
		if (!openhistory())
			return false;
		record.rec.closed = false;
		// The run's lines are in the history that was replaced.
		record.rec.firstline = -1;
	}
	int opened = dbz_open(config.histfile, indexflags(), &record.rec.index);
	if (opened != 0) {
		common::reportstatus(opened, "main", "dbmopen");
		return false;
	}
	// What the index covers is learnt afresh: the maintainer may have put
	// another history or index in place.
	history::forgetcover(&record.rec);
	if (!checktail(config.histfile))
		return false;
	// A history replaced or rewritten by the maintainer is the run's now.
	history::watchend(&record.rec);
	return true;
}

// One writer at a time: a run that may write holds the history's lock
// until its index is closed, waiting for it as long as it takes; a stop
// signal ends the wait as it ends a run. A report-only run takes none, but
// a build that a crash left half committed must be completed before it
// reads. False after printing the cause; a stop signal ends the process.
bool lockup() {
	if (config.reportonly)
		return common::settlecommit(config.histfile, "main: lock") == 0;
	if (common::stopsignal() == 0 &&
	    common::lockhistory(&lease.lock, config.histfile, common::lockmode::exclusive,
	                        -1, "main: lock") == 0)
		return true;
	if (common::stopsignal() != 0)
		common::diefrom(common::stopsignal());
	return false;
}

// Makes the history stream the file the lock is on: a history renamed
// into place while the run waited for the lock must get the run's lines,
// not the file it replaced. False after printing the cause.
bool lockedopen() {
	struct stat opened, locked;
	if (lease.lock.fd < 0)
		return true;
	if (fstat(fileno(record.histstream), &opened) != 0 ||
	    fstat(lease.lock.fd, &locked) != 0) {
		perror("main: fstat");
		return false;
	}
	if (opened.st_dev == locked.st_dev && opened.st_ino == locked.st_ino)
		return true;
	fclose(record.histstream);
	record.histstream = nullptr;
	record.rec.fd = -1;
	return openhistory();
}

}  // namespace

void resetlease() {
	lease = leasestate{};
	lease.lock.fd = -1;
	lease.lookdue = -1;
}

bool takelease() { return lockup() && lockedopen(); }

void startwatch() {
	lease.lookdue = lease.lock.fd >= 0 ? common::clocknow() + kLookNanos : -1;
}

bool watch() {
	if (lease.lookdue < 0)
		return !lease.lost;
	int64_t now = common::clocknow();
	if (now < lease.lookdue)
		return true;
	lease.lookdue = now + kLookNanos;
	if (!common::lockwanted(&lease.lock))
		return true;
	if (handover())
		return true;
	// The index is closed: no more looks, and no checkpoints.
	lease.lookdue = -1;
	record.due = -1;
	lease.lost = true;
	return false;
}

}  // namespace quorlin
