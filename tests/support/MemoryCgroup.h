#pragma once
// A memory cgroup for runs under a memory limit: a new uniquely named child of this process's own
// cgroup in the v1 memory hierarchy, with memory.limit_in_bytes set, removed at the end. Made() is
// false where there is no such hierarchy or it may not be changed (the caller skips with Reason()).

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace kavel::test {

class MemoryCgroup {
public:
    explicit MemoryCgroup(std::int64_t limitBytes);
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    bool Made() const { return m_made; }
    const std::string& Reason() const { return m_reason; }
    // The cgroup's folder, and its path within the hierarchy (as /proc/<pid>/cgroup names it).
    const std::string& Folder() const { return m_folder; }
    const std::string& PathInHierarchy() const { return m_path; }

    // Runs the kavel under test inside the cgroup (a shell joins it, then becomes kavel) with the
    // options as given (RunKavel's environment is not added). Exit code kCannotJoin: the shell
    // could not join the cgroup, and kavel did not run.
    static constexpr int kCannotJoin = 125;
    RunResult RunKavel(const std::vector<std::string>& args, const RunOptions& options = {}) const;
    // Moves this whole process into the cgroup until the cgroup is removed, which moves it back.
    bool MoveThisProcessIn();
    // How many times the kernel's out-of-memory killer ended a task in the cgroup.
    int OomKills() const;

private:
    std::string m_parent;  // the folder of the cgroup this process ran in
    std::string m_folder;
    std::string m_path;
    bool m_made = false;
    bool m_movedIn = false;
    std::string m_reason;
};

} // namespace kavel::test
