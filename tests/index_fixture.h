// SPDX-License-Identifier: MIT
// index_fixture.h: the one index fixture of the tests: a scratch directory
// per test with an index written by hand (.dir, .pag and base file) or made
// by the library, where a key lands as the open index reports it, and a
// fixture for damaged indexes (build, damage, check).
#ifndef QUORLIN_TESTS_INDEX_FIXTURE_H_
#define QUORLIN_TESTS_INDEX_FIXTURE_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbz/internal.h"
#include "tests/support.h"

namespace dbztest {

using testsupport::dirfields;
using testsupport::dirtext;
using testsupport::kZeroCounts;
using testsupport::orderline;

// What goes into the .dir. The defaults are a small table with the standard
// tag layout; reversed writes the .pag in the opposite byte order to this
// machine's.
struct Layout {
	int64_t tablesize = 10;
	int separator = '\t';
	char casemode = 'C';
	int64_t tagflag = 0x80;
	int64_t tagspan = 0x7C;
	int32_t tagpos = 24;
	bool reversed = false;
	bool legacy = false;  // empty .dir: the defaults, table of 300007
};

// A key as a lookup or store takes it.
inline dbzitem item(std::string &bytes) {
	return dbzitem{bytes.data(), static_cast<int32_t>(bytes.size())};
}

// A key as the tool passes it: the characters and their terminating NUL.
inline dbzitem key(const char *s) {
	return dbzitem{const_cast<char *>(s),
	               static_cast<int32_t>(std::char_traits<char>::length(s) + 1)};
}

// A message ID with its terminating NUL, as the cancel tool passes it.
inline std::string idkey(const char *id) { return std::string(id) + '\0'; }

// The message ID <n@domain>, for searching keys with a wanted home slot.
inline std::string numberedid(int n, const char *domain) {
	char id[64];
	snprintf(id, sizeof id, "<%d@%s>", n, domain);
	return id;
}

// Number of file descriptors this process has open: a failed open must not
// leave any of its streams behind.
inline int openfds() {
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	while (readdir(d) != nullptr)
		n++;
	closedir(d);
	return n;
}

// What dbzgetinfo reports of the open index.
inline dbzinfo openinfo() {
	dbzinfo i{};
	EXPECT_EQ(dbzgetinfo(&i), 0) << "no index open";
	return i;
}

// The open index's configuration and counts.
inline dbzparams openparams() { return openinfo().params; }

// Whether an index is open, as the inspection interface sees it.
inline bool isopen() {
	dbzinfo i;
	return dbzgetinfo(&i) == 0;
}

// Where a key lands in an index: its home slot (the first its probe
// examines) and the tag it carries, in place.
struct place {
	int64_t home;
	uint64_t tag;
};

class IndexTest : public ::testing::Test {
protected:
	void SetUp() override {
		dbz::resetdefault();
		dbz::hashinit(dbz::state());
		dir_ = scratch_.dir();
		base_ = path("history");
	}

	void TearDown() override { dbz::resetdefault(); }

	// A file in the scratch directory; the index the fixture writes is
	// "history" there (path("history.pag"), ...).
	std::string path(const std::string &name) const { return dir_ + "/" + name; }

	void writefile(const std::string &name, const std::string &bytes) const {
		ASSERT_NO_THROW(testsupport::writefile(path(name), bytes)) << path(name);
	}

	std::string readfile(const std::string &name) const {
		return testsupport::readfile(path(name));
	}

	// Overwrites the start of a file in place, without truncating it.
	void overwrite(const std::string &name, const std::string &bytes) const {
		damage(name, 0, bytes);
	}

	// Writes bytes over the file at offset, without truncating it.
	void damage(const std::string &name, int64_t offset,
	            const std::string &bytes) const {
		int fd = ::open(path(name).c_str(), O_WRONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0) << path(name);
		ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
		close(fd);
		ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << path(name);
	}

	// Lays out index "base": a base file, a .dir and a .pag.
	void makeindex(const std::string &base, const std::string &dir,
	               const std::string &pag = "",
	               const std::string &records = "") const {
		writefile(base, records);
		writefile(base + ".dir", dir);
		writefile(base + ".pag", pag);
	}

	// Opens the index of the file name in the scratch directory: dbzopen's
	// result.
	int openbase(const std::string &name) const {
		return dbzopen(path(name).c_str());
	}

