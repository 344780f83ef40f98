// SPDX-License-Identifier: MIT
// backup_test.cc: dbz backup, run as built: its refusals, the copy it
// makes (every file whole, holes kept, a manifest with each file's
// SHA-256), copies taken while quorlin records (each one checks clean and
// finds every ID it holds), backups killed at each step, which leave
// nothing that looks whole, and the verification of a backup (-V), which
// catches a byte changed in a copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::runresult;

const std::string kDbz = QUORLIN_BIN_DIR "/dbz";
const std::string kQuorlin = QUORLIN_BIN_DIR "/quorlin";
const std::string kUsage =
    "usage: dbz backup [-q] [-w seconds] history directory | -V directory\n";

std::string lines(const std::string &tag, int from, int to) {
	std::string s;
	for (int i = from; i < to; i++)
		s += "<" + std::to_string(i) + "@" + tag + ".example>\t1765370000~-\tcomp.lang.c/" +
		     std::to_string(i) + "\n";
	return s;
}

// The message IDs of a history's lines, one per line.
std::string ids(const std::string &history) {
	std::string out;
	size_t at = 0;
	while (at < history.size()) {
		size_t nl = history.find('\n', at);
		out += history.substr(at, history.find('\t', at) - at) + "\n";
		at = nl + 1;
	}
	return out;
}

// The entries of dir whose names begin with prefix.
std::vector<std::string> named(const std::string &dir, const std::string &prefix) {
	std::vector<std::string> found;
	for (const auto &e : fs::directory_iterator(dir))
		if (e.path().filename().string().rfind(prefix, 0) == 0)
			found.push_back(e.path().filename().string());
	return found;
}

// The SHA-256 of the file at path, as sha256sum(1) gives it.
std::string sha256sum(const std::string &path) {
	runresult r = testsupport::run("/usr/bin/sha256sum", {path});
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out.substr(0, 64);
}

class BackupTest : public ::testing::Test {
protected:
	void SetUp() override {
		hist_ = sp_.path("history");
		sp_.write("history", lines("old", 0, 3000));
		ASSERT_EQ(dbz({"build", "-q", hist_}).status, 0);
	}

	runresult dbz(const std::vector<std::string> &args, const std::string &in = "") {
		testsupport::runopts o;
		o.in = in;
		o.timeout = 120;
		return testsupport::run(kDbz, args, o);
	}

	// Expects dir to hold a whole backup of the history as it is now.
	void expectwhole(const std::string &dir) {
		for (const char *suffix : {"", ".dir", ".pag"}) {
			EXPECT_EQ(testsupport::readfile(dir + "/history" + suffix),
			          testsupport::readfile(hist_ + suffix))
			    << "history" << suffix;
			EXPECT_EQ(fs::last_write_time(dir + "/history" + suffix),
			          fs::last_write_time(hist_ + suffix))
			    << "history" << suffix;
		}
		std::string manifest = testsupport::readfile(dir + "/MANIFEST");
		std::string files;
		for (const char *suffix : {"", ".dir", ".pag"})
			files += "file history" + std::string(suffix) + " " +
			         std::to_string(fs::file_size(hist_ + suffix)) + " " +
			         sha256sum(hist_ + suffix) + "\n";
		EXPECT_EQ(manifest.substr(0, 13), "dbz backup 3\n");
		EXPECT_NE(manifest.find("\nfrom " + fs::canonical(hist_).string() + "\n"),
		          std::string::npos)
		    << manifest;
		EXPECT_NE(manifest.find("\n" + files + "sum "), std::string::npos) << manifest;
		EXPECT_EQ(manifest.substr(manifest.size() - 4), "end\n");
		EXPECT_EQ(named(dir, "").size(), 4u) << "three files and the manifest";
	}

