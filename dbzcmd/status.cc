// SPDX-License-Identifier: MIT
// status.cc: dbz status: who holds the history's lock and who waits for it,
// read from the locks themselves in /proc/locks.
//
// The history lock is flock(2) on the history file (common/lock.h): each
// holder shows as a FLOCK lock on the file's inode, READ for a shared
// holder and WRITE for an exclusive one, and a process blocked in flock(2)
// (flock(1), a backup script) as the same line marked "->". The quorlin
// and dbz commands do not block: they poll, and mark their wait with a
// POSIX read lock on the history at offset 2^62, one byte long for an
// exclusive wish and two for a shared one.
//
// For each process: its ID, its command name and arguments (/proc/PID), the
// lock's mode, and since when: the system keeps no time for a lock, so this
// is when the process started, which is when a command that locks at its
// start took or began to wait for the lock. A process of another user may
// hide its name and arguments; a lock taken by a process that has since
// ended (its descriptor inherited by another) has neither.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dbzcmd/commands.h"
#include "dbzcmd/cli.h"
#include "dbzcmd/prologue.h"
#include "dbzcmd/jsonerror.h"
#include "common/lock.h"

namespace {

// Where a waiter marks its wish, as /proc/locks shows it.
constexpr auto kWishByte = static_cast<unsigned long long>(common::kWantByte);

struct lockentry {
	long pid;
	bool holds;        // holds the lock; else waits for it
	bool marked;       // waits by polling, with the mark; else blocked
	const char *mode;  // "shared", "exclusive" or "unknown"
	bool samedevice;   // the device number matches the history's
};

// What /proc tells of a process.
struct process {
	std::string name;  // /proc/PID/comm, or empty
	std::string args;  // /proc/PID/cmdline, blanks between the words
	time_t started;    // -1 when unknown
};

// The time the system booted, from /proc/stat; -1 when unknown.
time_t boottime() {
	FILE *f = fopen("/proc/stat", "re");
	if (f == nullptr)
		return -1;
	char line[256];
	long long btime = -1;
	while (fgets(line, sizeof line, f) != nullptr)
		if (sscanf(line, "btime %lld", &btime) == 1)
			break;
	fclose(f);
	return static_cast<time_t>(btime);
}

process describe(long pid, time_t booted) {
	process p{"", "", -1};
	char path[64];
	snprintf(path, sizeof path, "/proc/%ld/comm", pid);
	if (FILE *f = fopen(path, "re")) {
		char name[64];
		if (fgets(name, sizeof name, f) != nullptr) {
			name[strcspn(name, "\n")] = '\0';
			p.name = name;
		}
		fclose(f);
	}
	snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
	if (FILE *f = fopen(path, "re")) {
		char buf[1024];
		size_t n = fread(buf, 1, sizeof buf, f);
		fclose(f);
		while (n > 0 && buf[n - 1] == '\0')
			n--;
		for (size_t i = 0; i < n; i++)
			p.args += buf[i] == '\0' ? ' ' : buf[i];
	}
	// The 22nd field of /proc/PID/stat is the start in clock ticks since
	// boot; the command name (field 2) may hold blanks and parentheses, so
	// the fields are counted from its closing parenthesis.
	snprintf(path, sizeof path, "/proc/%ld/stat", pid);
	if (FILE *f = fopen(path, "re")) {
		char buf[1024];
		size_t n = fread(buf, 1, sizeof buf - 1, f);
		fclose(f);
		buf[n] = '\0';
		const char *rest = strrchr(buf, ')');
		unsigned long long ticks;
		if (rest != nullptr && booted >= 0 &&
		    sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d "
		                     "%*d %*d %*d %*d %llu",
		           &ticks) == 1) {
			long hz = sysconf(_SC_CLK_TCK);
			if (hz > 0)
				p.started = booted + static_cast<time_t>(ticks / static_cast<unsigned long long>(hz));
		}
	}
	return p;
}

