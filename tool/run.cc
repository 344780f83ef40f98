// SPDX-License-Identifier: MIT
// run.cc: the quorlin command: start-up, the input loop, the waits and the
// end of the run.
#include "tool/quorlin.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "common/histread.h"
#include "common/history.h"
#include "common/io.h"
#include "common/lock.h"
#include "common/indexfit.h"
#include "common/openindex.h"
#include "common/report.h"
#include "common/stop.h"
#include "dbz/dbz.h"
#include "tool/input.h"
#include "tool/lease.h"
#include "tool/output.h"
#include "tool/process.h"
#include "tool/record.h"
#include "tool/settings.h"

namespace quorlin {

namespace {

// Tells whether the index files of histfile can be written, the way the
// index decides it: a .dir or .pag that cannot be opened for writing makes
// the whole index read-only. Reports the first one that cannot and returns
// false.
bool indexwritable(const char *histfile) {
	for (const char *suffix : {history::kDirSuffix, history::kPagSuffix}) {
		char *file = joinpath(histfile, suffix);
		if (file == nullptr) {
			perror("main: dbmopen");
			return false;
		}
		bool ok = faccessat(AT_FDCWD, file, W_OK, AT_EACCESS) == 0;
		if (!ok) {
			int saved = errno;
			fprintf(stderr, "main: dbmopen: the index is read-only: %s: %s\n",
			        file, strerror(saved));
		}
		free(file);
		if (!ok)
			return false;
	}
	return true;
}

// Reads standard input to its end and hands every well-formed ID to
// do_one(). A line, its newline and the NUL must fit one read; a longer
// line is reported once and dropped up to its newline.
void inputloop() {
	char *const line = input.line + kCancelBytes;
	const size_t limit = sizeof input.line - kCancelBytes;
	bool linestart = true;
	size_t n;
	while ((n = readinput(line, limit)) > 0) {
		// A NUL byte ends the text of a line, but where the line itself
		// ends is told by the byte read last, so that the line after one
		// with a NUL in it is not taken for its continuation.
		bool complete = line[n - 1] == '\n';
		if (!linestart) {
			linestart = complete;
			continue;
		}
		size_t len = strlen(line);
		if (len == 0 || line[len - 1] != '\n') {
			fputs("stdin: long line\n", stderr);
			linestart = complete;
			continue;
		}
		len = history::inputid(line);
		line[len] = '\0';
		if (!history::isid(line, len)) {
			fputs("stdin: syntax error\n", stderr);
			continue;
		}
		do_one(line, 1);
		// A hand-over that failed while the output was written closed the
		// index and let the lock go: nothing more is looked up or recorded.
		if (lease.lost)
			return;
		if (config.cancelids && strncmp(line, "<cancel", 7) != 0) {
			line[0] = '.';
			do_one(input.line, 0);
		}
		if (common::stopsignal() != 0 || lease.lost)
			return;
		afterid(counts.arts_added);
		if (!watch())
			return;
	}
}

// Makes the standard descriptors and the -a descriptor safe to use: a
// closed one would be taken by the first file the run opens. False after
// printing the cause.
bool checkdescriptors() {
	// Article paths would be written into the history or the index. A
	// report-only run writes nothing to the descriptor.
	if (!config.reportonly && config.descriptor >= 0 &&
	    fcntl(config.descriptor, F_GETFD) < 0) {
		fprintf(stderr, "main: descriptor %d: %s\n", config.descriptor,
		        strerror(errno));
		return false;
	}
	// IDs would be read from the history, log lines and diagnostics
	// written over it. Such a stream gets /dev/null.
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) >= 0)
			continue;
		if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
			perror("main: /dev/null");
			return false;
		}
	}
	return true;
}