	// Expects the index of hist to agree with it (dbz check clean) and to
	// find every ID it holds (dbz lookup gives each line).
	void expectsound(const std::string &hist) {
		runresult r = dbz({"check", hist});
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		std::string text = testsupport::readfile(hist);
		r = dbz({"lookup", hist, "-"}, ids(text));
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, text);
	}

	// A fresh copy of the backup b with make's change (given the copy's
	// folder); its path.
	std::string alteredcopy(const std::function<void(const std::string &)> &make) {
		std::string copy = sp_.path("copy");
		fs::remove_all(copy);
		fs::copy(sp_.path("b"), copy);
		make(copy);
		return copy;
	}

	testsupport::scratchdir sp_{"backup"};
	std::string hist_;
};

TEST_F(BackupTest, Help) {
	runresult r = dbz({"help", "backup"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, kUsage +
	                     "\n"
	                     "  backup   copy the history and its index, as one moment saw them, into a "
	                     "new directory; or verify such a copy\n"
	                     "\n"
	                     "  -q            no progress display, no notice of a wait for the lock\n"
	                     "  -w seconds    give up waiting for the history's lock after this long\n"
	                     "                (0: at once; default: as long as it takes)\n"
	                     "  directory     where the copy goes: a new directory, or an empty one;\n"
	                     "                it appears only once the copy is whole\n"
	                     "  -V directory  verify a backup: each file's size and SHA-256 against\n"
	                     "                its MANIFEST (exit status 0 all agree, 1 not)\n");
	EXPECT_EQ(r.err, "");
}

TEST_F(BackupTest, RestoreHelp) {
	runresult r = dbz({"help", "restore"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "usage: dbz restore [-f] [-q] [-w seconds] backup history\n"
	                 "\n"
	                 "  restore  put a backup in place of the history and its index, as one commit\n"
	                 "\n"
	                 "  -f            restore also when the history holds lines whose IDs the\n"
	                 "                backup lacks (recorded since it was made): they are lost\n"
	                 "  -q            no progress display on a terminal\n"
	                 "  -w seconds    give up waiting for the history's lock after this long\n"
	                 "                (0: at once; default: as long as it takes)\n"
	                 "  backup        a directory made by dbz backup; it must verify first\n");
	r = dbz({"restore", sp_.path("b")});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "usage: dbz restore [-f] [-q] [-w seconds] backup history\n");
}

TEST_F(BackupTest, Refusals) {
	sp_.write("full/x", "");
	fs::create_directory(sp_.path("empty"));
	sp_.write("noindex", lines("n", 0, 3));
	const std::string nofile =
	    "dbz: fix: check the path: the history, its .dir and its .pag must exist (dbz build "
	    "makes an index)\n";
	const struct {
		std::vector<std::string> args;
		int status;
		std::string err;  // %S for the scratch directory
	} cases[] = {
	    {{"backup"}, 2, kUsage},
	    {{"backup", "%S/history"}, 2, kUsage},
	    {{"backup", "%S/history", "%S/a", "%S/b"}, 2, kUsage},
	    {{"backup", "-x", "%S/history", "%S/a"}, 2, "dbz: backup: unknown option -x\n" + kUsage},
	    {{"backup", "%S/history", "%S/a", "-w"}, 2,
	     "dbz: backup: option -w needs an argument\n" + kUsage},
	    {{"backup", "-w", "soon", "%S/history", "%S/a"}, 2, "dbz: -w soon: invalid\n" + kUsage},
	    {{"backup", "%S/history", "%S/full"}, 3,
	     "dbz: %S/full: exists; a backup goes into a new or empty directory\n"},
	    {{"backup", "%S/history", "%S/full/x"}, 3,
	     "dbz: %S/full/x: exists; a backup goes into a new or empty directory\n"},
	    {{"backup", "%S/history.pag", "%S/a"}, 2,
	     "dbz: %S/history.pag: an index file, not a history: name the history itself "
	     "(%S/history)\n" + kUsage},
	    {{"backup", "%S/none", "%S/a"}, 3, "dbz: %S/none: No such file or directory\n" + nofile},
	    {{"backup", "%S/noindex", "%S/a"}, 3,
	     "dbz: %S/noindex.dir: No such file or directory\n" + nofile},
	    {{"backup", "%S/history", "%S/no/a"}, 3, "*"},
	};
	auto fill = [this](std::string s) {
		for (size_t at; (at = s.find("%S")) != std::string::npos;)
			s.replace(at, 2, sp_.dir());
		return s;
	};
	for (const auto &c : cases) {
		std::vector<std::string> args;
		for (const std::string &a : c.args)
			args.push_back(fill(a));
		SCOPED_TRACE(args.size() > 1 ? args[1] + " " + args.back() : args[0]);
		runresult r = dbz(args);
		EXPECT_EQ(r.status, c.status) << r.err;
		if (c.err != "*") {
			EXPECT_EQ(r.err, fill(c.err));
		}
		EXPECT_EQ(r.out, "");
		EXPECT_FALSE(sp_.exists("a"));
		EXPECT_EQ(named(sp_.dir(), "a.partial.").size(), 0u);
		EXPECT_EQ(named(sp_.path("full"), "").size(), 1u);
	}
	// An empty directory is taken and filled.
	runresult r = dbz({"backup", hist_, sp_.path("empty") + "/"});
	EXPECT_EQ(r.status, 0) << r.err;
	expectwhole(sp_.path("empty"));
}

// The lock: a writer holding it keeps the backup waiting, -w bounds the
// wait, and nothing is left of a backup that gave up.
TEST_F(BackupTest, WaitsForTheWriter) {
	int fd = open(hist_.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(flock(fd, LOCK_EX), 0);
	runresult r = dbz({"backup", "-w", "1", hist_, sp_.path("b")});
	close(fd);
	EXPECT_EQ(r.status, 3);
	EXPECT_NE(r.err.find("dbz: " + hist_ + ": still locked after 1 seconds"), std::string::npos)
	    << r.err;
	EXPECT_FALSE(sp_.exists("b"));
	EXPECT_EQ(named(sp_.dir(), "b.partial.").size(), 0u);
	r = dbz({"backup", "-w", "0", hist_, sp_.path("b")});
	EXPECT_EQ(r.status, 0) << r.err;
	expectwhole(sp_.path("b"));
}

// A disk that fills up (a file size limit here) fails the backup with the
// file named, and leaves nothing of it.
TEST_F(BackupTest, DiskFull) {
	testsupport::runopts o;
	o.fsizelimit = 65536;
	o.timeout = 120;
	runresult r = testsupport::run(kDbz, {"backup", hist_, sp_.path("b")}, o);
	EXPECT_EQ(r.status, 3);
	// The message names the file, and a line after it the fix.
	const std::string lead = "dbz: " + sp_.path("b.partial."),
	                  tail = "/history: File too large\n"
	                         "dbz: fix: free space on the file system, or raise the file-size "
	                         "limit\n";
	EXPECT_EQ(r.err.substr(0, lead.size()), lead) << r.err;
	EXPECT_EQ(r.err.size(), lead.size() + 6 + tail.size()) << r.err;
	EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), tail.size())), tail);
	EXPECT_FALSE(sp_.exists("b"));
	EXPECT_EQ(named(sp_.dir(), "b.partial.").size(), 0u);
}

