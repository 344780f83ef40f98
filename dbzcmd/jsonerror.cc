// SPDX-License-Identifier: MIT
// jsonerror.cc: the dbz command's failures as JSON, built from the last
// message the command printed (common/report.h).
#include "dbzcmd/jsonerror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "common/report.h"

namespace dbzcmd {

namespace {

bool wanted = false;
bool answered = false;

// The fix of a failure whose kind tells nothing more.
constexpr const char *kSeeMessage = "see the message; dbz(1) describes the command";

void field(const char *name, const std::string &text, bool null) {
	printf("\"%s\": ", name);
	if (null)
		fputs("null", stdout);
	else
		jsonstring(text.data(), text.size());
}

// What the failure asks for: the command the message names ('run "..."',
// or a message that ends "... with dbz COMMAND"), else what its kind of
// failure needs.
std::string fixfor(const char *subcommand, int status, const char *text, int errnum) {
	if (const char *run = strstr(text, "run \"")) {
		const char *end = strchr(run + 5, '"');
		if (end != nullptr)
			return std::string(run + 5, static_cast<size_t>(end - run - 5));
	}
	if (const char *with = strstr(text, "with dbz "))
		return std::string(with + 5);
	if (status == kExitUsage)
		return std::string("see \"dbz help ") + subcommand + "\"";
	if (strstr(text, "giving up") != nullptr)
		return "try again when the lock is free (dbz status shows who holds it), or wait "
		       "longer with -w";
	switch (errnum) {
	case ENOENT:
		return "check the path: the history, its .dir and its .pag must exist (dbz build "
		       "makes an index)";
	case EACCES:
	case EPERM:
	case EROFS:
		return "run as a user who may read and write the files, such as the history's owner";
	case ENOSPC:
	case EDQUOT:
	case EFBIG:
		return "free space on the file system, or raise the file-size limit";
	default:
		return kSeeMessage;
	}
}

}  // namespace

void jsonerrors() {
	wanted = true;
}

void jsonanswered() {
	answered = true;
}

void jsonfailure(const char *subcommand, int status) {
	const common::lastmessage &last = common::lastreport();
	if (!wanted && status == kExitFail && last.any) {
		// In plain text too, a failure names what mends it, unless its
		// message does.
		std::string fix = fixfor(subcommand, status, last.text, last.errnum);
		if (fix != kSeeMessage && strstr(last.text, fix.c_str()) == nullptr)
			fprintf(stderr, "%s: fix: %s\n", kProgram, fix.c_str());
		return;
	}
	if (!wanted || status == kExitOK || answered)
		return;
	std::string error = last.any ? last.text : "failed";
	if (last.any && last.errnum != 0)
		error += std::string(": ") + strerror(last.errnum);
	// The file is what the message names first ("<file>: ..."), but for a
	// usage error, whose first word is the subcommand or the option.
	std::string path;
	bool nopath = true;
	if (last.any && status != kExitUsage) {
		const char *colon = strstr(last.text, ": ");
		size_t len = colon != nullptr ? static_cast<size_t>(colon - last.text) : strlen(last.text);
		path.assign(last.text, len);
		nopath = path.empty() || path.find(' ') != std::string::npos || path == "stdout" ||
		         path == "stdin";
	}
	fputs("{", stdout);
	field("error", error, false);
	fputs(", ", stdout);
	field("path", path, nopath);
	fputs(", ", stdout);
	field("fix", fixfor(subcommand, status, last.any ? last.text : "", last.any ? last.errnum : 0),
	      false);
	fputs("}\n", stdout);
	fflush(stdout);
}

}  // namespace dbzcmd
