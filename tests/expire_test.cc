// SPDX-License-Identifier: MIT
// expire_test.cc: dbz expire on scratch spools (what it keeps, strips,
// drops and removes; kills at any point of it), and quorlin handing the
// lock over to maintenance while it runs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

using testsupport::runopts;
using testsupport::runresult;
using testsupport::scratchdir;
using namespace std::chrono_literals;

constexpr int64_t kDay = 86400;

runresult dbz(const std::vector<std::string> &args, const runopts &opts = {}) {
	runopts o = opts;
	o.timeout = 120;
	return testsupport::run(QUORLIN_BIN_DIR "/dbz", args, o);
}

runresult quorlin(const std::vector<std::string> &args, const runopts &opts) {
	return testsupport::run(QUORLIN_BIN_DIR "/quorlin", args, opts);
}

std::string stamp(int64_t t) { return std::to_string(t) + "~-"; }

// The n IDs <prefix><i>@host>, one a line, as quorlin reads them.
std::string ids(const std::string &prefix, int from, int to) {
	std::string s;
	for (int i = from; i < to; i++)
		s += "<" + prefix + std::to_string(i) + "@host>\n";
	return s;
}

// The lines of text, each without its newline.
std::vector<std::string> lines(const std::string &text) {
	std::vector<std::string> v;
	size_t at = 0, nl;
	while ((nl = text.find('\n', at)) != std::string::npos) {
		v.push_back(text.substr(at, nl - at));
		at = nl + 1;
	}
	return v;
}

// Every ID of the list is found (want true) or not found in history.
void expectfound(const std::string &history, const std::string &idlist, bool want) {
	runresult r = dbz({"lookup", history, "-"}, {.in = idlist});
	size_t n = lines(idlist).size();
	if (want) {
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(lines(r.out).size(), n);
	} else {
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(lines(r.err).size(), n) << r.err;
	}
}

