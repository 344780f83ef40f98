// input.cc: reading standard input, and the checkpoints that write the
// index back while stores are pending, also while the run waits for input.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "dbz/dbz.h"
#include "tool/quorlin.h"

namespace quorlin {

namespace {

// Standard input is read in blocks into tool.inbuf; lines are copied out
// of it. Reading it ourselves, not through stdio, tells when the next read
// would wait, which is where a checkpoint or a stop signal must be able to
// come in.

// IDs are announced to the index (dbzprefetch()) this many lines before
// they are handed out, so that fetching their slots overlaps the work on
// the IDs before them.
constexpr int kAhead = 4;

int64_t clocknow() {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

constexpr int64_t kCheckpointNanos = history::kCheckpointSeconds * int64_t{1000000000};

// Writes the index back; one that fails is tried again an interval later,
// its stores still pending.
void checkpoint() {
	tool.due = -1;
	beforewriteback();
	if (!writeback(dbzflush, "main: dbzflush"))
		tool.due = clocknow() + kCheckpointNanos;
}

// Refills the buffer. Returns false at the end of input, on a read error
// and when a stop signal came; stopsignal() tells which.
bool fill() {
	// The log lines of the IDs handled so far go out before the run may
	// wait: one write per block of input.
	flushoutput();
	while (!tool.inended) {
		struct timespec left;
		const struct timespec *timeout = waitlimit(&left);
		// A hand-over that failed, here or while the output was written,
		// closed the index: the run ends.
		if (tool.lost) {
			tool.inended = tool.inerror = true;
			return false;
		}
		int w = waitinput(STDIN_FILENO, timeout);
		if (w < 0)
			return false;
		if (w == 0)
			continue;  // the deadline, tested above
		ssize_t n = read(STDIN_FILENO, tool.inbuf, sizeof tool.inbuf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			tool.inended = true;
			tool.inerror = n < 0;
			break;
		}
		tool.inpos = 0;
		tool.inend = static_cast<size_t>(n);
		tool.inahead = 0;
		tool.aheadlines = 0;
		return true;
	}
	return false;
}

// Announces the IDs of the whole lines that follow in the buffer, up to
// kAhead lines ahead of the ones handed out. The ID is cut from the line
// as the input loop cuts it; a line that holds none is passed over.
void announce() {
	if (tool.inahead < tool.inpos) {
		tool.inahead = tool.inpos;
		tool.aheadlines = 0;
	}
	while (tool.aheadlines < kAhead && tool.inahead < tool.inend) {
		const char *from = tool.inbuf + tool.inahead;
		const auto *nl = static_cast<const char *>(
		    memchr(from, '\n', tool.inend - tool.inahead));
		if (nl == nullptr)
			break;
		size_t len = 0;
		while (from + len < nl && from[len] != ' ' && from[len] != '\t' &&
		       from[len] != '\0')
			len++;
		tool.inahead += static_cast<size_t>(nl - from) + 1;
		tool.aheadlines++;
		char id[DBZ_MAXLOOKUPKEY];
		if (history::isid(from, len) && len < sizeof id) {
			memcpy(id, from, len);
			id[len] = '\0';
			dbzprefetch(dbzidkey(id, len));
		}
	}
}

}  // namespace

const struct timespec *checkpointwait(struct timespec *left) {
	if (tool.due < 0)
		return nullptr;
	int64_t ns = tool.due - clocknow();
	if (ns <= 0) {
		checkpoint();
		if (tool.due < 0)
			return nullptr;
		ns = tool.due - clocknow();
		if (ns < 0)
			ns = 0;
	}
	left->tv_sec = static_cast<time_t>(ns / 1000000000);
	left->tv_nsec = static_cast<long>(ns % 1000000000);
	return left;
}

const struct timespec *waitlimit(struct timespec *left) {
	for (;;) {
		const struct timespec *timeout = checkpointwait(left);
		// The look for a maintainer that waits for the lock.
		if (tool.lookdue < 0 || (tool.due >= 0 && tool.due <= tool.lookdue))
			return timeout;
		int64_t ns = tool.lookdue - clocknow();
		if (ns > 0) {
			left->tv_sec = static_cast<time_t>(ns / 1000000000);
			left->tv_nsec = static_cast<long>(ns % 1000000000);
			return left;
		}
		// Lets a waiter in, or fails and ends the looks (tool.lost).
		watch();
	}
}

void beforewriteback() {
	// The lines first: the index must not reach the disk before the
	// history lines it points to. Without them synced, what the index
	// covers is not recorded either.
	if (!tool.histsynced) {
		if (fdatasync(fileno(tool.histstream)) != 0) {
			perror("main: fdatasync");
			return;
		}
		tool.histsynced = true;
	}
	if (tool.covered >= 0 && dbzcovered() != tool.covered)
		dbzsetcovered(tool.covered);
}

bool writeback(int (*op)(), const char *prefix) {
	errno = 0;
	if (op() == 0) {
		tool.unflushed = 0;
		return true;
	}
	// The index sets no error number when it refuses for its own reasons.
	if (errno != 0)
		perror(prefix);
	else
		fprintf(stderr, "%s: the index could not be written back\n", prefix);
	return false;
}

void startinput() {
	tool.inpos = tool.inend = tool.inahead = 0;
	tool.aheadlines = 0;
	tool.inended = tool.inerror = false;
	tool.due = -1;
	tool.addedatcheckpoint = tool.arts_added;
}

size_t readinput(char *buf, size_t limit) {
	size_t n = 0;
	while (n + 1 < limit) {
		if (tool.inpos == tool.inend && !fill()) {
			// A read error or a stop ends the input; what came before
			// it in the line is no line, and no long one either.
			if (tool.inerror || stopsignal() != 0)
				n = 0;
			break;
		}
		size_t take = tool.inend - tool.inpos;
		if (take > limit - 1 - n)
			take = limit - 1 - n;
		const char *from = tool.inbuf + tool.inpos;
		const char *nl = static_cast<const char *>(memchr(from, '\n', take));
		if (nl != nullptr)
			take = static_cast<size_t>(nl - from) + 1;
		memcpy(buf + n, from, take);
		bool announced = tool.inpos < tool.inahead;
		tool.inpos += take;
		n += take;
		if (nl != nullptr) {
			if (announced && tool.aheadlines > 0)
				tool.aheadlines--;
			announce();
			break;
		}
	}
	buf[n] = '\0';
	return n;
}

void afterid() {
	if (tool.arts_added != tool.addedatcheckpoint) {
		tool.addedatcheckpoint = tool.arts_added;
		if (tool.due < 0 && !tool.reportonly)
			tool.due = clocknow() + kCheckpointNanos;
	}
	if (tool.due >= 0 && clocknow() >= tool.due)
		checkpoint();
}

}  // namespace quorlin