// The locks on the file whose device and inode st gives, from /proc/locks.
// false when /proc/locks cannot be read.
bool readlocks(const struct stat &st, std::vector<lockentry> *out) {
	FILE *f = fopen("/proc/locks", "re");
	if (f == nullptr)
		return false;
	char line[512];
	while (fgets(line, sizeof line, f) != nullptr) {
		// "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
		// "2: -> FLOCK  ADVISORY  READ 1235 08:01:5678 0 EOF"
		// "3: POSIX  ADVISORY  READ 1236 08:01:5678 4611686018427387904 4611686018427387904"
		char *p = strchr(line, ':');
		if (p == nullptr)
			continue;
		p++;
		bool blocked = false;
		char kind[16], type[16], dev[64], start[32], end[32];
		long pid;
		int used = 0;
		if (sscanf(p, " -> %n", &used) == 0 && used > 0) {
			blocked = true;
			p += used;
		}
		if (sscanf(p, " %15s %*s %15s %ld %63s %31s %31s", kind, type, &pid, dev, start, end) != 6)
			continue;
		unsigned maj, min;
		unsigned long long ino;
		if (sscanf(dev, "%x:%x:%llu", &maj, &min, &ino) != 3 ||
		    ino != static_cast<unsigned long long>(st.st_ino))
			continue;
		lockentry e{pid, false, false, "unknown",
		            maj == major(st.st_dev) && min == minor(st.st_dev)};
		bool write = strcmp(type, "WRITE") == 0;
		if (strcmp(kind, "FLOCK") == 0) {
			e.holds = !blocked;
			e.mode = write ? "exclusive" : "shared";
		} else if (strcmp(kind, "POSIX") == 0 && !blocked && !write &&
		           strtoull(start, nullptr, 10) == kWishByte) {
			e.marked = true;
			unsigned long long last = strtoull(end, nullptr, 10);
			e.mode = last == kWishByte ? "exclusive" : last == kWishByte + 1 ? "shared" : "unknown";
		} else {
			continue;
		}
		out->push_back(e);
	}
	fclose(f);
	// Some file systems (overlays) show another device number there: the
	// inode alone decides only when no lock names the device.
	bool anysame = false;
	for (const lockentry &e : *out)
		anysame |= e.samedevice;
	if (anysame) {
		std::vector<lockentry> same;
		for (const lockentry &e : *out)
			if (e.samedevice)
				same.push_back(e);
		*out = same;
	}
	return true;
}

void isotime(time_t t, char *buf, size_t size) {
	struct tm tm;
	if (t < 0 || gmtime_r(&t, &tm) == nullptr || strftime(buf, size, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
		snprintf(buf, size, "-");
}

void jsontext(const std::string &text) {
	if (text.empty())
		fputs("null", stdout);
	else
		dbzcmd::jsonstring(text.data(), text.size());
}

}  // namespace

int cmd_status(int argc, char **argv) {
	bool json = false;
	dbzcmd::cmdline cl;
	if (int status = dbzcmd::readcmdline(&cl, argc, argv, {"j"}, &json))
		return status;
	const char *history = cl.history;
	struct stat st;
	if (stat(history, &st) != 0) {
		dbzcmd::syserr("%s", history);
		return kExitFail;
	}
	std::vector<lockentry> locks;
	if (!readlocks(st, &locks)) {
		dbzcmd::syserr("/proc/locks: the system's locks cannot be read");
		return kExitFail;
	}
	// Holders first, then waiters, each with what /proc tells of it.
	struct row {
		lockentry lock;
		process proc;
		char since[32];
	};
	std::vector<row> rows;
	time_t booted = boottime();
	for (bool holders : {true, false})
		for (const lockentry &e : locks)
			if (e.holds == holders) {
				rows.push_back(row{e, describe(e.pid, booted), {}});
				isotime(rows.back().proc.started, rows.back().since, sizeof rows.back().since);
			}
	if (json) {
		dbzcmd::jsonanswered();
		fputs("{\"history\":", stdout);
		dbzcmd::jsonstring(history, strlen(history));
		for (bool holders : {true, false}) {
			printf(",\"%s\":[", holders ? "holders" : "waiters");
			const char *sep = "";
			for (const row &r : rows) {
				if (r.lock.holds != holders)
					continue;
				printf("%s{\"pid\":%ld,\"command\":", sep, r.lock.pid);
				jsontext(r.proc.name);
				fputs(",\"args\":", stdout);
				jsontext(r.proc.args);
				printf(",\"mode\":\"%s\"", r.lock.mode);
				if (!holders)
					printf(",\"waits\":\"%s\"", r.lock.marked ? "polling" : "blocked");
				if (r.proc.started < 0)
					fputs(",\"since\":null}", stdout);
				else
					printf(",\"since\":\"%s\"}", r.since);
				sep = ",";
			}
			putchar(']');
		}
		puts("}");
	} else if (rows.empty()) {
		printf("%s: not locked, and nobody waits\n", history);
	} else {
		printf("%-7s %-8s %-10s %-20s %s\n", "STATE", "PID", "MODE", "SINCE", "COMMAND");
		for (const row &r : rows) {
			const std::string &p = r.proc.args, &n = r.proc.name;
			printf("%-7s %-8ld %-10s %-20s %s\n", r.lock.holds ? "holds" : "waits", r.lock.pid,
			       r.lock.mode, r.since, !p.empty() ? p.c_str() : !n.empty() ? n.c_str() : "-");
		}
	}
	return dbzcmd::stdoutflushed() ? kExitOK : kExitFail;
}
