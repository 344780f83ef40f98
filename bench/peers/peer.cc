// SPDX-License-Identifier: MIT
// peer.cc: quorlin's loop over another key-value store, for bench/peers/run.
// It does quorlin's work per ID with quorlin's I/O, so that only the index
// differs: IDs one per line on standard input (cut at the first blank, tab
// or newline, "<...>" or "stdin: syntax error"), the key folded as dbz's
// default case mode folds it; a known ID is cancelled (its history line read
// through a read-only mapping, each article location written with its
// newline in one write(2) to the -a descriptor), an unseen one recorded (its
// line appended with one write(2) on an O_APPEND descriptor, its offset
// stored); a log line for each on standard output through a 64 KiB buffer.
// At the end the history's new lines and the store are synced, as quorlin's
// last checkpoint syncs its history and index.
//
// With -b the store is filled from the history instead (each line's ID at
// its offset, the first line winning): the counterpart of "dbz build".
//
// The store is chosen at compile time: -DPEER_KC (Kyoto Cabinet's hash
// database), -DPEER_LMDB (LMDB), -DPEER_MEM (a hash map in memory, loaded
// from its file at the start and written back at the end: the floor).
//
// usage: peer-STORE -h history [-s spooldir] [-a fd] [-e expected] [-b]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#if defined(PEER_KC)
#include <kchashdb.h>
#elif defined(PEER_LMDB)
#include <lmdb.h>
#elif defined(PEER_MEM)
#include <unordered_map>
#else
#error "define PEER_KC, PEER_LMDB or PEER_MEM"
#endif