// Everything before the first ID: descriptors, the spool, the history, its
// lock and its index. False after printing the cause.
bool startup() {
	if (!checkdescriptors())
		return false;
	// The history named by one of its index files would be appended to.
	size_t baselen;
	if (history::indexfile(config.histfile, &baselen)) {
		hint("%s: an index file, not a history: name the history itself "
		     "(-h %.*s)",
		     config.histfile, static_cast<int>(baselen), config.histfile);
		return false;
	}
	// A reader that goes away makes descriptor and output writes fail
	// instead of ending the run, which would lose the index's stores.
	signal(SIGPIPE, SIG_IGN);
	if (chdir(config.spooldir) != 0) {
		perror("main: chdir");
		hint("cannot enter the spool directory %s: name it with -s", config.spooldir);
		return false;
	}
	// An open of a FIFO waits for a writer: such a history or index file
	// is refused before anything is opened.
	for (const char *suffix : {"", history::kDirSuffix, history::kPagSuffix}) {
		std::string file = histpath() + suffix;
		if (const char *kind = common::blockingkind(file.c_str())) {
			fprintf(stderr, "main: %s: %s, not a file\n", file.c_str(), kind);
			hint("the history and its index files (.dir, .pag) must be files");
			return false;
		}
	}
	if (!openhistory())
		return false;
	common::catchstops();
	if (!takelease())
		return false;
	// A report-only run holds no lock: a build may commit while it opens.
	int opened = common::openindex(config.histfile, indexflags(), &record.rec.index);
	if (opened != 0) {
		int e = common::statuserrno(opened);
		common::reportstatus(opened, "main", "dbmopen");
		std::string path = histpath();
		if (e == ENOENT)
			hint("no index beside %s: make one with dbz build %s", path.c_str(),
			     path.c_str());
		else if (e == EDOM)
			hint("%s.dir is malformed: make the index anew with dbz build %s",
			     path.c_str(), path.c_str());
		else
			hint("cannot open the index of %s (%s.dir, %s.pag)", path.c_str(),
			     path.c_str(), path.c_str());
		return false;
	}
	// An index that cannot be this history's would miss every known ID and
	// record it again.
	std::string why = common::unfit(record.rec.index, config.histfile);
	if (!why.empty()) {
		std::string path = histpath();
		hint("%s", common::unfitmessage(path.c_str(), why).c_str());
		return false;
	}
	// Stores into a read-only index fail one by one, while their history
	// lines stay: the next run would append the same IDs again. A run
	// that may record refuses such an index before it reads any input.
	if (records() && !indexwritable(config.histfile))
		return false;
	if (!checktail(config.histfile))
		return false;
	checklayout(config.histfile);
	checkclock(config.histfile);
	if (records())
		history::watchend(&record.rec);
	return true;
}

// The end of the run: the log written out, the index written back and
// closed, the lock released, the summary logged. Stores into the in-core
// table reach the .pag only here, or at the checkpoints. A run stopped by a
// signal closes the index too, logs what it did and then dies of the
// signal. A run that leaves recorded IDs out of the index, or IDs alone
// because their lookup failed, says how many and what to run, and fails;
// so does one whose input failed.
int finish() {
	int stopsig = common::stopsignal();
	flushoutput();
	// A spool that held none of the files: said again with the run's counts.
	if (counts.spoolwarned)
		checkspool();
	checkspill(config.histfile);
	// A failed hand-over closed the index and said why.
	std::string fix = unindexedfix(config.histfile);
	bool written = !lease.lost && writeback(true, "main: dbmdone");
	// A history changed under the run was told of, with its fix.
	int32_t missing = record.rec.changed ? 0 : record.rec.unindexed + (written ? 0 : record.rec.unflushed);
	// Stores written back before a write-back failed, and lines a
	// maintainer stored during a hand-over, are no loss: what is missing is
	// counted on disk.
	if (missing > 0) {
		int32_t counted = countunindexed(config.histfile);
		if (counted >= 0)
			missing = counted;
	}
	if (missing > 0)
		fprintf(stderr,
		        "main: %d recorded IDs are not in the index: run \"%s\"\n", missing,
		        fix.c_str());
	if (counts.unlooked > 0)
		fprintf(stderr,
		        "main: %d IDs were left alone, their lookup failed: run \"dbz check %s\"\n",
		        counts.unlooked, histpath().c_str());
	if (!written) {
		if (stopsig != 0)
			common::diefrom(stopsig);
		return 1;
	}
	// The next writer may have the history. (A run that ends otherwise
	// releases the lock by exiting.)
	common::unlockhistory(&lease.lock);
	if (config.summary) {
		openlog("quorlin", LOG_NDELAY, LOG_NEWS);
		syslog(LOG_NOTICE, "deleted %d arts %d files, added %d arts",
		       counts.arts_deleted, counts.files_deleted, counts.arts_added);
		closelog();
	}
	if (stopsig != 0)
		common::diefrom(stopsig);
	return missing > 0 || counts.unlooked > 0 || input.readfailed || record.rec.changed ? 1 : 0;
}

}  // namespace

void resetrun() {
	resetsettings();
	resetinput();
	output = outputstate{};
	resetrecord();
	counts = runcounts{};
	resetlease();
}

int run(int argc, char **argv) {
	char *logformat = options(argc, argv);
	if (!startup())
		return 1;
	splitlogformat(logformat);
	startoutput();
	startwatch();
	inputloop();
	return finish();
}

const struct timespec *waitlimit(struct timespec *left) {
	for (;;) {
		int64_t next = checkpointdue();
		int64_t look = lease.lookdue;
		if (look >= 0 && look <= common::clocknow()) {
			// Lets a waiter in, or fails and ends the looks (lease.lost).
			watch();
			continue;
		}
		if (next < 0 || (look >= 0 && look < next))
			next = look;
		if (next < 0)
			return nullptr;
		int64_t ns = next - common::clocknow();
		if (ns < 0)
			ns = 0;
		left->tv_sec = static_cast<time_t>(ns / 1000000000);
		left->tv_nsec = static_cast<long>(ns % 1000000000);
		return left;
	}
}

}  // namespace quorlin
