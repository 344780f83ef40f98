// SPDX-License-Identifier: MIT
// build_test.cc: creating and rebuilding indexes, and choosing table sizes
// and tag masks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbz/internal.h"
#include "tests/index_fixture.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

using testsupport::dirline;
using testsupport::kZeroCounts;
using testsupport::readfile;
using testsupport::writefile;

class BuildTest : public ::testing::Test {
protected:
	void SetUp() override {
		dbz::resetdefault();
		dir_ = scratch_.dir();
		base_ = dir_ + "/history";
	}
	void TearDown() override { dbz::resetdefault(); }
	std::string dirtext() { return readfile(base_ + ".dir"); }
	// Makes the index of a history of one line, id's, with dbzcreate (of
	// table size size) and one store, and closes it.
	void createwith(int64_t size, const std::string &id) {
		writefile(base_, id + "\t1~-\n");
		ASSERT_EQ(dbzcreate(base_.c_str(), size, '\t', 'C', 0), 0);
		std::string key = id;
		int64_t off = 0;
		dbzitem k{key.data(), static_cast<int32_t>(key.size() + 1)};
		ASSERT_EQ(dbzstore(k, dbzitem{reinterpret_cast<char *>(&off), 8}), 0);
		ASSERT_EQ(dbzdone(), 0);
	}
	bool exists(const std::string &suffix) { return fs::exists(base_ + suffix); }

	testsupport::scratchdir scratch_{"build_test"};
	std::string dir_, base_;
};

TEST(PickSize, Examples) {
	const struct {
		int64_t expected, size;
	} cases[] = {
	    {-5, 300007}, {0, 300007}, {1, 1},       {2, 41},
	    {27, 41},     {28, 43},    {100, 151},   {1000, 1511},
	    {200000, 300007},          {1000000, 1500007},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dbzpicksize(c.expected), c.size) << "expected " << c.expected;
}

TEST(PickSize, ResultIsPrimeAboveFirstCandidate) {
	for (int64_t n : {41, 500, 12345, 99999, 3000000}) {
		int64_t q = dbzpicksize(n);
		EXPECT_GE(q, ((n / 2) * 3) | 1) << n;
		for (int64_t d = 2; d * d <= q; d++)
			ASSERT_NE(q % d, 0) << n << " gave " << q << ", divisible by " << d;
	}
}