namespace {

[[noreturn]] void die(const char *what) {
	perror(what);
	exit(1);
}

// ---- the stores: open, get, put, close ----------------------------------

#if defined(PEER_KC)
kyotocabinet::HashDB db;

void storeopen(const std::string &base, int64_t expected) {
	if (expected > 0) {
		db.tune_buckets(2 * expected);
		db.tune_map(expected * 128);
	} else {
		db.tune_map(int64_t{1} << 30);
	}
	if (!db.open(base + ".kch", kyotocabinet::HashDB::OWRITER | kyotocabinet::HashDB::OCREATE)) {
		fprintf(stderr, "kc: open: %s\n", db.error().message());
		exit(1);
	}
}
bool storeget(const std::string &key, int64_t *value) {
	return db.get(key.data(), key.size(), reinterpret_cast<char *>(value), sizeof *value) ==
	       static_cast<int32_t>(sizeof *value);
}
void storeput(const std::string &key, int64_t value) {
	if (!db.set(key.data(), key.size(), reinterpret_cast<const char *>(&value), sizeof value))
		fprintf(stderr, "kc: set: %s\n", db.error().message());
}
void storeclose() {
	if (!db.synchronize(true) || !db.close()) {
		fprintf(stderr, "kc: close: %s\n", db.error().message());
		exit(1);
	}
}
#elif defined(PEER_LMDB)
MDB_env *env;
MDB_txn *txn;
MDB_dbi dbi;

void check(int rc, const char *what) {
	if (rc != 0) {
		fprintf(stderr, "lmdb: %s: %s\n", what, mdb_strerror(rc));
		exit(1);
	}
}
void storeopen(const std::string &base, int64_t) {
	check(mdb_env_create(&env), "create");
	check(mdb_env_set_mapsize(env, size_t{64} << 30), "mapsize");
	// One write transaction a run, committed at the end, then synced.
	check(mdb_env_open(env, (base + ".lmdb").c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOLOCK, 0644),
	      "open");
	check(mdb_txn_begin(env, nullptr, 0, &txn), "txn");
	check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
}
bool storeget(const std::string &key, int64_t *value) {
	MDB_val k{key.size(), const_cast<char *>(key.data())}, v;
	if (key.size() > 511 || mdb_get(txn, dbi, &k, &v) != 0 || v.mv_size != sizeof *value)
		return false;
	memcpy(value, v.mv_data, sizeof *value);
	return true;
}
void storeput(const std::string &key, int64_t value) {
	if (key.size() > 511)
		return;
	MDB_val k{key.size(), const_cast<char *>(key.data())}, v{sizeof value, &value};
	check(mdb_put(txn, dbi, &k, &v, 0), "put");
}
void storeclose() {
	check(mdb_txn_commit(txn), "commit");
	check(mdb_env_sync(env, 1), "sync");
	mdb_env_close(env);
}
#elif defined(PEER_MEM)
std::unordered_map<std::string, int64_t> map;
std::string mapfile;

void storeopen(const std::string &base, int64_t expected) {
	mapfile = base + ".map";
	if (expected > 0)
		map.reserve(static_cast<size_t>(expected));
	FILE *f = fopen(mapfile.c_str(), "rb");
	if (f == nullptr)
		return;
	uint32_t len;
	int64_t value;
	std::string key;
	while (fread(&len, sizeof len, 1, f) == 1) {
		key.resize(len);
		if (fread(key.data(), 1, len, f) != len || fread(&value, sizeof value, 1, f) != 1)
			break;
		map.emplace(key, value);
	}
	fclose(f);
}
bool storeget(const std::string &key, int64_t *value) {
	auto it = map.find(key);
	if (it == map.end())
		return false;
	*value = it->second;
	return true;
}
void storeput(const std::string &key, int64_t value) {
	map.emplace(key, value);
}
void storeclose() {
	FILE *f = fopen(mapfile.c_str(), "wb");
	if (f == nullptr)
		die(mapfile.c_str());
	for (const auto &[key, value] : map) {
		uint32_t len = static_cast<uint32_t>(key.size());
		fwrite(&len, sizeof len, 1, f);
		fwrite(key.data(), 1, len, f);
		fwrite(&value, sizeof value, 1, f);
	}
	if (fflush(f) != 0 || fdatasync(fileno(f)) != 0 || fclose(f) != 0)
		die(mapfile.c_str());
}
#endif

// ---- the loop ------------------------------------------------------------

// The key of an ID: the ID, folded from its first '@' on (all of it for
// <postmaster@...>), as dbz's default case mode folds it.
void keyof(const char *id, size_t len, std::string *key) {
	key->assign(id, len);
	size_t at = key->find('@');
	if (at == std::string::npos)
		return;
	if (at == 11 && strncasecmp(key->c_str() + 1, "postmaster", 10) == 0)
		at = 0;
	for (size_t i = at; i < key->size(); i++) {
		char c = (*key)[i];
		if (c >= 'A' && c <= 'Z')
			(*key)[i] = static_cast<char>(c - 'A' + 'a');
	}
}

int histfd;         // the history, O_APPEND for the records
const char *mapped; // its bytes as they were at the start
int64_t mappedsize;

// Copies the history line at offset into line (at most cap - 1 bytes and a
// NUL): from the mapping, or by pread past its end.
size_t readline(int64_t offset, char *line, size_t cap) {
	size_t n = 0;
	if (offset < mappedsize) {
		const char *p = mapped + offset;
		size_t room = static_cast<size_t>(mappedsize - offset);
		while (n < room && n + 1 < cap && p[n] != '\n') {
			line[n] = p[n];
			n++;
		}
	} else {
		ssize_t got = pread(histfd, line, cap - 1, offset);
		if (got < 0)
			got = 0;
		while (n < static_cast<size_t>(got) && line[n] != '\n')
			n++;
	}
	line[n] = '\0';
	return n;
}

// Hands on the article locations of a history line: the fields after the
// ID and the date, separated by tabs or blanks, '.' turned into '/'.
void cancel(char *line, int fd, const std::string &spool) {
	char *p = strchr(line, '\t');
	if (p == nullptr || (p = strchr(p + 1, '\t')) == nullptr)
		return;
	p++;
	while (*p != '\0') {
		while (*p == ' ' || *p == '\t')
			p++;
		char *start = p;
		while (*p != '\0' && *p != ' ' && *p != '\t') {
			if (*p == '.')
				*p = '/';
			p++;
		}
		if (p == start)
			break;
		if (fd >= 0) {
			char save = *p;
			*p = '\n';
			if (write(fd, start, static_cast<size_t>(p - start + 1)) < 0)
				perror("write");
			*p = save;
		} else {
			std::string path = spool + "/" + std::string(start, static_cast<size_t>(p - start));
			if (unlink(path.c_str()) != 0 && errno != ENOENT)
				perror(path.c_str());
		}
	}
}

void fill(const std::string &history) {
	FILE *f = fopen(history.c_str(), "r");
	if (f == nullptr)
		die(history.c_str());
	static char line[10000];
	std::string key;
	int64_t offset = 0, value;
	while (fgets(line, sizeof line, f) != nullptr) {
		size_t len = strlen(line);
		size_t idlen = strcspn(line, "\t\n");
		if (idlen > 1 && line[0] == '<' && line[idlen - 1] == '>') {
			keyof(line, idlen, &key);
			if (!storeget(key, &value))
				storeput(key, offset);
		}
		offset += static_cast<int64_t>(len);
	}
	fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
	std::string history, spool = ".";
	int fd = -1;
	int64_t expected = 0;
	bool build = false;
	int c;
	while ((c = getopt(argc, argv, "h:s:a:e:b")) != -1) {
		switch (c) {
		case 'h': history = optarg; break;
		case 's': spool = optarg; break;
		case 'a': fd = atoi(optarg); break;
		case 'e': expected = atoll(optarg); break;
		case 'b': build = true; break;
		default:
			fprintf(stderr, "usage: %s -h history [-s spooldir] [-a fd] [-e expected] [-b]\n", argv[0]);
			return 2;
		}
	}
	if (history.empty()) {
		fprintf(stderr, "%s: -h history is required\n", argv[0]);
		return 2;
	}
	storeopen(history, expected);
	if (build) {
		fill(history);
		storeclose();
		return 0;
	}

	histfd = open(history.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
	if (histfd < 0)
		die(history.c_str());
	struct stat st;
	if (fstat(histfd, &st) != 0)
		die("fstat");
	mappedsize = st.st_size;
	if (mappedsize > 0) {
		void *m = mmap(nullptr, static_cast<size_t>(mappedsize), PROT_READ, MAP_SHARED, histfd, 0);
		if (m == MAP_FAILED)
			die("mmap");
		mapped = static_cast<const char *>(m);
	}

	static char in[10000], line[10000], out[65536];
	setvbuf(stdin, nullptr, _IOFBF, 65536);
	setvbuf(stdout, out, _IOFBF, sizeof out);
	std::string key;
	bool appended = false;
	while (fgets(in, sizeof in, stdin) != nullptr) {
		size_t len = strcspn(in, " \t\n");
		if (len < 2 || in[0] != '<' || in[len - 1] != '>') {
			fputs("stdin: syntax error\n", stderr);
			continue;
		}
		in[len] = '\0';
		keyof(in, len, &key);
		int64_t offset;
		if (storeget(key, &offset)) {
			readline(offset, line, sizeof line);
			cancel(line, fd, spool);
			printf("- %s\n", in);
			continue;
		}
		int n = snprintf(line, sizeof line, "%s\t%ld~-\n", in, static_cast<long>(time(nullptr)));
		if (write(histfd, line, static_cast<size_t>(n)) != n) {
			perror("write");
			continue;
		}
		off_t end = lseek(histfd, 0, SEEK_CUR);
		storeput(key, static_cast<int64_t>(end) - n);
		appended = true;
		printf("+ %s\n", in);
	}
	if (fflush(stdout) != 0)
		die("stdout");
	if (appended && fdatasync(histfd) != 0)
		die("fdatasync");
	storeclose();
	return 0;
}
