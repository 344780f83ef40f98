// SPDX-License-Identifier: MIT
// process.cc: the work on one ID: cancelling a recorded ID (do_one) and
// recording an unseen one (do_new).
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>

#include "common/articles.h"
#include "common/history.h"
#include "common/report.h"
#include "dbz/dbz.h"
#include "tool/output.h"
#include "tool/process.h"
#include "tool/record.h"
#include "tool/settings.h"

namespace quorlin {

runcounts counts;

namespace {

// Prints the log line of id with mark ('-' cancelled, '+' recorded) put at
// the format's mark; an empty prefix turns log lines off.
void logline(const char *id, char mark) {
	if (config.logprefix[0] == '\0')
		return;
	if (config.logmark != nullptr)
		*config.logmark = mark;
	// printf("%s%s%s\n") without parsing the format for every ID.
	out(config.logprefix, strlen(config.logprefix));
	out(id, strlen(id));
	out(config.logsuffix, strlen(config.logsuffix));
	out("\n", 1);
}

// The -a descriptor's write, which never holds a run.
bool descwrite(int fd, const char *text, size_t n) {
	return fdwrite(fd, text, n, output.descpoll);
}

// Disposes of the article file at path, listed for id: prints it (-d),
// hands it to the descriptor (-a), or removes it. A file that is gone
// already is no failure; any other failed removal is reported with its
// path, a failing descriptor once for the run. Returns whether a file was
// looked for in the spool.
bool dispose(const char *id, char *path) {
	if (config.reportonly) {
		out("unlink ", 7);
		out(path, strlen(path));
		out("\n", 1);
		return false;
	}
	articles::disposal to{AT_FDCWD, config.descriptor};
	articles::outcome done = articles::dispose(to, path, descwrite);
	if (done == articles::outcome::removed)
		counts.found++;
	if (done != articles::outcome::failed)
		return config.descriptor < 0;
	if (config.descriptor < 0) {
		fprintf(stderr, "warning: %s unlink %s: %s\n", id, path, strerror(errno));
	} else if (!counts.descwarned) {
		fprintf(stderr, "warning: %s write to descriptor %d: %s\n", id,
		        config.descriptor, strerror(errno));
		counts.descwarned = true;
	}
	return config.descriptor < 0;
}

}  // namespace

void checkspool() {
	if (counts.found > 0 || counts.sought < kWrongSpoolFiles)
		return;
	fprintf(stderr,
	        "warning: none of the %d files of %d cancelled IDs is in the spool %s: is -s "
	        "right?\n",
	        counts.sought, counts.soughtids, config.spooldir);
	counts.spoolwarned = true;
}

void do_one(const char *id, int cancel) {
	size_t idlen = strlen(id);
	int64_t offset;
	// A cancel's history line comes with the lookup, from the index's read
	// of the history that confirmed the ID (its mapping), not through
	// histstream: what a seek and one fgets() of kLineBytes there would
	// read. Only a miss is recorded: a lookup that failed (a read error,
	// entries that point outside the history) may have missed a known ID,
	// which recording would append twice and never cancel.
	char *line = record.histline;
	dbzitem key = dbzidkey(id, idlen);
	errno = 0;
	int found = cancel ? dbz_getline(record.rec.index, key.ptr, static_cast<size_t>(key.dsize),
	                                 &offset, line, kLineBytes)
	                   : history::findid(record.rec.index, id, idlen, &offset);
	if (found == DBZ_NOTFOUND) {
		do_new(id);
		return;
	}
	if (found != 0) {
		fprintf(stderr, "do_one: %s: lookup failed, ID left alone: %s: run \"dbz check %s\"\n",
		        id, dbz_strerror(found), histpath().c_str());
		counts.unlooked++;
		return;
	}
	if (!cancel)
		return;
	if (offset < 0) {
		errno = EINVAL;
		perror("do_one: fseek");
		return;
	}
	if (line[0] == '\0') {
		common::errprint("do_one: fgets", "no history line at the indexed offset");
		return;
	}
	size_t len = strlen(line);
	if (len == 0 || line[len - 1] != '\n')
		fprintf(stderr, "warning: %s long history line\n", id);

	articles::locations locs;
	articles::start(&locs, line, false);
	int32_t sought = 0;
	char *path;
	articles::location kind;
	while ((kind = articles::next(&locs, &path)) != articles::location::end &&
	       kind != articles::location::cut) {
		if (kind == articles::location::outside) {
			fprintf(stderr,
			        "warning: %s article location %s is outside the spool, "
			        "left alone\n",
			        id, path);
			continue;
		}
		sought += dispose(id, path);
		counts.files_deleted++;  // whatever became of the file
	}
	if (sought > 0) {
		counts.sought += sought;
		counts.soughtids++;
		if (!counts.spoolwarned)
			checkspool();
	}
	logline(id, '-');
	counts.arts_deleted++;
}

void do_new(const char *id) {
	unsigned long now = static_cast<unsigned long>(time(nullptr));
	if (config.norecord)
		return;
	if (config.reportonly) {
		int n = history::formatline(record.histline, sizeof record.histline, id, now);
		if (n > 0)
			out(record.histline, static_cast<size_t>(n));
	} else {
		// An ID from the input loop is shorter than a line buffer, so the
		// history line always fits.
		int n = history::formatline(record.histline, sizeof record.histline, id, now);
		if (n < 0) {
			fprintf(stderr, "do_new: %s: message ID too long\n", id);
			return;
		}
		if (history::record(&record.rec, id, strlen(id), record.histline,
		                    static_cast<size_t>(n)) < 0) {
			if (record.rec.changed) {
				tellchanged();
				fprintf(stderr, "do_new: %s: not recorded: the history changed under this run\n",
				        id);
			}
			return;
		}
	}
	logline(id, '+');
	counts.arts_added++;
}

}  // namespace quorlin
