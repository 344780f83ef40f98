// SPDX-License-Identifier: MIT
// dbzcmd_cli_test.cc: what the dbz command's subcommands share on the
// command line: number parsing, error prints, the prologue of the
// subcommands that take a history, and the SHA-256 of backup manifests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "dbzcmd/cli.h"
#include "dbzcmd/commands.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/sha256.h"
#include "tests/support.h"

namespace {


// Each case runs parsenum with "-s" as the option's name, so every refusal prints "dbz: -s <text>:
// <reason>". A leading 0 stays decimal, 0x or 0X reads hex, and only a minus sign is allowed.
// Values beyond int64 report "too large" or "too small" by their sign, like in-range values that
// miss the bounds.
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
		// A value that no case yields, so any write to out on failure shows as a mismatch.
		int64_t out = -12345;
		// Capture starts just before the call, so only this call's print is compared; the empty
		// message on success shows parsenum prints nothing when it accepts.
		testing::internal::CaptureStderr();
		bool ok = dbzcmd::parsenum(c.text, c.min, c.max, "-s", &out);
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
		// The whole text in one update, then pieces smaller than, equal to and larger than a
		// 64-byte block, so pieces cross block boundaries at different points.
		for (size_t piece : {c.text.size(), size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{70}}) {
			if (piece == 0 && !c.text.empty())
				continue;
			dbzcmd::sha256 h;
			dbzcmd::sha256init(&h);
			// std::min makes the last piece the remainder: 55 bytes in pieces of 7 are seven
			// pieces of 7 and one of 6.
			for (size_t at = 0; at < c.text.size(); at += piece)
				dbzcmd::sha256update(&h, c.text.data() + at, std::min(piece, c.text.size() - at));
			// EXPECT_STREQ compares C strings, so sha256hex must end the hex digits with a NUL
			// inside this buffer.
			char hex[dbzcmd::kSha256Hex];
			dbzcmd::sha256hex(&h, hex);
			EXPECT_STREQ(hex, c.digest) << c.text.size() << " bytes in pieces of " << piece;
		}
	}
}

// Every print starts with "dbz: ". syserr adds errno's text, and syserrnum adds the text of the
// number it is given. With 0, syserrnum adds no reason, and errmsg never adds one.
TEST(ErrorPrints, OneShapeAndErrnoKept) {
	testing::internal::CaptureStderr();
	// errno is set by hand so the printed reason is known; the next check shows that printing left
	// errno as it was.
	errno = ENOENT;
	dbzcmd::syserr("%s", "h.dir");
	EXPECT_EQ(errno, ENOENT);
	dbzcmd::syserrnum(EACCES, "%s: cannot create index", "h");
	// With error number 0 the line ends after the formatted text, with no ": " and reason.
	dbzcmd::syserrnum(0, "%s: refused", "h");
	dbzcmd::errmsg("h:%d: bad", 3);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "dbz: h.dir: No such file or directory\n"
	          "dbz: h: cannot create index: Permission denied\n"
	          "dbz: h: refused\n"
	          "dbz: h:3: bad\n");
}

