// SPDX-License-Identifier: MIT
// crashstates.cc: the states a power loss can leave, replayed and judged.
//
// Five runs are traced with strace (-y -xx, with the bytes written): a
// recording run of quorlin with a checkpoint in the middle, the same with
// -i (every slot written to the .pag as it is stored), into a table so
// small that every store spills beyond it (written to the .pag at once),
// and into one that fills during the run, its later stores spilling; dbz
// build over
// a history that has an index and lines the index misses (the new index is
// committed by renames behind a commit record); and dbz expire (a new
// history and index, committed the same way). From a trace the tool
// rebuilds the history's folder as a journaling file system may hold it
// after a power loss at any point of the run:
//
//   - files are inodes, followed from their open to their close; the
//     folder's entries name them; a descriptor's position moves with its
//     reads, writes and seeks;
//   - the folder's changes (create, link, rename, unlink) reach the disk
//     in order: a state keeps a prefix of them, at least every one made
//     before the folder's last sync;
//   - a file's data (its writes and truncations) is durable up to its
//     last fsync or fdatasync; of what came after, a prefix is kept, the
//     last write whole, torn in half, or as zeros where the file grew but
//     its new blocks did not reach the disk.
//
// The replay of the whole trace must give the files the run left, or the
// model misses what the run did and its states are not judged.
//
// On each state it checks:
//
//   - no wrong answer: every ID dbz lookup finds prints its own line (the
//     lookup first completes a commit that a commit record calls for);
//   - the index opens, or the refusal names the fix (dbz build);
//   - no slot of the index points past the end of the history that
//     reached the disk (dbz check finds no value beyond it);
//   - quorlin's start-up check warns when IDs whose lines are durable are
//     missing from the index;
//   - after dbz repair (without -a), every ID whose line is durable in the
//     history in force is found;
//   - for build and expire: the history in force is the old one or the
//     whole new one, and no ID is lost that the old history held and the
//     expiry keeps.
//
// usage: crashstates [-n states] bindir [record|record-i|record-spill|record-firstspill|build|expire ...]
//
// With -n, that many states of each run are drawn at random (a fixed seed)
// from its whole space; without, the whole space is tried. Prints the
// counts of each run; exits 1 when any state fails a check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tests/support.h"

namespace {

using testsupport::runopts;
using testsupport::runresult;

// One traced event in the history's folder.
struct event {
	enum kind {
		write,       // data of ino at offset
		truncate,    // ino cut (or grown) to offset bytes
		sync,        // fsync or fdatasync of ino
		create,      // name made for the new ino
		link,        // name linked as to
		rename,      // name renamed to to
		unlink,      // name removed
		foldersync,  // fsync of the folder
	} what;
	int ino = -1;
	int64_t offset = 0;
	std::string data;
	std::string name, to;
	double time = 0;  // when, in seconds since the epoch
};

bool isdata(const event &e) { return e.what == event::write || e.what == event::truncate; }
bool ismeta(const event &e) {
	return e.what == event::create || e.what == event::link || e.what == event::rename ||
	       e.what == event::unlink;
}

// A traced run: the folder as it was before, the events, and what the
// states are judged by.
struct traced {
	std::string what;                     // record, build, expire
	std::map<std::string, int> names;     // the folder's entries before the run
	std::vector<std::string> content;     // per inode: its bytes before the run
	std::vector<double> mtime;            // and its time
	std::vector<event> events;
	std::map<uint64_t, int> inodeof;      // the traced run's inode numbers
	std::string allids;                   // every ID to look up, one per line
	std::set<std::string> keep;           // IDs no recovered state may lose
	bool replaces = false;                // the run puts a new history or index in place
	std::string oldhistory, newhistory;   // the history before and after the run
	std::map<std::string, std::string> left;  // the folder's files after the run
};

// Decodes strace's -xx string ("\x3c\x61...") at s; returns the bytes.
std::string unhex(const std::string &s) {
	std::string out;
	for (size_t i = 0; i + 3 < s.size() + 1; i += 4)
		out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
	return out;
}

// The arguments of the call whose parenthesis opens at open and closes at
// close, split at the commas outside braces and brackets.
std::vector<std::string> splitargs(const std::string &l, size_t open, size_t close) {
	std::vector<std::string> args;
	int depth = 0;
	size_t from = open + 1;
	for (size_t i = open + 1; i < close; i++) {
		char c = l[i];
		if (c == '{' || c == '[')
			depth++;
		else if (c == '}' || c == ']')
			depth--;
		else if (c == ',' && depth == 0) {
			args.push_back(l.substr(from, i - from));
			from = i + 2;
		}
	}
	args.push_back(l.substr(from, close - from));
	return args;
}

// The string of a quoted argument, and the path of an fd<path> one.
std::string quoted(const std::string &arg) {
	size_t a = arg.find('"'), b = arg.find('"', a + 1);
	return a == std::string::npos || b == std::string::npos ? "" : unhex(arg.substr(a + 1, b - a - 1));
}
std::string annotation(const std::string &arg) {
	size_t a = arg.find('<'), b = arg.rfind('>');
	return a == std::string::npos || b == std::string::npos || b < a
	           ? ""
	           : unhex(arg.substr(a + 1, b - a - 1));
}

// Follows the run's descriptors and the folder's names, and turns the
// trace into events on the folder's inodes.
class parser {
public:
	parser(traced *t, const std::string &folder) : t_(t), folder_(folder), names_(t->names) {
		for (const std::string &c : t->content)
			size_.push_back(static_cast<int64_t>(c.size()));
	}

