// SPDX-License-Identifier: MIT
// crash_test.cc: quorlin runs that overlap, are stopped by signals or
// killed, and dbz repair after them: real processes, real signals, and the
// history and index they leave, judged by dbz check.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/quorlin_harness.h"

namespace {

using qtest::spool;
using namespace std::chrono_literals;

using testsupport::child;
using testsupport::finish;

// Starts args in the background, its standard input a pipe (child::in) or
// infile, its output in the files name.out and name.err of the spool.
child start(const spool &sp, const std::string &name,
            const std::vector<std::string> &args, const std::string &infile = "") {
	return testsupport::start(args, infile, sp.path(name + ".out"),
	                          sp.path(name + ".err"));
}

std::string quorlin() { return QUORLIN_BIN_DIR "/quorlin"; }
std::string dbz() { return QUORLIN_BIN_DIR "/dbz"; }

// Runs a dbz command to its end and returns its status; its standard
// output goes to *out.
int dbzrun(const spool &sp, const std::vector<std::string> &args,
           std::string *out = nullptr) {
	std::vector<std::string> argv = {dbz()};
	argv.insert(argv.end(), args.begin(), args.end());
	child c = start(sp, "dbz", argv, "/dev/null");
	int status = finish(c);
	if (out != nullptr)
		*out = sp.read("dbz.out") + sp.read("dbz.err");
	return status;
}

// Blocks until the file at path has at least n lines, for at most limit.
// (quorlin's log lines are buffered: its history shows how far it got.)
bool awaitlines(const std::string &path, size_t n, std::chrono::milliseconds limit = 20s) {
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (std::chrono::steady_clock::now() < deadline) {
		int fd = open(path.c_str(), O_RDONLY);
		if (fd >= 0) {
			size_t lines = 0;
			char buf[65536];
			ssize_t got;
			while ((got = read(fd, buf, sizeof buf)) > 0)
				lines += static_cast<size_t>(std::count(buf, buf + got, '\n'));
			close(fd);
			if (lines >= n)
				return true;
		}
		std::this_thread::sleep_for(5ms);
	}
	return false;
}

void writeall(int fd, const std::string &s) {
	ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

std::string ids(const std::string &prefix, int from, int to) {
	std::string s;
	for (int i = from; i < to; i++)
		s += "<" + prefix + std::to_string(i) + "@Host.example>\n";
	return s;
}

// A history of n old lines (stamped long ago), indexed.
std::string oldhistory(int n) {
	std::string h;
	for (int i = 0; i < n; i++)
		h += "<old" + std::to_string(i) + "@host>\t1000~-\tg/" + std::to_string(i) + "\n";
	return h;
}

// The IDs of the history's lines, with the number of lines of each; fails
// the test for every line that is not an intact line as quorlin writes it.
std::map<std::string, int> intactlines(const std::string &history, const std::string &prefix) {
	static const std::regex line("(<[^\t\n]+>)\t[0-9]+~-(\t[^\n]*)?");
	std::map<std::string, int> seen;
	size_t at = 0;
	while (at < history.size()) {
		size_t nl = history.find('\n', at);
		EXPECT_NE(nl, std::string::npos) << "the history ends in a partial line";
		if (nl == std::string::npos)
			break;
		std::string l = history.substr(at, nl - at);
		std::smatch m;
		EXPECT_TRUE(std::regex_match(l, m, line)) << "garbled line at " << at << ": " << l;
		if (!m.empty() && m[1].str().compare(1, prefix.size(), prefix) == 0)
			seen[m[1].str()]++;
		at = nl + 1;
	}
	return seen;
}

void expectclean(const spool &sp) {
	std::string out;
	EXPECT_EQ(dbzrun(sp, {"check", sp.path("history")}, &out), 0) << out;
	EXPECT_NE(out.find("index and history agree"), std::string::npos) << out;
}

// Several runs at once on one history, each with IDs that the others have
// too: every ID gets one intact line, and the index agrees with the
// history.
TEST(Overlap, ConcurrentRecordingRunsLeaveOneLinePerId) {
	spool sp;
	sp.history("history", oldhistory(100), 100003);
	constexpr int kRuns = 3, kStep = 10000, kEach = 20000;
	std::vector<child> runs;
	for (int r = 0; r < kRuns; r++) {
		// Each run's IDs overlap the next run's by half.
		sp.write("in" + std::to_string(r), ids("n", r * kStep, r * kStep + kEach));
		runs.push_back(start(sp, "run" + std::to_string(r),
		                     {quorlin(), "-s", sp.dir(), "-h", "history"},
		                     sp.path("in" + std::to_string(r))));
	}
	for (child &c : runs)
		EXPECT_EQ(finish(c), 0) << sp.read("run0.err") << sp.read("run1.err");
	std::map<std::string, int> seen = intactlines(sp.read("history"), "n");
	EXPECT_EQ(seen.size(), static_cast<size_t>((kRuns - 1) * kStep + kEach));
	for (auto &[id, n] : seen)
		EXPECT_EQ(n, 1) << id;
	expectclean(sp);
}

// Blocks until the file at path holds text, for at most limit.
bool awaittext(const std::string &path, const std::string &text,
               std::chrono::milliseconds limit = 20s) {
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (std::chrono::steady_clock::now() < deadline) {
		std::ifstream f(path);
		std::stringstream s;
		s << f.rdbuf();
		if (s.str().find(text) != std::string::npos)
			return true;
		std::this_thread::sleep_for(5ms);
	}
	return false;
}

// A recording run waits for the history's lock, saying so once; it goes on
// when the lock is released, and a stop signal ends the wait with that
// signal. A report-only run does not wait.
TEST(Lock, RecordingRunWaitsForTheLock) {
	for (bool released : {true, false}) {
		SCOPED_TRACE(released ? "released" : "stopped by SIGTERM");
		spool sp;
		std::string h = oldhistory(5);
		sp.history("history", h);
		int holder = open(sp.path("history").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(holder, 0);
		ASSERT_EQ(flock(holder, LOCK_EX), 0);

		qtest::runresult d = qtest::run({"-s", sp.dir(), "-h", "history", "-d"},
		                                {.in = "<old1@host>\n"});
		EXPECT_EQ(d.status, 0);
		EXPECT_EQ(d.out, "unlink g/1\n- <old1@host>\n");

		child c = start(sp, "run", {quorlin(), "-s", sp.dir(), "-h", "history"});
		writeall(c.in, "<n@y>\n");
		ASSERT_TRUE(awaittext(c.err, "waiting for the lock"));
		std::this_thread::sleep_for(300ms);
		EXPECT_EQ(sp.read("history"), h) << "appended without the lock";
		if (released) {
			close(holder);
			EXPECT_EQ(finish(c), 0);
			EXPECT_EQ(qtest::maskedtimes(sp.read("history")), h + "<n@y>\tT~-\n");
		} else {
			kill(c.pid, SIGTERM);
			EXPECT_EQ(finish(c, 10s), 128 + SIGTERM);
			close(holder);
			EXPECT_EQ(sp.read("history"), h);
		}
		EXPECT_EQ(sp.read("run.err"),
		          "main: lock: history: waiting for the lock (held by process " +
		              std::to_string(getpid()) + ")\n");
	}
}

// A stop signal ends the run after the ID at hand, whether the run is busy
// or waiting for input: what it recorded is in the index, and it dies of
// the signal.
struct stopcase {
	int sig;
	bool waiting;  // sent while the run waits for more input
};

class Stop : public testing::TestWithParam<stopcase> {};

TEST_P(Stop, RunEndsCleanlyAndDiesOfTheSignal) {
	const stopcase &p = GetParam();
	spool sp;
	sp.history("history", oldhistory(10), 400009);
	child c;
	if (p.waiting) {
		c = start(sp, "run", {quorlin(), "-s", sp.dir(), "-h", "history", "-l"});
		writeall(c.in, ids("n", 0, 500));
		ASSERT_TRUE(awaitlines(sp.path("history"), 510));
	} else {
		sp.write("in", ids("n", 0, 200000));
		c = start(sp, "run", {quorlin(), "-s", sp.dir(), "-h", "history", "-l"},
		          sp.path("in"));
		ASSERT_TRUE(awaitlines(sp.path("history"), 11));
	}
	ASSERT_EQ(kill(c.pid, p.sig), 0);
	EXPECT_EQ(finish(c, 30s), 128 + p.sig);
	EXPECT_EQ(sp.read("run.err"), "");
	std::string out = sp.read("run.out");
	std::map<std::string, int> seen = intactlines(sp.read("history"), "n");
	// Every log line printed is a recorded ID, and the other way round.
	EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), seen.size());
	if (p.waiting)
		EXPECT_EQ(seen.size(), 500u);
	else
		EXPECT_LT(seen.size(), 200000u) << "the signal came too late to test anything";
	expectclean(sp);
}

INSTANTIATE_TEST_SUITE_P(
    Quorlin, Stop,
    testing::Values(stopcase{SIGINT, true}, stopcase{SIGTERM, true},
                    stopcase{SIGHUP, true}, stopcase{SIGINT, false},
                    stopcase{SIGTERM, false}, stopcase{SIGHUP, false}),
    [](const testing::TestParamInfo<stopcase> &info) {
	    return std::string(strsignal(info.param.sig)).substr(0, 4) +
	           (info.param.waiting ? "_waiting" : "_busy") + std::to_string(info.index);
    });

// A file-size limit shows as a failed append, reported, not as a run
// killed by SIGXFSZ.
TEST(Quorlin, FileSizeLimitIsAFailedWriteNotADeath) {
	spool sp;
	sp.history("history", oldhistory(10), 11);
	sp.write("in", "<n@y>\n");
	struct stat st;
	ASSERT_EQ(stat(sp.path("history").c_str(), &st), 0);
	qtest::runopts opts;
	opts.in = "<n@y>\n";
	opts.beforeexec = [size = st.st_size] {
		signal(SIGXFSZ, SIG_DFL);
		struct rlimit r = {static_cast<rlim_t>(size), static_cast<rlim_t>(size)};
		return setrlimit(RLIMIT_FSIZE, &r) == 0;
	};
	qtest::runresult r = qtest::run({"-s", sp.dir(), "-h", "history"}, opts);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "fflush: File too large\n");
	EXPECT_EQ(r.out, "");
}

