// SPDX-License-Identifier: MIT
// fault_test.cc: quorlin and the dbz command on a failing disk, damaged or
// odd files and failing inputs, each fault made for real (injected system
// call errors, files cut short, FIFOs, resource limits): no wrong answer,
// no hang, and the failure said.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace
