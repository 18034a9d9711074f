#pragma once
// The flush log of the test shim (KAVEL_TEST_FLUSH_LOG, tests/shim/FsRefusalShim.h) of one run,
// and the judgment of a run that exited 0 although the shim failed some of its flushes.
//
// After a failed flush the system may have dropped what it could not write, and it reports that
// once: a later flush of the same file may succeed and prove nothing. So an exit 0 may stand over
// a failed flush of a file or folder P only where nothing a later command reads can have been lost
// with it:
//   - P is best effort (a cache that may be lost, a per-run record kept by design on a best-effort
//     basis), or outside the workspace;
//   - nothing waited to be written: P is a file, and no write changed it after its last successful
//     flush before the failure; or P is a folder, and no entry was made in it, moved in or out of
//     it or removed from it in that time but entries that are best effort themselves;
//   - P is a database's file (its log "-wal" or the database itself) whose log waited for nothing at
//     the failure: the log holds every commit (what a checkpoint failed to copy into the database
//     too), and it is still there after the run (SQLite replays it at the next open), or the whole
//     database is gone (should its removal not last, it comes back with what it held);
//   - P is gone: removed, not moved away (a rename or hard link after the failure keeps its bytes
//     under another name), and the removal of P or of a folder above it was flushed after it.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kavel::test {

struct FlushEvent {
    enum class Kind { Flushed, Failed, Wrote, Made, Moved, Removed };
    Kind kind = Kind::Flushed;
    std::string path;
    std::string to;  // a move's new path
};

// The events of the log at file (none where there is no file); throws std::runtime_error on a line
// that is not one of the shim's.
std::vector<FlushEvent> ReadFlushLog(const std::string& file);

// What stands at an absolute path after the run: 'd' a folder, 'f' anything else, 0 nothing.
using KindAfterRun = std::function<char(const std::string& path)>;

// One line for each path with a failed flush (any of them) that an exit 0 may not stand over (see
// the top), for the first such: "<path relative to the workspace>: <why not>". workspace: the
// absolute path the shim names it by; bestEffort: paths relative to it, each naming a file or
// folder whose flushes are best effort (and what lies below it) or, ending in '*', every path it
// begins.
std::vector<std::string> FlushesAnExitZeroMayNotStandOver(const std::vector<FlushEvent>& events,
                                                          const std::string& workspace,
                                                          const std::vector<std::string>& bestEffort,
                                                          const KindAfterRun& kindAfter);

} // namespace kavel::test
