// SPDX-License-Identifier: MIT
// fault_test.cc: quorlin and the dbz command on a failing disk, damaged or
// odd files and failing inputs, each fault made for real (injected system
// call errors, files cut short, FIFOs, resource limits): no wrong answer,
// no hang, and the failure said.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbz/dbz.h"
#include "tests/quorlin_harness.h"

namespace {

using qtest::spool;
using testsupport::runopts;
using testsupport::runresult;

std::string quorlin() { return QUORLIN_BIN_DIR "/quorlin"; }
std::string dbz() { return QUORLIN_BIN_DIR "/dbz"; }

bool canstrace() { return system("strace -o /dev/null true >/dev/null 2>&1") == 0; }

// Runs argv under strace with the -e expressions of inject, on the calls
// that touch path only. LeakSanitizer cannot work under a tracer.
runresult traced(const std::string &path, const std::vector<std::string> &inject,
                 const std::vector<std::string> &argv, const runopts &opts = {}) {
	std::vector<std::string> args = {"-f", "-o", "/dev/null", "-P", path};
	for (const std::string &e : inject) {
		args.push_back("-e");
		args.push_back(e);
	}
	args.insert(args.end(), argv.begin(), argv.end());
	const char *asan = getenv("ASAN_OPTIONS");
	std::string saved = asan != nullptr ? asan : "";
	setenv("ASAN_OPTIONS", (saved + ":detect_leaks=0").c_str(), 1);
	runresult r = testsupport::run("/usr/bin/strace", args, opts);
	if (asan != nullptr)
		setenv("ASAN_OPTIONS", saved.c_str(), 1);
	else
		unsetenv("ASAN_OPTIONS");
	return r;
}

// A history of n lines "<kI@h>", each listing the article a/I, with its
// index and the article files.
std::string keyedhistory(const spool &sp, int n) {
	std::string text;
	for (int i = 0; i < n; i++) {
		text += "<k" + std::to_string(i) + "@h>\t1000~-\ta/" + std::to_string(i) + "\n";
		sp.write("a/" + std::to_string(i), "article\n");
	}
	sp.history("history", text);
	return text;
}

// Stores id in the index of history at offset, past the history's end: a
// slot that points outside it.
void storeoutside(const spool &sp, const std::string &id, int64_t offset) {
	dbz_index *ix;
	ASSERT_EQ(dbz_open(sp.path("history").c_str(), 0, &ix), 0);
	dbzitem key = dbzidkey(id.c_str(), id.size());
	ASSERT_EQ(dbz_put(ix, key.ptr, static_cast<size_t>(key.dsize), offset), 0);
	ASSERT_EQ(dbz_close(ix), 0);
}

// A lookup that fails is never taken for a miss: the ID is neither
// recorded nor cancelled nor logged, each is named with the command that
// tells more, and the run goes on and ends with status 1 and their number.
struct lookupcase {
	const char *name;
	bool eio;                        // the .pag's reads fail; else a slot
	                                 // of <ghost@h> points outside
	std::vector<std::string> flags;  // quorlin's, after -s and -h
};

class FailedLookup : public testing::TestWithParam<lookupcase> {};

TEST_P(FailedLookup, IsNeitherRecordedNorCancelled) {
	const lookupcase &c = GetParam();
	if (c.eio && !canstrace())
		GTEST_SKIP() << "strace is not installed or may not trace here";
	spool sp;
	std::string text = keyedhistory(sp, 20);
	if (!c.eio)
		storeoutside(sp, "<ghost@h>", 1 << 20);
	std::vector<std::string> argv = {quorlin(), "-s", sp.dir(), "-h", "history", "-l"};
	argv.insert(argv.end(), c.flags.begin(), c.flags.end());
	runopts o;
	// Behind them an ID whose lookup works (the outside slot is one key's).
	o.in = c.eio ? "<k3@h>\n<new@h>\n" : "<ghost@h>\n<k5@h>\n";
	runresult r = c.eio ? traced(sp.path("history.pag"),
	                             {"trace=read,pread64", "inject=read,pread64:error=EIO"}, argv, o)
	                    : testsupport::run(argv[0], {argv.begin() + 1, argv.end()}, o);
	std::string first = c.eio ? "<k3@h>" : "<ghost@h>";
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("do_one: " + first + ": lookup failed, ID left alone: "), std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("run \"dbz check " + sp.path("history") + "\""), std::string::npos) << r.err;
	std::string count = c.eio ? "main: 2 IDs were left alone" : "main: 1 IDs were left alone";
	EXPECT_NE(r.err.find(count + ", their lookup failed"), std::string::npos) << r.err;
	EXPECT_EQ(r.out.find(first), std::string::npos) << r.out;
	// Nothing appended for the ID (-c appends its unseen cancel IDs).
	std::string after = sp.read("history");
	EXPECT_EQ(after.substr(0, text.size()), text);
	EXPECT_EQ(after.find(first + "\t", text.size()), std::string::npos) << after;
	if (c.flags.empty() || c.flags[0] != "-c") {
		EXPECT_EQ(after, text);
	}
	EXPECT_TRUE(sp.exists("a/3"));
	if (!c.eio && c.flags.empty()) {
		// The lookup that works still cancels.
		EXPECT_NE(r.out.find("<k5@h>"), std::string::npos) << r.out;
		EXPECT_FALSE(sp.exists("a/5"));
	}
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedLookup,
    testing::Values(lookupcase{"EioInCore", true, {}}, lookupcase{"EioNoCore", true, {"-i"}},
                    lookupcase{"EioReportOnly", true, {"-d"}},
                    lookupcase{"EioNoRecord", true, {"-r"}},
                    lookupcase{"OutsideSlot", false, {}},
                    lookupcase{"OutsideSlotReportOnly", false, {"-d"}},
                    lookupcase{"OutsideSlotCancelIds", false, {"-c", "-i"}}),
    [](const testing::TestParamInfo<lookupcase> &i) { return i.param.name; });

// dbz repair stores no ID whose lookup failed: the index holds an entry
// of it that points outside the history, damage a new index mends.
TEST(FailedLookupRepair, StoresNothingAndNamesCheck) {
	spool sp;
	std::string text = keyedhistory(sp, 20);
	// A line the index does not cover yet, whose probe holds an outside
	// candidate.
	text += "<late@h>\t1000~-\ta/late\n";
	sp.write("history", text);
	storeoutside(sp, "<late@h>", 1 << 20);
	runresult r = testsupport::run(dbz(), {"repair", sp.path("history")});
	EXPECT_EQ(r.status, 3) << r.err;
	EXPECT_NE(r.err.find("<late@h>: cannot look up: "), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("run \"dbz check " + sp.path("history") + "\""), std::string::npos)
	    << r.err;
	EXPECT_NE(r.out.find(" 0 stored"), std::string::npos) << r.out;
}

// A read error on standard input is no end of input: it is said, the run
// fails, and the IDs handled before it stay handled.
struct stdincase {
	const char *name;
	const char *when;    // the read that fails (EIO); none: a directory
	bool firsthandled;   // the first block's ID is recorded before it
	const char *error;
};

class StdinError : public testing::TestWithParam<stdincase> {};

TEST_P(StdinError, FailsTheRunAndKeepsWhatWasHandled) {
	const stdincase &c = GetParam();
	if (c.when != nullptr && !canstrace())
		GTEST_SKIP() << "strace is not installed or may not trace here";
	spool sp;
	std::string text = keyedhistory(sp, 5);
	sp.write("ids", "<new@h>\n");
	std::vector<std::string> argv = {quorlin(), "-s", sp.dir(), "-h", "history"};
	runresult r;
	if (c.when != nullptr) {
		std::string ids = sp.path("ids");
		runopts o;
		o.beforeexec = [ids] {
			int fd = open(ids.c_str(), O_RDONLY);
			return fd >= 0 && dup2(fd, STDIN_FILENO) == STDIN_FILENO;
		};
		r = traced(ids, {"trace=read", std::string("inject=read:error=EIO:when=") + c.when}, argv, o);
	} else {
		std::string dir = sp.path("a");
		runopts o;
		o.beforeexec = [dir] {
			int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
			return fd >= 0 && dup2(fd, STDIN_FILENO) == STDIN_FILENO;
		};
		r = testsupport::run(argv[0], {argv.begin() + 1, argv.end()}, o);
	}
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find(std::string("stdin: read: ") + c.error + "\n"), std::string::npos) << r.err;
	std::string after = sp.read("history");
	if (c.firsthandled) {
		EXPECT_EQ(after.substr(0, text.size()), text);
		EXPECT_NE(after.find("<new@h>\t", text.size()), std::string::npos) << after;
		EXPECT_GE(sp.lookup("history", "<new@h>"), 0);
	} else {
		EXPECT_EQ(after, text);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StdinError,
    testing::Values(stdincase{"Directory", nullptr, false, "Is a directory"},
                    stdincase{"EioFirstRead", "1", false, "Input/output error"},
                    stdincase{"EioAfterTheFirstBlock", "2", true, "Input/output error"}),
    [](const testing::TestParamInfo<stdincase> &i) { return i.param.name; });