TEST(PickTagMask, Examples) {
	const struct {
		int32_t largest, mask;
	} cases[] = {
	    {0, 0x7F000000},
	    {16777215, 0x7F000000},
	    {16777216, 0x7E000000},
	    {1 << 25, 0x7C000000},
	    {(1 << 26) + 5, 0x78000000},
	    {1 << 27, 0x70000000},
	    {(1 << 28) | (1 << 25), 0x60000000},
	    {(1 << 29), 0x40000000},
	    {1073741824, 1},
	    {-1, 1},
	    {INT32_MIN, 0x7F000000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dbzpicktagmask(c.largest), c.mask) << "largest " << c.largest;
}

// The 64-bit choice: the field from bit 32, or from 4 bits above the
// largest value's highest bit, up to bit 61; bit 62 enables it.
TEST(PickTagMask64, Examples) {
	const int64_t from32 = (int64_t{1} << 62) - (int64_t{1} << 32);
	const struct {
		int64_t largest, mask;
	} cases[] = {
	    {0, from32},
	    {1000, from32},
	    {(int64_t{1} << 28) - 1, from32},                         // 16x fits 2^32
	    {int64_t{1} << 28, (int64_t{1} << 62) - (int64_t{1} << 33)},
	    {int64_t{3000000000}, (int64_t{1} << 62) - (int64_t{1} << 36)},
	    {(int64_t{1} << 57) - 1, int64_t{1} << 61},               // one bit left
	    {int64_t{1} << 57, 1},                                    // none left
	    {INT64_MAX, 1},
	    {-1, 1},
	    {INT64_MIN, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dbzpicktagmask64(c.largest), c.mask) << "largest " << c.largest;
}

// The largest value below which everything can be stored, for the layouts
// a .dir may hold.
TEST(MaxValue, BelowTheEnableBit) {
	const struct {
		int64_t flag, span;
		int32_t pos;
		int64_t max;
	} cases[] = {
	    {128, 124, 24, (int64_t{1} << 31) - 1},  // the defaults: 2 GiB
	    {128, 127, 24, (int64_t{1} << 31) - 1},
	    {4, 3, 0, 3},
	    {0, 0, 0, INT64_MAX},                     // no tags
	    {int64_t{1} << 30, (int64_t{1} << 30) - 1, 32, (int64_t{1} << 62) - 1},
	    {1, 0, 63, INT64_MAX},                    // enable bit 63
	};
	for (const auto &c : cases) {
		dbzparams p;
		dbz::readconf(nullptr, nullptr, &p);
		p.tagflag = c.flag;
		p.tagspan = c.span;
		p.tagpos = c.pos;
		EXPECT_EQ(dbzmaxvalue(&p), c.max) << c.flag << " " << c.span << " " << c.pos;
	}
}

// What a rebuild fits to the history: the table grows for the lines, and
// the layout moves when it cannot take 16 times the history with a tag.
TEST(FitConf, SizeAndLayout) {
	const int64_t g2 = int64_t{1} << 31;
	const struct {
		const char *name;
		int64_t flag, span;
		int32_t pos;
		int64_t entries, largest;
		int changed;
		int64_t size, newflag, newspan;
		int32_t newpos;
	} cases[] = {
	    {"room enough: kept", 128, 124, 24, -1, 4000000, 0, 300007, 128, 124, 24},
	    {"16x reaches the field: moved", 128, 124, 24, -1, 4194305, 1, 300007,
	     int64_t{1} << 30, (int64_t{1} << 30) - 1, 32},
	    {"past 2 GiB: moved", 128, 124, 24, -1, g2 + 1, 1, 300007,
	     int64_t{1} << 26, (int64_t{1} << 26) - 1, 36},
	    {"no tags: given a field", 0, 0, 0, -1, 100, 1, 300007, int64_t{1} << 30,
	     (int64_t{1} << 30) - 1, 32},
	    {"more lines than the table takes", 128, 124, 24, 1000000, 10, 1, 1500007,
	     128, 124, 24},
	    {"fewer lines: the table stays", 128, 124, 24, 1000, 10, 0, 300007, 128, 124,
	     24},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		dbzparams p;
		dbz::readconf(nullptr, nullptr, &p);
		p.tagflag = c.flag;
		p.tagspan = c.span;
		p.tagpos = c.pos;
		EXPECT_EQ(dbzfitconf(&p, c.entries, c.largest), c.changed);
		EXPECT_EQ(p.tablesize, c.size);
		EXPECT_EQ(p.tagflag, c.newflag);
		EXPECT_EQ(p.tagspan, c.newspan);
		EXPECT_EQ(p.tagpos, c.newpos);
	}
}

TEST(JoinPath, AppendsSuffix) {
	const struct {
		const char *name, *suffix, *joined;
	} cases[] = {
	    {"history", ".dir", "history.dir"},
	    {"/var/lib/news/history", ".pag", "/var/lib/news/history.pag"},
	    {"", "", ""},
	    {"a", "", "a"},
	};
	for (const auto &c : cases) {
		char *p = joinpath(c.name, c.suffix);
		ASSERT_NE(p, nullptr);
		EXPECT_STREQ(p, c.joined);
		free(p);
	}
}

// Every parameter of dbzcreate, as the .dir it writes shows it.
TEST_F(BuildTest, CreateWritesConfiguration) {
	const struct {
		int64_t size;
		int separator, casechar;
		int64_t tagmask;
		const char *fields;  // nullptr: the create must fail
	} cases[] = {
	    {0, '\t', 'C', 0, "300007 9 C 128 124 24"},
	    {2, '\t', 'C', 0, "2 9 C 128 124 24"},
	    {1, '\t', 'C', 0, nullptr},
	    {-7, '\t', 'C', 0, nullptr},
	    {1000, '\t', 0, 0, "1000 9 0 128 124 24"},
	    {1000, '\t', 'B', 0, "1000 9 0 128 124 24"},
	    {1000, '\t', '0', 0, "1000 9 0 128 124 24"},
	    {1000, '\t', 'b', 0, "1000 9 = 128 124 24"},
	    {1000, '\t', '=', 0, "1000 9 = 128 124 24"},
	    {1000, '\t', '?', 0, "1000 9 C 128 124 24"},
	    {1000, '\t', 'c', 0, nullptr},
	    {1000, ':', 'C', 0, "1000 58 C 128 124 24"},
	    {1000, 255, 'C', 0, "1000 -1 C 128 124 24"},
	    {1000, 0x13A, 'C', 0, "1000 58 C 128 124 24"},  // low 8 bits
	    {1000, '\t', 'C', 1, "1000 9 C 0 0 0"},
	    {1000, '\t', 'C', 0x7F000000, "1000 9 C 128 127 24"},
	    {1000, '\t', 'C', 0x7C000000, "1000 9 C 32 31 26"},
	    {1000, '\t', 'C', 3, "1000 9 C 4 3 0"},
	    {1000, '\t', 'C', INT64_MIN, nullptr},
	    {1000, '\t', 'C', -0x100, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "size " << c.size << " sep " << c.separator
		                                << " case " << c.casechar << " mask " << c.tagmask);
		fs::remove(base_ + ".dir");
		fs::remove(base_ + ".pag");
		int r = dbzcreate(base_.c_str(), c.size, c.separator, c.casechar, c.tagmask);
		if (c.fields == nullptr) {
			EXPECT_EQ(r, -1);
			EXPECT_FALSE(exists(".dir"));
			EXPECT_FALSE(exists(".pag"));
			EXPECT_FALSE(dbztest::isopen());
			continue;
		}
		ASSERT_EQ(r, 0);
		EXPECT_TRUE(dbztest::isopen()) << "the new index is left open";
		EXPECT_EQ(dbzdone(), 0);
		EXPECT_EQ(dirtext(), dirline(c.fields) + kZeroCounts + kZeroCounts);
		EXPECT_EQ(fs::file_size(base_ + ".pag"), 0u);
	}
}

TEST_F(BuildTest, CreateAndRebuildRefuseWhileAnIndexIsOpen) {
	ASSERT_EQ(dbzcreate(base_.c_str(), 100, '\t', 'C', 0), 0);
	std::string other = dir_ + "/other";
	writefile(other + ".dir", dirline("77 9 C 128 124 24") + kZeroCounts + kZeroCounts);
	EXPECT_EQ(dbzcreate(other.c_str(), 50, '\t', 'C', 0), -1);
	EXPECT_EQ(dbzrebuild(other.c_str(), other.c_str()), -1);
	EXPECT_EQ(dbzrebuildfor(other.c_str(), other.c_str(), 10, 10), -1);
	dbzparams p;
	ASSERT_EQ(dbz_params(&p, 50, '\t', 'C', 0), 0);
	EXPECT_EQ(dbzcreatefrom(other.c_str(), &p), -1);
	EXPECT_FALSE(fs::exists(other + ".pag"));
	EXPECT_EQ(dbztest::openparams().tablesize, 100) << "the open index is untouched";
	EXPECT_EQ(dbzdone(), 0);
}

// A round trip through each tag layout: keys stored under a fresh index
// are found again after a close and reopen, at their own values.
TEST_F(BuildTest, CreatedIndexStoresAndFindsUnderEveryTagLayout) {
	std::string history;
	std::vector<int64_t> offsets;
	for (int i = 0; i < 300; i++) {
		// Pad the lines so that offsets are multiples of 8, clear of the
		// three low bits that mask 3 gives to its tag.
		std::string line = "<" + std::to_string(i) + "@Host.Example>\t1~-\t";
		line.resize(((line.size() + 1 + 7) / 8) * 8 - 1, 'x');
		offsets.push_back(static_cast<int64_t>(history.size()));
		history += line + "\n";
	}
	writefile(base_, history);
	for (int64_t mask : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{0x7F000000},
	                     int64_t{0x7C000000}}) {
		SCOPED_TRACE(testing::Message() << "mask " << mask);
		ASSERT_EQ(dbzcreate(base_.c_str(), 41, '\t', 'C', mask), 0);
		for (int i = 0; i < 300; i++) {
			std::string id = "<" + std::to_string(i) + "@Host.Example>";
			dbzitem k{id.data(), static_cast<int32_t>(id.size() + 1)};
			dbzitem v{reinterpret_cast<char *>(&offsets[i]), 8};
			ASSERT_EQ(dbzstore(k, v), 0) << id;
		}
		ASSERT_EQ(dbzdone(), 0);
		ASSERT_EQ(dbzopen(base_.c_str()), 0);
		for (int i = 0; i < 300; i++) {
			std::string id = "<" + std::to_string(i) + "@host.example>";
			dbzitem k{id.data(), static_cast<int32_t>(id.size() + 1)};
			dbzitem r = dbzlookup(k);
			ASSERT_NE(r.ptr, nullptr) << id;
			int64_t got;
			memcpy(&got, r.ptr, 8);
			EXPECT_EQ(got, offsets[i]) << id;
		}
		ASSERT_EQ(dbzdone(), 0);
	}
}

// Values beyond 2^32 under the 64-bit layout: records of a sparse base
// file of 6 GiB, stored and found again after the .dir is read back.
TEST_F(BuildTest, LayoutOf64BitsStoresAndFindsValuesBeyond4GiB) {
	const int64_t size = int64_t{6} << 30;
	{
		std::ofstream f(base_);
	}
	ASSERT_EQ(truncate(base_.c_str(), size), 0);
	int fd = open(base_.c_str(), O_WRONLY);
	ASSERT_GE(fd, 0);
	std::vector<std::pair<std::string, int64_t>> records;
	for (int i = 0; i < 200; i++) {
		std::string id = "<" + std::to_string(i) + "@far.example>";
		int64_t off = (int64_t{4} << 30) + int64_t{i} * 1000003;
		std::string line = id + "\t1~-\n";
		ASSERT_EQ(pwrite(fd, line.data(), line.size(), off),
		          static_cast<ssize_t>(line.size()));
		records.emplace_back(id, off);
	}
	close(fd);

	int64_t mask = dbzpicktagmask64(size);
	ASSERT_EQ(mask, (int64_t{1} << 62) - (int64_t{1} << 37));
	ASSERT_EQ(dbzcreate(base_.c_str(), 401, '\t', 'C', mask), 0);
	for (auto &[id, off] : records) {
		dbzitem k{id.data(), static_cast<int32_t>(id.size() + 1)};
		ASSERT_EQ(dbzlookup(k).ptr, nullptr) << id;
		ASSERT_EQ(dbzstore(k, dbzitem{reinterpret_cast<char *>(&off), 8}), 0) << id;
	}
	ASSERT_EQ(dbzdone(), 0);
	EXPECT_EQ(dirtext().substr(0, dirtext().find('\n') + 1),
	          dirline("401 9 C 33554432 33554431 37"));

	ASSERT_EQ(dbzopen(base_.c_str()), 0);
	dbzinfo info;
	ASSERT_EQ(dbzgetinfo(&info), 0);
	EXPECT_EQ(info.params.untagged[0], 0) << "every value carried a tag";
	EXPECT_EQ(dbzmaxvalue(&info.params), (int64_t{1} << 62) - 1);
	for (auto &[id, off] : records) {
		dbzitem k{id.data(), static_cast<int32_t>(id.size() + 1)};
		dbzitem r = dbzlookup(k);
		ASSERT_NE(r.ptr, nullptr) << id;
		int64_t got;
		memcpy(&got, r.ptr, 8);
		EXPECT_EQ(got, off) << id;
	}
	std::string other = "<none@far.example>";
	EXPECT_EQ(dbzlookup(dbzitem{other.data(), static_cast<int32_t>(other.size() + 1)}).ptr,
	          nullptr);
	ASSERT_EQ(dbzdone(), 0);
}

// Lookups announced with dbzprefetch() find what plain lookups find: in
// the announced order, out of it, in another case, for keys never
// announced, and with stores of the missed keys between them.
TEST_F(BuildTest, AnnouncedLookupsFindWhatLookupsFind) {
	std::string history;
	std::vector<int64_t> offsets;
	for (int i = 0; i < 400; i++) {
		offsets.push_back(static_cast<int64_t>(history.size()));
		history += "<" + std::to_string(i) + "@Host.Example>\t1~-\n";
	}
	writefile(base_, history);
	dbzsetincore(1);
	ASSERT_EQ(dbzcreate(base_.c_str(), 601, '\t', 'C', 0), 0);
	auto id = [](int i, const char *host) {
		return "<" + std::to_string(i) + "@" + host + ">";
	};
	auto key = [](std::string &s) {
		return dbzitem{s.data(), static_cast<int32_t>(s.size() + 1)};
	};
	// The first 300 stored through announced lookups, eight ahead.
	std::vector<std::string> ids;
	for (int i = 0; i < 400; i++)
		ids.push_back(id(i, i % 2 ? "host.example" : "HOST.EXAMPLE"));
	for (int i = 0; i < 300 + 8; i++) {
		if (i < 300)
			dbzprefetch(key(ids[i]));
		if (i < 8)
			continue;
		int j = i - 8;
		ASSERT_EQ(dbzlookup(key(ids[j])).ptr, nullptr) << ids[j];
		ASSERT_EQ(dbzstore(key(ids[j]), dbzitem{reinterpret_cast<char *>(&offsets[j]), 8}),
		          0);
	}
	// Announced in one order and case, looked up in another; the last 100
	// are not in the index.
	for (int i = 399; i >= 0; i -= 3)
		dbzprefetch(key(ids[i]));
	for (int i = 0; i < 400; i++) {
		std::string other = id(i, i % 2 ? "Host.Example" : "host.example");
		dbzitem r = dbzlookup(key(other));
		if (i >= 300) {
			EXPECT_EQ(r.ptr, nullptr) << other;
			continue;
		}
		ASSERT_NE(r.ptr, nullptr) << other;
		int64_t got;
		memcpy(&got, r.ptr, 8);
		EXPECT_EQ(got, offsets[i]) << other;
	}
	ASSERT_EQ(dbzdone(), 0);
	dbzprefetch(key(ids[0]));  // no index open: nothing happens
}

TEST_F(BuildTest, CreateTruncatesAnExistingIndex) {
	std::string id = "<a@b>";
	dbzitem k{id.data(), 6};
	createwith(0, id);
	ASSERT_GT(fs::file_size(base_ + ".pag"), 0u);

	ASSERT_EQ(dbzcreate(base_.c_str(), 0, '\t', 'C', 0), 0);
	EXPECT_EQ(dbzlookup(k).ptr, nullptr) << "the old slots are gone";
	ASSERT_EQ(dbzdone(), 0);
	EXPECT_EQ(fs::file_size(base_ + ".pag"), 0u);
	EXPECT_EQ(dirtext(), dirline("300007 9 C 128 124 24") + kZeroCounts + kZeroCounts);
}

// Rebuilding, seen through the .dir text before and after: the usage and
// untagged histories move on one period, the size follows the busiest
// period, and a tag field that values reached into narrows by one bit.
TEST_F(BuildTest, RebuildDerivesConfigurationFromOldStatistics) {
	const struct {
		const char *name;
		std::string before, after;
	} cases[] = {
	    {"no stores on record: never shrinks, at least the default",
	     dirline("1000 9 C 128 124 24") + kZeroCounts + kZeroCounts,
	     dirline("300007 9 C 128 124 24") + kZeroCounts + kZeroCounts},
	    {"no stores, larger old table kept",
	     dirline("400009 9 C 128 124 24") + kZeroCounts + kZeroCounts,
	     dirline("400009 9 C 128 124 24") + kZeroCounts + kZeroCounts},
	    {"full history: follows the busiest period, shrinking",
	     dirline("500009 9 C 128 124 24") +
	         "1 2 3 4 5 1000 7 8 9 10 11\n" + kZeroCounts,
	     dirline("1511 9 C 128 124 24") + "0 1 2 3 4 5 1000 7 8 9 10\n" + kZeroCounts},
	    {"oldest period dropped but still counted for the size",
	     dirline("20 9 C 128 124 24") + "5 4 3 2 1 0 0 0 0 0 9\n" + kZeroCounts,
	     dirline("41 9 C 128 124 24") + "0 5 4 3 2 1 0 0 0 0 0\n" + kZeroCounts},
	    {"a period without stores: the old size stays when larger",
	     dirline("100 9 C 128 124 24") + "5 4 3 2 1 0 0 0 0 0 9\n" + kZeroCounts,
	     dirline("100 9 C 128 124 24") + "0 5 4 3 2 1 0 0 0 0 0\n" + kZeroCounts},
	    {"untagged stores narrow the default field",
	     dirline("100 9 C 128 124 24") + kZeroCounts + "3 1 0 0 0 0 0 0 0 0 7\n",
	     dirline("300007 9 C 128 120 24") + kZeroCounts + "0 3 1 0 0 0 0 0 0 0 0\n"},
	    {"untagged stores narrow a full field",
	     dirline("100 9 C 128 127 24") + kZeroCounts + "1 0 0 0 0 0 0 0 0 0 0\n",
	     dirline("300007 9 C 128 126 24") + kZeroCounts + "0 1 0 0 0 0 0 0 0 0 0\n"},
	    {"a one-bit field is given up, with its enable bit",
	     dirline("100 9 C 2 1 30") + kZeroCounts + "4 0 0 0 0 0 0 0 0 0 0\n",
	     dirline("300007 9 C 0 0 30") + kZeroCounts + "0 4 0 0 0 0 0 0 0 0 0\n"},
	    {"untagged only in older periods: layout unchanged",
	     dirline("100 9 C 128 124 24") + kZeroCounts + "0 5 0 0 0 0 0 0 0 0 0\n",
	     dirline("300007 9 C 128 124 24") + kZeroCounts + "0 0 5 0 0 0 0 0 0 0 0\n"},
	    {"case mode, separator and foreign byte order carry over",
	     "dbz 3 100 58 = 128 124 24 8 0 1 2 3 4 5 6 7\n" + kZeroCounts,
	     "dbz 3 300007 58 = 128 124 24 8 0 1 2 3 4 5 6 7\n" + kZeroCounts + kZeroCounts},
	    {"an empty old .dir stands for the defaults", "",
	     dirline("300007 9 C 128 124 24") + kZeroCounts + kZeroCounts},
	};
	std::string old = dir_ + "/old";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		writefile(old + ".dir", c.before);
		writefile(old + ".pag", std::string(64, '\x01'));
		ASSERT_EQ(dbzrebuild(base_.c_str(), old.c_str()), 0);
		EXPECT_EQ(dbztest::openparams().legacy, 0);
		EXPECT_EQ(dbzdone(), 0);
		EXPECT_EQ(dirtext(), c.after);
		EXPECT_EQ(fs::file_size(base_ + ".pag"), 0u);
		EXPECT_EQ(readfile(old + ".dir"), c.before) << "the old .dir is only read";
	}
}

