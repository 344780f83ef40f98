// SPDX-License-Identifier: MIT
// operator_test.cc: the dbz command's tools for an operator, run as built:
// dump (the entries in history order, every slot with -s, a pipe into
// lookup, two indexes of one history compared, entries that point nowhere),
// status (an idle quorlin holding the lock and a dbz command waiting, seen
// from the locks) and the JSON errors of -j.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::runresult;

const std::string kDbz = QUORLIN_BIN_DIR "/dbz";
const std::string kQuorlin = QUORLIN_BIN_DIR "/quorlin";

class OperatorTest : public ::testing::Test {
protected:
	void SetUp() override {
		hist_ = sp_.path("history");
		fs::create_directory(sp_.path("spool"));
	}

	runresult dbz(const std::vector<std::string> &args, const std::string &in = "") {
		testsupport::runopts o;
		o.in = in;
		o.timeout = 60;
		return testsupport::run(kDbz, args, o);
	}

	// A history of n lines, "<i@host.example>" with i from 0, and the
	// offset of each line.
	std::vector<int64_t> writehistory(int n) {
		std::string text;
		std::vector<int64_t> offsets;
		for (int i = 0; i < n; i++) {
			offsets.push_back(static_cast<int64_t>(text.size()));
			text += "<" + std::to_string(i) + "@host.example>\t1765370000~-\tmisc.test/" +
			        std::to_string(i) + "\n";
		}
		sp_.write("history", text);
		return offsets;
	}

	// Runs dbz status until its output shows want (for 5 seconds at most)
	// and returns the output then, or the last one.
	std::string statuswhen(const std::string &want) {
		std::string last;
		for (int i = 0; i < 200; i++) {
			runresult r = dbz({"status", hist_});
			last = r.out + r.err;
			if (r.status == 0 && last.find(want) != std::string::npos)
				return last;
			std::this_thread::sleep_for(std::chrono::milliseconds(25));
		}
		return last;
	}

	testsupport::scratchdir sp_{"operator"};
	std::string hist_;
};

TEST_F(OperatorTest, DumpGivesEachEntryInHistoryOrder) {
	std::vector<int64_t> offsets = writehistory(50);
	ASSERT_EQ(dbz({"build", "-q", hist_}).status, 0);
	runresult r = dbz({"dump", hist_});
	EXPECT_EQ(r.status, 0) << r.err;
	std::string want;
	for (int i = 0; i < 50; i++)
		want += "<" + std::to_string(i) + "@host.example>\t" + std::to_string(offsets[static_cast<size_t>(i)]) + "\n";
	EXPECT_EQ(r.out, want);
	EXPECT_EQ(r.err, "");

	// Its IDs, looked up, give the history back line by line.
	std::string ids;
	for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1)
		ids += r.out.substr(at, r.out.find('\t', at) - at) + "\n";
	runresult back = dbz({"lookup", hist_, "-"}, ids);
	EXPECT_EQ(back.status, 0) << back.err;
	EXPECT_EQ(back.out, sp_.read("history"));

	// The same history recorded by quorlin into an empty index of another
	// size dumps the same.
	writehistory(0);
	ASSERT_EQ(dbz({"create", "-f", "-s", "1009", hist_}).status, 0);
	testsupport::runopts o;
	o.in = ids;
	runresult q = testsupport::run(kQuorlin, {"-h", hist_, "-s", sp_.path("spool"), "-f", ""}, o);
	ASSERT_EQ(q.status, 0) << q.err;
	runresult again = dbz({"dump", hist_});
	EXPECT_EQ(again.status, 0) << again.err;
	// quorlin stamps its lines with the time: the offsets shift with the
	// stamp's width alone, which is the same for every line.
	std::string idsagain;
	for (size_t at = 0; at < again.out.size(); at = again.out.find('\n', at) + 1)
		idsagain += again.out.substr(at, again.out.find('\t', at) - at) + "\n";
	EXPECT_EQ(idsagain, ids);
}