	void line(std::string l) {
		size_t blank = l.find(' ');
		if (blank == std::string::npos)
			return;
		double when = atof(l.c_str());
		l = l.substr(blank + 1);
		size_t open = l.find('('), close = l.rfind(") = ");
		if (open == std::string::npos || close == std::string::npos || close < open)
			return;
		std::string call = l.substr(0, open);
		int64_t result = atoll(l.c_str() + close + 4);
		if (result < 0)
			return;
		std::vector<std::string> a = splitargs(l, open, close);
		if (call == "openat" && a.size() >= 3)
			opened(a[0], quoted(a[1]), a[2], static_cast<int>(result), when);
		else if (call == "close")
			fds_.erase(atoi(a[0].c_str()));
		else if (call == "fcntl" && a.size() >= 3 && a[1].compare(0, 8, "F_DUPFD") == 0)
			dup(atoi(a[0].c_str()), static_cast<int>(result));
		else if (call == "dup" || call == "dup2" || call == "dup3")
			dup(atoi(a[0].c_str()), static_cast<int>(result));
		else if (call == "rename" && a.size() == 2)
			renamed(folder_, quoted(a[0]), folder_, quoted(a[1]), when);
		else if ((call == "renameat" || call == "renameat2") && a.size() >= 4)
			renamed(dirof(a[0]), quoted(a[1]), dirof(a[2]), quoted(a[3]), when);
		else if (call == "link" && a.size() == 2)
			linked(folder_, quoted(a[0]), folder_, quoted(a[1]), when);
		else if (call == "linkat" && a.size() >= 4)
			linked(dirof(a[0]), quoted(a[1]), dirof(a[2]), quoted(a[3]), when);
		else if (call == "unlink" && a.size() == 1)
			unlinked(folder_, quoted(a[0]), when);
		else if (call == "unlinkat" && a.size() == 3 && a[2].find("AT_REMOVEDIR") == std::string::npos)
			unlinked(dirof(a[0]), quoted(a[1]), when);
		else
			ondescriptor(call, a, result, when);
	}

	// The folder's names when the run ended.
	const std::map<std::string, int> &names() const { return names_; }

private:
	struct description {
		int ino;  // -1: the folder itself
		int64_t pos = 0;
		bool append = false;
	};

	std::string dirof(const std::string &arg) {
		std::string p = annotation(arg);
		return p.empty() ? folder_ : p;
	}

	// The name in the folder that path (relative to dir) is: 1, with the
	// name in *name; 2 for the folder itself; 0 for anything else.
	int resolve(const std::string &dir, const std::string &path, std::string *name) {
		std::string full = !path.empty() && path[0] == '/' ? path : dir + "/" + path;
		std::vector<std::string> parts;
		size_t at = 0;
		while (at <= full.size()) {
			size_t slash = full.find('/', at);
			if (slash == std::string::npos)
				slash = full.size();
			std::string p = full.substr(at, slash - at);
			if (p == "..") {
				if (!parts.empty())
					parts.pop_back();
			} else if (!p.empty() && p != ".") {
				parts.push_back(p);
			}
			at = slash + 1;
		}
		std::string joined;
		for (const std::string &p : parts)
			joined += "/" + p;
		if (joined == folder_)
			return 2;
		if (parts.empty() || joined.substr(0, joined.rfind('/')) != folder_)
			return 0;
		*name = parts.back();
		return 1;
	}

	int newinode() {
		t_->content.push_back("");
		t_->mtime.push_back(0);
		size_.push_back(0);
		return static_cast<int>(size_.size()) - 1;
	}

	void push(event e) { t_->events.push_back(std::move(e)); }