// A .pag of a large table with few entries, mostly zeros, is mostly holes
// in the copy.
TEST_F(BackupTest, KeepsHoles) {
	sp_.write("history", lines("few", 0, 20));
	ASSERT_EQ(dbz({"build", "-q", "-e", "2000000", hist_}).status, 0);
	runresult r = dbz({"backup", hist_, sp_.path("b")});
	ASSERT_EQ(r.status, 0) << r.err;
	expectwhole(sp_.path("b"));
	struct stat copy;
	ASSERT_EQ(stat(sp_.path("b/history.pag").c_str(), &copy), 0);
	EXPECT_GT(copy.st_size, 20'000'000);
	EXPECT_LT(copy.st_blocks * 512, 1'000'000) << "the zeros were written";
	EXPECT_EQ(dbz({"check", sp_.path("b/history")}).status, 0);
}

// A damaged or lost history put back from its backup: the files as they
// were backed up, checked clean, every ID found, nothing left beside them.
TEST_F(BackupTest, RestoreRoundTrip) {
	ASSERT_EQ(dbz({"backup", "-q", hist_, sp_.path("b")}).status, 0);
	const std::string saved = sp_.read("history"), pag = sp_.read("history.pag");
	const struct {
		const char *damage;
		std::function<void()> make;
	} cases[] = {
	    {"the .pag zeroed", [&] { sp_.write("history.pag", std::string(pag.size(), '\0')); }},
	    {"the .dir gone", [&] { fs::remove(hist_ + ".dir"); }},
	    {"the history cut in a line", [&] { fs::resize_file(hist_, saved.size() / 2 + 7); }},
	    {"all three gone", [&] {
		     for (const char *suffix : {"", ".dir", ".pag"})
			     fs::remove(hist_ + suffix);
	     }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.damage);
		c.make();
		runresult r = dbz({"restore", sp_.path("b"), hist_});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_NE(r.out.find(hist_ + ": restored from " + sp_.path("b") + " (made "),
		          std::string::npos)
		    << r.out;
		EXPECT_NE(r.out.find("3000 lines; the next quorlin appends after them\n"),
		          std::string::npos)
		    << r.out;
		for (const char *suffix : {"", ".dir", ".pag"})
			EXPECT_EQ(sp_.read(std::string("history") + suffix),
			          testsupport::readfile(sp_.path("b/history") + suffix))
			    << suffix;
		expectsound(hist_);
		EXPECT_EQ(named(sp_.dir(), "history").size(), 3u) << "temporaries left";
	}
}