// dbzrebuildfor() is dbzrebuild() with the configuration fitted to the
// history: the table grows for its entries, the layout moves when the
// history outgrows it, and -1 leaves either part as dbzrebuild() derives it.
TEST_F(BuildTest, RebuildForFitsTheDerivedConfigurationToTheHistory) {
	const std::string usage = "7 0 0 0 0 0 0 0 0 0 0\n", moved = "0 7 0 0 0 0 0 0 0 0 0\n";
	const struct {
		const char *name;
		int64_t entries, largest;
		const char *fields;
	} cases[] = {
	    {"as dbzrebuild", -1, -1, "100 9 C 128 124 24"},
	    {"fewer entries than the table takes", 50, 1000, "100 9 C 128 124 24"},
	    {"more entries: a larger table", 1000000, 1000, "1500007 9 C 128 124 24"},
	    {"a history past the layout: moved", -1, 4194305, "100 9 C 1073741824 1073741823 32"},
	};
	std::string old = dir_ + "/old";
	writefile(old + ".dir", dirline("100 9 C 128 124 24") + usage + kZeroCounts);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(dbzrebuildfor(base_.c_str(), old.c_str(), c.entries, c.largest), 0);
		EXPECT_TRUE(dbztest::isopen());
		EXPECT_EQ(dbzdone(), 0);
		EXPECT_EQ(dirtext(), dirline(c.fields) + moved + kZeroCounts);
		EXPECT_EQ(fs::file_size(base_ + ".pag"), 0u);
	}
	fs::remove(old + ".dir");
	EXPECT_EQ(dbzrebuildfor(base_.c_str(), old.c_str(), 10, 10), -1);
	EXPECT_FALSE(dbztest::isopen());
}

