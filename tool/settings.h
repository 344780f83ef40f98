// SPDX-License-Identifier: MIT
// settings.h: what the command line sets, fixed once the options are read.
#ifndef QUORLIN_TOOL_SETTINGS_H_
#define QUORLIN_TOOL_SETTINGS_H_

#include <cstdint>
#include <string>

namespace quorlin {

struct settings {
	bool reportonly;         // -d: print what would be done, change nothing
	bool cancelids;          // -c: also record the derived cancel IDs
	bool norecord;           // -r: never record an unseen ID
	bool incore;             // the index's first table in memory (not -i)
	bool summary;            // -l: a summary line to the system log
	int32_t descriptor;      // -a: hand article paths to this fd; -1 none
	const char *histfile;    // -h
	const char *spooldir;    // -s
	char *logprefix;         // log format up to its first '#'
	char *logmark;           // last '+' of the format, or nullptr
	const char *logsuffix;   // log format after its last '#'
	// The default format, writable: the split writes into the format.
	char defaultformat[4];
};

extern settings config;

// Puts the defaults back.
void resetsettings();
// True when the run may record: neither -d nor -r.
inline bool records() { return !config.reportonly && !config.norecord; }

// Reads the options into config and returns the log format; --help and
// --version and usage errors exit.
char *options(int argc, char **argv);

// The history's name as the operator knows it: a relative -h is taken
// under the spool.
std::string histpath();

// The line after a start-up error print that names the path involved and
// the fix.
void hint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Splits format in place into logprefix, logmark and logsuffix.
void splitlogformat(char *format);

}  // namespace quorlin

#endif  // QUORLIN_TOOL_SETTINGS_H_
