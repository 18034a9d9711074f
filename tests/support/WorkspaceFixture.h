#pragma once
// A fixture for end-to-end tests of commands: a fresh workspace made by 'kavel init' (without the
// kavelignore.json it writes, so a save records only what a test puts there), running the real
// kavel in it, shell commands in it and sqlite3 queries on its manifest.db.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace kavel::test {

// The text in single quotes for a POSIX shell command line.
std::string Quote(const std::string& text);
// The text without the line ends at its end.
std::string TrimNewline(std::string text);

class WorkspaceFixture : public ::testing::Test {
protected:
    void SetUp() override;

    RunOptions Opts() const;
    RunResult Kavel(const std::vector<std::string>& args) const;
    RunResult Save(std::vector<std::string> args = {}) const;
    void SaveOk() const;
    // Runs a shell command in the workspace, expects it to succeed and returns its output.
    std::string Shell(const std::string& command) const;
    std::string Manifest() const;
    // Runs a query with sqlite3 on the workspace's manifest.db and returns its output.
    std::string Sql(const std::string& query) const;

    TempDir m_ws;
};

} // namespace kavel::test
