// handover.cc: letting maintenance in while quorlin runs. A run that may
// write holds the history lock from start to end, which can be hours when
// a news server feeds it through a pipe. Every kLookSeconds, between IDs,
// while it waits for input and while it waits for room in an output that
// nobody empties (standard output, the -a descriptor), it looks whether
// another process waits for
// the lock (common::lockwanted(), one fcntl(2)); when one does, it writes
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
#include "dbz/dbz.h"
#include "tool/quorlin.h"

namespace quorlin {

namespace {

// How often a run looks for a waiter. A maintainer gets the lock within
// this, the time to write the index back, and its own poll of the lock.
constexpr int64_t kLookNanos = int64_t{kLookSeconds} * 1000000000;
// After letting go, how long the run waits for the waiter to take the lock
// before it locks again, and how often it looks.
constexpr int kLetInPolls = 400;
constexpr long kLetInPollNanos = 5000000;

int64_t clocknow() {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

bool samefile(int a, int b) {
	struct stat sa, sb;
	return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
	       sa.st_ino == sb.st_ino;
}

// Lets the waiter in and takes the lock back. False when the run cannot go
// on (the cause printed, or a stop signal came while it waited); the index
// is closed then.
bool handover() {
	beforewriteback();
	if (!writeback(dbmdone, "main: dbmdone"))
		return false;
	tool.due = -1;
	int fd = fileno(tool.histstream);
	common::unlockhistory(&tool.lock);
	// The waiter polls for the lock; ours would often win the race, so
	// wait until it has the lock (its wish is gone) or seems not to come.
	for (int i = 0; i < kLetInPolls && common::wantedat(fd); i++) {
		struct timespec ts = {0, kLetInPollNanos};
		nanosleep(&ts, nullptr);
	}
	if (stopsignal() != 0 ||
	    common::lockhistory(&tool.lock, tool.histfile, common::lockmode::exclusive,
	                        -1, "main: lock") != 0)
		return false;
	// The lock is on the file the path names now; appends must go there.
	if (!samefile(fd, tool.lock.fd)) {
		fclose(tool.histstream);
		tool.histstream = nullptr;
		if (!openhistory())
			return false;
		tool.histclosed = false;
	}
	dbzsetincore(tool.incore ? 1 : 0);
	if (dbmopen(tool.histfile) < 0) {
		perror("main: dbmopen");
		return false;
	}
	// What the index covers is learnt afresh: the maintainer may have put
	// another history or index in place.
	tool.covered = -1;
	tool.coverok = false;
	tool.histsynced = true;
	checktail(tool.histfile);
	return true;
}

}  // namespace

void startwatch() {
	tool.lookdue = tool.lock.fd >= 0 ? clocknow() + kLookNanos : -1;
}

bool watch() {
	if (tool.lookdue < 0)
		return !tool.lost;
	int64_t now = clocknow();
	if (now < tool.lookdue)
		return true;
	tool.lookdue = now + kLookNanos;
	if (!common::lockwanted(&tool.lock))
		return true;
	if (handover())
		return true;
	// The index is closed: no more looks, and no checkpoints.
	tool.lookdue = -1;
	tool.due = -1;
	tool.lost = true;
	return false;
}

}  // namespace quorlin