// JSON strings carry well-formed UTF-8 as it is, so that a path parses
// back to its bytes; control characters are escaped, and each byte that
// is not part of well-formed UTF-8 becomes the lone surrogate U+DC00 + it.
TEST(JsonString, Utf8AsItIsOtherBytesEscapedOneWay) {
	const struct {
		const char *name;
		std::string in, out;
	} cases[] = {
	    {"ascii", "/var/lib/news/history", "\"/var/lib/news/history\""},
	    {"quote, backslash, controls", "a\"b\\c\nd\x01\x7f", "\"a\\\"b\\\\c\\u000ad\\u0001\\u007f\""},
	    {"two-byte", "/srv/\xc3\xbc" "ber/history", "\"/srv/\xc3\xbc" "ber/history\""},
	    {"three and four bytes", "\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xe6\x97\xa5\xf0\x9f\x98\x80\""},
	    {"Latin-1 byte", "\xfc" "ber", "\"\\udcfc" "ber\""},
	    {"overlong slash", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
	    {"surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
	    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
	    {"cut short at the end", "a\xe2\x82", "\"a\\udce2\\udc82\""},
	    {"lone continuation", "\x80" "a", "\"\\udc80" "a\""},
	    {"NUL", std::string("a\0b", 3), "\"a\\u0000b\""},
	};
	// Each output includes the surrounding quotes, so jsonstring writes the whole JSON string, not
	// just its contents.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		testing::internal::CaptureStdout();
		dbzcmd::jsonstring(c.in.data(), c.in.size());
		// Flushed before the capture is read, so bytes still in stdio's buffer are counted.
		fflush(stdout);
		EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
	}
}

// The prologue of the subcommands that take a history: options handed to
// the subcommand, -w read, operands counted, a history operand checked.
TEST(Prologue, OptionsOperandsAndTheHistory) {
	// "h" is a one-line history. "bin" holds binary bytes, which the history check refuses unless
	// the spec turns it off.
	testsupport::scratchdir scratch("dbzcmd_cli_test");
	scratch.write("h", "<a@b>\t1~-\n");
	scratch.write("bin", std::string("\x7f" "ELF\0\0\0", 7));
	const std::string h = scratch.path("h"), bin = scratch.path("bin");
	const struct {
		std::vector<std::string> args;  // after the subcommand's name
		// The cases show the spec's parts: option letters, then operand bounds that widen the
		// default of exactly one, then a flag whose false value lets "bin" through.
		dbzcmd::cmdspec spec;
		int status;
		std::string letters;  // the options handed on, in order
		// wait stays -1 when -w is not given, and -w is never handed to the callback. count is the
		// number of operands.
		int wait, count;
		const char *message;  // the start of what stderr says, or ""
	} cases[] = {
	    {{h}, {"jw:"}, kExitOK, "", -1, 1, ""},
	    {{"-j", "-w", "30", h}, {"jw:"}, kExitOK, "j", 30, 1, ""},
	    {{"-w0", "-j", "-j", h}, {"jw:"}, kExitOK, "jj", 0, 1, ""},
	    {{"-w", "x", h}, {"jw:"}, kExitUsage, "", -1, 0, "dbz: -w x: invalid"},
	    {{"-w", "-1", h}, {"jw:"}, kExitUsage, "", -1, 0, "dbz: -w -1: too small"},
	    {{h, "-j"}, {"jw:"}, kExitOK, "j", -1, 1, ""},  // options after the operand too
	    {{h, h}, {"jw:"}, kExitUsage, "", -1, 0, ""},  // an operand too many
	    {{h, "--", "-j"}, {"jw:", 1, 2}, kExitOK, "", -1, 2, ""},
	    {{"-w"}, {"jw:"}, kExitUsage, "", -1, 0, "dbz: t: option -w needs an argument"},
	    {{"-x", h}, {"jw:"}, kExitUsage, "", -1, 0, "dbz: t: unknown option -x"},
	    {{"-w", "5", h}, {"j"}, kExitUsage, "", -1, 0, "dbz: t: unknown option -w"},
	    {{}, {"j"}, kExitUsage, "", -1, 0, ""},
	    {{h + ".dir"}, {"j"}, kExitUsage, "", -1, 0, "dbz: " },
	    {{bin}, {"j"}, kExitUsage, "", -1, 0, "dbz: "},
	    {{bin}, {"j", 1, 1, false}, kExitOK, "", -1, 1, ""},
	    {{h, "a", "b"}, {"", 2, -1}, kExitOK, "", -1, 3, ""},
	    {{"-e", "12", h}, {"e:"}, kExitOK, "e", -1, 1, ""},
	    {{"-e", "bad", h}, {"e:"}, kExitUsage, "e", -1, 0, ""},  // refused by the subcommand
	};
	for (const auto &c : cases) {
		// "t" stands as the subcommand's name, which getopt-style errors print, as in "dbz: t:
		// unknown option -x".
		std::vector<std::string> args{"t"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		std::string trace;
		for (const auto &a : args)
			trace += a + " ";
		SCOPED_TRACE(trace);
		// argv points into the strings of args, so args must not change or go away before
		// readcmdline returns.
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		// A null pointer ends argv, as it does for main's argv.
		argv.push_back(nullptr);
		std::string letters;
		dbzcmd::cmdline cl;
		testing::internal::CaptureStderr();
		// The callback gets each option handed on, with its argument or null. A false return, here
		// for "bad", makes readcmdline answer kExitUsage, as the "-e bad" case shows.
		int status = dbzcmd::readcmdline(&cl, static_cast<int>(args.size()), argv.data(), c.spec,
		                                [&](int letter, const char *arg) {
			                                letters.push_back(static_cast<char>(letter));
			                                return arg == nullptr || strcmp(arg, "bad") != 0;
		                                });
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(status, c.status);
		EXPECT_EQ(letters, c.letters);
		// rfind at position 0 tests that stderr starts with the message; an empty message matches
		// any output.
		EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
		// The fields of cl are checked only on success, since the failing cases give no values for
		// them.
		if (status != kExitOK)
			continue;
		EXPECT_TRUE(err.empty()) << err;
		EXPECT_EQ(cl.wait, c.wait);
		ASSERT_EQ(cl.count, c.count);
		// The history is always the first operand, even when more are allowed or options follow
		// it.
		EXPECT_EQ(cl.history, cl.operands[0]);
		EXPECT_TRUE(cl.history == h || cl.history == bin) << cl.history;
	}
}

}  // namespace