	void opened(const std::string &dirarg, const std::string &path, const std::string &flags,
	            int fd, double when) {
		std::string name;
		int where = resolve(dirof(dirarg), path, &name);
		if (where == 0)
			return;
		auto d = std::make_shared<description>();
		d->ino = -1;
		if (where == 1) {
			auto it = names_.find(name);
			if (it == names_.end()) {
				d->ino = newinode();
				names_[name] = d->ino;
				push({event::create, d->ino, 0, "", name, "", when});
			} else {
				d->ino = it->second;
				if (flags.find("O_TRUNC") != std::string::npos && size_[d->ino] > 0) {
					push({event::truncate, d->ino, 0, "", "", "", when});
					size_[d->ino] = 0;
				}
			}
			d->append = flags.find("O_APPEND") != std::string::npos;
		}
		fds_[fd] = d;
	}

	void dup(int from, int to) {
		auto it = fds_.find(from);
		if (it != fds_.end())
			fds_[to] = it->second;
	}

	void renamed(const std::string &d1, const std::string &p1, const std::string &d2,
	             const std::string &p2, double when) {
		std::string from, to;
		if (resolve(d1, p1, &from) != 1 || resolve(d2, p2, &to) != 1 || !names_.count(from))
			return;
		names_[to] = names_[from];
		names_.erase(from);
		push({event::rename, -1, 0, "", from, to, when});
	}

	void linked(const std::string &d1, const std::string &p1, const std::string &d2,
	            const std::string &p2, double when) {
		std::string from, to;
		if (resolve(d1, p1, &from) != 1 || resolve(d2, p2, &to) != 1 || !names_.count(from))
			return;
		names_[to] = names_[from];
		push({event::link, -1, 0, "", from, to, when});
	}

	void unlinked(const std::string &dir, const std::string &path, double when) {
		std::string name;
		if (resolve(dir, path, &name) != 1 || !names_.count(name))
			return;
		names_.erase(name);
		push({event::unlink, -1, 0, "", name, "", when});
	}

	void ondescriptor(const std::string &call, const std::vector<std::string> &a, int64_t result,
	                  double when) {
		auto it = fds_.find(atoi(a[0].c_str()));
		if (it == fds_.end())
			return;
		description &d = *it->second;
		if (call == "fsync" || call == "fdatasync") {
			if (d.ino < 0)
				push({event::foldersync, -1, 0, "", "", "", when});
			else
				push({event::sync, d.ino, 0, "", "", "", when});
			return;
		}
		if (d.ino < 0)
			return;
		if (call == "lseek") {
			d.pos = result;
		} else if (call == "read") {
			// A read moves the position that the next write() starts at:
			// a stream that seeks to a block's start and reads up to its
			// target writes there without another seek.
			d.pos += result;
		} else if (call == "fcntl" && a.size() >= 3 && a[1] == "F_SETFL") {
			d.append = a[2].find("O_APPEND") != std::string::npos;
		} else if ((call == "write" || call == "pwrite64") && a.size() >= 3) {
			std::string data = quoted(a[1]).substr(0, static_cast<size_t>(result));
			int64_t off;
			if (call == "pwrite64")
				off = atoll(a[3].c_str());
			else
				off = d.append ? size_[d.ino] : d.pos;
			if (call == "write")
				d.pos = off + result;
			push({event::write, d.ino, off, data, "", "", when});
			size_[d.ino] = std::max(size_[d.ino], off + result);
		} else if (call == "ftruncate" && a.size() >= 2) {
			int64_t to = atoll(a[1].c_str());
			push({event::truncate, d.ino, to, "", "", "", when});
			size_[d.ino] = to;
		}
	}