// Bytes that the program traced in log read from the file at path.
int64_t bytesread(const std::string &log, const std::string &path) {
	static const std::regex call("^[0-9]+ +(read|pread64)\\([0-9]+<([^>]*)>.*= ([0-9]+)$");
	int64_t total = 0;
	size_t at = 0;
	while (at < log.size()) {
		size_t nl = log.find('\n', at);
		std::string l = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
		std::smatch m;
		if (std::regex_match(l, m, call) && m[2] == path)
			total += std::stoll(m[3]);
		at = nl == std::string::npos ? log.size() : nl + 1;
	}
	return total;
}

// kill -9 at random points of a recording run, fed without end, before
// and after its first checkpoints: dbz repair then stores what the run left
// unindexed, and the index agrees with the history.
TEST(Crash, KillAtRandomPointsThenRepair) {
	signal(SIGPIPE, SIG_IGN);
	std::mt19937 rng(20261211);
	for (int round = 0; round < 4; round++) {
		int ms = 50 + static_cast<int>(rng() % 6500);
		SCOPED_TRACE("killed after " + std::to_string(ms) + " ms");
		spool sp;
		sp.history("history", oldhistory(1000), 300007);
		child c = start(sp, "run", {quorlin(), "-s", sp.dir(), "-h", "history"});
		std::atomic<bool> done = false;
		std::thread feeder([&] {
			for (int i = 0; !done; i += 1000) {
				std::string chunk = ids("n", i, i + 1000);
				if (write(c.in, chunk.data(), chunk.size()) < 0)
					break;
				std::this_thread::sleep_for(50ms);
			}
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(ms));
		kill(c.pid, SIGKILL);
		done = true;
		feeder.join();  // its write fails once the run is gone
		int status = finish(c);
		EXPECT_EQ(status, 128 + SIGKILL);
		std::string out;
		EXPECT_EQ(dbzrun(sp, {"repair", sp.path("history")}, &out), 0) << out;
		expectclean(sp);
	}
}

// After a small loss in a large history, repair reads the tail that the
// crash can have left unindexed, not the history.
TEST(Crash, RepairReadsOnlyTheTail) {
	if (system("strace -o /dev/null true >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "strace is not installed or may not trace here";
	spool sp;
	sp.history("history", oldhistory(100000), 200003);  // about 2.4 MB
	child c = start(sp, "run", {quorlin(), "-s", sp.dir(), "-h", "history"});
	writeall(c.in, ids("n", 0, 300));
	ASSERT_TRUE(awaitlines(sp.path("history"), 100300));
	// Within the first checkpoint interval: nothing is written back yet.
	kill(c.pid, SIGKILL);
	EXPECT_EQ(finish(c), 128 + SIGKILL);
	std::string lost;
	for (int i = 0; i < 300; i += 50)
		if (sp.lookup("history", "<n" + std::to_string(i) + "@Host.example>") < 0)
			lost += ".";
	EXPECT_FALSE(lost.empty()) << "the kill lost nothing; nothing to repair";

	std::string log = sp.path("strace.log");
	// LeakSanitizer cannot work under a tracer.
	const char *asan = getenv("ASAN_OPTIONS");
	std::string saved = asan != nullptr ? asan : "";
	setenv("ASAN_OPTIONS", (saved + ":detect_leaks=0").c_str(), 1);
	child r = start(sp, "repair",
	                {"/usr/bin/strace", "-f", "-y", "-e", "trace=read,pread64", "-o", log,
	                 dbz(), "repair", sp.path("history")},
	                "/dev/null");
	if (asan != nullptr)
		setenv("ASAN_OPTIONS", saved.c_str(), 1);
	else
		unsetenv("ASAN_OPTIONS");
	ASSERT_EQ(finish(r), 0) << sp.read("repair.err");
	EXPECT_NE(sp.read("repair.out").find(" stored\n"), std::string::npos);
	struct stat st;
	ASSERT_EQ(stat(sp.path("history").c_str(), &st), 0);
	int64_t read = bytesread(sp.read("strace.log"), sp.path("history"));
	EXPECT_GT(read, 0) << "no reads of the history traced";
	EXPECT_LT(read, st.st_size / 8) << "of " << st.st_size << " bytes";
	expectclean(sp);
}

// A store whose slot goes to the .pag at once waits for its history line's
// sync, and the in-core table's write-back waits for the sync of the lines
// it covers; when that sync fails (injected), the slots are not written, so
// that the index never points past the history on disk: the run names the
// IDs left out and dbz repair, which stores them.
struct unsyncedcase {
	const char *name;
	int64_t tablesize;  // for 100 lines: 41 has spilled, 101 spills at once
	bool incore;
	const char *failed;  // the error print of the failed sync
};

class UnsyncedLine : public testing::TestWithParam<unsyncedcase> {};

TEST_P(UnsyncedLine, DirectStoreIsRefusedAndRepairStoresIt) {
	const unsyncedcase &c = GetParam();
	if (system("strace -o /dev/null true >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "strace is not installed or may not trace here";
	spool sp;
	sp.history("history", oldhistory(100), c.tablesize);
	std::vector<std::string> argv = {"/usr/bin/strace", "-o", "/dev/null", "-P", sp.path("history"),
	                                 "-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO",
	                                 quorlin(), "-s", sp.dir(), "-h", "history"};
	if (!c.incore)
		argv.push_back("-i");
	sp.write("ids", ids("u", 0, 5));
	// LeakSanitizer cannot work under a tracer.
	const char *asan = getenv("ASAN_OPTIONS");
	std::string saved = asan != nullptr ? asan : "";
	setenv("ASAN_OPTIONS", (saved + ":detect_leaks=0").c_str(), 1);
	child r = start(sp, "run", argv, sp.path("ids"));
	if (asan != nullptr)
		setenv("ASAN_OPTIONS", saved.c_str(), 1);
	else
		unsetenv("ASAN_OPTIONS");
	int status = finish(r);
	std::string err = sp.read("run.err");
	EXPECT_EQ(status, 1) << err;
	EXPECT_NE(err.find(std::string(c.failed) + ": Input/output error"), std::string::npos) << err;
	// A refused store is no store: none is counted as spilled.
	EXPECT_EQ(err.find("spilled beyond"), std::string::npos) << err;
	int missing = 0;
	for (int i = 0; i < 5; i++)
		missing += sp.lookup("history", "<u" + std::to_string(i) + "@Host.example>") < 0;
	EXPECT_GT(missing, 0);
	EXPECT_NE(err.find("main: " + std::to_string(missing) + " recorded IDs are not in the index: run "
	                   "\"dbz repair"),
	          std::string::npos)
	    << err;
	EXPECT_EQ(intactlines(sp.read("history"), "u").size(), 5u);

	std::string out;
	EXPECT_EQ(dbzrun(sp, {"repair", sp.path("history")}, &out), 0) << out;
	for (int i = 0; i < 5; i++)
		EXPECT_GE(sp.lookup("history", "<u" + std::to_string(i) + "@Host.example>"), 0) << i;
	expectclean(sp);
}

INSTANTIATE_TEST_SUITE_P(Stores, UnsyncedLine,
                         testing::Values(unsyncedcase{"without_incore_table", 1009, false, "do_new: fdatasync"},
                                         unsyncedcase{"spilled_table", 41, true, "do_new: fdatasync"},
                                         unsyncedcase{"table_that_fills", 101, true, "do_new: fdatasync"},
                                         unsyncedcase{"incore_table", 1009, true, "main: fdatasync"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A slow feeder, killed after 8 s: the IDs of its first seconds were
// written back by a checkpoint and are in the index without any repair.
TEST(Crash, CheckpointKeepsTheFirstSecondsOfASlowFeeder) {
	spool sp;
	sp.history("history", oldhistory(10), 1009);
	child c = start(sp, "run", {quorlin(), "-s", sp.dir(), "-h", "history"});
	auto begin = std::chrono::steady_clock::now();
	int fed = 0, early = 0;
	while (std::chrono::steady_clock::now() - begin < 8s) {
		writeall(c.in, ids("n", fed, fed + 1));
		fed++;
		if (std::chrono::steady_clock::now() - begin < 2s)
			early = fed;
		std::this_thread::sleep_for(100ms);
	}
	ASSERT_TRUE(awaitlines(sp.path("history"), static_cast<size_t>(10 + fed)));
	kill(c.pid, SIGKILL);
	EXPECT_EQ(finish(c), 128 + SIGKILL);
	ASSERT_GT(early, 5);
	for (int i = 0; i < early; i++) {
		std::string id = "<n" + std::to_string(i) + "@Host.example>";
		EXPECT_GE(sp.lookup("history", id), 0) << id;
	}
}

// The start-up check of the history's end and dbz repair, after lines
// were left unindexed. With the index's record of what it covers (as dbz
// build and quorlin write it) and whole lines past it, a recording run
// stores them itself before its first ID, whatever the lines' stamps say:
// stamped now, long ago (a clock set back, another writer's lines). A torn
// line or zeros at the end, or an index without that record (one of
// another implementation), get a warning naming dbz repair, and the run
// goes on; repair then stores every lost line, reading the whole history
// when there is no record, and writes the record.
struct tailcase {
	const char *name;
	bool covered;      // the index records what it covers
	std::string lost;  // appended to the history, not indexed
	std::string warn;  // what a recording run's start-up says
	int stored;        // what dbz repair stores after that run
};

TEST(Repair, StartUpWarnsAndRepairStoresTheLostLines) {
	std::string now = std::to_string(time(nullptr));
	std::string lost2 = "<lost1@host>\t" + now + "~-\n<lost2@host>\t" + now + "~-\n";
	std::string old2 = "<lost1@host>\t2000~-\n<lost2@host>\t2000~-\n";
	const std::string lacks = "warning: history: tail unindexed: 2 of the history's last ";
	const std::string fix = ": run \"dbz repair history\" after this run\n";
	const std::string torn =
	    "; the history ends in a torn line or zeros past what the index covers";
	const std::string recovered = "quorlin: history: stored 2 IDs of the lines past what its "
	                              "index covered, which a crash left out of it\n";
	const tailcase cases[] = {
	    {"stamped now", true, lost2, recovered, 0},
	    {"stamped long ago", true, old2, recovered, 0},
	    {"torn after an old-looking stamp", true, lost2 + "<torn@host>\t17971",
	     lacks + "2 IDs are not in the index" + torn + fix, 3},
	    {"zeros after the lines", true, lost2 + std::string(300, '\0'),
	     lacks + "2 IDs are not in the index" + torn + fix, 2},
	    {"no record, stamped now", false, lost2, lacks + "8 IDs are not in the index" + fix, 2},
	    {"no record, stamped long ago", false, old2,
	     lacks + "8 IDs are not in the index" + fix, 2},
	};
	for (const tailcase &c : cases) {
		SCOPED_TRACE(c.name);
		spool sp;
		std::string h = oldhistory(20);
		sp.history("history", h, 1009, c.covered);
		int fd = open(sp.path("history").c_str(), O_WRONLY | O_APPEND);
		ASSERT_GE(fd, 0);
		writeall(fd, c.lost);
		close(fd);
		qtest::runresult r = qtest::run({"-s", sp.dir(), "-h", "history", "-r"},
		                                {.in = "<old3@host>\n"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "- <old3@host>\n");
		EXPECT_EQ(r.err.substr(0, lacks.size()), lacks);
		r = qtest::run({"-s", sp.dir(), "-h", "history"}, {.in = "<new@host>\n"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err.substr(0, c.warn.size()), c.warn) << r.err;

		std::string out, base = sp.path("history");
		EXPECT_EQ(dbzrun(sp, {"repair", base}, &out), 0) << out;
		EXPECT_NE(out.find(" " + std::to_string(c.stored) + " stored\n"), std::string::npos)
		    << out;
		for (const char *id : {"<lost1@host>", "<lost2@host>"})
			EXPECT_GE(sp.lookup("history", id), 0) << id;
		// Mended: the next run says nothing, and a repair starts at the
		// end of the history, which the index now records it covers.
		r = qtest::run({"-s", sp.dir(), "-h", "history"}, {.in = ""});
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(dbzrun(sp, {"repair", base}, &out), 0);
		EXPECT_NE(out.find("0 lines from offset " +
		                   std::to_string(std::filesystem::file_size(base)) +
		                   " looked up, 0 stored\n"),
		          std::string::npos)
		    << "the repair read lines it had stored: " << out;
		expectclean(sp);
	}
}

// A clock set back by more than a day: quorlin and dbz expire say so (the
// history's newest line arrived after the clock's time), and go on; an
// hour's difference is no such thing.
TEST(Clock, SetBackIsNamed) {
	const int64_t now = time(nullptr);
	const struct {
		const char *name;
		int64_t ahead;  // of the newest line, in seconds
		bool warned;
	} cases[] = {{"three days", 3 * 86400, true}, {"an hour", 3600, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		spool sp;
		std::string h = oldhistory(20) + "<late@host>\t" + std::to_string(now + c.ahead) + "~-\n";
		sp.history("history", h, 1009, true);
		const std::string said = "history: its newest line arrived ";
		const std::string asks = ", more than a day after the clock's time (";
		qtest::runresult r = qtest::run({"-s", sp.dir(), "-h", "history"}, {.in = "<new@host>\n"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "+ <new@host>\n");
		EXPECT_EQ(r.err.rfind("warning: " + said, 0) == 0, c.warned) << r.err;
		EXPECT_EQ(r.err.find(asks) != std::string::npos, c.warned) << r.err;
		EXPECT_EQ(r.err.find("was the clock set back?") != std::string::npos, c.warned) << r.err;
		std::string out;
		// (-f: the old lines would all go, which is refused otherwise.)
		EXPECT_EQ(dbzrun(sp, {"expire", "-n", "-f", "-s", sp.dir(), sp.path("history")}, &out),
		          0)
		    << out;
		EXPECT_EQ(out.find("dbz: warning: " + sp.path("history") +
		                   ": its newest line arrived ") != std::string::npos,
		          c.warned)
		    << out;
	}
}

}  // namespace
