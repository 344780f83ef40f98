// crashstates.cc: the states a power loss can leave, replayed and judged.
//
// A recording run of quorlin (with a checkpoint in the middle) is traced
// with strace: every write, positioned write, seek, sync and truncation of
// the history, its .dir and its .pag, with the bytes written. From the
// trace the tool rebuilds the files as the disk may hold them after a
// power loss at any point of the run: for each file, what its last sync
// made durable, then a prefix of its writes since (in order; the last one
// kept may be torn in half, or leave zeros where the file grew but its new
// blocks did not reach the disk). On each state it checks:
//
//   - no wrong answer: every ID dbz lookup finds prints its own line;
//   - the index opens, or the refusal names the fix (dbz build);
//   - quorlin's start-up check warns when IDs whose lines are durable are
//     missing from the index;
//   - after dbz repair (without -a), every ID whose line is durable is
//     found.
//
// usage: crashstates bindir [states]
//
// With states, that many states are drawn at random (a fixed seed) from
// the whole space; without, the whole space is tried: every crash point,
// and at each every combination of the files' prefixes, each with its last
// write whole, torn or zeros. Prints the counts; exits 1 when any state
// fails a check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace {

using testsupport::runopts;
using testsupport::runresult;

// The three files of the index, by their suffix after the history's name.
const char *const kSuffixes[] = {"", ".dir", ".pag"};
constexpr int kFiles = 3;

// One traced event on a file: a write of data at offset, a sync, or a
// truncation to size.
struct event {
	enum kind { write, sync, truncate } what;
	int file;
	int64_t offset;  // write: where; truncate: the new size
	std::string data;
	double time;     // when, in seconds since the epoch
};

// Decodes strace's -xx string ("\x3c\x61...") at s; returns the bytes.
std::string unhex(const std::string &s) {
	std::string out;
	for (size_t i = 0; i + 3 < s.size() + 1; i += 4)
		out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
	return out;
}

// The file a "<path>" annotation of strace -y names, or -1.
int fileof(const std::string &line, size_t from, const std::string &history) {
	size_t a = line.find('<', from), b = line.find('>', a);
	if (a == std::string::npos || b == std::string::npos)
		return -1;
	std::string path = unhex(line.substr(a + 1, b - a - 1));
	for (int f = 0; f < kFiles; f++)
		if (path == history + kSuffixes[f])
			return f;
	return -1;
}

// Reads the trace into events. Positions are followed per descriptor:
// set by a seek, moved by a write; a descriptor in append mode writes at
// the file's end.
std::vector<event> parsetrace(const std::string &log, const std::string &history,
                              std::vector<std::string> start) {
	std::vector<event> events;
	std::map<int, int64_t> pos;
	std::map<int, bool> append;
	std::vector<int64_t> size(kFiles);
	for (int f = 0; f < kFiles; f++)
		size[f] = static_cast<int64_t>(start[f].size());
	size_t at = 0;
	while (at < log.size()) {
		size_t nl = log.find('\n', at);
		std::string l = log.substr(at, nl - at);
		at = nl == std::string::npos ? log.size() : nl + 1;
		// Each line begins with its time (strace -ttt).
		size_t blank = l.find(' ');
		if (blank == std::string::npos)
			continue;
		double when = atof(l.c_str());
		l = l.substr(blank + 1);
		size_t paren = l.find('(');
		if (paren == std::string::npos)
			continue;
		std::string call = l.substr(0, paren);
		size_t eq = l.rfind(" = ");
		if (eq == std::string::npos)
			continue;
		int64_t result = atoll(l.c_str() + eq + 3);
		if (call == "openat") {
			int f = fileof(l, eq, history);
			if (f >= 0 && result >= 0) {
				pos[static_cast<int>(result)] = 0;
				append[static_cast<int>(result)] = l.find("O_APPEND") < eq;
				if (l.find("O_TRUNC") < eq) {
					events.push_back({event::truncate, f, 0, "", when});
					size[f] = 0;
				}
			}
			continue;
		}
		int fd = atoi(l.c_str() + paren + 1);
		int f = fileof(l, paren, history);
		if (f < 0 || result < 0)
			continue;
		if (call == "fcntl" && l.find("F_SETFL") != std::string::npos) {
			append[fd] = l.find("O_APPEND") < eq;
		} else if (call == "lseek") {
			pos[fd] = result;
		} else if (call == "write" || call == "pwrite64") {
			size_t q1 = l.find('"'), q2 = l.find('"', q1 + 1);
			std::string data = unhex(l.substr(q1 + 1, q2 - q1 - 1)).substr(
			    0, static_cast<size_t>(result));
			int64_t off;
			if (call == "pwrite64")
				off = atoll(l.c_str() + l.rfind(", ", eq) + 2);
			else
				off = append[fd] ? size[f] : pos[fd];
			if (call == "write")
				pos[fd] = off + result;
			events.push_back({event::write, f, off, data, when});
			size[f] = std::max(size[f], off + result);
		} else if (call == "fsync" || call == "fdatasync") {
			events.push_back({event::sync, f, 0, "", when});
		} else if (call == "ftruncate") {
			int64_t to = atoll(l.c_str() + l.find(", ") + 2);
			events.push_back({event::truncate, f, to, "", when});
			size[f] = to;
		}
	}
	return events;
}