	traced *t_;
	std::string folder_;
	std::map<std::string, int> names_;
	std::vector<int64_t> size_;
	std::map<int, std::shared_ptr<description>> fds_;
};

void put(std::string &file, int64_t off, const std::string &data) {
	size_t end = static_cast<size_t>(off) + data.size();
	if (file.size() < end)
		file.resize(end, '\0');
	file.replace(static_cast<size_t>(off), data.size(), data);
}

// How the last kept write of a file is kept.
enum tear { whole, half, zeros };

// One state: the power fails after the first k events; meta of the
// folder's changes among them reached the disk, and of each inode's data
// after its last sync, the first kept events, the last one as tears says.
struct keptdata {
	int ino;
	int kept;
	tear how;
};
struct choice {
	size_t k;
	size_t meta;
	std::vector<keptdata> data;
};

// The folder that a state leaves: its names and the inodes they name.
struct folder {
	std::map<std::string, int> names;
	std::map<int, std::string> data;
	std::map<int, double> mtime;
};

std::map<std::string, int> namesafter(const traced &t, size_t k, size_t meta) {
	std::map<std::string, int> names = t.names;
	size_t m = 0;
	for (size_t i = 0; i < k && m < meta; i++) {
		const event &e = t.events[i];
		if (!ismeta(e))
			continue;
		m++;
		if (e.what == event::create) {
			names[e.name] = e.ino;
		} else if (e.what == event::link) {
			names[e.to] = names[e.name];
		} else if (e.what == event::rename) {
			names[e.to] = names[e.name];
			names.erase(e.name);
		} else {
			names.erase(e.name);
		}
	}
	return names;
}

// The index after the last sync of ino among the first k events (0: none).
size_t syncedto(const traced &t, size_t k, int ino) {
	size_t last = 0;
	for (size_t i = 0; i < k; i++)
		if (t.events[i].what == event::sync && t.events[i].ino == ino)
			last = i + 1;
	return last;
}

folder replay(const traced &t, const choice &ch) {
	folder f;
	f.names = namesafter(t, ch.k, ch.meta);
	for (const keptdata &kd : ch.data) {
		int ino = kd.ino;
		std::string bytes = t.content[static_cast<size_t>(ino)];
		double when = t.mtime[static_cast<size_t>(ino)];
		size_t synced = syncedto(t, ch.k, ino);
		int kept = 0;
		for (size_t i = 0; i < ch.k; i++) {
			const event &e = t.events[i];
			if (e.ino != ino)
				continue;
			if (e.what == event::create)
				when = e.time;
			if (!isdata(e))
				continue;
			bool durable = i < synced;
			if (!durable && kept++ >= kd.kept)
				break;
			bool last = !durable && kept == kd.kept;
			when = e.time;
			if (e.what == event::truncate) {
				bytes.resize(static_cast<size_t>(e.offset), '\0');
			} else if (last && kd.how == half) {
				put(bytes, e.offset, e.data.substr(0, e.data.size() / 2));
			} else if (last && kd.how == zeros) {
				// The file's new size reached the disk, its new blocks
				// did not: zeros past the old end, the old bytes before.
				size_t old = bytes.size();
				std::string data = e.data;
				for (size_t b = 0; b < data.size(); b++) {
					size_t at = static_cast<size_t>(e.offset) + b;
					data[b] = at >= old ? '\0' : bytes[at];
				}
				put(bytes, e.offset, data);
			} else {
				put(bytes, e.offset, e.data);
			}
		}
		f.data[ino] = bytes;
		f.mtime[ino] = when;
	}
	return f;
}

// Every state of a run.
std::vector<choice> space(const traced &t) {
	std::vector<choice> all;
	const std::vector<event> &ev = t.events;
	for (size_t k = 0; k <= ev.size(); k++) {
		size_t metas = 0, durable = 0;
		for (size_t i = 0; i < k; i++) {
			if (ismeta(ev[i]))
				metas++;
			if (ev[i].what == event::foldersync)
				durable = metas;
		}
		for (size_t m = durable; m <= metas; m++) {
			std::set<int> inodes;
			for (auto &[name, ino] : namesafter(t, k, m))
				inodes.insert(ino);
			// Per inode: how many of its unsynced data events are kept,
			// and how the last one is.
			std::vector<std::vector<keptdata>> per;
			for (int ino : inodes) {
				size_t synced = syncedto(t, k, ino);
				std::vector<keptdata> opts{{ino, 0, whole}};
				int n = 0;
				for (size_t i = synced; i < k; i++) {
					if (ev[i].ino != ino || !isdata(ev[i]))
						continue;
					n++;
					opts.push_back({ino, n, whole});
					if (ev[i].what == event::write) {
						opts.push_back({ino, n, half});
						opts.push_back({ino, n, zeros});
					}
				}
				per.push_back(opts);
			}
			std::vector<keptdata> pick(per.size());
			std::function<void(size_t)> each = [&](size_t at) {
				if (at == per.size()) {
					all.push_back({k, m, pick});
					return;
				}
				for (const keptdata &kd : per[at]) {
					pick[at] = kd;
					each(at + 1);
				}
			};
			each(0);
		}
	}
	return all;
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
		if (tab != std::string::npos && tab > 0 && line[0] == '<' && line[tab - 1] == '>' &&
		    line.find('\0') == std::string::npos)
			ids.insert(line.substr(0, tab));
		at = nl + 1;
	}
	return ids;
}