// dbzcreatefrom() writes a configuration whole, its counts included, and
// opens the index; the legacy mark is not carried. An unusable one fails.
TEST_F(BuildTest, CreateFromWritesTheWholeConfiguration) {
	dbzparams p;
	ASSERT_EQ(dbz_params(&p, 1000, ':', '=', 0), 0);
	p.usage[0] = 5;
	p.usage[3] = 2;
	p.untagged[1] = 4;
	p.legacy = 1;
	ASSERT_EQ(dbzcreatefrom(base_.c_str(), &p), 0);
	EXPECT_TRUE(dbztest::isopen());
	EXPECT_EQ(dbztest::openparams().legacy, 0);
	EXPECT_EQ(dbzdone(), 0);
	EXPECT_EQ(dirtext(), dirline("1000 58 = 128 124 24") + "5 0 0 2 0 0 0 0 0 0 0\n" +
	                         "0 4 0 0 0 0 0 0 0 0 0\n");
	EXPECT_EQ(fs::file_size(base_ + ".pag"), 0u);

	p.tablesize = 0;  // no slot to store in
	errno = 0;
	EXPECT_EQ(dbzcreatefrom(base_.c_str(), &p), -1);
	EXPECT_EQ(errno, EDOM);
	EXPECT_FALSE(dbztest::isopen());
}