void put(std::string &file, int64_t off, const std::string &data) {
	size_t end = static_cast<size_t>(off) + data.size();
	if (file.size() < end)
		file.resize(end, '\0');
	file.replace(static_cast<size_t>(off), data.size(), data);
}

// How the last kept write of a file is kept.
enum tear { whole, half, zeros };

// The files as a power loss after the first k events leaves them, keeping
// keep[f] of each file's unsynced writes, the last one as tears[f] says.
std::vector<std::string> state(const std::vector<event> &ev, size_t k,
                               const std::vector<std::string> &start, const int *keep,
                               const tear *tears, double *dirtime) {
	std::vector<std::string> files = start;
	for (int f = 0; f < kFiles; f++) {
		size_t lastsync = 0;
		for (size_t i = 0; i < k; i++)
			if (ev[i].file == f && ev[i].what == event::sync)
				lastsync = i + 1;
		int kept = 0;
		for (size_t i = 0; i < k; i++) {
			const event &e = ev[i];
			if (e.file != f || e.what == event::sync)
				continue;
			bool durable = i < lastsync;
			if (!durable && kept++ >= keep[f])
				break;
			bool last = !durable && kept == keep[f];
			if (f == 1)
				*dirtime = e.time;
			if (e.what == event::truncate) {
				files[f].resize(static_cast<size_t>(e.offset), '\0');
			} else if (last && tears[f] == half) {
				put(files[f], e.offset, e.data.substr(0, e.data.size() / 2));
			} else if (last && tears[f] == zeros) {
				// The file's new size reached the disk, its new blocks
				// did not: zeros past the old end, the old bytes before.
				size_t old = files[f].size();
				std::string data = e.data;
				for (size_t b = 0; b < data.size(); b++)
					if (static_cast<size_t>(e.offset) + b >= old)
						data[b] = '\0';
					else
						data[b] = files[f][static_cast<size_t>(e.offset) + b];
				put(files[f], e.offset, data);
			} else {
				put(files[f], e.offset, e.data);
			}
		}
	}
	return files;
}

int unsynced(const std::vector<event> &ev, size_t k, int f) {
	int n = 0;
	for (size_t i = 0; i < k; i++)
		if (ev[i].file == f)
			n = ev[i].what == event::sync ? 0 : n + 1;
	return n;
}

// The IDs whose complete lines the history holds.
std::set<std::string> durableids(const std::string &h) {
	std::set<std::string> ids;
	size_t at = 0;
	while (at < h.size()) {
		size_t nl = h.find('\n', at);
		if (nl == std::string::npos)
			break;
		std::string line = h.substr(at, nl - at);
		size_t tab = line.find('\t');
		if (tab != std::string::npos && line[0] == '<' && line[tab - 1] == '>' &&
		    line.find('\0') == std::string::npos)
			ids.insert(line.substr(0, tab));
		at = nl + 1;
	}
	return ids;
}

struct counts {
	long states = 0, wrong = 0, refused = 0, unnamed = 0, missingbefore = 0,
	     silent = 0, missingafter = 0, repairfailed = 0;
	std::map<std::string, long> messages;
};

// The IDs of input (one per line) that dbz lookup finds. It prints the
// line of each ID found, in input order, and names each ID not found on
// standard error; a printed line that is not the line of the next ID found
// counts as a wrong answer. Sets *refused to the message when the index
// cannot be opened.
std::set<std::string> found(const std::string &bindir, const std::string &base,
                            const std::string &input, long *wrong, std::string *refused) {
	runopts o;
	o.in = input;
	o.timeout = 60;
	runresult r = testsupport::run(bindir + "/dbz", {"lookup", base, "-"}, o);
	std::set<std::string> got;
	if (r.status != 0 && r.status != 1) {
		*refused = r.err.empty() ? "status " + std::to_string(r.status) : r.err;
		return got;
	}
	size_t in = 0, out = 0;
	while (in < input.size()) {
		size_t nl = input.find('\n', in);
		std::string id = input.substr(in, nl - in);
		in = nl + 1;
		if (r.err.find("dbz: " + id + ": not found\n") != std::string::npos)
			continue;
		size_t end = r.out.find('\n', out);
		std::string line = r.out.substr(out, end == std::string::npos ? std::string::npos : end - out);
		out = end == std::string::npos ? r.out.size() : end + 1;
		if (line.compare(0, id.size() + 1, id + "\t") != 0)
			++*wrong;
		else
			got.insert(id);
	}
	return got;
}

