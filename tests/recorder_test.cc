// SPDX-License-Identifier: MIT
// recorder_test.cc: the recorder that appends history lines and stores
// their IDs: a short append taken back under a real file-size limit, the
// offset of a line after another writer appended, and what the index
// covers after the history was replaced under the writer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "common/history.h"
#include "common/recorder.h"
#include "dbz/dbz.h"
#include "tests/support.h"

namespace {

class RecorderTest : public ::testing::Test {
protected:
	void SetUp() override {
		scratch_.write("history", kFirst);
		dbzparams p;
		ASSERT_EQ(dbz_params(&p, 0, '\t', 'C', 0), 0);
		ASSERT_EQ(dbz_create(hist_.c_str(), &p, 0, &ix_), 0);
		fd_ = open(hist_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
		ASSERT_GE(fd_, 0);
		history::startrecorder(&rec_, fd_, ix_);
	}
	void TearDown() override {
		if (ix_ != nullptr)
			dbz_close(ix_);
		close(fd_);
	}
	// Records id as quorlin does; returns record()'s result.
	int record(const char *id) {
		int n = history::formatline(line_, sizeof line_, id, 1700000000);
		EXPECT_GT(n, 0);
		return history::record(&rec_, id, strlen(id), line_, static_cast<size_t>(n));
	}
	// The offset the index holds for id, or -1.
	int64_t indexed(const char *id) {
		int64_t off;
		return history::findid(ix_, id, strlen(id), &off) == 0 ? off : -1;
	}

	static constexpr const char *kFirst = "<first@x>\t1~-\n";
	testsupport::scratchdir scratch_{"recorder_test"};
	std::string hist_ = scratch_.path("history");
	int fd_ = -1;
	dbz_index *ix_ = nullptr;
	history::recorder rec_;
	char line_[256];
};

// A file-size limit that falls inside the line: the part that went in is
// cut off again, nothing is stored, and the next append after the limit is
// lifted lands where the cut part was, a whole line.
TEST_F(RecorderTest, ShortAppendIsTakenBack) {
	const size_t size = strlen(kFirst);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit rl = {size + 5, size + 5};
		setrlimit(RLIMIT_FSIZE, &rl);
		int r = record("<cut@x>");
		_exit(r == -1 && indexed("<cut@x>") == -1 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(scratch_.read("history"), kFirst);

	rec_.closed = true;
	ASSERT_EQ(record("<next@x>"), 0);
	EXPECT_EQ(indexed("<next@x>"), static_cast<int64_t>(size));
	EXPECT_EQ(scratch_.read("history"), std::string(kFirst) + "<next@x>\t1700000000~-\n");
}

// Another writer appends between two records: the second line's offset is
// where it really went in, and the covered end stays before the foreign
// line, which no one stored.
TEST_F(RecorderTest, OffsetAfterForeignAppend) {
	const int64_t start = static_cast<int64_t>(strlen(kFirst));
	history::coverto(&rec_, start, true);
	ASSERT_EQ(record("<one@x>"), 0);
	EXPECT_EQ(indexed("<one@x>"), start);
	int64_t afterone = static_cast<int64_t>(scratch_.read("history").size());
	EXPECT_EQ(rec_.covered, afterone);

	const std::string foreign = "<foreign@x>\t2~-\n";
	int other = open(hist_.c_str(), O_WRONLY | O_APPEND);
	ASSERT_GE(other, 0);
	ASSERT_EQ(write(other, foreign.data(), foreign.size()),
	          static_cast<ssize_t>(foreign.size()));
	close(other);

	ASSERT_EQ(record("<two@x>"), 0);
	EXPECT_EQ(indexed("<two@x>"), afterone + static_cast<int64_t>(foreign.size()));
	EXPECT_EQ(rec_.covered, afterone);
	EXPECT_FALSE(rec_.coverok);
	ASSERT_TRUE(history::cover(&rec_));
	EXPECT_EQ(dbz_covered(ix_), afterone);
}

// The history is replaced under the writer (an expiry's hand-over, which
// closes the index and opens it again): the recorder forgets what the
// index covered, appends to the new file, whose last line lacks its
// newline, and closes that line first.
TEST_F(RecorderTest, AfterHandOverThatReplacedTheHistory) {
	history::coverto(&rec_, static_cast<int64_t>(strlen(kFirst)), true);
	ASSERT_EQ(record("<old@x>"), 0);

	const std::string replaced = "<kept@x>\t3~-";
	scratch_.write("history.new", replaced);
	ASSERT_EQ(dbz_close(ix_), 0);
	ix_ = nullptr;
	ASSERT_EQ(rename(scratch_.path("history.new").c_str(), hist_.c_str()), 0);
	ASSERT_EQ(dbz_open(hist_.c_str(), 0, &ix_), 0);
	rec_.index = ix_;
	close(fd_);
	fd_ = open(hist_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
	ASSERT_GE(fd_, 0);
	rec_.fd = fd_;
	rec_.closed = false;
	history::forgetcover(&rec_);

	testing::internal::CaptureStderr();
	ASSERT_EQ(record("<new@x>"), 0);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("closed it"), std::string::npos);
	EXPECT_EQ(indexed("<new@x>"), static_cast<int64_t>(replaced.size()) + 1);
	EXPECT_EQ(scratch_.read("history"), replaced + "\n<new@x>\t1700000000~-\n");
	EXPECT_EQ(rec_.covered, -1);
	ASSERT_TRUE(history::cover(&rec_));
	EXPECT_TRUE(rec_.synced);
}

}  // namespace