// A backup that does not match its manifest is refused by dbz backup -V
// and by dbz restore, which names what is wrong and changes nothing: a
// file put beside it, a byte changed, a manifest line changed or removed.
TEST_F(BackupTest, TamperedBackupRefused) {
	ASSERT_EQ(dbz({"backup", "-q", hist_, sp_.path("b")}).status, 0);
	const std::string before = sp_.read("history") + sp_.read("history.pag");
	// The manifest with its line that begins with prefix replaced by line
	// (removed when line is empty).
	auto edit = [](const std::string &dir, const std::string &prefix, const std::string &line) {
		std::string m = testsupport::readfile(dir + "/MANIFEST");
		size_t at = m.find("\n" + prefix) + 1, nl = m.find('\n', at);
		m.replace(at, nl + 1 - at, line.empty() ? "" : line + "\n");
		testsupport::writefile(dir + "/MANIFEST", m);
	};
	const struct {
		const char *change;
		std::function<void(const std::string &)> make;
		std::string err;
	} cases[] = {
	    {"a file the manifest does not list",
	     [](const std::string &d) { testsupport::writefile(d + "/history.old", "x\n"); },
	     "history.old: not in the manifest"},
	    {"a byte of the history",
	     [](const std::string &d) {
		     std::string h = testsupport::readfile(d + "/history");
		     h[10] = 'X';
		     testsupport::writefile(d + "/history", h);
	     },
	     "history: its SHA-256 differs from the manifest's"},
	    {"a history line and its manifest line changed together",
	     [&](const std::string &d) {
		     testsupport::writefile(d + "/history", lines("old", 0, 2000));
		     edit(d, "file history ",
		          "file history " + std::to_string(lines("old", 0, 2000).size()) + " " +
		              sha256sum(d + "/history"));
	     },
	     "MANIFEST: its lines do not match its own checksum"},
	    {"the .dir's line removed, and the .dir",
	     [&](const std::string &d) {
		     edit(d, "file history.dir ", "");
		     fs::remove(d + "/history.dir");
	     },
	     "MANIFEST: not the manifest of a whole backup"},
	    {"the manifest's checksum removed", [&](const std::string &d) { edit(d, "sum ", ""); },
	     "MANIFEST: its lines do not match its own checksum"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.change);
		std::string copy = alteredcopy(c.make);
		runresult r = dbz({"backup", "-V", copy});
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_NE((r.out + r.err).find(c.err.substr(c.err.find(':') + 2)), std::string::npos)
		    << r.out << r.err;
		r = dbz({"restore", "-f", copy, hist_});
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("dbz: " + copy + ": does not match its manifest; nothing restored\n"),
		          std::string::npos)
		    << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(sp_.read("history") + sp_.read("history.pag"), before);
	}
}