void judge(const std::string &bindir, const std::vector<std::string> &files,
           double dirtime, const std::string &allids, counts *c) {
	testsupport::scratchdir d("crashstate");
	for (int f = 0; f < kFiles; f++)
		d.write(std::string("history") + kSuffixes[f], files[f]);
	// The .dir's time is that of its last write kept, which an index
	// without the record of what it covers is repaired by.
	struct timespec times[2];
	times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(dirtime);
	times[0].tv_nsec = times[1].tv_nsec = 0;
	utimensat(AT_FDCWD, d.path("history.dir").c_str(), times, 0);
	std::string base = d.path("history");
	std::set<std::string> durable = durableids(files[0]);
	c->states++;
	std::string refused;
	std::set<std::string> before = found(bindir, base, allids, &c->wrong, &refused);
	if (!refused.empty()) {
		c->refused++;
		std::string first = refused.substr(0, refused.find('\n'));
		size_t colon = first.find(": ", 5);
		c->messages[colon == std::string::npos ? first : first.substr(colon + 2)]++;
		if (refused.find("dbz build") == std::string::npos)
			c->unnamed++;
		return;
	}
	size_t missing = 0;
	for (const std::string &id : durable)
		missing += !before.count(id);
	if (missing > 0) {
		c->missingbefore++;
		runopts o;
		o.cwd = d.dir();
		runresult q = testsupport::run(bindir + "/quorlin", {"-r", "-s", d.dir(), "-h", "history"}, o);
		if (q.err.find("warning") == std::string::npos) {
			c->silent++;
			if (getenv("CRASHSTATES_DEBUG") != nullptr)
				fprintf(stderr, "no warning (status %d): %s\n", q.status, q.err.c_str());
		}
	}
	runresult rep = testsupport::run(bindir + "/dbz", {"repair", base});
	if (rep.status != 0)
		c->repairfailed++;
	std::set<std::string> after = found(bindir, base, allids, &c->wrong, &refused);
	for (const std::string &id : durable)
		if (!after.count(id)) {
			c->missingafter++;
			if (getenv("CRASHSTATES_KEEP") != nullptr) {
				fprintf(stderr, "missing %s after repair:\n%s%s", id.c_str(), rep.out.c_str(),
				        rep.err.c_str());
				std::string keep = std::string(getenv("CRASHSTATES_KEEP")) + "/" +
				                   std::to_string(c->states);
				system(("cp -r " + d.dir() + " " + keep).c_str());
			}
			break;
		}
}

}  // namespace

