/*
 * Runs the real program and shell tools against a temporary workspace that SetUp initialises
 * first. Program runs take their folder and time limit from Opts, while Sql goes through Shell,
 * which passes RunShell only the folder.
 */
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {

std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Single quotes cannot hold a quote, so this closes them, adds an escaped one and reopens:
        // it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string TrimNewline(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void WorkspaceFixture::SetUp() {
    auto init = Kavel({"init"});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    // init writes kavelignore.json into the workspace; a save would record it like any file.
    RemoveTree(m_ws / "kavelignore.json");
}

RunOptions WorkspaceFixture::Opts() const {
    RunOptions options;
    options.cwd = m_ws.Path();
    options.timeoutSeconds = 120;
    return options;
}

RunResult WorkspaceFixture::Kavel(const std::vector<std::string>& args) const { return RunKavel(args, Opts()); }

RunResult WorkspaceFixture::Save(std::vector<std::string> args) const {
    args.insert(args.begin(), "save");
    return Kavel(args);
}

void WorkspaceFixture::SaveOk() const {
    auto r = Kavel({"save"});
    // A failed assertion returns from this method only; the calling test goes on.
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

std::string WorkspaceFixture::Shell(const std::string& command) const {
    auto r = RunShell(command, m_ws.Path());
    EXPECT_EQ(r.exitCode, 0) << command << ": " << r.out << r.err;
    return TrimNewline(r.out);
}

std::string WorkspaceFixture::Manifest() const { return m_ws / ".kavel/store/manifests/manifest.db"; }

std::string WorkspaceFixture::Sql(const std::string& query) const {
    // Quoting both keeps each a single shell argument, so SQL literals such as 'a' reach sqlite3
    // intact.
    return Shell("sqlite3 " + Quote(Manifest()) + " " + Quote(query));
}

} // namespace kavel::test