TEST_F(OperatorTest, DumpSlotsShowsEverySlotInUse) {
	std::vector<int64_t> offsets = writehistory(20);
	// A table of 41 slots, no tags; and the same with the default tags.
	for (const char *tagmask : {"1", "0"}) {
		SCOPED_TRACE(std::string("-t ") + tagmask);
		ASSERT_EQ(dbz({"create", "-f", "-s", "41", "-t", tagmask, hist_}).status, 0);
		ASSERT_EQ(dbz({"repair", "-a", hist_}).status, 0);
		runresult r = dbz({"dump", "-s", hist_});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		int lines = 0;
		int64_t lastslot = -1;
		for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1) {
			std::string line = r.out.substr(at, r.out.find('\n', at) - at);
			// table, slot, word, tag, offset, ID
			char word[32], tag[32], id[64];
			long long table, slot, offset;
			ASSERT_EQ(sscanf(line.c_str(), "%lld\t%lld\t%31s\t%31s\t%lld\t%63s", &table, &slot, word,
			                 tag, &offset, id),
			          6)
			    << line;
			EXPECT_EQ(table, 0) << line;
			EXPECT_GT(slot, lastslot) << "slot order: " << line;
			lastslot = slot;
			int i = std::stoi(std::string(id + 1));
			EXPECT_EQ(offset, offsets[static_cast<size_t>(i)]) << line;
			unsigned long long w = std::stoull(word, nullptr, 16);
			if (std::string(tagmask) == "1") {
				EXPECT_STREQ(tag, "-") << line;
				EXPECT_EQ(w, static_cast<unsigned long long>(offset) + 1) << line;
			} else {
				// The default layout: tag bits 26-30, enable bit 31.
				unsigned long long t = std::stoull(tag, nullptr, 16);
				EXPECT_EQ(w, (static_cast<unsigned long long>(offset) | t | 0x80000000ULL) + 1) << line;
			}
			lines++;
		}
		EXPECT_EQ(lines, 20);
	}
}

TEST_F(OperatorTest, DumpCountsEntriesThatPointNowhere) {
	writehistory(30);
	ASSERT_EQ(dbz({"build", "-q", hist_}).status, 0);
	// The history cut back behind the index's back: its last 10 entries
	// point past its end.
	std::string text = sp_.read("history");
	size_t cut = 0;
	for (int i = 0; i < 20; i++)
		cut = text.find('\n', cut) + 1;
	sp_.write("history", text.substr(0, cut));
	runresult r = dbz({"dump", hist_});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20);
	EXPECT_EQ(r.err, "dbz: " + hist_ + ": 10 entries point at no history line: run \"dbz check " +
	                     hist_ + "\"\n");
	r = dbz({"dump", "-s", hist_});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 30);
	size_t noid = 0;
	for (size_t at = r.out.find("\t-\n"); at != std::string::npos; at = r.out.find("\t-\n", at + 1))
		noid++;
	EXPECT_EQ(noid, 10u) << "no ID\n" << r.out;

	// Two bytes put before the lines: every entry but the first points into
	// a line, where no ID begins.
	sp_.write("history", "XY" + text);
	r = dbz({"dump", hist_});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out.substr(0, 2), "XY") << r.out;
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
	EXPECT_EQ(r.err, "dbz: " + hist_ + ": 29 entries point at no history line: run \"dbz check " +
	                     hist_ + "\"\n");
}