// A history or index file that is a FIFO (an open waits for a writer) or a
// socket is refused at once, with a message naming it, before any open:
// by quorlin, by the dbz commands and by dbz_open(). A hang is killed at
// the time limit and fails the case.
struct blockingcase {
	const char *name;
	const char *file;  // made a FIFO, or a socket
	bool socket;
};

class BlockingFile : public testing::TestWithParam<blockingcase> {};

TEST_P(BlockingFile, IsRefusedAtOnce) {
	const blockingcase &c = GetParam();
	spool sp;
	keyedhistory(sp, 5);
	std::string path = sp.path(c.file);
	ASSERT_EQ(unlink(path.c_str()), 0);
	int sock = -1;
	if (c.socket) {
		sock = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		ASSERT_LT(path.size(), sizeof a.sun_path);
		memcpy(a.sun_path, path.c_str(), path.size() + 1);
		ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
	} else {
		ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
	}
	std::string kind = std::string(c.socket ? "a socket" : "a FIFO") + ", not a file";
	runopts o;
	o.in = "<k1@h>\n";
	o.timeout = 30;
	runresult q = testsupport::run(quorlin(), {"-s", sp.dir(), "-h", "history"}, o);
	EXPECT_EQ(q.status, 1) << q.err;
	EXPECT_NE(q.err.find("main: " + path + ": " + kind), std::string::npos) << q.err;
	for (const char *cmd : {"stats", "check", "repair", "lookup", "build"}) {
		std::vector<std::string> args = {cmd, sp.path("history")};
		if (args[0] == "lookup")
			args.push_back("<k1@h>");
		runresult r = testsupport::run(dbz(), args, o);
		EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
		EXPECT_NE(r.err.find("dbz: " + path + ": " + kind), std::string::npos)
		    << args[0] << ": " << r.err;
	}
	dbz_index *ix = nullptr;
	EXPECT_EQ(dbz_open(sp.path("history").c_str(), DBZ_RDONLY, &ix), DBZ_ENOTFILE);
	dbzparams p;
	ASSERT_EQ(dbz_params(&p, 101, '\t', 'C', 0), 0);
	EXPECT_EQ(dbz_create(sp.path("history").c_str(), &p, DBZ_REPLACE, &ix), DBZ_ENOTFILE);
	if (sock >= 0)
		close(sock);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BlockingFile,
    testing::Values(blockingcase{"HistoryFifo", "history", false},
                    blockingcase{"DirFifo", "history.dir", false},
                    blockingcase{"PagFifo", "history.pag", false},
                    blockingcase{"PagSocket", "history.pag", true}),
    [](const testing::TestParamInfo<blockingcase> &i) { return i.param.name; });

// The commands that write a commit record refuse a history name the record
// cannot hold (a newline) before they start, and leave nothing behind that
// would make the next run refuse.
TEST(NewlineInName, CommittingCommandsRefuseItUpFront) {
	spool sp;
	std::string name = "his\ntory";
	sp.history(name, "<k0@h>\t1000~-\n");
	std::string path = sp.path(name);
	for (std::vector<std::string> args : {std::vector<std::string>{"build", path},
	                                      {"rebuild", path}, {"expire", "-f", path}}) {
		runresult r = testsupport::run(dbz(), args);
		EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
		EXPECT_NE(r.err.find(": a history name with a newline cannot be written in the commit "
		                     "record: rename the history"),
		          std::string::npos)
		    << args[0] << ": " << r.err;
	}
	std::vector<std::string> left;
	for (const auto &e : std::filesystem::directory_iterator(sp.dir()))
		left.push_back(e.path().filename());
	std::sort(left.begin(), left.end());
	EXPECT_EQ(left, (std::vector<std::string>{name, name + ".dir", name + ".pag"}));
	runopts o;
	o.in = "<k0@h>\n";
	runresult q = testsupport::run(quorlin(), {"-s", sp.dir(), "-h", name, "-d"}, o);
	EXPECT_EQ(q.status, 0) << q.err;
}

}  // namespace
