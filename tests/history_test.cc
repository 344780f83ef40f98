// SPDX-License-Identifier: MIT
// history_test.cc: the history file's module: its line format and message
// ID checks, the forward reader, and reading a line at an offset.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "common/histread.h"
#include "common/history.h"
#include "dbz/dbz.h"
#include "tests/support.h"

namespace {

TEST(MessageIds, CheckAndLineSplit) {
	const struct {
		std::string line;
		bool hassep;
		std::string id;
		bool isid;
	} cases[] = {
	    {"<a@b>\t1~-\tx/1", true, "<a@b>", true},
	    {"<a@b>", false, "<a@b>", true},
	    {"<>\t1", true, "<>", true},
	    {"<\t1", true, "<", false},
	    {"a@b>\t1", true, "a@b>", false},
	    {"<a@b\t1", true, "<a@b", false},
	    {"", false, "", false},
	    {"\t<a@b>", true, "", false},
	    {"<a b@c>\t1", true, "<a b@c>", true},
	    {std::string("<a\0b>\t1", 7), true, std::string("<a\0b>", 5), true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		size_t idlen = 999;
		EXPECT_EQ(history::lineid(c.line.data(), c.line.size(), '\t', &idlen), c.hassep);
		ASSERT_LE(idlen, c.line.size());
		EXPECT_EQ(std::string(c.line.data(), idlen), c.id);
		EXPECT_EQ(history::isid(c.line.data(), idlen), c.isid);
	}
}

// The appended line, and the buffer it must fit with its NUL.
TEST(MessageIds, FormatLine) {
	const struct {
		const char *id;
		unsigned long now;
		size_t size;
		std::string line;  // empty: does not fit
	} cases[] = {
	    {"<a@b>", 0, 64, "<a@b>\t0~-\n"},
	    {"<a@b>", 1765432109, 64, "<a@b>\t1765432109~-\n"},
	    {"<a@b>", ULONG_MAX, 64, "<a@b>\t" + std::to_string(ULONG_MAX) + "~-\n"},
	    {"<a@b>", 7, 11, "<a@b>\t7~-\n"},
	    {"<a@b>", 7, 10, ""},
	    {"", 42, 8, "\t42~-\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.now));
		std::vector<char> buf(c.size, 'x');
		int n = history::formatline(buf.data(), buf.size(), c.id, c.now);
		if (c.line.empty()) {
			EXPECT_EQ(n, -1);
			continue;
		}
		ASSERT_EQ(n, static_cast<int>(c.line.size()));
		EXPECT_EQ(std::string(buf.data()), c.line);
	}
}

class HistReader : public ::testing::Test {
protected:
	void SetUp() override {
		dir_ = scratch_.dir();
		path_ = scratch_.path("history");
	}

	struct got {
		std::string text;
		int64_t length, offset, number;
		bool newline;
	};
	// Reads the whole file written with content.
	std::vector<got> readall(const std::string &content) {
		std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
		static history::histreader r;  // large; keep it off the stack
		std::vector<got> lines;
		EXPECT_TRUE(history::histopen(&r, path_.c_str()));
		EXPECT_EQ(r.size, static_cast<int64_t>(content.size()));
		history::histline l;
		int n;
		while ((n = history::histnext(&r, &l)) == 1) {
			EXPECT_EQ(l.text[l.len], '\0');
			lines.push_back({std::string(l.text, l.len), l.length, l.offset,
			                 l.number, l.newline});
		}
		EXPECT_EQ(n, 0);
		EXPECT_EQ(history::histnext(&r, &l), 0) << "end of file stays the end";
		EXPECT_EQ(history::histclose(&r), 0);
		return lines;
	}

	testsupport::scratchdir scratch_{"history_test"};
	std::string dir_, path_;
};

TEST_F(HistReader, OffsetsNumbersAndLastLine) {
	auto lines = readall(std::string("<a@b>\t1\n\n<c@d>\t2\0x\n<e@f>", 24));
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[0].text, "<a@b>\t1");
	EXPECT_EQ(lines[0].offset, 0);
	EXPECT_EQ(lines[1].text, "");
	EXPECT_EQ(lines[1].offset, 8);
	EXPECT_EQ(lines[2].text, std::string("<c@d>\t2\0x", 9)) << "NUL bytes kept";
	EXPECT_EQ(lines[2].offset, 9);
	EXPECT_EQ(lines[3].text, "<e@f>");
	EXPECT_EQ(lines[3].offset, 19);
	EXPECT_FALSE(lines[3].newline);
	for (size_t i = 0; i < 3; i++)
		EXPECT_TRUE(lines[i].newline);
	for (size_t i = 0; i < lines.size(); i++) {
		EXPECT_EQ(lines[i].number, static_cast<int64_t>(i + 1));
		EXPECT_EQ(lines[i].length, static_cast<int64_t>(lines[i].text.size()));
	}
}

TEST_F(HistReader, EmptyFileHasNoLines) {
	EXPECT_TRUE(readall("").empty());
	EXPECT_EQ(readall("\n").size(), 1u);
}

TEST_F(HistReader, LongLinesAreCutButCountedExactly) {
	// A line longer than what is kept, and lines that straddle the read
	// chunks, keep exact offsets and lengths.
	std::string longline(history::kLineKeep * 5 + 3, 'x');
	longline[0] = '<';
	std::string content = "<a@b>\t1\n" + longline + "\n";
	std::vector<int64_t> offsets;
	while (content.size() < 3 * history::kReadChunk) {
		offsets.push_back(static_cast<int64_t>(content.size()));
		content += "<" + std::to_string(content.size()) + "@h>\t1~-\n";
	}
	auto lines = readall(content);
	ASSERT_EQ(lines.size(), 2 + offsets.size());
	EXPECT_EQ(lines[1].offset, 8);
	EXPECT_EQ(lines[1].length, static_cast<int64_t>(longline.size()));
	EXPECT_EQ(lines[1].text, longline.substr(0, history::kLineKeep));
	for (size_t i = 0; i < offsets.size(); i++) {
		const got &g = lines[i + 2];
		ASSERT_EQ(g.offset, offsets[i]);
		ASSERT_EQ(g.text, "<" + std::to_string(offsets[i]) + "@h>\t1~-");
	}
}

TEST_F(HistReader, OpenFailsWithErrno) {
	static history::histreader r;
	errno = 0;
	EXPECT_FALSE(history::histopen(&r, (dir_ + "/missing").c_str()));
	EXPECT_EQ(errno, ENOENT);
	EXPECT_FALSE(history::histopen(&r, dir_.c_str()));
	EXPECT_EQ(errno, EISDIR);
}

// A line at an offset, whole by its descriptor and its ID through the
// index, wherever it lies: lines across the reader's blocks, a last line
// without its newline, offsets at and past the end.
TEST(LineAt, WholeLinesAndTheirIds) {
	testsupport::scratchdir scratch("history_test");
	std::string big(20000, 'x');
	big.replace(0, 7, "<big@h>");
	big[7] = '\t';
	// The newline of the second line is the last byte of the first block.
	std::string block(8191 - 6, 'y');
	block.replace(0, 6, "<bl@h>");
	const std::vector<std::string> lines = {"<a@b>\t1~-\n", block + "\n", big + "\n",
	                                        "<nosep@h>\n", "<last@h>\t9~-"};
	std::string content;
	std::vector<int64_t> at;
	for (const auto &l : lines) {
		at.push_back(static_cast<int64_t>(content.size()));
		content += l;
	}
	const std::string hist = scratch.path("history");
	scratch.write("history", content);
	dbzparams p;
	ASSERT_EQ(dbz_params(&p, 0, '\t', 'C', 0), 0);
	dbz_index *ix = nullptr;
	ASSERT_EQ(dbz_create(hist.c_str(), &p, 0, &ix), 0);
	int fd = open(hist.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);

	const struct {
		int64_t offset;
		std::string line;  // what lineat() reads
		int64_t idlen;     // what idat() returns
		std::string id;
	} cases[] = {
	    {at[0], lines[0], 5, "<a@b>"},
	    {at[1], lines[1], static_cast<int64_t>(block.size()), block},  // no tab: up to the newline
	    {at[2], lines[2], 7, "<big@h>"},
	    {at[2] + 7, big.substr(7) + "\n", 0, ""},  // inside a line: from there
	    {at[3], lines[3], 9, "<nosep@h>"},
	    {at[4], lines[4], 8, "<last@h>"},
	    {static_cast<int64_t>(content.size()), "", -1, ""},
	    {static_cast<int64_t>(content.size()) + 100, "", -1, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.offset);
		std::string got = "stale";
		ASSERT_TRUE(history::lineat(fd, c.offset, &got));
		EXPECT_EQ(got, c.line);
		char id[DBZ_MAXLOOKUPKEY + 2];
		int64_t n = history::idat(ix, c.offset, '\t', id, sizeof id - 1);
		if (c.id.size() > sizeof id - 1) {
			EXPECT_EQ(n, -1) << "longer than the room given";
			continue;
		}
		EXPECT_EQ(n, c.idlen);
		if (n >= 0) {
			EXPECT_EQ(std::string(id, static_cast<size_t>(n)), c.id);
		}
	}
	char id[16];
	EXPECT_EQ(history::idat(ix, at[2], '\t', id, 6), -1) << "an ID longer than buf";
	EXPECT_EQ(history::idat(ix, -1, '\t', id, sizeof id), -1);
	std::string got;
	close(fd);
	errno = 0;
	EXPECT_FALSE(history::lineat(fd, 0, &got));
	EXPECT_EQ(errno, EBADF);
	dbz_close(ix);
}

}  // namespace