void expectclean(const std::string &history) {
	runresult r = dbz({"check", history});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The scratch directory holds the history, its index and the spool's own
// files, and no temporary of an expiry.
void expectnotemporaries(const std::string &dir) {
	std::vector<std::string> left;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		left.push_back(e.path().filename());
	std::sort(left.begin(), left.end());
	EXPECT_EQ(left, (std::vector<std::string>{"history", "history.dir", "history.pag",
	                                          "spool", "victim"}));
}

// A spool with article files and a history whose lines lie on both sides
// of the limits of a default expiry (-d 10, -r 14).
class ExpireTest : public ::testing::Test {
protected:
	scratchdir sd{"expire"};
	std::string spool = sd.path("spool"), hist = sd.path("history");
	int64_t now = time(nullptr);
	std::string before, after;  // the history, and what the expiry leaves
	std::string longlocs;       // a location list longer than a read buffer

	void SetUp() override {
		for (const char *f : {"g/keep", "g/s1", "g/s2", "g/drop", "g/und",
		                      "g/edge/k", "g/edge/x", "g/inn/1", "g/long"})
			sd.write(std::string("spool/") + f, "article\n");
		sd.write("victim", "outside the spool\n");
		for (int i = 0; i < 2500; i++)
			longlocs += " g.long";
		const int64_t hour = 3600;
		struct row {
			std::string line, kept;  // kept: "" dropped
		} rows[] = {
		    {"<keep@x>\t" + stamp(now - 9 * kDay) + "\tg.keep", "="},
		    {"<strip@x>\t" + stamp(now - 11 * kDay) + "\tg.s1 g.s2",
		     "<strip@x>\t" + stamp(now - 11 * kDay)},
		    {"<bare@x>\t" + stamp(now - 12 * kDay), "="},
		    {"<drop@x>\t" + stamp(now - 15 * kDay) + "\tg.drop", ""},
		    {"<undated@x>\tnever~-\tg.und", "="},
		    {"<edgekeep@x>\t" + stamp(now - 10 * kDay + hour) + "\tg.edge/k", "="},
		    {"<edgeexp@x>\t" + stamp(now - 10 * kDay - hour) + "\tg.edge/x",
		     "<edgeexp@x>\t" + stamp(now - 10 * kDay - hour)},
		    {"<edgestay@x>\t" + stamp(now - 14 * kDay + hour), "="},
		    {"<edgedrop@x>\t" + stamp(now - 14 * kDay - hour), ""},
		    {"<inn@x>\t" + std::to_string(now - 11 * kDay) + "~" +
		         std::to_string(now + kDay) + "~" + std::to_string(now - 12 * kDay) +
		         "\tg.inn/1",
		     "<inn@x>\t" + std::to_string(now - 11 * kDay) + "~" +
		         std::to_string(now + kDay) + "~" + std::to_string(now - 12 * kDay)},
		    {"<outside@x>\t" + stamp(now - 11 * kDay) + "\t../victim",
		     "<outside@x>\t" + stamp(now - 11 * kDay)},
		    {"<longkeep@x>\t" + stamp(now - kDay) + "\t" + longlocs, "="},
		    {"<longexp@x>\t" + stamp(now - 11 * kDay) + "\t" + longlocs,
		     "<longexp@x>\t" + stamp(now - 11 * kDay)},
		};
		for (const row &r : rows) {
			before += r.line + "\n";
			if (r.kept == "=")
				after += r.line + "\n";
			else if (!r.kept.empty())
				after += r.kept + "\n";
		}
		sd.write("history", before);
		ASSERT_EQ(dbz({"build", "-q", hist}).status, 0);
	}

	std::string summary() const {
		return hist + ": 13 lines read, 5 kept, 5 stripped, 2 dropped, 1 undated; "
		       "6 files removed, 2499 already gone, 1 failed; " +
		       std::to_string(before.size()) + " bytes before, " +
		       std::to_string(after.size()) + " after\n";
	}
};

// Lines on both sides of each limit: kept whole, stripped of their
// locations (their files removed), dropped (their files removed too), or
// kept undated; nothing outside the spool is touched. The new index finds
// every surviving ID and no dropped one, starts a new usage period, and
// agrees with the new history.
TEST_F(ExpireTest, KeepsStripsAndDropsByArrival) {
	std::string olddir = sd.read("history.dir");
	runresult r = dbz({"expire", "-q", "-s", spool, hist});
	// The long expired line lists one file 2500 times: removed once, then
	// gone; the location outside the spool fails and is left alone.
	EXPECT_EQ(r.status, 3) << r.err;
	EXPECT_EQ(r.out, summary());
	EXPECT_NE(r.err.find("../victim is outside the spool"), std::string::npos) << r.err;
	EXPECT_EQ(sd.read("history"), after);
	for (const char *f : {"g/keep", "g/und", "g/edge/k"})
		EXPECT_TRUE(sd.exists(std::string("spool/") + f)) << f;
	for (const char *f : {"g/s1", "g/s2", "g/drop", "g/edge/x", "g/inn/1", "g/long"})
		EXPECT_FALSE(sd.exists(std::string("spool/") + f)) << f;
	EXPECT_TRUE(sd.exists("victim"));

	expectfound(hist, "<keep@x>\n<strip@x>\n<bare@x>\n<undated@x>\n<edgekeep@x>\n"
	                  "<edgeexp@x>\n<edgestay@x>\n<inn@x>\n<outside@x>\n"
	                  "<longkeep@x>\n<longexp@x>\n",
	            true);
	expectfound(hist, "<drop@x>\n<edgedrop@x>\n", false);
	expectclean(hist);
	// The usage periods moved on: the build's count is now the second.
	std::vector<std::string> oldl = lines(olddir), newl = lines(sd.read("history.dir"));
	// The fourth line: the new index covers the whole new history.
	ASSERT_EQ(newl.size(), 4u);
	EXPECT_EQ(newl[1], "11 13 0 0 0 0 0 0 0 0 0") << oldl[1];
	EXPECT_EQ(newl[3].substr(0, newl[3].rfind(' ')),
	          "covered " + std::to_string(after.size()));
	expectnotemporaries(sd.dir());
}

// -n reports what it would remove and the counts, and changes nothing; -a
// hands the paths on instead of removing the files; -j gives the summary as
// one JSON object.
TEST_F(ExpireTest, DryRunDescriptorAndJson) {
	std::string dir = sd.read("history.dir"), pag = sd.read("history.pag");
	runresult r = dbz({"expire", "-n", "-s", spool, hist});
	EXPECT_EQ(r.status, 0) << r.err;
	std::string prefix = hist + ": would expire: ";
	EXPECT_NE(r.out.find("unlink g/s1\nunlink g/s2\nunlink g/drop\n"), std::string::npos);
	EXPECT_NE(r.out.find(prefix + "13 lines read, 5 kept, 5 stripped, 2 dropped, 1 undated; "
	                              "2505 files removed, 0 already gone, 1 failed"),
	          std::string::npos)
	    << r.out;
	EXPECT_EQ(sd.read("history"), before);
	EXPECT_EQ(sd.read("history.dir"), dir);
	EXPECT_EQ(sd.read("history.pag"), pag);
	EXPECT_TRUE(sd.exists("spool/g/s1"));

	int fd = open(sd.path("paths").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	runopts withfd;
	withfd.fd5 = fd;
	r = dbz({"expire", "-j", "-a", "5", hist}, withfd);
	close(fd);
	EXPECT_EQ(r.status, 3) << r.err;  // the location outside the spool
	EXPECT_EQ(r.out, "{\"history\":\"" + hist + "\",\"dryrun\":false,\"lines\":13,"
	                 "\"kept\":5,\"stripped\":5,\"dropped\":2,\"undated\":1,"
	                 "\"removed\":2505,\"gone\":0,\"failed\":1,\"bytesbefore\":" +
	                     std::to_string(before.size()) + ",\"bytesafter\":" +
	                     std::to_string(after.size()) + "}\n");
	std::string paths = sd.read("paths");
	EXPECT_EQ(paths.substr(0, 37), "g/s1\ng/s2\ng/drop\ng/edge/x\ng/inn/1\ng/l");
	EXPECT_EQ(lines(paths).size(), 2505u);
	EXPECT_TRUE(sd.exists("spool/g/s1"));
	EXPECT_EQ(sd.read("history"), after);
	expectclean(hist);
}

// A history of n lines, half of them older than the drop limit, and its
// index.
std::string bighistory(const scratchdir &sd, int n, int64_t now) {
	std::string h;
	for (int i = 0; i < n; i++)
		h += "<big" + std::to_string(i) + "@host>\t" +
		     stamp(now - (i % 2 ? 20 : 1) * kDay) + "\tg.x/" + std::to_string(i) + "\n";
	sd.write("history", h);
	return h;
}

// Runs args[0] with args, its output thrown away, and kills it (SIGKILL)
// after ms milliseconds unless it has ended by then. True when the kill
// ended it.
bool killafter(const std::vector<std::string> &args, int ms) {
	testsupport::child c = testsupport::start(args, "/dev/null", "/dev/null", "/dev/null");
	bool killed = false;
	testsupport::waitbounded(c.pid, std::chrono::milliseconds(ms), &killed);
	return killed;
}

// Kills an expiry at each of its renames (the commit record's, the .pag's,
// the .dir's, the history's) and at random moments: the old history or
// the new one is in force, complete with its index, once the next command
// has run; and the next expiry sweeps the temporaries.
TEST_F(ExpireTest, KilledAtEachRenameAndAtRandomLeavesOldOrNew) {
	if (system("strace -o /dev/null true >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "strace cannot run here";
	const int64_t t = now;
	std::string old = bighistory(sd, 200000, t);
	ASSERT_EQ(dbz({"build", "-q", hist}).status, 0);
	// What an uninterrupted expiry leaves, and how long it takes.
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(dbz({"expire", "-q", "-a", "1", hist}).status, 0);
	int took = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
	                                std::chrono::steady_clock::now() - t0)
	                                .count());
	std::string fresh = sd.read("history");
	ASSERT_LT(fresh.size(), old.size());

	std::mt19937 rng(12345);
	int killed = 0;
	for (int when = 1; when <= 10; when++) {
		SCOPED_TRACE("case " + std::to_string(when));
		sd.write("history", old);
		ASSERT_EQ(dbz({"build", "-q", hist}).status, 0);
		if (when <= 4) {
			runresult r = testsupport::run(
			    "/usr/bin/strace",
			    {"-f", "-o", "/dev/null", "-e",
			     "inject=rename:signal=SIGKILL:when=" + std::to_string(when),
			     QUORLIN_BIN_DIR "/dbz", "expire", "-q", "-a", "1", hist});
			EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
			EXPECT_EQ(sd.exists("history.commit"), when > 1);
		} else {
			// Within the first half of the measured run, so that a run
			// that goes faster on a quieter machine is still hit.
			int ms = std::uniform_int_distribution<int>(1, std::max(1, took / 2))(rng);
			killed += killafter({QUORLIN_BIN_DIR "/dbz", "expire", "-q", "-a", "1", hist}, ms);
		}
		// The next command completes what a kill after the record left.
		expectclean(hist);
		std::string h = sd.read("history");
		EXPECT_TRUE(h == old || h == fresh) << h.size();
		runresult r = dbz({"expire", "-q", "-a", "1", hist});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(sd.read("history"), fresh);
		expectclean(hist);
		// The temporaries of the killed expiry are gone.
		expectnotemporaries(sd.dir());
	}
	// The random moments fell inside the runs, mostly.
	EXPECT_GE(killed, 3);
}

// An expiry whose writes fail (a file-size limit stands in for a full disk)
// leaves the old history and index in force and no temporaries.
TEST_F(ExpireTest, AFailedWriteLeavesTheOldFiles) {
	std::string old = bighistory(sd, 20000, now);
	// A table of 300007 slots, which the expiry keeps: its 2.4 MB .pag
	// fails where the new history (310 kB) does not.
	ASSERT_EQ(dbz({"build", "-q", "-e", "200000", hist}).status, 0);
	std::string dir = sd.read("history.dir");
	for (rlim_t limit : {rlim_t{4096}, rlim_t{600000}}) {
		SCOPED_TRACE(limit);
		runopts o;
		o.fsizelimit = limit;
		runresult r = dbz({"expire", "-q", "-a", "1", hist}, o);
		EXPECT_EQ(r.status, 3) << r.err;
		EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
		EXPECT_TRUE(sd.read("history") == old);
		EXPECT_EQ(sd.read("history.dir"), dir);
		expectclean(hist);
		expectnotemporaries(sd.dir());
	}
}

// A small spool for the guard rails and the long lines: the history's
// lines (without their newlines) and the files they list.
class SmallExpiry : public ::testing::Test {
protected:
	scratchdir sd{"expiresmall"};
	std::string spool = sd.path("spool"), hist = sd.path("history");
	int64_t now = time(nullptr);

	// Writes the history of lines and its index.
	void history(const std::vector<std::string> &ls) {
		std::string h;
		for (const std::string &l : ls)
			h += l + "\n";
		sd.write("history", h);
		ASSERT_EQ(dbz({"build", "-q", hist}).status, 0);
	}
	std::string line(const std::string &id, int64_t days, const std::string &locs = "") {
		return "<" + id + "@x>\t" + stamp(now - days * kDay) + (locs.empty() ? "" : "\t" + locs);
	}
	// The three files of the history, to tell that nothing changed.
	std::string files() const {
		return sd.read("history") + "|" + sd.read("history.dir") + "|" + sd.read("history.pag");
	}
};

// Lines of 2,000 locations, far longer than what the history reader keeps of
// a line, stripped or dropped, their locations separated by tabs or blanks:
// every file goes, the summary counts them all, and the stripped line keeps
// its ID and date.
TEST_F(SmallExpiry, LongLinesLoseEveryFile) {
	const struct {
		const char *name;
		int64_t days;
		const char *sep;
		bool dropped;
	} cases[] = {
	    {"stripped, tabs", 11, "\t", false},
	    {"stripped, blanks", 11, " ", false},
	    {"dropped, tabs", 20, "\t", true},
	    {"dropped, blanks", 20, " ", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string locs;
		for (int i = 0; i < 2000; i++) {
			std::string f = "g/long" + std::to_string(i);
			sd.write("spool/" + f, "article\n");
			locs += (i ? c.sep : "") + std::string("g.long") + std::to_string(i);
		}
		ASSERT_GT(locs.size(), 16384u);
		std::string longline = line("long", c.days, locs);
		history({longline, line("new1", 1), line("new2", 1), line("new3", 1)});
		runresult r = dbz({"expire", "-q", "-s", spool, hist});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find(c.dropped ? "0 stripped, 1 dropped" : "1 stripped, 0 dropped"),
		          std::string::npos)
		    << r.out;
		EXPECT_NE(r.out.find("; 2000 files removed, 0 already gone, 0 failed;"),
		          std::string::npos)
		    << r.out;
		int left = 0;
		for (int i = 0; i < 2000; i++)
			left += sd.exists("spool/g/long" + std::to_string(i));
		EXPECT_EQ(left, 0);
		std::vector<std::string> now = lines(sd.read("history"));
		ASSERT_EQ(now.size(), c.dropped ? 3u : 4u);
		if (!c.dropped) {
			EXPECT_EQ(now[0], line("long", c.days));
		}
		expectclean(hist);
	}
}

// A torn last line (a writer died in its append) whose last location may
// have been cut short: "g.12" may be what is left of "g.123". Its whole
// locations go, the cut one names no file to remove and stays in the line.
TEST_F(SmallExpiry, ATornLastLineKeepsItsCutLocation) {
	for (const char *f : {"g/a", "g/12", "g/123"})
		sd.write(std::string("spool/") + f, "article\n");
	std::string h;
	for (int i = 0; i < 6; i++)
		h += line("new" + std::to_string(i), 1) + "\n";
	sd.write("history", h + line("torn", 11, "g.a g.12"));
	ASSERT_EQ(dbz({"build", "-q", hist}).status, 0);
	runresult r = dbz({"expire", "-q", "-s", spool, hist});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("1 stripped, 0 dropped, 0 undated; 1 files removed"), std::string::npos)
	    << r.out;
	EXPECT_FALSE(sd.exists("spool/g/a"));
	EXPECT_TRUE(sd.exists("spool/g/12"));
	EXPECT_TRUE(sd.exists("spool/g/123"));
	EXPECT_EQ(sd.read("history"), h + line("torn", 11, "g.12") + "\n");
	expectclean(hist);
}

// A file that cannot be removed (a directory in its place) or handed on (a
// descriptor open for reading only) is counted as failed, exit status 3,
// and its location stays in the line byte for byte ("g/dir" is not
// written back as "g.dir"), also in a line old enough to be dropped; the
// files beside it go. Once the cause is gone, the next expiry removes it
// and strips or drops the line.
TEST_F(SmallExpiry, AFileThatStaysKeepsItsLocation) {
	for (const char *f : {"g/a", "g/b", "g/c", "g/d"})
		sd.write(std::string("spool/") + f, "article\n");
	sd.write("spool/g/dir/inside", "a directory is not removed\n");
	std::vector<std::string> recent;
	for (int i = 0; i < 6; i++)
		recent.push_back(line("new" + std::to_string(i), 1));
	std::vector<std::string> h = {line("strip", 11, "g.a\tg.dir g.b"),
	                              line("drop", 20, "g.c g/dir\tg.d")};
	h.insert(h.end(), recent.begin(), recent.end());
	history(h);
	runresult r = dbz({"expire", "-q", "-s", spool, hist});
	EXPECT_EQ(r.status, 3) << r.err;
	EXPECT_NE(r.err.find(spool + "/g/dir: Is a directory"), std::string::npos) << r.err;
	EXPECT_NE(r.out.find("2 stripped, 0 dropped, 0 undated; 4 files removed, 0 already gone, "
	                     "2 failed;"),
	          std::string::npos)
	    << r.out;
	std::vector<std::string> after = lines(sd.read("history"));
	ASSERT_EQ(after.size(), 8u);
	EXPECT_EQ(after[0], line("strip", 11, "g.dir"));
	EXPECT_EQ(after[1], line("drop", 20, "g/dir"));
	for (const char *f : {"g/a", "g/b", "g/c", "g/d"})
		EXPECT_FALSE(sd.exists(std::string("spool/") + f)) << f;
	expectclean(hist);

	// The descriptor refuses every path: all locations stay.
	int fd = open(sd.path("paths").c_str(), O_RDONLY | O_CREAT, 0644);
	ASSERT_GE(fd, 0);
	runopts o;
	o.fd5 = fd;
	r = dbz({"expire", "-q", "-a", "5", hist}, o);
	close(fd);
	EXPECT_EQ(r.status, 3) << r.err;
	EXPECT_NE(r.err.find("descriptor 5: Bad file descriptor"), std::string::npos) << r.err;
	EXPECT_EQ(lines(sd.read("history")), after);

	// A reader that went away, with SIGPIPE's default action: the expiry
	// is not killed midway, says so once, and every location stays.
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	close(p[0]);
	o.fd5 = p[1];
	o.inchild = [] { return signal(SIGPIPE, SIG_DFL) != SIG_ERR; };
	r = dbz({"expire", "-q", "-a", "5", hist}, o);
	close(p[1]);
	EXPECT_EQ(r.status, 3) << r.err;
	EXPECT_EQ(r.err, "dbz: descriptor 5: Broken pipe\n");
	EXPECT_EQ(lines(sd.read("history")), after);

	ASSERT_TRUE(std::filesystem::remove_all(sd.path("spool/g/dir")) > 0);
	sd.write("spool/g/dir", "article\n");
	r = dbz({"expire", "-q", "-s", spool, hist});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("1 stripped, 1 dropped, 0 undated; 1 files removed, 1 already gone, "
	                     "0 failed;"),
	          std::string::npos)
	    << r.out;
	EXPECT_FALSE(sd.exists("spool/g/dir"));
	after = lines(sd.read("history"));
	ASSERT_EQ(after.size(), 7u);
	EXPECT_EQ(after[0], line("strip", 11));
	expectclean(hist);
}