// An idle quorlin holds the lock: status names it, exclusive. Stopped
// (SIGSTOP), it cannot lend the lock, and a dbz check that asks for it
// waits, shared, which status shows too; let go on, quorlin lends the
// lock, the check ends, and quorlin holds it again.
TEST_F(OperatorTest, StatusAnIdleQuorlinHoldsAndACheckWaits) {
	writehistory(10);
	ASSERT_EQ(dbz({"build", "-q", hist_}).status, 0);
	runresult r = dbz({"status", hist_});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, hist_ + ": not locked, and nobody waits\n");

	testsupport::child q = testsupport::start(
	    {kQuorlin, "-h", hist_, "-s", sp_.path("spool")}, "", sp_.path("q.out"), sp_.path("q.err"));
	std::string pid = std::to_string(q.pid);
	std::string shown = statuswhen("holds   " + pid);
	EXPECT_NE(shown.find("holds   " + pid + std::string(9 - pid.size(), ' ') + "exclusive "),
	          std::string::npos)
	    << shown;
	EXPECT_NE(shown.find(" -h " + hist_ + " -s "), std::string::npos) << "its arguments\n" << shown;
	EXPECT_EQ(shown.rfind("STATE   PID      MODE       SINCE                COMMAND\n", 0), 0u)
	    << shown;

	ASSERT_EQ(kill(q.pid, SIGSTOP), 0);
	testsupport::child c = testsupport::start({kDbz, "check", "-w", "60", hist_}, "/dev/null",
	                                          sp_.path("c.out"), sp_.path("c.err"));
	std::string cpid = std::to_string(c.pid);
	shown = statuswhen("waits   " + cpid);
	EXPECT_NE(shown.find("holds   " + pid), std::string::npos) << shown;
	EXPECT_NE(shown.find("waits   " + cpid + std::string(9 - cpid.size(), ' ') + "shared "),
	          std::string::npos)
	    << shown;
	EXPECT_NE(shown.find("dbz check -w 60 " + hist_), std::string::npos) << shown;

	r = dbz({"status", "-j", hist_});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\"holders\":[{\"pid\":" + pid + ",\"command\":\"quorlin\","),
	          std::string::npos)
	    << r.out;
	EXPECT_NE(r.out.find("\"mode\":\"exclusive\",\"since\":\"20"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"waiters\":[{\"pid\":" + cpid + ",\"command\":\"dbz\","),
	          std::string::npos)
	    << r.out;
	EXPECT_NE(r.out.find("\"mode\":\"shared\",\"waits\":\"polling\""), std::string::npos) << r.out;

	ASSERT_EQ(kill(q.pid, SIGCONT), 0);
	EXPECT_EQ(testsupport::finish(c, std::chrono::seconds(30)), 0)
	    << testsupport::readfile(sp_.path("c.err"));
	shown = statuswhen("holds   " + pid);
	EXPECT_EQ(shown.find("waits"), std::string::npos) << shown;
	EXPECT_EQ(testsupport::finish(q, std::chrono::seconds(30)), 0)
	    << testsupport::readfile(sp_.path("q.err"));
	r = dbz({"status", hist_});
	EXPECT_EQ(r.out, hist_ + ": not locked, and nobody waits\n");
}

