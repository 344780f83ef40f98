// run.cc: the quorlin command: options, start-up, the input loop and the
// end of the run.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "common/indexfit.h"
#include "common/lock.h"
#include "common/openindex.h"
#include "common/report.h"
#include "dbz/dbz.h"
#include "tool/paths.h"
#include "tool/quorlin.h"
#include "version.h"

using quorlin::tool;

namespace {

constexpr const char *kSynopsis =
    "[-d] [-i] [-l] [-c] [-r] [-f logformat] [-h histfile] [-s spooldir] "
    "[-a descriptor]";

// What --help prints after the usage line: each option's meaning.
constexpr const char *kHelp =
    "\n"
    "Reads message IDs on standard input. An ID the history records is\n"
    "cancelled (its article files are removed); an unseen ID is recorded (a\n"
    "history line is appended and the ID indexed).\n"
    "\n"
    "  -d             report only: print the unlink lines and the history lines\n"
    "                 that would be appended; change nothing\n"
    "  -i             do not keep the index's first table in memory\n"
    "  -l             write a summary line to the system log at the end\n"
    "  -c             also record the derived cancel ID <cancel.ID> of every ID\n"
    "  -r             never record unseen IDs\n"
    "  -f logformat   log line format (default \"+ #\"): the text before the\n"
    "                 first '#', the ID, the text after the last '#'; the last\n"
    "                 '+' becomes '-' for a cancelled ID\n"
    "  -h histfile    the history file (default " QUORLIN_PATH_HISTORY "); a\n"
    "                 relative name is taken under the spool directory\n"
    "  -s spooldir    the spool and working directory (default " QUORLIN_PATH_SPOOL ")\n"
    "  -a descriptor  write article paths to this open descriptor instead of\n"
    "                 removing the files\n"
    "  --help         print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Exit status: 0 at the end of input, 1 on a usage error or a start-up\n"
    "failure. See quorlin(1).\n";

[[noreturn]] void usage(const char *name) {
	fprintf(stderr, "usage: %s %s\n", name, kSynopsis);
	exit(1);
}

// Answers --help and --version, which come before getopt sees the
// options: anywhere among the options, up to "--" or the first operand.
// Every other long option is getopt's to refuse as usage.
void longoptions(int argc, char **argv) {
	const char *name = argc > 0 ? argv[0] : "quorlin";
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (strcmp(arg, "--help") == 0) {
			printf("usage: %s %s\n%s", name, kSynopsis, kHelp);
			exit(fflush(stdout) == 0 ? 0 : 1);
		}
		if (strcmp(arg, "--version") == 0) {
			printf("quorlin %s\n", QUORLIN_VERSION);
			exit(fflush(stdout) == 0 ? 0 : 1);
		}
		if (arg[0] != '-' || arg[1] == '\0' || strcmp(arg, "--") == 0)
			return;
		// An option that takes an argument and ends its word takes the
		// next one, which is no option then.
		if (arg[1] != '-' && strchr("fhsa", arg[strlen(arg) - 1]) != nullptr &&
		    strspn(arg + 1, "dilcr") == strlen(arg) - 2)
			i++;
	}
}

// Reads the argument of -a: an optional '-' and decimal digits within the
// range of an int, nothing else. Any other text would be read as some
// descriptor the caller did not mean (atoi makes "fd5" standard input), so
// it is a usage error that names the option and its argument.
int32_t descriptorarg(const char *name, const char *arg) {
	const char *digits = arg[0] == '-' ? arg + 1 : arg;
	bool number = digits[0] != '\0' && strspn(digits, "0123456789") == strlen(digits);
	errno = 0;
	long value = number ? strtol(arg, nullptr, 10) : 0;
	if (!number || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
		fprintf(stderr, "%s: option -a: '%s' is %s\n", name, arg,
		        number ? "out of range" : "not a decimal number");
		usage(name);
	}
	return static_cast<int32_t>(value);
}

