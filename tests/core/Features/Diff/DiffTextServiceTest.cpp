/*
 * Runs the text diff service on a test workspace, with one side usually a snapshot ("@0") and the
 * other the working folder ("."). A request resolves both sides, copies snapshot content to a
 * temporary file, indexes the lines, compares them and renders a unified diff. Expected refusals
 * come back as a status with a message, while cancellation, a side that cannot be found and store
 * failures are thrown. The fixture also checks that no temporary copies remain after a returned
 * result.
 */
#include "core/Features/Diff/DiffTextService.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "tests/core/Features/Diff/DiffServiceFixture.h"

namespace kavel {
namespace {

using test::DiffWorkspace;
using test::FileEntry;

struct Fixture {
    DiffWorkspace ws;

    DiffTextResult Diff(const std::string& left, const std::string& right, const std::string& path,
                        DiffTextOptions options = {}, const DiffTextProgressSink& sink = {},
                        const CancellationToken& token = CancellationToken::None()) {
        // An exception passes straight to the test; the check for leftovers follows a returned
        // result.
        auto result = DiffTextService().Diff(DiffTextRequest{ws.Root(), "main", left, right, path, options}, sink, token);
        EXPECT_TRUE(ws.DiffTextLeftovers().empty());
        return result;
    }
};

TEST(DiffTextServiceTest, SnapshotAgainstWorkingFolder) {
    Fixture f;
    f.ws.AddTextSnapshot("s1", "a.txt", "a\nb\nc\n");
    test::WriteFile(f.ws.Path("a.txt"), "a\nB\nc\n");
    std::vector<DiffTextProgressPhase> phases;
    auto result = f.Diff("@0", ".", "a.txt", {}, [&](const DiffTextProgress& p) {
        // A phase may report more than once, so repeats in a row are folded into one to leave just
        // the sequence.
        if (phases.empty() || phases.back() != p.Phase) phases.push_back(p.Phase);
    });
    EXPECT_EQ(result.Status, DiffTextStatus::Different);
    EXPECT_EQ(result.Message, "Differences found.");
    EXPECT_EQ(result.DiffText, "--- left:@0/a.txt\n+++ right:./a.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
    EXPECT_TRUE(result.IsSuccess());
    using P = DiffTextProgressPhase;
    // There is no phase for materializing the right side, because the working file needs no copy.
    EXPECT_EQ(phases, (std::vector<P>{P::Resolving, P::MaterializingLeft, P::IndexingLeft, P::IndexingRight,
                                      P::Diffing, P::Rendering, P::Done}));
}

TEST(DiffTextServiceTest, LineTerminatorsAndTheSameContentAreEqual) {
    Fixture f;
    f.ws.AddTextSnapshot("s1", "a.txt", "one\r\ntwo\r\n");
    // Differs from the snapshot in its line endings and in having no final newline, and neither
    // may count as a change.
    test::WriteFile(f.ws.Path("a.txt"), "one\ntwo");
    auto crlf = f.Diff(".", "@0", "a.txt");
    EXPECT_EQ(crlf.Status, DiffTextStatus::Equal);
    EXPECT_EQ(crlf.Message, "No differences.");
    EXPECT_FALSE(crlf.DiffText);

    // Two snapshot sides with the same stored hash: no chunk is needed, no folder is made.
    Fixture g;
    g.ws.AddSnapshot("s2", {FileEntry("b.txt", "SAME", 4)});
    g.ws.AddSnapshot("s3", {FileEntry("b.txt", "SAME", 4)});
    std::vector<DiffTextProgressPhase> phases;
    // Phases are recorded without folding repeats, so the test expects exactly two reports.
    auto same = g.Diff("@1", "@0", "b.txt", {}, [&](const DiffTextProgress& p) { phases.push_back(p.Phase); });
    EXPECT_EQ(same.Status, DiffTextStatus::Equal);
    EXPECT_EQ(phases, (std::vector<DiffTextProgressPhase>{DiffTextProgressPhase::Resolving, DiffTextProgressPhase::Done}));
    EXPECT_FALSE(posix::Stat(g.ws.Root() + "/.kavel/tmp/diff-text"));
}

TEST(DiffTextServiceTest, Refusals) {
    Fixture f;
    // Each entry sets up one refusal. The file short.txt is declared as 6 bytes but holds 5, and
    // dir is a file here but a folder in the workspace. Content with a zero byte is given an
    // explicit length, as a plain literal would end at that byte.
    f.ws.AddSnapshot("s1", {FileEntry("small.txt", f.ws.AddContent(std::string(100, 'x')), 100),
                            FileEntry("bin.txt", f.ws.AddContent(std::string("a\0b", 3)), 3),
                            FileEntry("lines.txt", f.ws.AddContent("1\n2\n3\n"), 6),
                            FileEntry("dir", "H", 1), FileEntry("short.txt", f.ws.AddContent("12345"), 6)});
    test::WriteFile(f.ws.Path("small.txt"), std::string(101, 'y'));
    test::WriteFile(f.ws.Path("bin.txt"), std::string("x\0", 2));
    test::WriteFile(f.ws.Path("lines.txt"), "1\n");
    test::WriteFile(f.ws.Path("short.txt"), "123456");
    posix::MakeDirectories(f.ws.Path("dir"));
    DiffTextOptions maxBytes;
    maxBytes.MaxBytes = 100;
    DiffTextOptions maxLines;
    maxLines.MaxLines = 2;
    DiffTextOptions noLimit;
    // With a maximum of 0 the 3-byte bin.txt is not refused for its size, so the binary check is
    // reached.
    noLimit.MaxBytes = 0;

    struct Case {
        std::string left, right, path;
        DiffTextOptions options;
        DiffTextStatus status;
        std::string message;
    };
    // The limit itself is allowed: with a maximum of 100, the 100-byte side passes and the
    // 101-byte side is refused, whichever side it is on. The side " ./ " still counts as the
    // working folder, and the path ".\docs\readme.md" is reported as docs/readme.md. Where both
    // sides are binary, the left one is named.
    const std::vector<Case> cases = {
        {".", " ./ ", "a.txt", {}, DiffTextStatus::Error,
         "Error: comparing working folder to working folder is not supported."},
        {"@0", ".", ".\\docs\\readme.md", {}, DiffTextStatus::BothMissing,
         "Error: file not found on either side: docs/readme.md"},
        {"@0", ".", "dir", {}, DiffTextStatus::Error, "Error: path is a directory on right side: dir"},
        {"@0", ".", "small.txt", maxBytes, DiffTextStatus::TooLarge,
         "Error: file is too large on right side: small.txt (101 B > max 100 B). Use --max-bytes to override."},
        {".", "@0", "small.txt", maxBytes, DiffTextStatus::TooLarge,
         "Error: file is too large on left side: small.txt (101 B > max 100 B). Use --max-bytes to override."},
        {"@0", ".", "bin.txt", noLimit, DiffTextStatus::Binary, "Error: file is binary on left side: bin.txt"},
        {"@0", ".", "lines.txt", maxLines, DiffTextStatus::TooManyLines,
         "Error: too many lines on left side: lines.txt (3 > max 2). Use --max-lines to override."},
        {"@0", ".", "short.txt", {}, DiffTextStatus::Error,
         "Error: Materialized snapshot file size mismatch: short.txt (5 != 6)."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto result = f.Diff(c.left, c.right, c.path, c.options);
        EXPECT_EQ(result.Status, c.status) << c.path;
        EXPECT_EQ(result.Message, c.message);
        EXPECT_FALSE(result.DiffText);
    }
    // A side the reader cannot find is an error of the operation, not a result.
    EXPECT_THROW(f.Diff("@0", "@9", "a.txt"), InvalidOperationError);
}

TEST(DiffTextServiceTest, LimitsOnTheRenderedDiff) {
    Fixture f;
    std::string left;
    std::string right;
    for (int i = 1; i <= 40; ++i) {
        left += std::to_string(i) + "\n";
        right += (i % 10 == 5 ? "changed" : std::to_string(i)) + "\n";
    }
    f.ws.AddTextSnapshot("s1", "n.txt", left);
    test::WriteFile(f.ws.Path("n.txt"), right);
    DiffTextOptions options;
    options.MaxHunks = 2;
    auto result = f.Diff("@0", ".", "n.txt", options);
    EXPECT_EQ(result.Message, "Differences found. Output was truncated.");
    EXPECT_TRUE(result.OutputTruncated);
    EXPECT_TRUE(result.MaxHunksReached);
    // The output was cut by the hunk limit alone, so the flag for the line limit must stay unset.
    EXPECT_FALSE(result.MaxOutputLinesReached);
    EXPECT_NE(result.DiffText->find("max hunks reached (2)"), std::string::npos);
}

TEST(DiffTextServiceTest, CancellationAndFailuresLeaveNoCopies) {
    Fixture f;
    f.ws.AddTextSnapshot("s1", "a.txt", "x\ny\n");
    test::WriteFile(f.ws.Path("a.txt"), "x\nz\n");
    for (auto phase : {DiffTextProgressPhase::MaterializingLeft, DiffTextProgressPhase::IndexingLeft,
                       DiffTextProgressPhase::Diffing, DiffTextProgressPhase::Rendering}) {
        CancellationSource source;
        EXPECT_THROW(f.Diff("@0", ".", "a.txt", {},
                            [&](const DiffTextProgress& p) {
                                // Cancels from inside the progress callback, so the service has to
                                // notice the token after it has entered the given phase.
                                if (p.Phase == phase) source.Cancel();
                            },
                            source.Token()),
                     OperationCanceledError)
            << static_cast<int>(phase);
    }
    // A temporary folder that is a link out of the workspace is refused before anything is copied.
    test::TempDir outside;
    // The real folder has to go first, so that the link can take its name.
    test::RemoveTree(f.ws.Root() + "/.kavel/tmp");
    posix::CreateSymlink(outside.Path(), f.ws.Root() + "/.kavel/tmp");
    EXPECT_THROW(f.Diff("@0", ".", "a.txt"), IoError);
    EXPECT_TRUE(posix::ListDirectory(outside.Path()).empty());
    // Removes the link itself, so that the next diff can create a real folder and get as far as
    // reading the store.
    posix::RemoveFile(f.ws.Root() + "/.kavel/tmp");

    // A chunk file that vanished: the store's error propagates after the clean-up.
    test::RemoveTree(f.ws.Root() + "/.kavel/store/cas");
    EXPECT_THROW(f.Diff("@0", ".", "a.txt"), FileNotFoundError);
}

} // namespace
} // namespace kavel