// Failures under -j: one JSON object on standard output with the message,
// the file and the fix, the message on standard error, the same status as
// without -j; answers under -j (a verdict, disagreements) are no failures.
TEST_F(OperatorTest, JsonErrors) {
	writehistory(10);
	ASSERT_EQ(dbz({"build", "-q", hist_}).status, 0);
	sp_.write("bad", "<a@b>\t1~-\n");
	sp_.write("bad.dir", "dbz 3 nonsense\n");
	sp_.write("bad.pag", "");
	// A table whose bytes overflow: the message names its fix in words.
	sp_.write("huge", "<a@b>\t1~-\n");
	sp_.write("huge.dir", "dbz 3 9223372036854775807 9 C 1073741824 1073741823 32 8 7 6 5 4 3 2 1 0\n"
	                      "1 0 0 0 0 0 0 0 0 0 0\n0 0 0 0 0 0 0 0 0 0 0\n");
	sp_.write("huge.pag", "");
	const std::string none = sp_.path("none");
	const std::string bad = sp_.path("bad");
	const std::string huge = sp_.path("huge");
	const struct {
		std::vector<std::string> args;
		int status;
		std::string json;  // the whole object, or "" for no error object
		std::string err;   // what standard error holds
	} cases[] = {
	    {{"stats", "-j", none}, 3,
	     "{\"error\": \"" + none + ": No such file or directory\", \"path\": \"" + none +
	         "\", \"fix\": \"check the path: the history, its .dir and its .pag must exist (dbz "
	         "build makes an index)\"}\n",
	     "dbz: " + none + ": No such file or directory\n"},
	    {{"stats", "-bj", bad}, 1,
	     "{\"error\": \"" + bad + ".dir: malformed index configuration: run \\\"dbz build " + bad +
	         "\\\" for a new index\", \"path\": \"" + bad + ".dir\", \"fix\": \"dbz build " + bad +
	         "\"}\n",
	     "malformed index configuration"},
	    {{"check", "-j", huge}, 1,
	     "\"path\": \"" + huge + ".dir\", \"fix\": \"dbz build " + huge + "\"}",
	     "make a new index with dbz build " + huge + "\n"},
	    {{"check", "-j", "-x", hist_}, 2,
	     "{\"error\": \"check: unknown option -x\", \"path\": null, \"fix\": \"see \\\"dbz help "
	     "check\\\"\"}\n",
	     "dbz: check: unknown option -x\nusage: dbz check"},
	    {{"status", "-j", none}, 3,
	     "{\"error\": \"" + none + ": No such file or directory\", \"path\": \"" + none +
	         "\", \"fix\": \"check the path: the history, its .dir and its .pag must exist (dbz "
	         "build makes an index)\"}\n",
	     "dbz: " + none + ": No such file or directory\n"},
	    {{"expire", "-q", "-j", "-s", sp_.path("spool"), none}, 3, "\"path\": \"" + none + "\"", none},
	    {{"frobnicate", "-j"}, 2,
	     "{\"error\": \"unknown command: frobnicate\", \"path\": null, \"fix\": \"see \\\"dbz help "
	     "frobnicate\\\"\"}\n",
	     "dbz: unknown command: frobnicate\n"},
	    // Without -j, nothing on standard output.
	    {{"stats", none}, 3, "-", "dbz: " + none + ": No such file or directory\n"},
	    // Answers, not failures.
	    {{"stats", "-b", "-j", hist_}, 0, "", ""},
	};
	for (const auto &c : cases) {
		std::string line;
		for (const std::string &a : c.args)
			line += " " + a;
		SCOPED_TRACE("dbz" + line);
		runresult r = dbz(c.args);
		EXPECT_EQ(r.status, c.status) << r.out << r.err;
		if (c.json == "-")
			EXPECT_EQ(r.out, "");
		else if (c.json.empty())
			EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
		else if (c.json.back() == '\n')
			EXPECT_EQ(r.out, c.json);
		else
			EXPECT_NE(r.out.find(c.json), std::string::npos) << r.out;
		if (c.err.empty())
			EXPECT_EQ(r.err, "");
		else
			EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
	}

	// The lock not had in time: the fix names dbz status. The lock is
	// held by a stopped quorlin, which cannot lend it.
	testsupport::child q = testsupport::start(
	    {kQuorlin, "-h", hist_, "-s", sp_.path("spool")}, "", sp_.path("q.out"), sp_.path("q.err"));
	std::string held = statuswhen("holds");
	ASSERT_NE(held.find("holds"), std::string::npos) << held;
	ASSERT_EQ(kill(q.pid, SIGSTOP), 0);
	runresult r = dbz({"check", "-j", "-w", "0", hist_});
	EXPECT_EQ(r.status, 3);
	EXPECT_NE(r.out.find("\"path\": \"" + hist_ + "\", \"fix\": \"try again when the lock is free "
	                     "(dbz status shows who holds it), or wait longer with -w\"}\n"),
	          std::string::npos)
	    << r.out;
	EXPECT_NE(r.err.find("giving up"), std::string::npos) << r.err;
	ASSERT_EQ(kill(q.pid, SIGCONT), 0);
	EXPECT_EQ(testsupport::finish(q, std::chrono::seconds(30)), 0);
}

}  // namespace