// The new index is configured as a rebuild configures it: the separator,
// the case mode and a tag layout with room for the new history carry over
// (build would pick a narrower layout for so small a history).
TEST_F(SmallExpiry, TheNewIndexKeepsTheOldConfiguration) {
	sd.write("spool/g/x", "article\n");
	std::vector<std::string> h = {line("old", 20, "g.x")};
	for (int i = 0; i < 6; i++)
		h.push_back(line("new" + std::to_string(i), 1));
	history(h);
	const int64_t bits40to61 = int64_t{0x3FFFFF} << 40;
	ASSERT_EQ(dbz({"create", "-f", "-C", "=", "-t", std::to_string(bits40to61), hist}).status, 0);
	ASSERT_EQ(dbz({"repair", hist}).status, 0);
	// The configuration line without the table size.
	auto config = [&] {
		std::string first = lines(sd.read("history.dir")).at(0);
		size_t size = first.find(' ', first.find(' ') + 1);
		return first.substr(first.find(' ', size + 1));
	};
	std::string before = config();
	ASSERT_NE(before.find(" = 4194304 4194303 40 "), std::string::npos) << before;
	runresult r = dbz({"expire", "-q", "-s", spool, hist});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(config(), before);
	expectclean(hist);
}

// The guard rails: an expiry whose spool holds none of the files of the
// lines to expire, or that would strip or drop more than 90% of the lines,
// is refused with status 3 and nothing changed, the same with -n, naming
// the reason and -f; -f expires all the same. A spool that cannot be
// opened fails -n as it fails the expiry.
TEST_F(SmallExpiry, GuardRailsRefuseUnlessForced) {
	ASSERT_EQ(mkdir(sd.path("elsewhere").c_str(), 0755), 0);
	const struct {
		const char *name;
		int old;     // lines of 11 days, each with a file
		int recent;  // lines of a day
		const char *spooldir;
		bool present;  // the files are in the spool
		const char *why;  // the refusal's words, "" for none
	} cases[] = {
	    {"a spool without the files", 5, 20, "elsewhere", false, "is -s right?"},
	    {"all the lines", 10, 0, "spool", true, "more than 90%: is the clock right"},
	    {"a spool that is not there", 2, 20, "nowhere", false,
	     "nowhere: No such file or directory"},
	    {"90% of the lines", 9, 1, "spool", true, ""},
	    {"some files gone", 5, 20, "spool", true, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::filesystem::remove_all(spool);
		std::vector<std::string> h;
		for (int i = 0; i < c.old; i++) {
			std::string f = "g." + std::to_string(i);
			// Only the last file is there when some are gone.
			if (c.present && (std::string(c.name) != "some files gone" || i == c.old - 1))
				sd.write("spool/g/" + std::to_string(i), "article\n");
			h.push_back(line("old" + std::to_string(i), 11, f));
		}
		for (int i = 0; i < c.recent; i++)
			h.push_back(line("new" + std::to_string(i), 1));
		history(h);
		std::string was = files();
		std::string s = sd.path(c.spooldir);
		for (bool dry : {true, false}) {
			SCOPED_TRACE(dry ? "-n" : "expire");
			std::vector<std::string> args = {"expire", "-q", "-s", s, hist};
			if (dry)
				args.insert(args.begin() + 1, "-n");
			runresult r = dbz(args);
			if (*c.why != '\0') {
				EXPECT_EQ(r.status, 3) << r.err;
				EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
				EXPECT_EQ(r.out, "");
				EXPECT_EQ(files(), was);
				if (std::string(c.spooldir) != "nowhere") {
					EXPECT_NE(r.err.find("Nothing done; -f expires all the same"),
					          std::string::npos);
				}
			} else {
				EXPECT_EQ(r.status, 0) << r.err;
				EXPECT_EQ(r.err, "");
			}
		}
		if (*c.why == '\0' || std::string(c.spooldir) == "nowhere")
			continue;
		runresult r = dbz({"expire", "-q", "-f", "-s", s, hist});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(lines(sd.read("history")).size(), static_cast<size_t>(c.old + c.recent));
		EXPECT_NE(r.out.find(std::to_string(c.old) + " stripped"), std::string::npos) << r.out;
		expectclean(hist);
	}
}

// An expiry killed after it removed the files: the next one finds none of
// them, but the temporaries of the interrupted expiry say why, and it goes
// on, naming what left them.
TEST_F(SmallExpiry, AfterAnInterruptedExpiryTheGoneFilesAreNoRefusal) {
	std::vector<std::string> h;
	for (int i = 0; i < 4; i++)
		h.push_back(line("old" + std::to_string(i), 11, "g." + std::to_string(i)));
	for (int i = 0; i < 4; i++)
		h.push_back(line("new" + std::to_string(i), 1));
	history(h);
	ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
	sd.write("history.new99999.0", "the new history an expiry was writing\n");
	sd.write("history.new99999.0.pag", "");
	runresult r = dbz({"expire", "-q", "-s", spool, hist});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("an interrupted expiry removed them"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("history.new99999.0: removed, left by an interrupted expiry\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_NE(r.out.find("4 stripped, 0 dropped, 0 undated; 0 files removed, 4 already gone"),
	          std::string::npos)
	    << r.out;
	for (const auto &e : std::filesystem::directory_iterator(sd.dir()))
		EXPECT_EQ(e.path().filename().string().find(".new"), std::string::npos) << e.path();
}

// quorlin runs that hold the lock while maintenance wants it.
class HandoverTest : public ::testing::Test {
protected:
	scratchdir sd{"handover"};
	std::string hist = sd.path("history");
	int64_t now = time(nullptr);

	void SetUp() override { signal(SIGPIPE, SIG_IGN); }

	std::vector<std::string> qargs() const { return {"-s", sd.dir(), "-h", hist}; }

	// Runs a maintenance command, which waits at most 10 seconds for the
	// lock, and expects it to succeed; *seconds gets its wall time.
	void maintain(const std::vector<std::string> &cmd, double *seconds) {
		auto t0 = std::chrono::steady_clock::now();
		runopts o;
		o.timeout = 120;
		runresult r = testsupport::run(cmd[0], {cmd.begin() + 1, cmd.end()}, o);
		*seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		EXPECT_EQ(r.status, 0) << r.err;
	}

	// Every ID quorlin was fed has exactly one line in the history in
	// force, and the index finds it.
	void expectrecorded(const std::string &fed) {
		std::map<std::string, int> count;
		for (const std::string &l : lines(sd.read("history")))
			count[l.substr(0, l.find('\t'))]++;
		int lost = 0, twice = 0;
		for (const std::string &id : lines(fed)) {
			lost += count[id] == 0;
			twice += count[id] > 1;
		}
		EXPECT_EQ(lost, 0);
		EXPECT_EQ(twice, 0);
		expectfound(hist, fed, true);
		expectclean(hist);
	}
};

// A quorlin that records throughout maintenance: an expiry, a check and a
// backup under flock -s get in within 10 seconds, whether quorlin is fed
// slowly (it waits for input between IDs) or as fast as it reads; no ID is
// lost, and the IDs fed while an expiry ran are in the new history and its
// index.
TEST_F(HandoverTest, MaintenanceGetsInWhileQuorlinRecords) {
	const std::string d = QUORLIN_BIN_DIR "/dbz";
	const struct {
		const char *name;
		int batch;   // IDs written at a time
		int pausems; // between batches
		std::vector<std::string> cmd;
		bool expires;
	} cases[] = {
	    {"slow", 1, 100, {d, "expire", "-q", "-w", "10", "-a", "1", hist}, true},
	    {"fast", 2000, 0, {d, "expire", "-q", "-w", "10", "-a", "1", hist}, true},
	    {"checkslow", 1, 100, {d, "check", "-w", "10", hist}, false},
	    {"checkfast", 2000, 0, {d, "check", "-w", "10", hist}, false},
	    {"backup", 2000, 0, {"/usr/bin/flock", "-w", "10", "-s", hist, "cp", hist,
	                         hist + ".copy"}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.cmd[0] == "/usr/bin/flock" && access(c.cmd[0].c_str(), X_OK) != 0)
			continue;
		bighistory(sd, 5000, now);
		ASSERT_EQ(dbz({"build", "-q", hist}).status, 0);
		std::string fed;
		double took = 0;
		runopts o;
		o.timeout = 120;
		o.feed = [&](int fd) {
			auto start = std::chrono::steady_clock::now();
			std::thread maint;
			int n = 0;
			bool started = false;
			std::atomic<bool> done = false;
			// Input for half a second, then the maintenance, and input
			// again until a moment after it is done.
			auto end = start + 60s;
			while (std::chrono::steady_clock::now() < end) {
				std::string batch = ids(std::string(c.name) + "-", n, n + c.batch);
				n += c.batch;
				if (write(fd, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size()))
					break;
				fed += batch;
				if (!started && std::chrono::steady_clock::now() - start > 500ms) {
					maint = std::thread([&] {
						maintain(c.cmd, &took);
						done = true;
					});
					started = true;
				}
				if (done && end - std::chrono::steady_clock::now() > 200ms)
					end = std::chrono::steady_clock::now() + 200ms;
				if (c.pausems > 0)
					std::this_thread::sleep_for(std::chrono::milliseconds(c.pausems));
			}
			if (maint.joinable())
				maint.join();
		};
		runresult r = quorlin(qargs(), o);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_LT(took, 10.0);
		EXPECT_GT(took, 0.0);
		// After an expiry the new history is in force.
		EXPECT_EQ(sd.read("history").find("<big1@host>") == std::string::npos, c.expires);
		expectrecorded(fed);
	}
}

// A history renamed into place, with its index, while quorlin waits for the
// lock: quorlin appends to the new history, not to the file it replaced.
TEST_F(HandoverTest, AHistoryRenamedInWhileQuorlinWaitsGetsItsLines) {
	sd.write("history", "<a@host>\t" + stamp(now) + "\n");
	ASSERT_EQ(dbz({"build", "-q", hist}).status, 0);
	sd.write("history.next", "<b@host>\t" + stamp(now) + "\n");
	ASSERT_EQ(dbz({"build", "-q", sd.path("history.next")}).status, 0);
	int lockfd = open(hist.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(lockfd, 0);
	ASSERT_EQ(flock(lockfd, LOCK_EX), 0);
	std::string fed = ids("w", 0, 1000);
	runopts o;
	o.timeout = 60;
	o.feed = [&](int fd) {
		ASSERT_EQ(write(fd, fed.data(), fed.size()), static_cast<ssize_t>(fed.size()));
		std::this_thread::sleep_for(300ms);  // quorlin waits for the lock
		for (const char *suffix : {".pag", ".dir", ""})
			ASSERT_EQ(rename((hist + ".next" + suffix).c_str(), (hist + suffix).c_str()), 0);
		close(lockfd);
	};
	runresult r = quorlin(qargs(), o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("waiting for the lock"), std::string::npos) << r.err;
	expectrecorded(fed);
	expectfound(hist, "<b@host>\n", true);
}

}  // namespace
