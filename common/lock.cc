// SPDX-License-Identifier: MIT
// lock.cc: the history lock: flock(2) on the history file, waited for with
// one message, a time limit and signals that end the wait.
#include "common/lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/commit.h"
#include "common/io.h"
#include "common/report.h"

namespace common {

namespace {

// How often a waiting process tries the lock again: from kFirstPoll,
// doubling up to kLongestPoll. The wait polls rather than blocks in
// flock() so that a time limit needs no timer and a caught signal ends it
// whatever the handler's SA_RESTART: signals are blocked but while ppoll()
// sleeps, so that none can slip in between two tries unnoticed.
constexpr long kFirstPollNanos = 5'000'000;
constexpr long kLongestPollNanos = 100'000'000;

// Locking again after the history was replaced under us: more than this
// many replacements in a row is a fight, not a rotation.
constexpr int kRelockLimit = 100;

// Sets (F_RDLCK) or clears (F_UNLCK) this process's wish for the lock on
// the history open at fd. The mark is one byte long for an exclusive wish
// and two for a shared one, so that dbz status can tell them apart; a
// holder looks at the first byte only. A failure only keeps a holder from
// noticing.
void wish(int fd, short type, int op) {
	struct flock fl = {};
	fl.l_type = type;
	fl.l_whence = SEEK_SET;
	fl.l_start = kWantByte;
	fl.l_len = op == LOCK_SH || type == F_UNLCK ? 2 : 1;
	fcntl(fd, F_SETLK, &fl);
}

// One flock(2) entry of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234
// 08:01:5678 0 EOF", or a waiter's, with "->" after the number.
struct flockentry {
	bool waiter;
	long pid;
	unsigned maj, min;
	unsigned long long ino;
};

// Reads the next flock entry of /proc/locks open at f. False at its end.
bool nextflock(FILE *f, flockentry *e) {
	char line[256];
	while (fgets(line, sizeof line, f) != nullptr) {
		char *p = strchr(line, ':');
		if (p == nullptr)
			continue;
		p += strspn(p + 1, " ") + 1;
		e->waiter = strncmp(p, "->", 2) == 0;
		if (e->waiter)
			p += 2;
		char kind[16], pidtext[16], dev[64];
		if (sscanf(p, "%15s %*s %*s %15s %63s", kind, pidtext, dev) != 3 ||
		    strcmp(kind, "FLOCK") != 0 ||
		    sscanf(dev, "%x:%x:%llu", &e->maj, &e->min, &e->ino) != 3)
			continue;
		e->pid = strtol(pidtext, nullptr, 10);
		return true;
	}
	return false;
}

// The process that holds a lock on the file open at fd, from /proc/locks
// where the system has it; 0 when it cannot be told. Only for messages.
long holder(int fd) {
	struct stat st;
	if (fstat(fd, &st) != 0)
		return 0;
	FILE *f = fopen("/proc/locks", "re");
	if (f == nullptr)
		return 0;
	long found = 0, byinode = 0;
	int byinodecount = 0;
	flockentry e;
	while (nextflock(f, &e)) {
		// Waiters hold nothing.
		if (e.waiter || e.ino != static_cast<unsigned long long>(st.st_ino) ||
		    e.pid == getpid())
			continue;
		if (e.maj == major(st.st_dev) && e.min == minor(st.st_dev))
			found = e.pid;
		byinode = e.pid;
		byinodecount++;
	}
	fclose(f);
	// Some file systems (overlays) show another device number there.
	return found != 0 ? found : byinodecount == 1 ? byinode : 0;
}

// True when /proc/locks lists a process blocked in flock(2) on the file
// open at fd (a waiter that set no mark: flock(1), a backup script).
bool flockwaiter(int fd) {
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	FILE *f = fopen("/proc/locks", "re");
	if (f == nullptr)
		return false;
	bool found = false;
	flockentry e;
	while (!found && nextflock(f, &e))
		found = e.waiter && e.ino == static_cast<unsigned long long>(st.st_ino);
	fclose(f);
	return found;
}

void describeholder(int fd, char *text, size_t size) {
	long pid = holder(fd);
	if (pid > 0)
		snprintf(text, size, "held by process %ld", pid);
	else
		snprintf(text, size, "held by another process");
}

// What waiting for the lock came to.
enum class waited {
	locked,
	failed,       // printed, errno set
	timedout,     // "giving up" printed
	interrupted,  // a caught signal came
};

// Says that the wait for the lock is given up, and who holds it.
void giveup(int fd, const char *history, int seconds, const char *prefix) {
	char who[64];
	describeholder(fd, who, sizeof who);
	if (seconds == 0)
		report(prefix, "%s: locked (%s); giving up", history, who);
	else
		report(prefix, "%s: still locked after %d seconds (%s); giving up", history, seconds,
		       who);
}

// Locks the history open at fd with op (LOCK_SH or LOCK_EX), waiting until
// deadline when seconds >= 0. The first wait marks the wish and says, once
// for the call (*told), who holds the lock. Signals are blocked on entry;
// awake is the mask to sleep with.
waited waitlock(int fd, const char *history, int op, int seconds, double deadline,
                bool *told, const char *prefix, const sigset_t *awake) {
	long pause = kFirstPollNanos;
	while (flock(fd, op | LOCK_NB) != 0) {
		if (errno == EINTR)
			return waited::interrupted;
		if (errno != EWOULDBLOCK) {
			int e = errno;
			reportsys(e, prefix, "%s: lock", history);
			errno = e;
			return waited::failed;
		}
		double left = deadline - common::clockseconds();
		if (seconds >= 0 && left <= 0) {
			giveup(fd, history, seconds, prefix);
			return waited::timedout;
		}
		if (pause == kFirstPollNanos)
			wish(fd, F_RDLCK, op);
		if (!*told) {
			char who[64];
			describeholder(fd, who, sizeof who);
			report(prefix, "%s: waiting for the lock (%s)", history, who);
			*told = true;
		}
		struct timespec ts = {0, pause};
		if (seconds >= 0 && left < static_cast<double>(pause) / 1e9)
			ts.tv_nsec = static_cast<long>(left * 1e9) + 1;
		pause = pause * 2 > kLongestPollNanos ? kLongestPollNanos : pause * 2;
		if (ppoll(nullptr, 0, &ts, awake) != 0)
			return waited::interrupted;
	}
	return waited::locked;
}

// Opens history and locks it with op as waitlock() does, until the path
// still names the file locked: a replaced history would be written
// unlocked. Returns the descriptor, or none with errno set and, but for
// EINTR, the cause printed.
ownedfd acquire(const char *history, int op, int seconds, double deadline, bool *told,
                const char *prefix, const sigset_t *awake) {
	for (int attempt = 0;; attempt++) {
		ownedfd fd(open(history, O_RDONLY | O_CLOEXEC | O_NOCTTY));
		if (!fd.valid()) {
			reportsys(errno, prefix, "%s", history);
			return fd;
		}
		waited w = waitlock(fd.get(), history, op, seconds, deadline, told, prefix, awake);
		if (w != waited::locked) {
			if (w != waited::failed)
				errno = w == waited::timedout ? ETIMEDOUT : EINTR;
			return ownedfd();
		}
		struct stat locked, named;
		if (fstat(fd.get(), &locked) != 0) {
			reportsys(errno, prefix, "%s", history);
			return ownedfd();
		}
		if (stat(history, &named) == 0 && named.st_dev == locked.st_dev &&
		    named.st_ino == locked.st_ino) {
			wish(fd.get(), F_UNLCK, op);
			return fd;
		}
		if (attempt == kRelockLimit) {
			report(prefix, "%s: replaced again and again while being locked; "
			       "giving up",
			       history);
			errno = EAGAIN;
			return ownedfd();
		}
	}
}

// True when path names the file open at fd.
bool samefile(int fd, const char *path) {
	struct stat open, named;
	return fstat(fd, &open) == 0 && stat(path, &named) == 0 &&
	       open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Blocks every signal that can be blocked and is not a fault, for
// acquire(); *old gets the mask to sleep with and to restore.
void blockall(sigset_t *old) {
	sigset_t all;
	sigfillset(&all);
	for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
		sigdelset(&all, sig);
	sigprocmask(SIG_BLOCK, &all, old);
}

int lockfor(histlock *lk, const char *history, lockmode mode, int seconds,
            const char *prefix, const sigset_t *awake) {
	lk->fd = -1;
	double deadline = seconds >= 0 ? common::clockseconds() + seconds : -1;
	bool told = lk->quiet;
	int op = mode == lockmode::shared ? LOCK_SH : LOCK_EX;
	for (;;) {
		ownedfd fd = acquire(history, op, seconds, deadline, &told, prefix, awake);
		if (!fd.valid())
			return -1;
		if (!pendingcommit(history)) {
			lk->fd = fd.release();
			return 0;
		}
		if (op == LOCK_EX) {
			if (finishcommit(history, mode == lockmode::replace ? kCommitReplace : 0,
			                 prefix) != 0)
				return -1;
			// A commit that put a new history in place leaves the lock on
			// the old one: lock the history that is now in force.
			if (!samefile(fd.get(), history))
				continue;
			lk->fd = fd.release();
			return 0;
		}
		// A shared holder cannot complete the commit: lock exclusively
		// for that, then take the shared lock again.
		fd.reset();
		fd = acquire(history, LOCK_EX, seconds, deadline, &told, prefix, awake);
		if (!fd.valid() || finishcommit(history, 0, prefix) != 0)
			return -1;
	}
}

}  // namespace

int lockhistory(histlock *lk, const char *history, lockmode mode, int seconds,
                const char *prefix) {
	sigset_t old;
	blockall(&old);
	int r = lockfor(lk, history, mode, seconds, prefix, &old);
	int saved = errno;
	sigprocmask(SIG_SETMASK, &old, nullptr);
	errno = saved;
	return r;
}

bool lockwanted(const histlock *lk) {
	if (lk->fd < 0)
		return false;
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	fl.l_start = kWantByte;
	fl.l_len = 1;
	if (fcntl(lk->fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
		return true;
	return flockwaiter(lk->fd);
}

bool wantedat(int fd) {
	histlock probe;
	probe.fd = fd;
	return lockwanted(&probe);
}

bool writerholds(const char *history) {
	int fd = open(history, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return false;
	bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
	close(fd);
	return held;
}

void unlockhistory(histlock *lk) {
	if (lk->fd >= 0)
		close(lk->fd);
	lk->fd = -1;
}

int settlecommit(const char *history, const char *prefix) {
	if (!pendingcommit(history))
		return 0;
	histlock lk;
	int r = lockhistory(&lk, history, lockmode::exclusive, -1, prefix);
	unlockhistory(&lk);
	return r;
}

}  // namespace common
