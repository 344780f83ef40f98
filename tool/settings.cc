// SPDX-License-Identifier: MIT
// settings.cc: the options of a run and their defaults.
#include "tool/settings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "common/paths.h"
#include "common/report.h"
#include "version.h"

namespace quorlin {

settings config;

void resetsettings() {
	config = settings{};
	config.incore = true;
	config.descriptor = -1;
	config.histfile = QUORLIN_PATH_HISTORY;
	config.spooldir = QUORLIN_PATH_SPOOL;
	config.logsuffix = "";
	memcpy(config.defaultformat, "+ #", sizeof config.defaultformat);
}

namespace {

constexpr const char *kSynopsis =
    "[-d] [-i] [-l] [-c] [-r] [-f logformat] [-h histfile] [-s spooldir] "
    "[-a descriptor]";

// What --help prints after the usage line: each option's meaning.
constexpr const char *kHelp =
    "\n"
    "Reads message IDs on standard input. An ID the history records is\n"
    "cancelled (its article files are removed); an unseen ID is recorded (a\n"
    "history line is appended and the ID indexed).\n"
    "\n"
    "  -d             report only: print the unlink lines and the history lines\n"
    "                 that would be appended; change nothing\n"
    "  -i             do not keep the index's first table in memory\n"
    "  -l             write a summary line to the system log at the end\n"
    "  -c             also record the derived cancel ID <cancel.ID> of every ID\n"
    "  -r             never record unseen IDs\n"
    "  -f logformat   log line format (default \"+ #\"): the text before the\n"
    "                 first '#', the ID, the text after the last '#'; the last\n"
    "                 '+' becomes '-' for a cancelled ID\n"
    "  -h histfile    the history file (default " QUORLIN_PATH_HISTORY "); a\n"
    "                 relative name is taken under the spool directory\n"
    "  -s spooldir    the spool and working directory (default " QUORLIN_PATH_SPOOL ")\n"
    "  -a descriptor  write article paths to this open descriptor instead of\n"
    "                 removing the files\n"
    "  --help         print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Exit status: 0 at the end of input, 1 on a usage error or a start-up\n"
    "failure. See quorlin(1).\n";

[[noreturn]] void usage(const char *name) {
	fprintf(stderr, "usage: %s %s\n", name, kSynopsis);
	exit(1);
}

// Answers --help and --version, which come before getopt sees the
// options: anywhere among the options, up to "--" or the first operand.
// Every other long option is getopt's to refuse as usage.
void longoptions(int argc, char **argv) {
	const char *name = argc > 0 ? argv[0] : "quorlin";
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (strcmp(arg, "--help") == 0) {
			printf("usage: %s %s\n%s", name, kSynopsis, kHelp);
			exit(fflush(stdout) == 0 ? 0 : 1);
		}
		if (strcmp(arg, "--version") == 0) {
			printf("quorlin %s\n", QUORLIN_VERSION);
			exit(fflush(stdout) == 0 ? 0 : 1);
		}
		if (arg[0] != '-' || arg[1] == '\0' || strcmp(arg, "--") == 0)
			return;
		// An option that takes an argument and ends its word takes the
		// next one, which is no option then.
		if (arg[1] != '-' && strchr("fhsa", arg[strlen(arg) - 1]) != nullptr &&
		    strspn(arg + 1, "dilcr") == strlen(arg) - 2)
			i++;
	}
}

// Reads the argument of -a: an optional '-' and decimal digits within the
// range of an int, nothing else. Any other text would be read as some
// descriptor the caller did not mean (atoi makes "fd5" standard input), so
// it is a usage error that names the option and its argument.
int32_t descriptorarg(const char *name, const char *arg) {
	const char *digits = arg[0] == '-' ? arg + 1 : arg;
	bool number = digits[0] != '\0' && strspn(digits, "0123456789") == strlen(digits);
	errno = 0;
	long value = number ? strtol(arg, nullptr, 10) : 0;
	if (!number || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
		fprintf(stderr, "%s: option -a: '%s' is %s\n", name, arg,
		        number ? "out of range" : "not a decimal number");
		usage(name);
	}
	return static_cast<int32_t>(value);
}

}  // namespace

char *options(int argc, char **argv) {
	const char *name = argc > 0 ? argv[0] : "quorlin";
	longoptions(argc, argv);
	char *logformat = config.defaultformat;
	// '+': options end at the first operand, also with GNU getopt.
	int ch;
	while ((ch = getopt(argc, argv, "+dilcrf:h:s:a:")) != -1) {
		switch (ch) {
		case 'd':
			config.reportonly = true;
			break;
		case 'i':
			config.incore = false;
			break;
		case 'l':
			config.summary = true;
			break;
		case 'c':
			config.cancelids = true;
			break;
		case 'r':
			config.norecord = true;
			break;
		case 'f':
			logformat = optarg;
			break;
		case 'h':
			config.histfile = optarg;
			break;
		case 's':
			config.spooldir = optarg;
			break;
		case 'a':
			config.descriptor = descriptorarg(name, optarg);
			break;
		default:
			usage(name);
		}
	}
	return logformat;
}
// The history's name as the operator knows it: a relative -h is taken
// under the spool.
std::string histpath() {
	if (config.histfile[0] == '/')
		return config.histfile;
	std::string spool = config.spooldir;
	if (!spool.empty() && spool.back() != '/')
		spool += '/';
	return spool + config.histfile;
}

// The line after a start-up error print that names the path involved and
// the fix.
void hint(const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	common::vreport(0, "quorlin", fmt, ap);
	va_end(ap);
}

void splitlogformat(char *format) {
	config.logprefix = format;
	config.logmark = nullptr;
	config.logsuffix = "";
	for (char *c = format; *c != '\0'; c++) {
		if (*c == '#') {
			*c = '\0';
			config.logsuffix = c + 1;
		} else if (*c == '+') {
			config.logmark = c;
		}
	}
}

}  // namespace quorlin
