// SPDX-License-Identifier: MIT
// recovery_test.cc: real faults while quorlin records and the dbz command
// mends: stores and checkpoints refused by a file-size limit or a full
// file system, a run whose output nobody reads, a feed that goes idle. Each
// ends with what an operator sees (statuses, messages) and with the index
// judged against the history by dbz check.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/history.h"
#include "tests/quorlin_harness.h"

namespace {

using qtest::spool;
using namespace std::chrono_literals;

const std::string kQuorlin = QUORLIN_BIN_DIR "/quorlin";
const std::string kDbz = QUORLIN_BIN_DIR "/dbz";

std::string ids(const std::string &prefix, int from, int to) {
	std::string s;
	for (int i = from; i < to; i++)
		s += "<" + prefix + std::to_string(i) + "@host.example>\n";
	return s;
}

size_t countlines(const std::string &s) {
	return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

testsupport::runresult dbz(const std::vector<std::string> &args,
                           const testsupport::runopts &opts = {}) {
	return testsupport::run(kDbz, args, opts);
}

// dbz check finds the index and the history in agreement.
void expectagree(const spool &sp) {
	testsupport::runresult r = dbz({"check", sp.path("history")});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("index and history agree"), std::string::npos) << r.out;
}

// A stop signal ends the run within a second, and the run dies of it.
void expectstopsatonce(pid_t pid) {
	auto sent = std::chrono::steady_clock::now();
	ASSERT_EQ(kill(pid, SIGTERM), 0);
	EXPECT_EQ(testsupport::waitbounded(pid, 5s), 128 + SIGTERM);
	EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
}

// The number of IDs with the prefix that the history records and the
// index finds.
std::pair<int, int> recordedandfound(const spool &sp, const std::string &prefix, int n) {
	std::string h = sp.read("history");
	int recorded = 0, found = 0;
	for (int i = 0; i < n; i++) {
		std::string id = "<" + prefix + std::to_string(i) + "@host.example>";
		if (h.find(id + "\t") == std::string::npos)
			continue;
		recorded++;
		if (sp.lookup("history", id) >= 0)
			found++;
	}
	return {recorded, found};
}

// A limit on the size of the files the child writes, with SIGXFSZ as it
// is by default (death), which the commands must not suffer.
std::function<bool()> filesizelimit(rlim_t bytes) {
	return [bytes] {
		signal(SIGXFSZ, SIG_DFL);
		struct rlimit r = {bytes, bytes};
		return setrlimit(RLIMIT_FSIZE, &r) == 0;
	};
}

// Stores refused by the file system (-i writes every slot to the .pag, and
// the .pag may not grow past the limit): each is reported as it happens,
// and the end of the run says how many recorded IDs the index lacks and
// what mends them, and fails. dbz repair then stores them all.
TEST(FailingStores, RunEndsWithTheCountAndFails) {
	spool sp;
	sp.history("history", "<old@host>\t1000~-\n", 100003);
	testsupport::runopts opts;
	opts.in = ids("n", 0, 50);
	opts.beforeexec = filesizelimit(8192);
	opts.timeout = 60;
	testsupport::runresult r = qtest::run({"-i", "-s", sp.dir(), "-h", "history"}, opts);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(countlines(r.out), 50u) << "every recorded ID is logged";
	size_t refused = 0;
	for (size_t at = 0; (at = r.err.find("do_new: dbzstore: File too large\n", at)) !=
	                    std::string::npos;
	     at++)
		refused++;
	ASSERT_GT(refused, 0u) << r.err;
	EXPECT_NE(r.err.find("main: " + std::to_string(refused) +
	                     " recorded IDs are not in the index: run \"dbz repair history\"\n"),
	          std::string::npos)
	    << r.err;
	auto [recorded, found] = recordedandfound(sp, "n", 50);
	EXPECT_EQ(recorded, 50);
	EXPECT_EQ(found, 50 - static_cast<int>(refused));

	testsupport::runresult rep = dbz({"repair", sp.path("history")});
	EXPECT_EQ(rep.status, 0) << rep.err;
	EXPECT_NE(rep.out.find(std::to_string(refused) + " stored\n"), std::string::npos) << rep.out;
	EXPECT_EQ(recordedandfound(sp, "n", 50).second, 50);
	expectagree(sp);
}

// Checkpoints whose table write-back the file-size limit refuses: they
// are reported and tried again, the .dir stays as it was (so that what it
// records of the index stays true), and dbz repair without -a stores every
// ID the run recorded, whatever was written back.
TEST(Checkpoint, RefusedWriteBackLeavesTheDirAndRepairMendsIt) {
	spool sp;
	sp.history("history", "<old@host>\t1000~-\n", 100003);  // a sparse 800 KB .pag
	std::string dirbefore = sp.read("history.dir");
	testsupport::runopts opts;
	opts.beforeexec = filesizelimit(65536);
	opts.timeout = 60;
	std::string errpath = sp.path("err.watch");
	opts.feed = [&](int fd) {
		std::string batch = ids("n", 0, 400);
		ASSERT_EQ(write(fd, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
		// Idle past a checkpoint: the write-back is tried and refused.
		std::this_thread::sleep_for(std::chrono::seconds(history::kCheckpointSeconds) + 1500ms);
	};
	testsupport::runresult r = qtest::run({"-s", sp.dir(), "-h", "history"}, opts);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("main: dbzflush: File too large\n"), std::string::npos)
	    << "no checkpoint was refused: " << r.err;
	EXPECT_NE(r.err.find("main: dbmdone: File too large\n"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("recorded IDs are not in the index: run \"dbz repair history\"\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_EQ(sp.read("history.dir"), dirbefore);

	testsupport::runresult rep = dbz({"repair", sp.path("history")});
	EXPECT_EQ(rep.status, 0) << rep.err;
	auto [recorded, found] = recordedandfound(sp, "n", 400);
	EXPECT_EQ(recorded, 400);
	EXPECT_EQ(found, 400);
	expectagree(sp);
}

// A final write-back that the file-size limit cuts short: the table's pages
// below the limit reach the .pag, the others do not. The count at the end
// is what the index on disk lacks, not every store since the last
// checkpoint, and dbz repair stores exactly that many.
TEST(Checkpoint, TheLossCountIsWhatTheIndexLacks) {
	spool sp;
	sp.history("history", "<old@host>\t1000~-\n", 100003);  // a sparse 800 KB .pag
	testsupport::runopts opts;
	opts.in = ids("n", 0, 3000);
	opts.beforeexec = filesizelimit(262144);
	opts.timeout = 60;
	testsupport::runresult r = qtest::run({"-s", sp.dir(), "-h", "history"}, opts);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("main: dbmdone: File too large\n"), std::string::npos) << r.err;
	auto [recorded, found] = recordedandfound(sp, "n", 3000);
	EXPECT_EQ(recorded, 3000);
	// Some pages went in, so that a count of the stores would be wrong.
	EXPECT_GT(found, 0);
	EXPECT_LT(found, 3000);
	std::string lost = std::to_string(3000 - found);
	EXPECT_NE(r.err.find("main: " + lost + " recorded IDs are not in the index: run \"dbz "
	                     "repair history\"\n"),
	          std::string::npos)
	    << r.err;

	testsupport::runresult rep = dbz({"repair", sp.path("history")});
	EXPECT_EQ(rep.status, 0) << rep.err;
	EXPECT_NE(rep.out.find(lost + " stored\n"), std::string::npos) << rep.out;
	EXPECT_EQ(recordedandfound(sp, "n", 3000).second, 3000);
	expectagree(sp);
}

// A file system that fills up while a run records: the history lines go
// in, the index's write-back is refused. The run fails, saying how many
// IDs the index lacks; dbz repair on the still-full file system fails too
// (it must not say all is well), and once there is room it stores them
// all. The file system is a small tmpfs in a private mount namespace (as
// root, or where user namespaces are allowed; skipped otherwise).
TEST(FullDisk, RecordingOnAFullFileSystemThenRepair) {
	spool sp;
	sp.history("history", "<old@host>\t1000~-\n", 100003);  // a sparse 800 KB .pag
	sp.write("in", ids("n", 0, 1000));
	ASSERT_EQ(mkdir(sp.path("fs").c_str(), 0755), 0);
	const char *script = R"(
D=$1; Q=$2; Z=$3
mount --make-rprivate / 2>/dev/null && mount -t tmpfs -o size=2m tmpfs "$D/fs" || exit 77
cp --sparse=always "$D/history" "$D/history.dir" "$D/history.pag" "$D/fs/" || exit 1
dd if=/dev/zero of="$D/fs/filler" bs=4096 2>/dev/null
truncate -s -49152 "$D/fs/filler" || exit 1
"$Q" -s "$D/fs" -h history <"$D/in" >"$D/q.out" 2>"$D/q.err"; echo "quorlin $?"
"$Z" repair "$D/fs/history" >"$D/full.out" 2>&1; echo "repair on the full disk $?"
rm "$D/fs/filler"
"$Z" repair "$D/fs/history" >"$D/repair.out" 2>&1; echo "repair $?"
cp --sparse=always "$D/fs/history" "$D/fs/history.dir" "$D/fs/history.pag" "$D/"
)";
	testsupport::runopts opts;
	opts.timeout = 60;
	testsupport::runresult r = testsupport::run(
	    "/usr/bin/unshare", {"-m", "sh", "-c", script, "sh", sp.dir(), kQuorlin, kDbz}, opts);
	if (r.status == 77 || (r.status != 0 && r.out.empty()))
		GTEST_SKIP() << "no private mount namespace with a tmpfs: " << r.err;
	EXPECT_EQ(r.out, "quorlin 1\nrepair on the full disk 3\nrepair 0\n") << r.err;
	std::string qerr = sp.read("q.err");
	EXPECT_NE(qerr.find("main: dbmdone: No space left on device\n"), std::string::npos) << qerr;
	EXPECT_NE(qerr.find("recorded IDs are not in the index: run \"dbz repair history\"\n"),
	          std::string::npos)
	    << qerr;
	EXPECT_EQ(countlines(sp.read("q.out")), 1000u);
	EXPECT_NE(sp.read("full.out").find("No space left on device"), std::string::npos)
	    << sp.read("full.out");
	EXPECT_NE(sp.read("repair.out").find(" stored\n"), std::string::npos) << sp.read("repair.out");
	auto [recorded, found] = recordedandfound(sp, "n", 1000);
	EXPECT_EQ(recorded, 1000);
	EXPECT_EQ(found, 1000);
	expectagree(sp);
}

// dbz build under a file-size limit reports the failed write and leaves
// the old index, instead of dying of SIGXFSZ.
TEST(FileSizeLimit, BuildReportsAFailedWrite) {
	spool sp;
	std::string h;
	for (int i = 0; i < 2000; i++)
		h += "<b" + std::to_string(i) + "@host>\t1000~-\n";
	sp.history("history", h, 1009);
	std::string dir = sp.read("history.dir");
	testsupport::runopts opts;
	opts.beforeexec = filesizelimit(4096);  // the new .pag does not fit
	testsupport::runresult r = dbz({"build", "-q", sp.path("history")}, opts);
	EXPECT_EQ(r.status, 3);
	EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
	EXPECT_EQ(sp.read("history.dir"), dir);
	expectagree(sp);
}

using testsupport::child;

// Starts argv in the background, standard input a pipe, standard output
// the descriptor out (through its /dev/fd name), standard error errfile.
child startwith(const std::vector<std::string> &argv, int out, const std::string &errfile) {
	return testsupport::start(argv, "", "/dev/fd/" + std::to_string(out), errfile);
}

// Waits at most limit until the file at path has n lines.
bool awaitlines(const std::string &path, size_t n, std::chrono::milliseconds limit) {
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (std::chrono::steady_clock::now() < deadline) {
		if (countlines(testsupport::readfile(path)) >= n)
			return true;
		std::this_thread::sleep_for(5ms);
	}
	return false;
}

// Waits until the file at path stops growing (no change for 300 ms).
void awaitstill(const std::string &path, std::chrono::milliseconds limit) {
	auto deadline = std::chrono::steady_clock::now() + limit;
	size_t last = SIZE_MAX;
	auto since = std::chrono::steady_clock::now();
	while (std::chrono::steady_clock::now() < deadline) {
		size_t now = testsupport::readfile(path).size();
		if (now != last) {
			last = now;
			since = std::chrono::steady_clock::now();
		} else if (std::chrono::steady_clock::now() - since > 300ms) {
			return;
		}
		std::this_thread::sleep_for(20ms);
	}
}

// A run whose standard output is a pipe that nobody reads blocks on its
// log lines. A stop signal still ends it within a second, with what it
// recorded in the index; and while it is blocked, checkpoints still write
// the index back, so that a kill -9 after them loses nothing recorded.
TEST(BlockedOutput, StopEndsTheRunAndCheckpointsGoOn) {
	signal(SIGPIPE, SIG_IGN);
	for (bool killed : {false, true}) {
		SCOPED_TRACE(killed ? "kill -9 after a checkpoint" : "SIGTERM");
		spool sp;
		sp.history("history", "<old@host>\t1000~-\n", 100003);
		int out[2];
		ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
		child c = startwith({kQuorlin, "-s", sp.dir(), "-h", "history"}, out[1], sp.path("err"));
		close(out[1]);
		ASSERT_GT(c.pid, 0);
		// Far more log than the pipe and the run's buffer hold.
		std::thread feeder([fd = c.in] {
			std::string all = ids("n", 0, 20000);
			ssize_t ignored = write(fd, all.data(), all.size());
			(void)ignored;
		});
		ASSERT_TRUE(awaitlines(sp.path("history"), 2000, 20s));
		awaitstill(sp.path("history"), 20s);
		size_t before = countlines(sp.read("history"));
		ASSERT_LT(before, 20001u) << "the output never blocked";
		if (killed) {
			std::this_thread::sleep_for(std::chrono::seconds(history::kCheckpointSeconds) +
			                            1500ms);
			ASSERT_EQ(kill(c.pid, SIGKILL), 0);
			EXPECT_EQ(testsupport::waitbounded(c.pid, 5s), 128 + SIGKILL);
		} else {
			ASSERT_NO_FATAL_FAILURE(expectstopsatonce(c.pid));
		}
		close(c.in);
		c.in = -1;
		close(out[0]);
		feeder.join();
		auto [recorded, found] = recordedandfound(sp, "n", 20000);
		EXPECT_EQ(static_cast<size_t>(recorded) + 1, countlines(sp.read("history")));
		EXPECT_EQ(found, recorded) << "recorded IDs missing from the index";
		EXPECT_EQ(sp.read("err"), "");
		expectagree(sp);
	}
}

// The same for the -a descriptor: a pipe nobody reads holds the article
// paths of a cancelling run, and SIGTERM still ends the run within a
// second.
TEST(BlockedOutput, StopEndsARunBlockedOnTheDescriptor) {
	signal(SIGPIPE, SIG_IGN);
	spool sp;
	std::string h, in;
	for (int i = 0; i < 4000; i++) {
		std::string id = "<c" + std::to_string(i) + "@host.example>";
		h += id + "\t1000~-\tsome.rather.long.group.name/" + std::to_string(i) + "\n";
		in += id + "\n";
	}
	sp.history("history", h, 10007);
	int paths[2];
	ASSERT_EQ(pipe(paths), 0);  // the write end is the child's descriptor
	int out = open(sp.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(out, 0);
	child c = startwith({kQuorlin, "-s", sp.dir(), "-h", "history", "-a",
	                     std::to_string(paths[1])},
	                    out, sp.path("err"));
	close(out);
	close(paths[1]);
	ASSERT_GT(c.pid, 0);
	std::thread feeder([fd = c.in, &in] {
		ssize_t ignored = write(fd, in.data(), in.size());
		(void)ignored;
	});
	// Blocked once the descriptor's pipe is full: about 1,600 paths.
	std::this_thread::sleep_for(300ms);
	ASSERT_NO_FATAL_FAILURE(expectstopsatonce(c.pid));
	close(c.in);
	c.in = -1;
	close(paths[0]);
	feeder.join();
	std::string err = sp.read("err");
	EXPECT_TRUE(err.empty() || err.find("write to descriptor") != std::string::npos) << err;
}

// Waits at most limit until the pipe read at fd is nearly full (a writer
// that nobody reads is blocked) and has not changed for 300 ms.
bool awaitfull(int fd, std::chrono::milliseconds limit) {
	auto deadline = std::chrono::steady_clock::now() + limit;
	int last = -1;
	auto since = std::chrono::steady_clock::now();
	while (std::chrono::steady_clock::now() < deadline) {
		int n = 0;
		if (ioctl(fd, FIONREAD, &n) != 0)
			return false;
		if (n != last) {
			last = n;
			since = std::chrono::steady_clock::now();
		} else if (n > 60000 && std::chrono::steady_clock::now() - since > 300ms) {
			return true;
		}
		std::this_thread::sleep_for(20ms);
	}
	return false;
}

// A log format whose lines are ten times as long as the IDs.
const std::string kLongFormat = "+ " + std::string(200, '=') + " #";

// A run blocked on an output that nobody reads (standard output while it
// records, the -a descriptor while it cancels) lets a maintainer that
// waits for the lock in: dbz expire or dbz build, which give up after
// -w seconds, get it and succeed. Once the output is read again, the run
// goes on with the history and index then in force: every ID it was fed
// is recorded once in the history in force and found, or every article
// path of the cancelled IDs is handed on, and the index agrees with the
// history.
TEST(BlockedOutput, AWaitingMaintainerGetsTheLock) {
	signal(SIGPIPE, SIG_IGN);
	const struct {
		const char *name;
		bool cancel;  // the run cancels recorded IDs (paths to -a), or records new ones
		std::vector<std::string> maintain;  // dbz arguments before the history
		bool expires;
	} cases[] = {
	    {"record, expire", false, {"expire", "-q", "-w", "8", "-d", "10"}, true},
	    {"record, build", false, {"build", "-q", "-w", "8", "-e", "100000"}, false},
	    {"cancel, expire", true, {"expire", "-q", "-w", "8", "-d", "10"}, true},
	    {"cancel, build", true, {"build", "-q", "-w", "8"}, false},
	};
	const int64_t now = time(nullptr);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		spool sp;
		// Lines an expiry drops, then for a cancelling run the recent lines
		// of the IDs it cancels.
		std::string h, fed, paths;
		for (int i = 0; i < 100; i++)
			h += "<old" + std::to_string(i) + "@host>\t" + std::to_string(now - 30 * 86400) +
			     "~-\n";
		if (c.cancel) {
			for (int i = 0; i < 4000; i++) {
				std::string id = "<c" + std::to_string(i) + "@host.example>";
				std::string path = "some/rather/long/group/name/" + std::to_string(i);
				h += id + "\t" + std::to_string(now) + "~-\tsome.rather.long.group.name/" +
				     std::to_string(i) + "\n";
				fed += id + "\n";
				paths += path + "\n";
			}
		} else {
			fed = ids("n", 0, 20000);
		}
		sp.history("history", h, 100003);
		// The blocked output: standard output, or the -a descriptor with
		// the log going to a file.
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		fcntl(p[0], F_SETFD, FD_CLOEXEC);
		std::vector<std::string> argv = {kQuorlin, "-s", sp.dir(), "-h", "history"};
		// Long log lines: the log buffer fills many times within a block of
		// input, so that the run is blocked in the middle of an ID's work.
		if (!c.cancel)
			argv.insert(argv.end(), {"-f", kLongFormat});
		int out = p[1];
		if (c.cancel) {
			argv.insert(argv.end(), {"-a", std::to_string(p[1])});
			out = open(sp.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			ASSERT_GE(out, 0);
		} else {
			fcntl(p[1], F_SETFD, FD_CLOEXEC);
		}
		child q = startwith(argv, out, sp.path("err"));
		if (out != p[1])
			close(out);
		close(p[1]);
		ASSERT_GT(q.pid, 0);
		// The feeder closes the input when done; it ends also when the run
		// is killed (its writes then fail).
		int in = q.in;
		q.in = -1;
		std::thread feeder([in, &fed] {
			ssize_t ignored = write(in, fed.data(), fed.size());
			(void)ignored;
			close(in);
		});
		bool blocked = awaitfull(p[0], 20s);
		EXPECT_TRUE(blocked) << "the output never filled";
		if (blocked) {
			std::vector<std::string> args = c.maintain;
			args.push_back(sp.path("history"));
			if (c.expires)
				args.insert(args.begin() + 1, {"-s", sp.dir()});
			testsupport::runopts o;
			o.timeout = 60;
			testsupport::runresult m = dbz(args, o);
			EXPECT_EQ(m.status, 0) << m.err;
		}
		// The output is read again; the run ends with its input.
		std::string drained;
		std::thread reader([fd = p[0], &drained] {
			char buf[65536];
			ssize_t n;
			while ((n = read(fd, buf, sizeof buf)) > 0)
				drained.append(buf, static_cast<size_t>(n));
		});
		EXPECT_EQ(testsupport::waitbounded(q.pid, 60s), 0) << sp.read("err");
		feeder.join();
		reader.join();
		close(p[0]);
		// Nothing on standard error but the note that the run waited to
		// lock again while the maintainer worked.
		std::string all = sp.read("err"), err;
		for (size_t at = 0, nl; at < all.size(); at = nl + 1) {
			nl = all.find('\n', at);
			if (nl == std::string::npos)
				nl = all.size();
			std::string l = all.substr(at, nl - at);
			if (l.find(": waiting for the lock (held by process ") == std::string::npos)
				err += l + "\n";
		}
		EXPECT_EQ(err, "");
		EXPECT_EQ(sp.read("history").find("<old0@host>") == std::string::npos, c.expires);
		if (c.cancel) {
			EXPECT_TRUE(drained == paths) << drained.size() << " bytes of paths, not "
			                              << paths.size();
		} else {
			auto [recorded, found] = recordedandfound(sp, "n", 20000);
			EXPECT_EQ(recorded, 20000);
			EXPECT_EQ(found, recorded);
			EXPECT_EQ(countlines(sp.read("history")), (c.expires ? 0u : 100u) + 20000u);
			EXPECT_EQ(countlines(drained), 20000u);
		}
		expectagree(sp);
	}
}

// A hand-over that fails while the run is blocked on its output (the
// maintainer, flock(1) here, leaves a .dir that cannot be opened) ends the
// run once the output is read: it says why, fails, and appends nothing
// after it let the lock go.
TEST(BlockedOutput, AFailedHandOverEndsTheRun) {
	if (access("/usr/bin/flock", X_OK) != 0)
		GTEST_SKIP() << "no /usr/bin/flock";
	signal(SIGPIPE, SIG_IGN);
	spool sp;
	sp.history("history", "<old@host>\t1000~-\n", 100003);
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	child q = startwith({kQuorlin, "-s", sp.dir(), "-h", "history", "-f", kLongFormat}, p[1],
	                    sp.path("err"));
	close(p[1]);
	ASSERT_GT(q.pid, 0);
	int in = q.in;
	q.in = -1;
	std::thread feeder([in] {
		std::string all = ids("n", 0, 20000);
		ssize_t ignored = write(in, all.data(), all.size());
		(void)ignored;
		close(in);
	});
	bool blocked = awaitfull(p[0], 20s);
	EXPECT_TRUE(blocked) << "the output never filled";
	if (blocked) {
		testsupport::runopts o;
		o.cwd = sp.dir();
		o.timeout = 60;
		testsupport::runresult m = testsupport::run(
		    "/usr/bin/flock", {"-w", "8", sp.path("history"), "sh", "-c",
		                       "wc -l <history >lines && echo malformed >history.dir"},
		    o);
		EXPECT_EQ(m.status, 0) << m.err;
	}
	std::thread reader([fd = p[0]] {
		char buf[65536];
		while (read(fd, buf, sizeof buf) > 0) {
		}
	});
	EXPECT_EQ(testsupport::waitbounded(q.pid, 60s), 1);
	feeder.join();
	reader.join();
	close(p[0]);
	EXPECT_NE(sp.read("err").find("main: dbmopen"), std::string::npos) << sp.read("err");
	std::string atlet = sp.read("lines");
	ASSERT_FALSE(atlet.empty());
	EXPECT_EQ(countlines(sp.read("history")), static_cast<size_t>(std::stol(atlet)));
	EXPECT_LT(countlines(sp.read("history")), 20001u);
}

// Log lines reach standard output before the run waits for more input:
// a reader of the log sees every ID handled while the feed is idle.
TEST(IdleFeed, LogLinesAreWrittenBeforeTheWait) {
	spool sp;
	sp.history("history", "<old@host>\t1000~-\tx/1\n");
	int out = open(sp.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(out, 0);
	child c = startwith({kQuorlin, "-s", sp.dir(), "-h", "history", "-a", "2"}, out,
	                    sp.path("err"));
	close(out);
	ASSERT_GT(c.pid, 0);
	std::string in = "<old@host>\n<new1@host>\n<new2@host>\n";
	ASSERT_EQ(write(c.in, in.data(), in.size()), static_cast<ssize_t>(in.size()));
	EXPECT_TRUE(awaitlines(sp.path("out"), 3, 10s)) << sp.read("out");
	EXPECT_EQ(sp.read("out"), "- <old@host>\n+ <new1@host>\n+ <new2@host>\n");
	EXPECT_EQ(testsupport::finish(c, 10s), 0);
}

// A reader that takes no lock (dbz lookup) opens the .dir and then the
// .pag; a build that commits between the two opens (a delay injected with
// strace into the reader's open of the .pag) must not leave it pairing the
// old .dir with the new .pag, which would miss every ID.
TEST(Readers, ABuildCommittingBetweenTheOpensIsSeen) {
	if (system("strace -o /dev/null true >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "strace is not installed or may not trace here";
	spool sp;
	std::string h, in;
	for (int i = 0; i < 50; i++) {
		std::string id = "<r" + std::to_string(i) + "@host.example>";
		h += id + "\t1000~-\n";
		in += id + "\n";
	}
	sp.write("history", h);
	std::string base = sp.path("history");
	ASSERT_EQ(dbz({"build", "-q", base}).status, 0);
	// LeakSanitizer cannot work under a tracer.
	const char *asan = getenv("ASAN_OPTIONS");
	std::string saved = asan != nullptr ? asan : "";
	setenv("ASAN_OPTIONS", (saved + ":detect_leaks=0").c_str(), 1);
	// The fourth open of the two files is the index's own open of the
	// .pag (the first two only check that the files can be read).
	int out = open(sp.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(out, 0);
	child c = startwith({"/usr/bin/strace", "-o", sp.path("trace"), "-P", base + ".dir", "-P",
	                 base + ".pag", "-e", "trace=openat", "-e",
	                 "inject=openat:delay_enter=3000000:when=4", kDbz, "lookup", base, "-"},
	                out, sp.path("err"));
	close(out);
	if (asan != nullptr)
		setenv("ASAN_OPTIONS", saved.c_str(), 1);
	else
		unsetenv("ASAN_OPTIONS");
	ASSERT_GT(c.pid, 0);
	ASSERT_EQ(write(c.in, in.data(), in.size()), static_cast<ssize_t>(in.size()));
	close(c.in);
	c.in = -1;
	// Once the index's .dir is open (for reading only, and without the
	// close-on-exec flag of the checks before it), a build makes a new
	// index of another size and commits it.
	const std::string indexopen = ".dir\", O_RDONLY) =";
	auto deadline = std::chrono::steady_clock::now() + 20s;
	while (sp.read("trace").find(indexopen) == std::string::npos &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(5ms);
	ASSERT_NE(sp.read("trace").find(indexopen), std::string::npos) << sp.read("trace");
	testsupport::runresult b = dbz({"build", "-q", "-e", "100000", base});
	ASSERT_EQ(b.status, 0) << b.err;
	EXPECT_EQ(testsupport::finish(c, 30s), 0) << sp.read("err");
	EXPECT_EQ(countlines(sp.read("out")), 50u) << sp.read("err");
	EXPECT_NE(sp.read("trace").find("DELAYED"), std::string::npos) << "no delay was injected";
}

}  // namespace
