// SPDX-License-Identifier: MIT
// dbz.cc: the dbz command: picks the subcommand from its table, which
// holds each subcommand's synopsis, and answers --help and --version.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "common/paths.h"
#include "dbz/dbz.h"
#include "dbzcmd/jsonerror.h"
#include "version.h"

namespace {

struct subcommand {
	const char *name;
	const char *synopsis;  // the arguments after "dbz name"
	const char *purpose;   // one line for the help text
	const char *options;   // what each option means, for "dbz help name"
	int (*run)(int argc, char **argv);
	// With -j: the flags (options without an argument) that -j may share
	// a word with, as in "-bj"; nullptr for a subcommand without -j.
	const char *jsonflags = nullptr;
};

// The option every subcommand that takes the lock has.
#define WAIT_OPTION \
	"  -w seconds    give up waiting for the history's lock after this long\n" \
	"                (0: at once; default: as long as it takes)\n"

// The default table size as text, for the help.
#define TEXTOF(n) #n
#define NUMBERTEXT(n) TEXTOF(n)
#define DEFAULTSIZE NUMBERTEXT(DBZ_DEFAULTSIZE)

// The subcommands. A new one is one entry here and its cmd_ procedure.
const subcommand kSubcommands[] = {
    {"create", "[-f] [-s size | -e expected] [-F separator] [-C casechar] "
               "[-t tagmask] [-w seconds] base",
     "make an empty index for base",
     "  -f            empty an index that holds entries (refused without)\n"
     "  -s size       slots of one table, at least 2 (default " DEFAULTSIZE ")\n"
     "  -e expected   size the table for this many entries\n"
     "  -F separator  the byte after a key in a base file record: a character\n"
     "                other than a digit, or its code 0-255 (default 9, a tab)\n"
     "  -C casechar   key folding: 0 or B none, = or b the whole key, C or ?\n"
     "                from the first '@' on (default C)\n"
     "  -t tagmask    the value bits that hold the tag: 0 the default layout,\n"
     "                1 no tags (default: room for 16 times the base file's\n"
     "                size, and at least 4 GiB)\n"
     WAIT_OPTION,
     cmd_create},
    {"build", "[-e expected] [-q] [-w seconds] history",
     "index the history anew, sized for its lines",
     "  -e expected   size the table for this many lines instead of counting\n"
     "  -q            no progress display, no notice of a wait for the lock\n"
     WAIT_OPTION,
     cmd_build},
    {"rebuild", "[-q] [-w seconds] history",
     "index the history anew, sized from the old statistics and the lines",
     "  -q            no progress display, no notice of a wait for the lock\n"
     WAIT_OPTION,
     cmd_rebuild},
    {"stats", "[-b] [-j] history",
     "report the index's configuration, load, probe lengths and health",
     "  -b            brief: one line from the .dir, the files and a sample\n"
     "                of slots and of the history's last lines\n"
     "  -j            one JSON object instead of the text report\n"
     "  exit status 0 healthy, 1 wants attention, 3 cannot read\n",
     cmd_stats, "bj"},
    {"check", "[-j] [-w seconds] history",
     "cross-check the index and the history both ways",
     "  -j            one JSON object with the counts and the first 100\n"
     "                disagreements\n"
     WAIT_OPTION,
     cmd_check, "j"},
    {"lookup", "history id ... | history -",
     "print the history lines of message IDs (from standard input with -)",
     "  -             read the IDs from standard input, one per line\n",
     cmd_lookup},
    {"dump", "[-s] history",
     "print the index's entries, \"ID<tab>offset\" in history order",
     "  -s            every slot in use instead: table, slot, stored word,\n"
     "                tag, offset and ID\n"
     "  exit status 1 when entries point at no history line\n",
     cmd_dump},
    {"status", "[-j] history",
     "show who holds the history's lock and who waits for it",
     "  -j            one JSON object instead of the text\n",
     cmd_status, "j"},
    {"repair", "[-a] [-w seconds] history",
     "store the lines a crash left unindexed at the history's end",
     "  -a            look at every line of the history, not only its tail\n"
     WAIT_OPTION,
     cmd_repair},
    {"expire", "[-n] [-f] [-d days] [-r days] [-s spooldir] [-a descriptor] "
               "[-w seconds] [-q] [-j] history",
     "remove old articles, strip and drop old lines, index anew",
     "  -n            report what would be removed, stripped and dropped;\n"
     "                change nothing; it checks what the expiry checks\n"
     "  -f            expire also when the spool holds none of the files to\n"
     "                remove or more than 90% of the lines would go\n"
     "  -d days       lines that arrived longer ago lose their files and\n"
     "                locations (default 10)\n"
     "  -r days       lines that arrived longer ago are dropped (default the\n"
     "                larger of 14 and -d)\n"
     "  -s spooldir   the spool the article files lie in (default " QUORLIN_PATH_SPOOL ")\n"
     "  -a descriptor write the article paths to this open descriptor instead\n"
     "                of removing the files\n"
     "  -q            no progress display, no notice of a wait for the lock\n"
     "  -j            the summary as one JSON object\n"
     WAIT_OPTION,
     cmd_expire, "nfqj"},
    {"backup", "[-q] [-w seconds] history directory | -V directory",
     "copy the history and its index, as one moment saw them, into a new "
     "directory; or verify such a copy",
     "  -q            no progress display, no notice of a wait for the lock\n"
     WAIT_OPTION
     "  directory     where the copy goes: a new directory, or an empty one;\n"
     "                it appears only once the copy is whole\n"
     "  -V directory  verify a backup: each file's size and SHA-256 against\n"
     "                its MANIFEST (exit status 0 all agree, 1 not)\n",
     cmd_backup},
    {"restore", "[-f] [-q] [-w seconds] backup history",
     "put a backup in place of the history and its index, as one commit",
     "  -f            restore also when the history holds lines whose IDs the\n"
     "                backup lacks (recorded since it was made): they are lost\n"
     "  -q            no progress display on a terminal\n"
     WAIT_OPTION
     "  backup        a directory made by dbz backup; it must verify first\n",
     cmd_restore},
};

const subcommand *find(const char *name) {
	for (const subcommand &c : kSubcommands)
		if (strcmp(name, c.name) == 0)
			return &c;
	return nullptr;
}

// The usage lines of every subcommand (or of one), to out.
void usage(FILE *out, const subcommand *only) {
	const char *lead = "usage:";
	for (const subcommand &c : kSubcommands) {
		if (only != nullptr && only != &c)
			continue;
		fprintf(out, "%s dbz %s %s\n", lead, c.name, c.synopsis);
		lead = "      ";
	}
	if (only == nullptr)
		fprintf(out, "%s dbz help [command]\n%s dbz --version\n", lead, lead);
}

// The answer to a request for help: the usage on standard output, and what
// the subcommands do; for one subcommand, what its options mean.
int help(const subcommand *only) {
	usage(stdout, only);
	putchar('\n');
	for (const subcommand &c : kSubcommands)
		if (only == nullptr || only == &c)
			printf("  %-8s %s\n", c.name, c.purpose);
	if (only != nullptr)
		printf("\n%s", only->options);
	return dbzcmd::stdoutflushed() ? kExitOK : kExitFail;
}

// Tells whether the arguments after the subcommand's name ask for JSON: -j
// among the options (before "--"), alone or after other flags in one word.
// For an unknown subcommand (c null), a word "-j" anywhere.
bool wantsjson(const subcommand *c, int argc, char **argv) {
	for (int i = 2; i < argc && strcmp(argv[i], "--") != 0; i++) {
		if (c == nullptr || c->jsonflags == nullptr) {
			if (c == nullptr && strcmp(argv[i], "-j") == 0)
				return true;
			continue;
		}
		if (argv[i][0] != '-')
			continue;
		for (const char *p = argv[i] + 1; *p != '\0' && strchr(c->jsonflags, *p) != nullptr; p++)
			if (*p == 'j')
				return true;
	}
	return false;
}

bool ishelp(const char *arg) {
	return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

}  // namespace

int main(int argc, char **argv) {
	if (argc < 2) {
		usage(stderr, nullptr);
		return kExitUsage;
	}
	const char *name = argv[1];
	if (ishelp(name) || strcmp(name, "help") == 0) {
		if (argc > 2 && strcmp(name, "help") == 0) {
			const subcommand *c = find(argv[2]);
			if (c == nullptr) {
				dbzcmd::errmsg("unknown command: %s", argv[2]);
				usage(stderr, nullptr);
				return kExitUsage;
			}
			return help(c);
		}
		return help(nullptr);
	}
	if (strcmp(name, "--version") == 0) {
		printf("%s (quorlin) %s\n", dbzcmd::kProgram, QUORLIN_VERSION);
		return dbzcmd::stdoutflushed() ? kExitOK : kExitFail;
	}
	const subcommand *c = find(name);
	if (wantsjson(c, argc, argv))
		dbzcmd::jsonerrors();
	if (c == nullptr) {
		dbzcmd::errmsg("unknown command: %s", name);
		usage(stderr, nullptr);
		dbzcmd::jsonfailure(name, kExitUsage);
		return kExitUsage;
	}
	// "--help" anywhere before "--", or "-h" as the only argument, asks
	// for the subcommand's usage; no subcommand has an option -h.
	for (int i = 2; i < argc && strcmp(argv[i], "--") != 0; i++)
		if (strcmp(argv[i], "--help") == 0 || (argc == 3 && ishelp(argv[i])))
			return help(c);
	// A file-size limit makes the write that reaches it fail, which is
	// reported like any failed write, instead of killing the command.
	signal(SIGXFSZ, SIG_IGN);
	int status = c->run(argc - 1, argv + 1);
	if (status == kExitUsage)
		usage(stderr, c);
	dbzcmd::jsonfailure(c->name, status);
	return status;
}