// A history that has lines the backup lacks (recorded since it was made)
// is kept unless -f is given, which drops them.
TEST_F(BackupTest, RestoreKeepsNewerLinesWithoutForce) {
	ASSERT_EQ(dbz({"backup", "-q", hist_, sp_.path("b")}).status, 0);
	testsupport::runopts o;
	o.in = "<late1@new.example>\n<late2@new.example>\n";
	ASSERT_EQ(testsupport::run(kQuorlin, {"-s", sp_.dir(), "-h", hist_}, o).status, 0);
	const std::string grown = sp_.read("history");
	runresult r = dbz({"restore", sp_.path("b"), hist_});
	EXPECT_EQ(r.status, 3);
	EXPECT_NE(r.err.find("dbz: " + hist_ + ": holds 2 lines whose IDs the backup (made "),
	          std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("nothing restored (-f restores all the same)\n"), std::string::npos)
	    << r.err;
	EXPECT_EQ(sp_.read("history"), grown);
	r = dbz({"restore", "-f", sp_.path("b"), hist_});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("3000 lines, 2 lines recorded since dropped; the next quorlin appends "
	                     "after them and takes the IDs of the dropped lines for unseen\n"),
	          std::string::npos)
	    << r.out;
	EXPECT_EQ(sp_.read("history"), testsupport::readfile(sp_.path("b/history")));
	EXPECT_EQ(dbz({"lookup", hist_, "<late1@new.example>"}).status, 1);
	expectsound(hist_);
}

// A running quorlin lends the lock to the restore and goes on recording
// into the restored history, as it does after an expiry.
TEST_F(BackupTest, RestoreBesideRunningQuorlin) {
	ASSERT_EQ(dbz({"backup", "-q", hist_, sp_.path("b")}).status, 0);
	testsupport::child q = testsupport::start({kQuorlin, "-s", sp_.dir(), "-h", hist_}, "",
	                                          sp_.path("q.out"), sp_.path("q.err"));
	ASSERT_GT(q.pid, 0);
	auto feed = [&](const std::string &tag) {
		std::string in;
		for (int i = 0; i < 5; i++)
			in += "<" + std::to_string(i) + "@" + tag + ".example>\n";
		ASSERT_EQ(write(q.in, in.data(), in.size()), static_cast<ssize_t>(in.size()));
		// Until quorlin has written them: 30 s at most.
		for (int waited = 0; waited < 3000; waited++) {
			if (sp_.read("history").find("<4@" + tag + ".example>") != std::string::npos)
				return;
			usleep(10'000);
		}
		FAIL() << "quorlin did not record the IDs of " << tag;
	};
	feed("before");
	runresult r = dbz({"restore", "-f", "-w", "60", sp_.path("b"), hist_});
	EXPECT_EQ(r.status, 0) << r.err;
	feed("after");
	EXPECT_EQ(testsupport::finish(q), 0) << testsupport::readfile(sp_.path("q.err"));
	const std::string now = sp_.read("history"), copy = testsupport::readfile(sp_.path("b/history"));
	EXPECT_EQ(now.compare(0, copy.size(), copy), 0) << "the restored history is not under it";
	EXPECT_EQ(now.substr(copy.size()).find("@before."), std::string::npos);
	EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 3005);
	expectsound(hist_);
}