	// Starts a case of a table afresh: no index open, no history.pag.
	void restart() {
		dbz::resetdefault();
		dbz::hashinit(dbz::state());
		std::filesystem::remove(path("history.pag"));
	}

	// Writes the .dir of "history" for layout (empty for a legacy index)
	// and an empty .pag, unless one is there already.
	void writelayout(const Layout &l) {
		layout_ = l;
		if (l.legacy) {
			layout_.tablesize = dbz::kDefaultTableSize;
			writefile("history.dir", "");
		} else {
			dirfields d;
			d.tablesize = l.tablesize;
			d.separator = l.separator;
			d.casemode = l.casemode;
			d.tagflag = l.tagflag;
			d.tagspan = l.tagspan;
			d.tagpos = l.tagpos;
			d.reversed = l.reversed;
			writefile("history.dir", dirtext(d));
		}
		if (!std::filesystem::exists(path("history.pag")))
			writefile("history.pag", "");
	}

	// Opens "history", its first table in memory or not.
	void open(bool incore = false) {
		dbzsetincore(incore ? 1 : 0);
		ASSERT_EQ(dbzopen(base_.c_str()), 0) << strerror(errno);
	}

	// The masks of the layout, in place.
	uint64_t tagfield() const {
		return static_cast<uint64_t>(layout_.tagspan) << layout_.tagpos;
	}
	uint64_t tagenable() const {
		return static_cast<uint64_t>(layout_.tagflag) << layout_.tagpos;
	}

	// Where key (as a lookup takes it) lands, as the index of "history"
	// reports it: the slot its probe examines first (dbzprobeplace) and its
	// tag (dbzkeytag). When no index is open, "history" is opened for the
	// question and closed again, with nothing written.
	place placeof(std::string key) {
		dbzinfo info;
		bool borrowed = dbzgetinfo(&info) != 0;
		if (borrowed) {
			int was = dbzsetincore(0);
			EXPECT_EQ(dbzopen(base_.c_str()), 0) << strerror(errno);
			dbzsetincore(was);
			EXPECT_EQ(dbzgetinfo(&info), 0);
		}
		// Every probe examines a run of consecutive slots of the first
		// table from its home on (at least 100, or the whole table), so
		// one of every 50 slots is on it; from there, back to the slot it
		// examines first.
		place p{-1, dbzkeytag(item(key))};
		int64_t size = info.params.tablesize;
		for (int64_t s = 0; s < size && p.home < 0; s += 50) {
			int64_t at = dbzprobeplace(item(key), s);
			if (at > 0)
				p.home = ((s - (at - 1)) % size + size) % size;
		}
		EXPECT_EQ(dbzprobeplace(item(key), p.home), 1);
		if (borrowed) {
			EXPECT_EQ(dbzdiscard(), 0);
			EXPECT_EQ(dbzdone(), 0);
		}
		return p;
	}
	static int64_t home(const place &p) { return p.home; }

	// The slot of key's probe that holds value v in the open index, as the
	// probe walk shows it; -1 when none does.
	static int64_t slotholding(std::string key, int64_t v) {
		dbzprobewalk w;
		dbzslot s;
		EXPECT_EQ(dbzprobestart(&w, item(key)), 0);
		while (dbzprobenext(&w, &s) > 0)
			if (s.value == v)
				return s.slot;
		return -1;
	}
	static uint64_t tag(const place &p) { return p.tag; }

	// Stored forms in native order: v tagged for the key at p, v untagged,
	// and v tagged with a tag that p's key does not have.
	uint64_t tagform(const place &p, uint64_t v) const {
		return (v | p.tag | tagenable()) + 1;
	}
	static uint64_t plainform(uint64_t v) { return v + 1; }
	uint64_t foreignform(const place &p, uint64_t v) const {
		uint64_t lowest = tagfield() & -tagfield();
		return (v | (p.tag ^ lowest) | tagenable()) + 1;
	}

	// The 8 bytes of a native stored form as the .pag holds them.
	std::string encode(uint64_t form) const {
		if (layout_.reversed)
			form = __builtin_bswap64(form);
		std::string bytes(8, '\0');
		memcpy(bytes.data(), &form, 8);
		return bytes;
	}

	// Writes one slot into history.pag, extending it as needed.
	void putslot(int64_t slot, uint64_t form) {
		testsupport::putslot(path("history.pag"), slot, form, layout_.reversed);
	}

