// state.cc: the run's state record and its defaults.
#include <cstring>

#include "tool/paths.h"
#include "tool/quorlin.h"

namespace quorlin {

runstate tool;

void resetstate() {
	// Zero everything (counters, flags, buffers), then the settings that
	// are not zero.
	tool = runstate{};
	tool.incore = true;
	tool.descriptor = -1;
	tool.histfile = QUORLIN_PATH_HISTORY;
	tool.spooldir = QUORLIN_PATH_SPOOL;
	tool.logsuffix = "";
	tool.lock.fd = -1;
	tool.due = -1;
	tool.covered = -1;
	tool.histsynced = true;
	tool.lookdue = -1;
	memcpy(tool.defaultformat, "+ #", sizeof tool.defaultformat);
	memcpy(tool.input, "<cancel", kCancelBytes);
}

}  // namespace quorlin
