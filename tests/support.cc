// SPDX-License-Identifier: MIT
// support.cc: scratch directories, runs of built commands, and .dir and
// .pag bytes for the tests.
#include "tests/support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

// mkdtemp overwrites the six X's in tmpl's own buffer, so tmpl holds the created directory's name
// afterwards. A TMPDIR that is unset or empty both fall back to /tmp.
scratchdir::scratchdir(const char *prefix) {
	const char *tmp = getenv("TMPDIR");
	std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
	                   "/" + prefix + "XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	dir_ = tmpl;
}

scratchdir::~scratchdir() {
	// The error_code overload keeps remove_all from throwing out of a destructor, so a failed
	// removal goes unreported.
	std::error_code ec;
	fs::remove_all(dir_, ec);
}

void scratchdir::write(const std::string &rel, const std::string &bytes) const {
	fs::path p = path(rel);
	fs::create_directories(p.parent_path());
	writefile(p, bytes);
}

std::string scratchdir::read(const std::string &rel) const {
	return readfile(path(rel));
}

bool scratchdir::exists(const std::string &rel) const {
	// symlink_status does not follow links, so a dangling symlink still counts as existing.
	return fs::exists(fs::symlink_status(path(rel)));
}

std::string readfile(const std::string &path) {
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	// A file that failed to open gives an empty buffer here, so the result is "".
	s << f.rdbuf();
	return s.str();
}

void writefile(const std::string &path, const std::string &bytes) {
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	if (!f)
		throw std::runtime_error("cannot write " + path);
}