	// The native stored form of a slot as history.pag holds it now; 0 for
	// a slot beyond its end.
	uint64_t fileslot(int64_t slot) const {
		std::string pag = readfile("history.pag");
		if (static_cast<size_t>(slot * 8 + 8) > pag.size())
			return 0;
		uint64_t form;
		memcpy(&form, pag.data() + slot * 8, 8);
		return layout_.reversed ? __builtin_bswap64(form) : form;
	}

	// The slot examined k-th (from 0) by a probe from home, as the index's
	// format describes the probe: the position moves on by one each step,
	// wrapping within the table; the first table gets firstbudget steps
	// and every later one 100.
	static int64_t modelslot(int64_t home, int64_t k, int64_t size,
	                         int64_t firstbudget) {
		int64_t layer = k < firstbudget ? 0 : 1 + (k - firstbudget) / 100;
		return layer * size + (home + k) % size;
	}

	// Puts a directory under descriptor fd, so that every read through it
	// fails, and returns a copy of what was there for restorefd().
	int breakreads(int fd) {
		std::string sub = dir_ + "/unreadable";
		mkdir(sub.c_str(), 0755);  // there already after an earlier call
		int saved = dup(fd);
		int dirfd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY);
		EXPECT_GE(saved, 0);
		EXPECT_GE(dirfd, 0);
		EXPECT_EQ(dup2(dirfd, fd), fd);
		close(dirfd);
		return saved;
	}
	static void restorefd(int saved, int fd) {
		EXPECT_EQ(dup2(saved, fd), fd);
		close(saved);
	}

	// The value a hit returned, or nothing for a miss.
	static std::optional<int64_t> found(dbzitem r) {
		if (r.ptr == nullptr)
			return std::nullopt;
		EXPECT_EQ(r.dsize, 8);
		int64_t v;
		memcpy(&v, r.ptr, sizeof v);
		return v;
	}

	testsupport::scratchdir scratch_{"quorlin-index"};
	std::string dir_;
	std::string base_;
	Layout layout_;
};

// A damaged index, in three steps: build() makes the index of the history
// with dbz build, the damage calls (damage, cut, putvalue, or writing a
// file anew) spoil it, and check() or dbz() run the dbz command on it and
// return what an operator sees.
class DamageTest : public IndexTest {
public:
	// Runs the built dbz command in the scratch directory, with input on
	// its standard input.
	testsupport::runresult dbz(const std::vector<std::string> &args,
	                           const std::string &input = "") const {
		return testsupport::run(QUORLIN_BIN_DIR "/dbz", args,
		                        {.in = input, .cwd = dir_});
	}

	// Makes the index of "history" (which the test has written) afresh.
	void build() {
		testsupport::runresult r = dbz({"build", "-q", "history"});
		ASSERT_EQ(r.status, 0) << r.err;
	}

	// Cuts the file name to size bytes.
	void cut(const std::string &name, int64_t size) const {
		ASSERT_EQ(truncate(path(name).c_str(), size), 0) << path(name);
	}

	// Puts the untagged value v into slot of history.pag (this machine's
	// byte order, which a build here writes).
	void putvalue(int64_t slot, uint64_t v) const {
		testsupport::putslot(path("history.pag"), slot, v + 1);
	}

	// The slot that holds id's value, as a lookup finds it: the first slot
	// of id's probe whose value the lookup confirms.
	int64_t slotof(const std::string &id) {
		EXPECT_EQ(openbase("history"), 0);
		dbzprobewalk w;
		EXPECT_EQ(dbzprobestart(&w, key(id.c_str())), 0);
		dbzslot s;
		int64_t slot = -1;
		while (slot < 0 && dbzprobenext(&w, &s) > 0)
			if (s.candidate && dbzconfirm(key(id.c_str()), s.value) == 1)
				slot = s.slot;
		EXPECT_GE(slot, 0) << id;
		EXPECT_EQ(dbzdone(), 0);
		return slot;
	}

	// Runs dbz check on "history" (and the options before it).
	testsupport::runresult check(std::vector<std::string> options = {}) const {
		options.insert(options.begin(), "check");
		options.push_back("history");
		return dbz(options);
	}
};

}  // namespace dbztest

#endif  // QUORLIN_TESTS_INDEX_FIXTURE_H_