struct counts {
	long states = 0, wrong = 0, refused = 0, unnamed = 0, missingbefore = 0, silent = 0,
	     missingafter = 0, repairfailed = 0, committing = 0, mixed = 0, lost = 0,
	     pastend = 0;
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

bool endswith(const std::string &s, const std::string &tail) {
	return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A commit record names its files by inode number. The numbers in a
// replayed record are the traced run's; they become those the replay gave
// the same files, and a file the state does not hold gets 0, which no
// file has.
std::string translate(const std::string &record, const traced &t,
                      const std::map<int, uint64_t> &replayed) {
	std::string out;
	size_t i = 0;
	while (i < record.size()) {
		bool start = i == 0 || record[i - 1] == ' ' || record[i - 1] == '\n';
		size_t j = i;
		while (j < record.size() && record[j] >= '0' && record[j] <= '9')
			j++;
		if (start && j > i && (j == record.size() || record[j] == ' ' || record[j] == '\n')) {
			auto traced = t.inodeof.find(std::stoull(record.substr(i, j - i)));
			if (traced != t.inodeof.end()) {
				auto now = replayed.find(traced->second);
				out += std::to_string(now != replayed.end() ? now->second : 0);
				i = j;
				continue;
			}
		}
		if (j == i)
			j = i + 1;
		out += record.substr(i, j - i);
		i = j;
	}
	return out;
}

// Writes the state's folder into d: each inode once, under its first
// name, linked under the others, with its time.
void materialize(const traced &t, const folder &f, const testsupport::scratchdir &d) {
	std::map<int, std::string> written;
	std::map<int, uint64_t> replayed;
	std::vector<std::string> records;
	for (auto &[name, ino] : f.names) {
		std::string path = d.path(name);
		auto w = written.find(ino);
		if (w != written.end()) {
			if (::link(w->second.c_str(), path.c_str()) != 0)
				perror(path.c_str());
			continue;
		}
		if (endswith(name, ".commit")) {
			records.push_back(name);
			continue;
		}
		testsupport::writefile(path, f.data.at(ino));
		written[ino] = path;
		struct stat st;
		if (stat(path.c_str(), &st) == 0)
			replayed[ino] = st.st_ino;
		struct timespec times[2];
		times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(f.mtime.at(ino));
		times[0].tv_nsec = times[1].tv_nsec = 0;
		utimensat(AT_FDCWD, path.c_str(), times, 0);
	}
	for (const std::string &name : records)
		testsupport::writefile(d.path(name), translate(f.data.at(f.names.at(name)), t, replayed));
}

void judge(const std::string &bindir, const traced &t, const folder &f, counts *c) {
	testsupport::scratchdir d("crashstate");
	materialize(t, f, d);
	std::string base = d.path("history");
	c->states++;
	if (f.names.count("history.commit"))
		c->committing++;
	std::string before = f.names.count("history") ? f.data.at(f.names.at("history")) : "";
	std::string refused;
	std::set<std::string> first = found(bindir, base, t.allids, &c->wrong, &refused);
	if (!refused.empty()) {
		c->refused++;
		std::string line = refused.substr(0, refused.find('\n'));
		size_t colon = line.find(": ", 5);
		c->messages[colon == std::string::npos ? line : line.substr(colon + 2)]++;
		if (refused.find("dbz build") == std::string::npos)
			c->unnamed++;
		return;
	}
	// The index never points past the history that reached the disk: a
	// slot written before the line it points to was durable would.
	runresult chk = testsupport::run(bindir + "/dbz", {"check", "-j", base});
	if (chk.out.find("\"beyond\":0,") == std::string::npos &&
	    chk.out.find("\"beyond\":") != std::string::npos) {
		c->pastend++;
		if (getenv("CRASHSTATES_DEBUG") != nullptr)
			fprintf(stderr, "past the end: %s\n", chk.out.c_str());
	}
	// The history in force once a due commit is complete: the new one of
	// an expiry, or the old; a recording's history is what the state
	// holds.
	std::set<std::string> durable = durableids(t.replaces ? d.read("history") : before);
	size_t missing = 0;
	for (const std::string &id : durable)
		missing += !first.count(id);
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
	std::set<std::string> after = found(bindir, base, t.allids, &c->wrong, &refused);
	std::string inforce = d.read("history");
	if (t.replaces) {
		durable = durableids(inforce);
		if (inforce != t.oldhistory && inforce != t.newhistory)
			c->mixed++;
	}
	bool failed = false;
	for (const std::string &id : durable)
		if (!after.count(id)) {
			c->missingafter++;
			failed = true;
			break;
		}
	for (const std::string &id : t.keep)
		if (!after.count(id)) {
			c->lost++;
			failed = true;
			break;
		}
	if (failed && getenv("CRASHSTATES_KEEP") != nullptr) {
		fprintf(stderr, "IDs missing after repair:\n%s%s", rep.out.c_str(), rep.err.c_str());
		std::string keep = std::string(getenv("CRASHSTATES_KEEP")) + "/" + t.what + "." +
		                   std::to_string(c->states);
		if (system(("cp -a " + d.dir() + " " + keep).c_str()) != 0)
			fprintf(stderr, "cannot keep %s\n", keep.c_str());
	}
}

// The folder's files, their times and inode numbers, before a run.
void snapshot(traced *t, const testsupport::scratchdir &sp) {
	for (const char *name : {"history", "history.dir", "history.pag"}) {
		struct stat st;
		if (stat(sp.path(name).c_str(), &st) != 0)
			continue;
		t->names[name] = static_cast<int>(t->content.size());
		t->inodeof[st.st_ino] = static_cast<int>(t->content.size());
		t->content.push_back(sp.read(name));
		t->mtime.push_back(static_cast<double>(st.st_mtim.tv_sec));
	}
	t->oldhistory = sp.read("history");
}

// Runs argv (a quorlin or dbz command) in the folder under strace and
// reads the trace into t. False when the run fails.
bool trace(traced *t, const testsupport::scratchdir &sp, std::vector<std::string> argv,
           runopts o) {
	snapshot(t, sp);
	std::string log = sp.path("trace");
	std::vector<std::string> args = {"-o", log, "-ttt", "-y", "-xx", "-s", "1048576", "-e",
	                                 "trace=openat,close,dup,dup2,dup3,fcntl,read,write,pwrite64,lseek,"
	                                 "fsync,fdatasync,ftruncate,rename,renameat,renameat2,link,"
	                                 "linkat,unlink,unlinkat"};
	args.insert(args.end(), argv.begin(), argv.end());
	o.cwd = sp.dir();
	runresult r = testsupport::run("/usr/bin/strace", args, o);
	if (r.status != 0) {
		fprintf(stderr, "crashstates: the traced %s run failed: %s\n", t->what.c_str(), r.err.c_str());
		return false;
	}
	std::string text = sp.read("trace");
	unlink(log.c_str());
	parser p(t, sp.dir());
	size_t at = 0;
	while (at < text.size()) {
		size_t nl = text.find('\n', at);
		if (nl == std::string::npos)
			nl = text.size();
		p.line(text.substr(at, nl - at));
		at = nl + 1;
	}
	// The inode numbers the run gave its new files, which its commit
	// record names.
	for (auto &[name, ino] : p.names()) {
		struct stat st;
		if (stat(sp.path(name).c_str(), &st) == 0)
			t->inodeof[st.st_ino] = ino;
	}
	for (auto &[name, ino] : p.names())
		t->left[name] = sp.read(name);
	t->newhistory = sp.read("history");
	return true;
}

std::string idsof(const std::string &history) {
	std::string ids;
	for (const std::string &id : durableids(history))
		ids += id + "\n";
	return ids;
}

bool dbzbuild(const std::string &bindir, const std::string &base, const char *expected) {
	std::vector<std::string> args = {"build", "-q", base};
	if (expected != nullptr)
		args = {"build", "-q", "-e", expected, base};
	if (testsupport::run(bindir + "/dbz", args).status == 0)
		return true;
	fprintf(stderr, "crashstates: dbz build failed\n");
	return false;
}

// A recording: an index built over 100 lines, then a run that records 60
// IDs, idles past a checkpoint, records 60 more and ends. "record-i" runs
// quorlin -i, whose every store writes its slot to the .pag; "record-spill"
// records into a table of 41 slots that the 100 lines have spilled
// already, whose every store spills beyond it and is written to the .pag
// at once; "record-firstspill" into a table of 121 slots that they leave
// unspilled: about 20 stores go into it, the rest spill, the first of them
// before the checkpoint.
bool recordrun(const std::string &bindir, const testsupport::scratchdir &sp, traced *t) {
	std::string h;
	for (int i = 0; i < 100; i++)
		h += "<old" + std::to_string(i) + "@host>\t1000~-\n";
	sp.write("history", h);
	if (t->what == "record-spill" || t->what == "record-firstspill") {
		const char *size = t->what == "record-spill" ? "41" : "121";
		if (testsupport::run(bindir + "/dbz", {"create", "-f", "-s", size, sp.path("history")})
		            .status != 0 ||
		    testsupport::run(bindir + "/dbz", {"repair", "-a", sp.path("history")}).status != 0) {
			fprintf(stderr, "crashstates: a small index could not be made\n");
			return false;
		}
	} else if (!dbzbuild(bindir, sp.path("history"), "2000")) {
		return false;
	}
	std::string batch1, batch2;
	for (int i = 0; i < 60; i++) {
		batch1 += "<new" + std::to_string(i) + "@host>\n";
		batch2 += "<new" + std::to_string(60 + i) + "@host>\n";
	}
	t->allids = idsof(h) + batch1 + batch2;
	runopts o;
	o.timeout = 120;
	o.feed = [&](int fd) {
		ssize_t ignored = ::write(fd, batch1.data(), batch1.size());
		std::this_thread::sleep_for(std::chrono::milliseconds(6500));
		ignored = ::write(fd, batch2.data(), batch2.size());
		(void)ignored;
	};
	std::vector<std::string> argv = {bindir + "/quorlin", "-s", sp.dir(), "-h", sp.path("history")};
	if (t->what == "record-i")
		argv.push_back("-i");
	return trace(t, sp, argv, o);
}

// A build over a history of 100 lines whose index misses the last 40.
bool buildrun(const std::string &bindir, const testsupport::scratchdir &sp, traced *t) {
	std::string h, tail;
	for (int i = 0; i < 100; i++)
		h += "<old" + std::to_string(i) + "@host>\t1000~-\n";
	for (int i = 0; i < 40; i++)
		tail += "<late" + std::to_string(i) + "@host>\t2000~-\n";
	sp.write("history", h);
	if (!dbzbuild(bindir, sp.path("history"), nullptr))
		return false;
	sp.write("history", h + tail);
	t->allids = idsof(h + tail);
	t->replaces = true;
	return trace(t, sp, {bindir + "/dbz", "build", "-q", sp.path("history")}, {});
}

// An expiry of a history of 40 lines past the drop age, 40 past the
// expiry age whose articles are removed, and 40 recent ones.
bool expirerun(const std::string &bindir, const testsupport::scratchdir &sp, traced *t) {
	long now = static_cast<long>(::time(nullptr));
	std::string h;
	for (int i = 0; i < 40; i++) {
		std::string n = std::to_string(i);
		h += "<gone" + n + "@host>\t" + std::to_string(now - 30 * 86400) + "~-\tgroup.a/" + n + "\n";
		h += "<aged" + n + "@host>\t" + std::to_string(now - 12 * 86400) + "~-\tgroup.b/" + n + "\n";
		h += "<kept" + n + "@host>\t" + std::to_string(now - 3600) + "~-\tgroup.c/" + n + "\n";
		t->keep.insert("<aged" + n + "@host>");
		t->keep.insert("<kept" + n + "@host>");
	}
	sp.write("history", h);
	if (!dbzbuild(bindir, sp.path("history"), nullptr))
		return false;
	testsupport::scratchdir spool("crashspool");
	for (int i = 0; i < 40; i++)
		for (const char *g : {"group/a/", "group/b/", "group/c/"})
			spool.write(g + std::to_string(i), "article\n");
	t->allids = idsof(h);
	t->replaces = true;
	return trace(t, sp, {bindir + "/dbz", "expire", "-q", "-d", "10", "-r", "14", "-s", spool.dir(),
	                     sp.path("history")},
	             {});
}

// Traces the run, tries its states (sample of them when sample > 0) and
// prints the counts. False when a state fails a check.
bool tryrun(const std::string &bindir, const std::string &what, long sample) {
	testsupport::scratchdir sp("crashrun");
	traced t;
	t.what = what;
	bool ok = what.compare(0, 6, "record") == 0 ? recordrun(bindir, sp, &t)
	          : what == "build"                 ? buildrun(bindir, sp, &t)
	                                            : expirerun(bindir, sp, &t);
	if (!ok)
		return false;
	long syncs = 0, meta = 0;
	for (const event &e : t.events) {
		syncs += e.what == event::sync || e.what == event::foldersync;
		meta += ismeta(e);
	}
	if (getenv("CRASHSTATES_DEBUG") != nullptr)
		for (const event &e : t.events)
			fprintf(stderr, "%s: %d ino %d offset %lld bytes %zu %s %s\n", what.c_str(),
			        static_cast<int>(e.what), e.ino, static_cast<long long>(e.offset),
			        e.data.size(), e.name.c_str(), e.to.c_str());
	// The state that keeps every event must be the folder the run left.
	choice everything{t.events.size(), static_cast<size_t>(meta), {}};
	for (auto &[name, ino] : namesafter(t, t.events.size(), everything.meta))
		everything.data.push_back({ino, INT_MAX, whole});
	folder end = replay(t, everything);
	for (auto &[name, ino] : end.names)
		if (!t.left.count(name) || t.left.at(name) != end.data[ino]) {
			fprintf(stderr, "crashstates: the %s run's trace, replayed whole, does not give its %s\n",
			        what.c_str(), name.c_str());
			return false;
		}
	// A recording writes a slot to the .pag only after the history lines
	// written before it are synced: checked on the trace itself, since a
	// sample of states may miss the few a single early slot write leaves.
	long early = 0;
	if (what.compare(0, 6, "record") == 0 && t.names.count("history") && t.names.count("history.pag")) {
		int hist = t.names.at("history"), pag = t.names.at("history.pag");
		bool unsynced = false;
		for (const event &e : t.events) {
			if (e.ino == hist)
				unsynced = e.what == event::sync ? false : unsynced || isdata(e);
			else if (e.ino == pag && e.what == event::write && unsynced)
				early++;
		}
	}
	std::vector<choice> all = space(t);
	size_t whole = all.size();
	std::mt19937 rng(20261213);
	if (sample > 0 && static_cast<size_t>(sample) < all.size()) {
		std::shuffle(all.begin(), all.end(), rng);
		all.resize(static_cast<size_t>(sample));
	}
	// States that leave the same files are tried once.
	std::unordered_set<size_t> seen;
	counts c;
	long duplicates = 0;
	for (const choice &ch : all) {
		folder f = replay(t, ch);
		std::string key;
		for (auto &[name, ino] : f.names) {
			key += name + '\0' + std::to_string(ino) + '\0' + std::to_string(f.data[ino].size()) +
			       '\0' + f.data[ino];
		}
		if (!seen.insert(std::hash<std::string>()(key)).second) {
			duplicates++;
			continue;
		}
		judge(bindir, t, f, &c);
	}
	printf("%s\n", what.c_str());
	printf("  events traced      : %zu (%ld syncs, %ld changes of the folder)\n", t.events.size(),
	       syncs, meta);
	printf("  states in the space: %zu\n", whole);
	printf("  states drawn       : %zu (%ld the same files as another)\n", all.size(), duplicates);
	printf("  states tried       : %ld (%ld with a commit record)\n", c.states, c.committing);
	printf("  wrong answers      : %ld\n", c.wrong);
	printf("  refused at open    : %ld (%ld without naming the fix)\n", c.refused, c.unnamed);
	for (auto &[m, n] : c.messages)
		printf("    %5ld  %s\n", n, m.c_str());
	printf("  IDs missing before repair: %ld states (%ld without a start-up warning)\n",
	       c.missingbefore, c.silent);
	printf("  index past the history's end: %ld states\n", c.pastend);
	if (what.compare(0, 6, "record") == 0)
		printf("  slots written before their line's sync: %ld\n", early);
	printf("  repair failed      : %ld\n", c.repairfailed);
	printf("  IDs missing after repair : %ld states\n", c.missingafter);
	if (t.replaces)
		printf("  history neither old nor new: %ld states; kept IDs lost: %ld states\n", c.mixed,
		       c.lost);
	fflush(stdout);
	return early == 0 && c.wrong == 0 && c.unnamed == 0 && c.silent == 0 && c.missingafter == 0 &&
	       c.repairfailed == 0 && c.mixed == 0 && c.lost == 0 && c.pastend == 0;
}

}  // namespace

int main(int argc, char **argv) {
	long sample = 0;
	int opt;
	while ((opt = getopt(argc, argv, "n:")) != -1) {
		if (opt != 'n') {
			fprintf(stderr, "usage: crashstates [-n states] bindir [record|record-i|record-spill|record-firstspill|build|expire ...]\n");
			return 2;
		}
		sample = atol(optarg);
	}
	argc -= optind;
	argv += optind;
	if (argc < 1) {
		fprintf(stderr, "usage: crashstates [-n states] bindir [record|record-i|record-spill|record-firstspill|build|expire ...]\n");
		return 2;
	}
	// Absolute: the start-up check runs in the state's folder.
	char *real = realpath(argv[0], nullptr);
	if (real == nullptr) {
		perror(argv[0]);
		return 2;
	}
	std::string bindir = real;
	free(real);
	std::vector<std::string> runs;
	for (int i = 1; i < argc; i++) {
		runs.push_back(argv[i]);
		if (runs.back() != "record" && runs.back() != "record-i" &&
		    runs.back() != "record-spill" && runs.back() != "record-firstspill" &&
		    runs.back() != "build" && runs.back() != "expire") {
			fprintf(stderr, "crashstates: no run named %s\n", argv[i]);
			return 2;
		}
	}
	if (runs.empty())
		runs = {"record", "record-i", "record-spill", "record-firstspill", "build", "expire"};
	if (system("strace -o /dev/null true >/dev/null 2>&1") != 0) {
		printf("crashstates: strace is not installed or may not trace here\n");
		return 77;
	}
	// LeakSanitizer cannot work under a tracer (a sanitized build).
	const char *asan = getenv("ASAN_OPTIONS");
	setenv("ASAN_OPTIONS", ((asan != nullptr ? std::string(asan) : "") + ":detect_leaks=0").c_str(), 1);
	bool ok = true;
	for (const std::string &r : runs)
		ok = tryrun(bindir, r, sample) && ok;
	return ok ? 0 : 1;
}
