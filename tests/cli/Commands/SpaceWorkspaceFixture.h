#pragma once
// A temporary workspace made by the real 'kavel init', with helpers to save snapshots, query
// manifest.db with sqlite3 and look at the files the space, history and note commands leave.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace kavel::test {

class SpaceWorkspaceFixture : public ::testing::Test {
protected:
    // The workspace root; subFolder lets a test use a root whose path needs escaping.
    explicit SpaceWorkspaceFixture(std::string subFolder = "ws") : m_root(m_temp / subFolder) {}

    void SetUp() override {
        RunShell("mkdir -p " + Quote(m_root));
        auto init = Kavel({"init"});
        ASSERT_EQ(init.exitCode, 0) << init.err;
        RemoveTree(m_root + "/kavelignore.json");
    }

    RunOptions Opts() const {
        RunOptions options;
        options.cwd = m_root;
        options.timeoutSeconds = 120;
        return options;
    }
    RunResult Kavel(const std::vector<std::string>& args) const {
        return RunKavel(args, Opts());
    }
    // Saves the workspace into space (switching to it first when given) and returns the new id.
    std::string Save(const std::string& message = {}) {
        WriteFile(m_root + "/file.txt", "content " + std::to_string(++m_saves));
        std::vector<std::string> args{"save"};
        if (!message.empty()) {
            args.push_back("-m");
            args.push_back(message);
        }
        auto r = Kavel(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        auto pos = r.out.find("Snapshot    : ");
        if (pos == std::string::npos) return {};
        auto end = r.out.find('\n', pos);
        return r.out.substr(pos + 14, end - pos - 14);
    }
    std::string Path(const std::string& relative) const { return m_root + "/" + relative; }
    std::string Manifest() const { return Path(".kavel/store/manifests/manifest.db"); }
    std::string Sql(const std::string& query) const {
        auto r = RunShell("sqlite3 " + Quote(Manifest()) + " " + Quote(query));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    // Names in a folder, sorted, one per line ("" for an empty or missing folder).
    std::string Listing(const std::string& relative) const {
        auto r = RunShell("ls -A " + Quote(Path(relative)) + " 2>/dev/null | sort");
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    static std::string Quote(const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        return out + "'";
    }

    TempDir m_temp;
    std::string m_root;
    int m_saves = 0;
};

} // namespace kavel::test