// A restore killed at each step of its copy and commit (strace kills it as
// it enters the call) leaves the old files or the new ones whole; the next
// command that takes the lock completes a commit it recorded, and a new
// restore clears the temporaries and puts the backup in place.
TEST_F(BackupTest, RestoreKilledAtEachStep) {
	if (system("strace -o /dev/null true >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "strace is not installed or may not trace here";
	ASSERT_EQ(dbz({"backup", "-q", hist_, sp_.path("b")}).status, 0);
	const std::string copy = testsupport::readfile(sp_.path("b/history"));
	const struct {
		const char *call;
		int when;
	} cases[] = {
	    {"pwrite64", 1},  // the history's first bytes
	    {"fsync", 4},     // the first sync of the commit
	    {"rename", 1},    // the commit record into place
	    {"rename", 2},    // the .pag
	    {"rename", 3},    // the .dir
	    {"rename", 4},    // the history
	    {"unlink", 1},    // the commit record's removal
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.when));
		testsupport::runopts o;
		o.in = "<late@new.example>\n";
		ASSERT_EQ(testsupport::run(kQuorlin, {"-s", sp_.dir(), "-h", hist_}, o).status, 0);
		const std::string old = sp_.read("history");
		o.in = "";
		o.timeout = 120;
		runresult r = testsupport::run(
		    "/usr/bin/strace",
		    {"-o", "/dev/null", "-e",
		     "inject=" + std::string(c.call) + ":signal=SIGKILL:when=" + std::to_string(c.when),
		     kDbz, "restore", "-f", sp_.path("b"), hist_},
		    o);
		EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
		r = dbz({"check", hist_});
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		std::string after = sp_.read("history");
		EXPECT_TRUE(after == old || after == copy) << "neither the old history nor the backup's";
		r = dbz({"restore", "-f", sp_.path("b"), hist_});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(sp_.read("history"), copy);
		expectsound(hist_);
		EXPECT_EQ(named(sp_.dir(), "history.new").size(), 0u) << "temporaries left";
	}
}

