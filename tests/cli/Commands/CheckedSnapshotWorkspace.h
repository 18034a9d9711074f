#pragma once
// A workspace for the end-to-end tests of 'kavel verify' and 'kavel validate': one saved snapshot of
// a nested folder, two files and an empty file, with helpers that damage fresh copies of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {

class CheckedSnapshotWorkspace : public WorkspaceFixture {
protected:
    static constexpr const char* kNested = "a/b/f1.txt";
    static constexpr const char* kNestedText = "first file";  // 10 bytes, one chunk
    static constexpr const char* kTop = "f2.txt";
    static constexpr const char* kTopText = "second";       // 6 bytes, one chunk

    void SetUp() override {
        WorkspaceFixture::SetUp();
        WriteFile(m_ws / kNested, kNestedText);
        WriteFile(m_ws / kTop, kTopText);
        WriteFile(m_ws / "e.txt", "");
        SaveOk();
    }

    // A copy of the workspace in its own temporary folder.
    struct Copy {
        TempDir Dir;
        std::string Root() const { return Dir.Path() + "/ws"; }
        RunResult Kavel(const std::vector<std::string>& args) const {
            RunOptions options;
            options.cwd = Root();
            options.timeoutSeconds = 120;
            return RunKavel(args, options);
        }
        std::string Shell(const std::string& command) const {
            auto r = RunShell(command, Root());
            EXPECT_EQ(r.exitCode, 0) << command << ": " << r.out << r.err;
            return TrimNewline(r.out);
        }
        std::string Sql(const std::string& query) const {
            return Shell("sqlite3 .kavel/store/manifests/manifest.db " + Quote(query));
        }
        std::string ManifestPath() const { return Root() + "/.kavel/store/manifests/manifest.db"; }
        std::string CasRoot() const { return Root() + "/.kavel/store/cas"; }
        // The chunk file of a saved file's only chunk.
        std::string ChunkFile(const std::string& relativePath) const {
            const std::string id = Sql(
                "SELECT chunk_id FROM content_chunks WHERE content_hash=(SELECT content_hash FROM contents WHERE "
                "bytes=" + std::to_string(BytesOf(relativePath)) + ") AND ord=0;");
            return CasRoot() + "/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id + ".zst";
        }
        std::string ContentHash(const std::string& relativePath) const {
            return Sql("SELECT content_hash FROM contents WHERE bytes=" + std::to_string(BytesOf(relativePath)) + ";");
        }
        static std::int64_t BytesOf(const std::string& relativePath) {
            return relativePath == kNested ? 10 : relativePath == kTop ? 6 : 0;
        }
    };

    std::unique_ptr<Copy> FreshCopy() const {
        auto copy = std::make_unique<Copy>();
        Shell("cp -a . " + Quote(copy->Root()));
        return copy;
    }
};

// Lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// True when every wanted line stands in text as a whole line.
inline ::testing::AssertionResult HasLines(const std::string& text, const std::vector<std::string>& wanted) {
    const auto lines = Lines(text);
    for (const auto& line : wanted) {
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) {
            return ::testing::AssertionFailure() << "missing line [" << line << "] in:\n" << text;
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace kavel::test