// Tells whether the index files of histfile can be written, the way the
// index decides it: a .dir or .pag that cannot be opened for writing makes
// the whole index read-only. Reports the first one that cannot and returns
// false.
bool indexwritable(const char *histfile) {
	for (const char *suffix : {".dir", ".pag"}) {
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
	char *const line = tool.input + quorlin::kCancelBytes;
	const size_t limit = sizeof tool.input - quorlin::kCancelBytes;
	bool linestart = true;
	size_t n;
	while ((n = quorlin::readinput(line, limit)) > 0) {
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
		len = strcspn(line, " \t\n");
		line[len] = '\0';
		if (!history::isid(line, len)) {
			fputs("stdin: syntax error\n", stderr);
			continue;
		}
		quorlin::do_one(line, 1);
		// A hand-over that failed while the output was written closed the
		// index and let the lock go: nothing more is looked up or recorded.
		if (tool.lost)
			return;
		if (tool.cancelids && strncmp(line, "<cancel", 7) != 0) {
			line[0] = '.';
			quorlin::do_one(tool.input, 0);
		}
		if (quorlin::stopsignal() != 0 || tool.lost)
			return;
		quorlin::afterid();
		if (!quorlin::watch())
			return;
	}
}

// Reads the options into the run's settings; returns the log format.
// A usage error exits.
char *options(int argc, char **argv) {
	const char *name = argc > 0 ? argv[0] : "quorlin";
	longoptions(argc, argv);
	char *logformat = tool.defaultformat;
	// '+': options end at the first operand, also with GNU getopt.
	int ch;
	while ((ch = getopt(argc, argv, "+dilcrf:h:s:a:")) != -1) {
		switch (ch) {
		case 'd':
			tool.reportonly = true;
			break;
		case 'i':
			tool.incore = false;
			break;
		case 'l':
			tool.summary = true;
			break;
		case 'c':
			tool.cancelids = true;
			break;
		case 'r':
			tool.norecord = true;
			break;
		case 'f':
			logformat = optarg;
			break;
		case 'h':
			tool.histfile = optarg;
			break;
		case 's':
			tool.spooldir = optarg;
			break;
		case 'a':
			tool.descriptor = descriptorarg(name, optarg);
			break;
		default:
			usage(name);
		}
	}
	return logformat;
}

// Makes the standard descriptors and the -a descriptor safe to use: a
// closed one would be taken by the first file the run opens. False after
// printing the cause.
bool checkdescriptors() {
	// Article paths would be written into the history or the index. A
	// report-only run writes nothing to the descriptor.
	if (!tool.reportonly && tool.descriptor >= 0 &&
	    fcntl(tool.descriptor, F_GETFD) < 0) {
		fprintf(stderr, "main: descriptor %d: %s\n", tool.descriptor,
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

// The history's name as the operator knows it: a relative -h is taken
// under the spool.
std::string histpath() {
	if (tool.histfile[0] == '/')
		return tool.histfile;
	std::string spool = tool.spooldir;
	if (!spool.empty() && spool.back() != '/')
		spool += '/';
	return spool + tool.histfile;
}

// The line after a start-up error print that names the path involved and
// the fix.
void hint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void hint(const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	common::vreport(0, "quorlin", fmt, ap);
	va_end(ap);
}

}  // namespace

// Opens the history for the run: for appending when the run may record,
// for reading only with -d or -r, which never write it. False after
// printing the cause.
bool quorlin::openhistory() {
	bool append = !tool.reportonly && !tool.norecord;
	tool.histstream = fopen(tool.histfile, append ? "r+" : "r");
	if (tool.histstream == nullptr) {
		int e = errno;
		perror("main: fopen");
		std::string path = histpath();
		if (e == ENOENT)
			hint("no history file %s%s: start an empty one and make its index "
			     "with dbz build",
			     path.c_str(),
			     tool.histfile[0] == '/' ? "" : " (a relative -h is taken under the spool, -s)");
		else
			hint("cannot open the history file %s%s", path.c_str(),
			     append ? " for appending" : "");
		return false;
	}
	if (append) {
		// Appends go in at the end whatever other writers do meanwhile.
		int fd = fileno(tool.histstream);
		int fl = fcntl(fd, F_GETFL);
		if (fl < 0 || fcntl(fd, F_SETFL, fl | O_APPEND) < 0) {
			perror("main: fcntl");
			return false;
		}
	}
	return true;
}

namespace {

// One writer at a time: a run that may write holds the history's lock
// until its index is closed, waiting for it as long as it takes; a stop
// signal ends the wait as it ends a run. A report-only run takes none, but
// a build that a crash left half committed must be completed before it
// reads. False after printing the cause; a stop signal ends the process.
bool lockup() {
	if (tool.reportonly)
		return common::settlecommit(tool.histfile, "main: lock") == 0;
	if (quorlin::stopsignal() == 0 &&
	    common::lockhistory(&tool.lock, tool.histfile, common::lockmode::exclusive,
	                        -1, "main: lock") == 0)
		return true;
	if (quorlin::stopsignal() != 0)
		quorlin::diefrom(quorlin::stopsignal());
	return false;
}

// Makes the history stream the file the lock is on: a history renamed
// into place while the run waited for the lock must get the run's lines,
// not the file it replaced. False after printing the cause.
bool lockedopen() {
	struct stat opened, locked;
	if (tool.lock.fd < 0)
		return true;
	if (fstat(fileno(tool.histstream), &opened) != 0 ||
	    fstat(tool.lock.fd, &locked) != 0) {
		perror("main: fstat");
		return false;
	}
	if (opened.st_dev == locked.st_dev && opened.st_ino == locked.st_ino)
		return true;
	fclose(tool.histstream);
	tool.histstream = nullptr;
	return quorlin::openhistory();
}

// Everything before the first ID: descriptors, the spool, the history, its
// lock and its index. False after printing the cause.
bool startup() {
	if (!checkdescriptors())
		return false;
	// The history named by one of its index files would be appended to.
	size_t baselen;
	if (history::indexfile(tool.histfile, &baselen)) {
		hint("%s: an index file, not a history: name the history itself "
		     "(-h %.*s)",
		     tool.histfile, static_cast<int>(baselen), tool.histfile);
		return false;
	}
	// A reader that goes away makes descriptor and output writes fail
	// instead of ending the run, which would lose the index's stores.
	signal(SIGPIPE, SIG_IGN);
	if (chdir(tool.spooldir) != 0) {
		perror("main: chdir");
		hint("cannot enter the spool directory %s: name it with -s", tool.spooldir);
		return false;
	}
	if (!quorlin::openhistory())
		return false;
	quorlin::catchstops();
	if (!lockup() || !lockedopen())
		return false;
	dbzsetincore(tool.incore ? 1 : 0);
	// A report-only run holds no lock: a build may commit while it opens.
	if (common::openindex(tool.histfile) < 0) {
		int e = errno;
		perror("main: dbmopen");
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
	std::string why = common::unfit(tool.histfile);
	if (!why.empty()) {
		std::string path = histpath();
		hint("%s", common::unfitmessage(path.c_str(), why).c_str());
		return false;
	}
	// Stores into a read-only index fail one by one, while their history
	// lines stay: the next run would append the same IDs again. A run
	// that may record refuses such an index before it reads any input.
	if (!tool.reportonly && !tool.norecord && !indexwritable(tool.histfile))
		return false;
	if (!tool.reportonly && !quorlin::checktail(tool.histfile))
		return false;
	quorlin::checkstores(tool.histfile);
	quorlin::checklayout(tool.histfile);
	return true;
}

// The end of the run: the log written out, the index written back and
// closed, the lock released, the summary logged. Stores into the in-core
// table reach the .pag only here, or at the checkpoints. A run stopped by a
// signal closes the index too, logs what it did and then dies of the
// signal. A run that leaves recorded IDs out of the index says how many
// and what mends it, and fails.
int finish() {
	int stopsig = quorlin::stopsignal();
	quorlin::flushoutput();
	quorlin::checkspill(tool.histfile);
	// A failed hand-over closed the index and said why.
	if (!tool.reportonly && !tool.lost)
		quorlin::beforewriteback();
	bool written = !tool.lost && quorlin::writeback(dbmdone, "main: dbmdone");
	int32_t missing = tool.unindexed + (written ? 0 : tool.unflushed);
	// Stores written back before a write-back failed, and lines a
	// maintainer stored during a hand-over, are no loss: what is missing is
	// counted on disk.
	if (missing > 0) {
		int32_t counted = quorlin::countunindexed(tool.histfile);
		if (counted >= 0)
			missing = counted;
	}
	if (missing > 0)
		fprintf(stderr,
		        "main: %d recorded IDs are not in the index: run \"dbz repair %s\"\n",
		        missing, tool.histfile);
	if (!written) {
		if (stopsig != 0)
			quorlin::diefrom(stopsig);
		return 1;
	}
	// The next writer may have the history. (A run that ends otherwise
	// releases the lock by exiting.)
	common::unlockhistory(&tool.lock);
	if (tool.summary) {
		openlog("quorlin", LOG_NDELAY, LOG_NEWS);
		syslog(LOG_NOTICE, "deleted %d arts %d files, added %d arts",
		       tool.arts_deleted, tool.files_deleted, tool.arts_added);
		closelog();
	}
	if (stopsig != 0)
		quorlin::diefrom(stopsig);
	return missing > 0 ? 1 : 0;
}

}  // namespace

void quorlin::splitlogformat(char *format) {
	tool.logprefix = format;
	tool.logmark = nullptr;
	tool.logsuffix = "";
	for (char *c = format; *c != '\0'; c++) {
		if (*c == '#') {
			*c = '\0';
			tool.logsuffix = c + 1;
		} else if (*c == '+') {
			tool.logmark = c;
		}
	}
}

int quorlin::run(int argc, char **argv) {
	char *logformat = options(argc, argv);
	if (!startup())
		return 1;
	quorlin::splitlogformat(logformat);
	quorlin::startoutput();
	quorlin::startinput();
	quorlin::startwatch();
	inputloop();
	return finish();
}
