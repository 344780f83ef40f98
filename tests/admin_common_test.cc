// SPDX-License-Identifier: MIT
// admin_common_test.cc: the dbz command's shared helpers: number parsing,
// error prints, the history line reader, the message ID checks and the
// SHA-256 of backup manifests.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/histread.h"
#include "common/history.h"
#include "admin/cli.h"
#include "admin/sha256.h"
#include "tests/support.h"

namespace {

TEST(ParseNum, AcceptsWholeNumbersInRangeAndNamesBadValues) {
	const struct {
		const char *text;
		int64_t min, max;
		bool ok;
		int64_t value;
		const char *message;  // on stderr when !ok
	} cases[] = {
	    {"0", 0, 10, true, 0, ""},
	    {"10", 0, 10, true, 10, ""},
	    {"-3", -5, 5, true, -3, ""},
	    {"007", 0, 10, true, 7, ""},  // decimal, not octal
	    {"0x7F000000", 0, INT64_MAX, true, 0x7F000000, ""},
	    {"0XfF", 0, 1000, true, 255, ""},
	    {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX, ""},
	    {"-9223372036854775808", INT64_MIN, 0, true, INT64_MIN, ""},
	    {"", 0, 10, false, 0, "dbz: -s : invalid\n"},
	    {"12x", 0, 100, false, 0, "dbz: -s 12x: invalid\n"},
	    {" 12", 0, 100, false, 0, "dbz: -s  12: invalid\n"},
	    {"+12", 0, 100, false, 0, "dbz: -s +12: invalid\n"},
	    {"-", 0, 100, false, 0, "dbz: -s -: invalid\n"},
	    {"0x", 0, 100, false, 0, "dbz: -s 0x: invalid\n"},
	    {"0x1g", 0, 100, false, 0, "dbz: -s 0x1g: invalid\n"},
	    {"1", 2, 100, false, 0, "dbz: -s 1: too small\n"},
	    {"101", 2, 100, false, 0, "dbz: -s 101: too large\n"},
	    {"9223372036854775808", 0, INT64_MAX, false, 0,
	     "dbz: -s 9223372036854775808: too large\n"},
	    {"-9223372036854775809", INT64_MIN, 0, false, 0,
	     "dbz: -s -9223372036854775809: too small\n"},
	    {"0x10000000000000000", 0, INT64_MAX, false, 0,
	     "dbz: -s 0x10000000000000000: too large\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// The sentinel -12345 shows whether parsenum wrote to out: on success it must hold the
		// parsed value, and on failure it must still hold -12345.
		int64_t out = -12345;
		// Stderr is captured around the call alone, so the message can be compared byte for byte;
		// a good value must print nothing.
		testing::internal::CaptureStderr();
		// "-s" is the option name put into the message, as in "dbz: -s 12x: invalid"; text past
		// the int64 range counts as too large or too small, not invalid.
		bool ok = admin::parsenum(c.text, c.min, c.max, "-s", &out);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(ok, c.ok);
		EXPECT_EQ(err, c.message);
		EXPECT_EQ(out, c.ok ? c.value : -12345) << "untouched on failure";
	}
}

// The known answers of FIPS 180-4's examples and of lengths around a
// block's padding boundary, each fed whole and in pieces of every size
// from 1 to 70 bytes.
TEST(Sha256, KnownAnswersWholeAndInPieces) {
	// The lengths 55, 56 and 64 sit on the padding boundary: 55 bytes plus the 0x80 byte and the
	// 8-byte length fill one 64-byte block exactly, while 56 needs a second block.
	const struct {
		std::string text;
		const char *digest;
	} cases[] = {
	    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
	    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
	    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
	     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
	    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
	     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
	    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
	    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
	    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
	    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
	};
	for (const auto &c : cases) {
		// The whole text comes first, then pieces of 1, 7, 63, 64 and 70 bytes, so updates cross
		// block boundaries at different points.
		for (size_t piece : {c.text.size(), size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{70}}) {
			// A piece of 0 would never advance the loop; for empty text the loop body never runs,
			// so the empty digest is taken with no update at all.
			if (piece == 0 && !c.text.empty())
				continue;
			admin::sha256 h;
			admin::sha256init(&h);
			for (size_t at = 0; at < c.text.size(); at += piece)
				admin::sha256update(&h, c.text.data() + at, std::min(piece, c.text.size() - at));
			char hex[admin::kSha256Hex];
			admin::sha256hex(&h, hex);
			EXPECT_STREQ(hex, c.digest) << c.text.size() << " bytes in pieces of " << piece;
		}
	}
}

TEST(ErrorPrints, OneShapeAndErrnoKept) {
	testing::internal::CaptureStderr();
	errno = ENOENT;
	admin::syserr("%s", "h.dir");
	// syserr must leave errno as it found it, so a caller can still test errno after printing.
	EXPECT_EQ(errno, ENOENT);
	admin::syserrnum(EACCES, "%s: cannot create index", "h");
	// A code of 0 prints the message with no ": reason" suffix.
	admin::syserrnum(0, "%s: refused", "h");
	admin::errmsg("h:%d: bad", 3);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "dbz: h.dir: No such file or directory\n"
	          "dbz: h: cannot create index: Permission denied\n"
	          "dbz: h: refused\n"
	          "dbz: h:3: bad\n");
}

// lineid reports whether the separator was found and sets idlen to the bytes before it, or to the
// whole line; isid accepts any bytes, spaces and NULs included, between a leading '<' and a
// trailing '>'.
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
		// idlen starts at 999, so an unset or oversized length stops the case here, before the
		// string below reads past the line.
		ASSERT_LE(idlen, c.line.size());
		EXPECT_EQ(std::string(c.line.data(), idlen), c.id);
		EXPECT_EQ(history::isid(c.line.data(), idlen), c.isid);
	}
}

// The appended line, and the buffer it must fit with its NUL.
TEST(MessageIds, FormatLine) {
	// formatline returns the line's length without its NUL, or -1 when it does not fit:
	// "<a@b>\t7~-\n" is 10 bytes, so it needs 11 and a size of 10 fails.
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
		// The buffer is prefilled with 'x', so a missing NUL would show up in the string
		// comparison.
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

	// text holds at most kLineKeep bytes, while length is the line's full length without its
	// newline.
	struct got {
		std::string text;
		int64_t length, offset, number;
		bool newline;
	};
	// Reads the whole file written with content.
	std::vector<got> readall(const std::string &content) {
		// The temporary stream truncates the file and closes at the end of this statement, before
		// histopen reads it.
		std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
		static history::histreader r;  // large; keep it off the stack
		std::vector<got> lines;
		EXPECT_TRUE(history::histopen(&r, path_.c_str()));
		EXPECT_EQ(r.size, static_cast<int64_t>(content.size()));
		history::histline l;
		int n;
		// histnext gives 1 for each line and 0 at the end; anything else ends the loop and fails
		// the check below.
		while ((n = history::histnext(&r, &l)) == 1) {
			// The text is NUL-terminated at len, even when the line itself holds NUL bytes.
			EXPECT_EQ(l.text[l.len], '\0');
			lines.push_back({std::string(l.text, l.len), l.length, l.offset,
			                 l.number, l.newline});
		}
		EXPECT_EQ(n, 0);
		EXPECT_EQ(history::histnext(&r, &l), 0) << "end of file stays the end";
		EXPECT_EQ(history::histclose(&r), 0);
		return lines;
	}

	testsupport::scratchdir scratch_{"admin_common_test"};
	std::string dir_, path_;
};

TEST_F(HistReader, OffsetsNumbersAndLastLine) {
	// The 24 bytes are an 8-byte line at 0, an empty line at 8, a 10-byte line with a NUL at 9,
	// and 5 bytes at 19 with no final newline.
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
	// A last line without a newline is still returned, with newline false.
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
	// A lone newline is one empty line, unlike an empty file.
	EXPECT_EQ(readall("\n").size(), 1u);
}

TEST_F(HistReader, LongLinesAreCutButCountedExactly) {
	// A line longer than what is kept, and lines that straddle the read
	// chunks, keep exact offsets and lengths.
	std::string longline(history::kLineKeep * 5 + 3, 'x');
	longline[0] = '<';
	std::string content = "<a@b>\t1\n" + longline + "\n";
	std::vector<int64_t> offsets;
	// Lines are added until the file spans three read chunks, so some lines straddle chunk edges;
	// each ID holds its own offset, which lets the check below pair lines with offsets.
	while (content.size() < 3 * history::kReadChunk) {
		offsets.push_back(static_cast<int64_t>(content.size()));
		content += "<" + std::to_string(content.size()) + "@h>\t1~-\n";
	}
	auto lines = readall(content);
	ASSERT_EQ(lines.size(), 2 + offsets.size());
	EXPECT_EQ(lines[1].offset, 8);
	EXPECT_EQ(lines[1].length, static_cast<int64_t>(longline.size()));
	// Only the first kLineKeep bytes are kept, yet length counts all 5 * kLineKeep + 3.
	EXPECT_EQ(lines[1].text, longline.substr(0, history::kLineKeep));
	for (size_t i = 0; i < offsets.size(); i++) {
		const got &g = lines[i + 2];
		// ASSERT stops at the first wrong offset instead of reporting every line after it.
		ASSERT_EQ(g.offset, offsets[i]);
		ASSERT_EQ(g.text, "<" + std::to_string(offsets[i]) + "@h>\t1~-");
	}
}

TEST_F(HistReader, OpenFailsWithErrno) {
	static history::histreader r;
	errno = 0;
	// A failed histopen must leave errno set: ENOENT for a missing path, EISDIR for a directory.
	EXPECT_FALSE(history::histopen(&r, (dir_ + "/missing").c_str()));
	EXPECT_EQ(errno, ENOENT);
	EXPECT_FALSE(history::histopen(&r, dir_.c_str()));
	EXPECT_EQ(errno, EISDIR);
}

}  // namespace
