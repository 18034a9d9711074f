#pragma once
// Runs the folder flush probe (tests/core_probe/FolderFlushProbe.cpp) in a process of its own under
// the test shim, which records every flush it makes: a test of a flush sees the flush itself, not
// only that nothing failed.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace kavel::test {

struct ProbedFlushes {
    RunResult Run;
    // One line a flush, in order: "fsync <path>", "syncfs <path>", or "fsync inode <number>" for a
    // folder whose path is longer than the kernel names.
    std::vector<std::string> Lines;

    std::size_t Count(const std::string& line) const {
        return static_cast<std::size_t>(std::count(Lines.begin(), Lines.end(), line));
    }
    std::size_t CountStartingWith(const std::string& prefix) const {
        return static_cast<std::size_t>(std::count_if(Lines.begin(), Lines.end(),
                                                      [&](const std::string& l) { return l.starts_with(prefix); }));
    }
};

// The probe's step args, run with its flushes recorded.
inline ProbedFlushes ProbeFlushes(const std::vector<std::string>& args) {
    TempDir logFolder;
    RunOptions options;
    options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
    options.env["KAVEL_TEST_SYNC_LOG"] = logFolder / "flushes.log";
    ProbedFlushes probed;
    probed.Run = RunProgram(KAVEL_FOLDER_FLUSH_PROBE, args, options);
    if (!Exists(logFolder / "flushes.log")) return probed;
    const std::string log = ReadFile(logFolder / "flushes.log");
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at);
        probed.Lines.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return probed;
}

} // namespace kavel::test