int main(int argc, char **argv) {
	if (argc < 2) {
		fprintf(stderr, "usage: crashstates bindir [states]\n");
		return 2;
	}
	// Absolute: the start-up check runs in the state's folder.
	char *real = realpath(argv[1], nullptr);
	if (real == nullptr) {
		perror(argv[1]);
		return 2;
	}
	std::string bindir = real;
	free(real);
	long sample = argc > 2 ? atol(argv[2]) : 0;
	if (system("strace -o /dev/null true >/dev/null 2>&1") != 0) {
		printf("crashstates: strace is not installed or may not trace here\n");
		return 77;
	}

	// The recording: an index built over 100 lines, then a run that records
	// 60 IDs, idles past a checkpoint, records 60 more and ends.
	testsupport::scratchdir sp("crashrec");
	std::string h, allids;
	for (int i = 0; i < 100; i++) {
		std::string id = "<old" + std::to_string(i) + "@host>";
		h += id + "\t1000~-\n";
		allids += id + "\n";
	}
	sp.write("history", h);
	std::string base = sp.path("history");
	if (testsupport::run(bindir + "/dbz", {"build", "-q", "-e", "2000", base}).status != 0) {
		fprintf(stderr, "crashstates: dbz build failed\n");
		return 1;
	}
	// When the index was built: the .dir's time before the run writes it.
	struct stat dirst;
	stat((base + ".dir").c_str(), &dirst);
	double built = static_cast<double>(dirst.st_mtim.tv_sec);
	std::vector<std::string> start;
	for (const char *s : kSuffixes)
		start.push_back(sp.read(std::string("history") + s));
	std::string batch1, batch2;
	for (int i = 0; i < 60; i++) {
		batch1 += "<new" + std::to_string(i) + "@host>\n";
		batch2 += "<new" + std::to_string(60 + i) + "@host>\n";
	}
	allids += batch1 + batch2;
	runopts o;
	o.timeout = 120;
	o.feed = [&](int fd) {
		ssize_t ignored = ::write(fd, batch1.data(), batch1.size());
		std::this_thread::sleep_for(std::chrono::milliseconds(6500));
		ignored = ::write(fd, batch2.data(), batch2.size());
		(void)ignored;
	};
	std::string log = sp.path("trace");
	// LeakSanitizer cannot work under a tracer (a sanitized build).
	const char *asan = getenv("ASAN_OPTIONS");
	setenv("ASAN_OPTIONS", ((asan != nullptr ? std::string(asan) : "") + ":detect_leaks=0").c_str(), 1);
	runresult rec = testsupport::run(
	    "/usr/bin/strace",
	    {"-o", log, "-ttt", "-y", "-xx", "-s", "1048576", "-e",
	     "trace=openat,write,pwrite64,lseek,fsync,fdatasync,ftruncate,fcntl", bindir + "/quorlin",
	     "-s", sp.dir(), "-h", base},
	    o);
	if (rec.status != 0) {
		fprintf(stderr, "crashstates: the recording run failed: %s\n", rec.err.c_str());
		return 1;
	}
	std::vector<event> ev = parsetrace(sp.read("trace"), base, start);
	long syncs = std::count_if(ev.begin(), ev.end(), [](const event &e) { return e.what == event::sync; });

	// The space: every crash point k; at each, per file, a prefix of its
	// unsynced writes, the last one kept whole, torn in half or as zeros.
	struct choice {
		size_t k;
		int keep[kFiles];
		tear tears[kFiles];
	};
	std::vector<choice> space;
	for (size_t k = 0; k <= ev.size(); k++) {
		std::vector<std::vector<std::pair<int, tear>>> per(kFiles);
		for (int f = 0; f < kFiles; f++) {
			int m = unsynced(ev, k, f);
			std::set<int> keeps;
			for (int j = 0; j <= m; j++)
				keeps.insert(j);
			for (int j : keeps) {
				per[f].push_back({j, whole});
				if (j > 0) {
					per[f].push_back({j, half});
					per[f].push_back({j, zeros});
				}
			}
		}
		for (auto &a : per[0])
			for (auto &b : per[1])
				for (auto &c : per[2])
					space.push_back({k, {a.first, b.first, c.first}, {a.second, b.second, c.second}});
	}
	// Without a change since the last state the same files come again:
	// tried once.
	std::set<std::vector<std::string>> seen;
	std::mt19937 rng(20261213);
	if (sample > 0 && static_cast<size_t>(sample) < space.size()) {
		std::shuffle(space.begin(), space.end(), rng);
		space.resize(static_cast<size_t>(sample));
	}
	counts c;
	long duplicates = 0;
	for (const choice &ch : space) {
		double dirtime = built;
		std::vector<std::string> files = state(ev, ch.k, start, ch.keep, ch.tears, &dirtime);
		if (getenv("CRASHSTATES_DEBUG") != nullptr)
			fprintf(stderr, "k %zu keep %d %d %d tears %d %d %d sizes %zu %zu %zu\n", ch.k,
			        ch.keep[0], ch.keep[1], ch.keep[2], ch.tears[0], ch.tears[1], ch.tears[2],
			        files[0].size(), files[1].size(), files[2].size());
		if (!seen.insert(files).second) {
			duplicates++;
			continue;
		}
		judge(bindir, files, dirtime, allids, &c);
	}
	printf("events traced      : %zu (%ld syncs)\n", ev.size(), syncs);
	printf("states in the space: %zu (%ld the same files as another)\n", space.size(), duplicates);
	printf("states tried       : %ld\n", c.states);
	printf("wrong answers      : %ld\n", c.wrong);
	printf("refused at open    : %ld (%ld without naming the fix)\n", c.refused, c.unnamed);
	for (auto &[m, n] : c.messages)
		printf("  %5ld  %s\n", n, m.c_str());
	printf("IDs missing before repair: %ld states (%ld without a start-up warning)\n",
	       c.missingbefore, c.silent);
	printf("repair failed      : %ld\n", c.repairfailed);
	printf("IDs missing after repair : %ld states\n", c.missingafter);
	return c.wrong == 0 && c.unnamed == 0 && c.silent == 0 && c.missingafter == 0 &&
	               c.repairfailed == 0
	           ? 0
	           : 1;
}