namespace {

// A scratch file for one stream of the child, unlinked at once.
int scratchfile() {
	// The file is unlinked at once and lives only through fd. O_CLOEXEC closes this original at
	// exec, while the dup2 copies on 0 to 2 in the child lose that flag and survive.
	char tmpl[] = "/tmp/quorlinioXXXXXX";
	int fd = mkostemp(tmpl, O_CLOEXEC);
	if (fd < 0)
		throw std::runtime_error("mkstemp failed");
	unlink(tmpl);
	return fd;
}

std::string readback(int fd) {
	std::string s;
	char buf[65536];
	// The child wrote through the shared file offset, which stands at the end of its output, so
	// rewind before reading back.
	lseek(fd, 0, SEEK_SET);
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

}  // namespace

int waitbounded(pid_t pid, std::chrono::milliseconds limit, bool *killed) {
	// The wait polls with WNOHANG every 5 ms (5,000,000 ns). An EINTR makes it poll again.
	struct timespec pause = {0, 5 * 1000 * 1000};
	auto deadline = std::chrono::steady_clock::now() + limit;
	int wstatus = 0;
	bool late = false;
	for (;;) {
		pid_t r = waitpid(pid, &wstatus, WNOHANG);
		if (r == pid)
			break;
		if (r < 0 && errno != EINTR)
			throw std::runtime_error("waitpid failed");
		if (std::chrono::steady_clock::now() > deadline) {
			kill(pid, SIGKILL);
			// The blocking waitpid after SIGKILL reaps the child, so none is left as a zombie.
			waitpid(pid, &wstatus, 0);
			late = true;
			break;
		}
		nanosleep(&pause, nullptr);
	}
	if (killed != nullptr)
		*killed = late;
	// A child ended by a signal reports 128 plus that signal; after SIGKILL (9) that gives 137.
	return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

child start(const std::vector<std::string> &argv, const std::string &infile,
            const std::string &out, const std::string &err) {
	child c;
	c.out = out;
	c.err = err;
	int p[2] = {-1, -1};
	// Without infile, p stays {-1, -1}, which the parent checks after the fork.
	if (infile.empty() && pipe2(p, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe failed");
	// execv takes non-const char pointers, so it points into copies that live until exec.
	std::vector<std::string> copy = argv;
	std::vector<char *> args;
	for (std::string &a : copy)
		args.push_back(a.data());
	args.push_back(nullptr);
	// Flushing before fork keeps buffered stdio output from being written twice, once by each
	// process.
	fflush(nullptr);
	c.pid = fork();
	if (c.pid < 0)
		throw std::runtime_error("fork failed");
	if (c.pid == 0) {
		int in = infile.empty() ? p[0] : ::open(infile.c_str(), O_RDONLY);
		int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 ||
		    dup2(e, 2) < 0)
			_exit(126);
		// The test's own signal mask is not the child's.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	if (p[0] >= 0) {
		// The parent drops the read end, so the child sees end of input once finish closes c.in.
		close(p[0]);
		c.in = p[1];
	}
	return c;
}

int finish(child &c, std::chrono::milliseconds limit) {
	// The input closes before the wait, so a child that reads standard input to its end can
	// finish.
	if (c.in >= 0) {
		close(c.in);
		c.in = -1;
	}
	bool killed;
	int status = waitbounded(c.pid, limit, &killed);
	return killed ? -1 : status;
}

runresult run(const std::string &bin, const std::vector<std::string> &args,
              const runopts &opts) {
	int in, feeder = -1, out = scratchfile(), err = scratchfile();
	if (opts.feed) {
		int p[2];
		if (pipe2(p, O_CLOEXEC) != 0)
			throw std::runtime_error("pipe failed");
		in = p[0];
		feeder = p[1];
	} else {
		in = scratchfile();
		if (::write(in, opts.in.data(), opts.in.size()) !=
		    static_cast<ssize_t>(opts.in.size()))
			throw std::runtime_error("cannot write the input");
		lseek(in, 0, SEEK_SET);
	}

	std::vector<char *> argv;
	// argv[0] is bin's last part; for example "/x/bin/tool" gives "tool".
	std::string name = fs::path(bin).filename();
	argv.push_back(name.data());
	std::vector<std::string> copy = args;
	for (std::string &a : copy)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
			_exit(126);
		if (opts.inchild && !opts.inchild())
			_exit(126);
		// The standard streams first: a scratch file may have number 5.
		if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
			_exit(126);
		if (opts.fd5 >= 0) {
			// When fd5 is already 5, clearing FD_CLOEXEC keeps it across exec. A dup2 onto 5 makes
			// a copy that has no such flag.
			if (opts.fd5 == 5)
				fcntl(5, F_SETFD, 0);
			else if (dup2(opts.fd5, 5) < 0)
				_exit(126);
		}
		if (opts.fsizelimit != RLIM_INFINITY) {
			// The limit makes writes fail; the signal that comes with it
			// would end the run before it could say so.
			signal(SIGXFSZ, SIG_IGN);
			struct rlimit r = {opts.fsizelimit, opts.fsizelimit};
			setrlimit(RLIMIT_FSIZE, &r);
		}
		if (opts.beforeexec && !opts.beforeexec())
			_exit(126);
		execv(bin.c_str(), argv.data());
		_exit(127);
	}
	close(in);
	// feed runs while the child does, and closing feeder ends the child's input. Output goes
	// through files and is read only after the wait, so no pipe can block either side.
	if (feeder >= 0) {
		opts.feed(feeder);
		close(feeder);
	}
	runresult r;
	r.status = waitbounded(pid, std::chrono::seconds(opts.timeout));
	r.out = readback(out);
	r.err = readback(err);
	return r;
}

std::string orderline(bool reversed) {
	// Here big means the map is written in big-endian order. On a little-endian machine it gives
	// "7 6 5 4 3 2 1 0", or "0 1 2 3 4 5 6 7" when reversed.
	bool big = (std::endian::native == std::endian::big) != reversed;
	std::string out;
	for (int i = 0; i < 8; i++)
		out += (i ? " " : "") + std::to_string(big ? i : 7 - i);
	return out;
}

std::string dirline(const std::string &fields, const std::string &order) {
	return "dbz 3 " + fields + " 8 " + (order.empty() ? orderline() : order) + "\n";
}

std::string dirtext(const dirfields &d) {
	char fields[200];
	// The separator is cast through signed char, so a byte of 0xFF prints as -1; a tab prints as
	// 9.
	snprintf(fields, sizeof fields, "%lld %d %c %lld %lld %d",
	         static_cast<long long>(d.tablesize),
	         static_cast<int>(static_cast<signed char>(d.separator)), d.casemode,
	         static_cast<long long>(d.tagflag), static_cast<long long>(d.tagspan),
	         d.tagpos);
	// A non-empty d.order takes precedence over d.reversed.
	return dirline(fields, d.order.empty() ? orderline(d.reversed) : d.order) +
	       d.usage + d.untagged;
}

void putslot(const std::string &pagpath, int64_t slot, uint64_t form,
             bool reversed) {
	if (reversed)
		form = __builtin_bswap64(form);
	// There is no O_TRUNC, so other slots keep their bytes. pwrite at slot * 8 extends the file
	// with zeros; slot 12 fills bytes 96 to 103.
	int fd = ::open(pagpath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		throw std::runtime_error("cannot open " + pagpath);
	ssize_t n = pwrite(fd, &form, 8, static_cast<off_t>(slot) * 8);
	close(fd);
	if (n != 8)
		throw std::runtime_error("cannot write a slot of " + pagpath);
}

}  // namespace testsupport