// Backups taken while quorlin runs record new IDs one run after another:
// each copy is one moment of history and index, so it checks clean and
// its index finds every ID its history holds.
TEST_F(BackupTest, WhileQuorlinRecords) {
	constexpr int kRuns = 12, kPerRun = 400, kMostBackups = 60;
	std::atomic<bool> ok{true}, done{false}, nomore{false};
	std::atomic<int> backups{0};
	std::thread writer([&] {
		for (int run = 0; run < kRuns; run++) {
			// Each run gets its IDs in four parts, 20 ms apart, so that
			// it holds the lock while backups come and wait.
			testsupport::runopts o;
			o.feed = [run](int fd) {
				for (int part = 0; part < 4; part++) {
					std::string in;
					for (int i = part * kPerRun / 4; i < (part + 1) * kPerRun / 4; i++)
						in += "<" + std::to_string(run * kPerRun + i) + "@new.example>\n";
					if (write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size()))
						return;
					usleep(20'000);
				}
			};
			o.timeout = 120;
			int before = backups;
			runresult r = testsupport::run(kQuorlin, {"-s", sp_.dir(), "-h", hist_}, o);
			if (r.status != 0)
				ok = false;
			// The next run waits for a backup that ended after this one
			// did (one that waited for it, most often), for 30 s at most.
			for (int waited = 0; backups == before && !nomore && waited < 3000; waited++)
				usleep(10'000);
		}
		done = true;
	});
	// Backups for as long as the runs go on, with a pause between two in
	// which a waiting run can take the lock.
	std::vector<std::string> dirs;
	while (!done && dirs.size() < kMostBackups) {
		dirs.push_back(sp_.path("b" + std::to_string(dirs.size())));
		runresult r = dbz({"backup", "-w", "100", hist_, dirs.back()});
		EXPECT_EQ(r.status, 0) << r.err;
		backups++;
		usleep(30'000);
	}
	nomore = true;
	writer.join();
	ASSERT_TRUE(ok) << "a quorlin run failed";
	const std::string final = sp_.read("history");
	ASSERT_EQ(std::count(final.begin(), final.end(), '\n'), 3000 + kRuns * kPerRun);
	const size_t first = lines("old", 0, 3000).size();
	size_t between = 0;  // copies taken after some runs and before the last
	for (const std::string &dir : dirs) {
		SCOPED_TRACE(dir);
		std::string copy = testsupport::readfile(dir + "/history");
		EXPECT_EQ(final.compare(0, copy.size(), copy), 0) << "not a prefix of the history";
		EXPECT_EQ(copy.back(), '\n');
		runresult r = dbz({"check", dir + "/history"});
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		r = dbz({"lookup", dir + "/history", "-"}, ids(copy));
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, copy);
		if (copy.size() > first && copy.size() < final.size())
			between++;
	}
	EXPECT_GT(between, 0u) << "no backup was taken between two runs";
}

// A backup killed at each step (strace kills it as it enters the system
// call) leaves no DIRECTORY, only DIRECTORY.partial.XXXXXX; caught stop
// signals remove even that. The next backup to the same place clears what
// the killed one left and makes a whole copy.
TEST_F(BackupTest, KilledAtEachStep) {
	if (system("strace -o /dev/null true >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "strace is not installed or may not trace here";
	const struct {
		const char *call;
		int when;
		const char *signal;
		bool leftover;  // a partial directory remains
	} cases[] = {
	    {"mkdir", 1, "SIGKILL", false},    // the partial directory itself
	    {"pwrite64", 1, "SIGKILL", true},  // the history's first bytes
	    {"fsync", 2, "SIGKILL", true},     // the .dir's sync
	    {"fsync", 4, "SIGKILL", true},     // the manifest's
	    {"rename", 1, "SIGKILL", true},    // the rename into place
	    {"pwrite64", 1, "SIGTERM", false},
	    {"fsync", 3, "SIGINT", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.signal) + " at " + c.call + " " + std::to_string(c.when));
		std::string dest = sp_.path("b");
		fs::remove_all(dest);
		testsupport::runopts o;
		o.timeout = 120;
		runresult r = testsupport::run(
		    "/usr/bin/strace",
		    {"-o", "/dev/null", "-e",
		     "inject=" + std::string(c.call) + ":signal=" + c.signal + ":when=" +
		         std::to_string(c.when),
		     kDbz, "backup", hist_, dest},
		    o);
		int sig = std::string(c.signal) == "SIGKILL" ? SIGKILL
		          : std::string(c.signal) == "SIGTERM" ? SIGTERM
		                                               : SIGINT;
		EXPECT_EQ(r.status, 128 + sig) << r.err;
		EXPECT_FALSE(fs::exists(dest)) << "a killed backup in place";
		std::vector<std::string> left = named(sp_.dir(), "b.partial.");
		EXPECT_EQ(left.size(), c.leftover ? 1u : 0u);

		r = dbz({"backup", hist_, dest});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, left.empty() ? ""
		                               : "dbz: " + sp_.path(left[0]) +
		                                     ": removed, the remains of an interrupted backup\n");
		expectwhole(dest);
		EXPECT_EQ(named(sp_.dir(), "b.partial.").size(), 0u);
	}
}

// dbz backup -V on copies of a backup with one thing changed: a byte of
// the history, a byte put into a hole of the .pag (where the copy keeps
// zeros it does not store), a file cut short or gone, a manifest cut before
// its "end"; and a manifest of the first version, which has no checksums.
TEST_F(BackupTest, VerifyCatchesAChangedByte) {
	// A table of 1.5 million slots for 3000 lines: its .pag has holes.
	ASSERT_EQ(dbz({"build", "-q", "-e", "1000000", hist_}).status, 0);
	ASSERT_EQ(dbz({"backup", "-q", hist_, sp_.path("b")}).status, 0);
	runresult r = dbz({"backup", "-V", sp_.path("b")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "history: OK\nhistory.dir: OK\nhistory.pag: OK\n");
	EXPECT_EQ(r.err, "");

	auto poke = [](const std::string &path, off_t at, char byte) {
		int fd = open(path.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0) << path;
		ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
		close(fd);
	};
	auto manifest = [this] { return testsupport::readfile(sp_.path("b/MANIFEST")); };
	const std::string v1 = [&] {
		// The same manifest as the first version wrote it: sizes only, no
		// checksum of its own.
		std::string m = manifest(), out = "dbz backup 1\n";
		size_t at = m.find('\n') + 1;
		while (at < m.size()) {
			size_t nl = m.find('\n', at);
			std::string line = m.substr(at, nl - at);
			if (line.rfind("file ", 0) == 0)
				line = line.substr(0, line.rfind(' '));
			if (line.rfind("sum ", 0) != 0)
				out += line + "\n";
			at = nl + 1;
		}
		return out;
	}();
	off_t hole = [&] {
		int fd = open(sp_.path("b/history.pag").c_str(), O_RDONLY);
		off_t at = lseek(fd, 0, SEEK_HOLE);
		close(fd);
		return at;
	}();
	ASSERT_LT(hole, static_cast<off_t>(fs::file_size(sp_.path("b/history.pag")))) << "no hole";
	const struct {
		const char *change;
		std::function<void(const std::string &)> make;  // on the copy's folder
		int status;
		std::string out;  // the lines that must be there
		std::string err;
	} cases[] = {
	    {"a byte of the history", [&](const std::string &d) { poke(d + "/history", 100, 'X'); }, 1,
	     "history: FAILED (its SHA-256 differs from the manifest's)\nhistory.dir: OK\n",
	     "1 of 3 files do not match the manifest"},
	    {"a byte in a hole of the .pag",
	     [&](const std::string &d) { poke(d + "/history.pag", hole + 100, 1); }, 1,
	     "history.pag: FAILED (its SHA-256 differs from the manifest's)\n",
	     "1 of 3 files do not match the manifest"},
	    {"the .dir cut short", [&](const std::string &d) { fs::resize_file(d + "/history.dir", 10); },
	     1, "history.dir: FAILED (10 bytes, the manifest says", "do not match the manifest"},
	    {"the .pag gone", [&](const std::string &d) { fs::remove(d + "/history.pag"); }, 1,
	     "history.pag: FAILED (missing)\n", "do not match the manifest"},
	    {"the manifest without its end",
	     [&](const std::string &d) {
		     std::string m = manifest();
		     testsupport::writefile(d + "/MANIFEST", m.substr(0, m.size() - 4));
	     },
	     1, "", "MANIFEST: not the manifest of a whole backup"},
	    {"no manifest", [&](const std::string &d) { fs::remove(d + "/MANIFEST"); }, 1, "",
	     "MANIFEST: No such file or directory"},
	    {"a manifest of the second version, without its own checksum",
	     [&](const std::string &d) {
		     std::string m = manifest();
		     m.replace(0, 12, "dbz backup 2");
		     size_t at = m.find("\nsum ") + 1;
		     m.erase(at, m.find('\n', at) + 1 - at);
		     testsupport::writefile(d + "/MANIFEST", m);
	     },
	     0, "history: OK\nhistory.dir: OK\nhistory.pag: OK\n", ""},
	    {"a manifest of the first version",
	     [&](const std::string &d) { testsupport::writefile(d + "/MANIFEST", v1); }, 0,
	     "history: OK (size only: the manifest has no checksums)\n", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.change);
		std::string copy = alteredcopy(c.make);
		r = dbz({"backup", "-V", copy});
		EXPECT_EQ(r.status, c.status) << r.out << r.err;
		EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
		if (c.err.empty())
			EXPECT_EQ(r.err, "");
		else
			EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
	}
	r = dbz({"backup", "-V"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, kUsage);
}

}  // namespace