TEST_F(BuildTest, RebuildInPlaceEmptiesTheIndex) {
	std::string id = "<x@y>";
	dbzitem k{id.data(), 6};
	createwith(41, id);

	ASSERT_EQ(dbzrebuild(base_.c_str(), base_.c_str()), 0);
	EXPECT_EQ(dbzlookup(k).ptr, nullptr);
	ASSERT_EQ(dbzdone(), 0);
	// One store and ten empty periods: the table never shrinks.
	EXPECT_EQ(dirtext(), dirline("41 9 C 128 124 24") +
	                         "0 1 0 0 0 0 0 0 0 0 0\n" + kZeroCounts);
}

TEST_F(BuildTest, RebuildFailsWithoutAUsableOldConfiguration) {
	const struct {
		const char *name;
		const char *olddir;  // nullptr: no old .dir at all
	} cases[] = {
	    {"missing", nullptr},
	    {"only a newline", "\n"},
	    {"wrong version", "dbz 4 100 9 C 128 124 24 8 7 6 5 4 3 2 1 0\n"},
	    {"usage line cut short", "dbz 3 100 9 C 128 124 24 8 7 6 5 4 3 2 1 0\n1 2 3"},
	};
	std::string old = dir_ + "/old";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fs::remove(old + ".dir");
		if (c.olddir != nullptr)
			writefile(old + ".dir", c.olddir);
		EXPECT_EQ(dbzrebuild(base_.c_str(), old.c_str()), -1);
		EXPECT_FALSE(exists(".dir"));
		EXPECT_FALSE(exists(".pag"));
		EXPECT_FALSE(dbztest::isopen());
	}
}

}  // namespace
