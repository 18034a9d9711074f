/*
 * Runs workspace initialisation on real temporary folders and checks what it creates, what it
 * leaves alone and where it refuses to go. Each test first builds a folder in some state, calls
 * Initialize on it, then reads the files back. A link in place of a workspace folder is an error,
 * while a link in place of a default file is passed over without one.
 */
#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Init/InitService.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(InitServiceTest, CompletesAPartialWorkspaceAndKeepsExistingFiles) {
    TempDir dir;
    // The three files hold contents of their own, so an overwrite with defaults would show in the
    // comparisons below.
    WriteFile(dir / "kavelignore.json", "{\"exclude\": [\"mine/**\"]}");
    WriteFile(dir / ".kavel/config.json", "{ \"zstdLevel\": 9 }");
    WriteFile(dir / ".kavel/.lock", "pid=1");

    InitService().Initialize(dir.Path(), CancellationToken::None());

    EXPECT_EQ(ReadFile(dir / "kavelignore.json"), "{\"exclude\": [\"mine/**\"]}");
    EXPECT_EQ(ReadFile(dir / ".kavel/config.json"), "{ \"zstdLevel\": 9 }");
    EXPECT_EQ(ReadFile(dir / ".kavel/.lock"), "pid=1");
    EXPECT_EQ(ReadFile(dir / ".kavel/snapshots/current"), "main");
    EXPECT_TRUE(Exists(dir / ".kavel/tmp/repair-run"));

    // A second run over the complete workspace changes nothing.
    const auto before = posix::Lstat(dir / ".kavel/snapshots/current")->lastWriteTicks;
    InitService().Initialize(dir.Path(), CancellationToken::None());
    // The write time is compared, not the text, because rewriting the same "main" would leave the
    // text equal.
    EXPECT_EQ(posix::Lstat(dir / ".kavel/snapshots/current")->lastWriteTicks, before);
}

TEST(InitServiceTest, CancellationBeforeTheCallCreatesNothing) {
    TempDir dir;
    CancellationSource source;
    source.Cancel();
    EXPECT_THROW(InitService().Initialize(dir.Path(), source.Token()), OperationCanceledError);
    // An empty listing shows that the token is looked at before the first folder is made.
    EXPECT_EQ(posix::ListDirectory(dir.Path()).size(), 0u);
}

// Links planted inside the workspace never lead writes outside it.
TEST(InitServiceTest, RefusesLinksBelowTheRoot) {
    struct Case {
        const char* link;    // relative to the workspace
        const char* target;  // relative to the test folder
    };
    const Case cases[] = {
        {".kavel", "outside"},
        {".kavel/snapshots", "outside"},
        {".kavel/store", "outside"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        posix::MakeDirectories(dir / "outside");
        posix::MakeDirectories(dir / "ws/.kavel");
        const std::string link = dir / (std::string("ws/") + c.link);
        // Only the first case needs this: ws/.kavel was just made as a folder and must give way to
        // the link. The other two links sit at names that do not exist yet.
        if (Exists(link)) posix::RemoveDirectory(link);
        posix::CreateSymlink(dir / c.target, link);
        try {
            InitService().Initialize(dir / "ws", CancellationToken::None());
            // This does not end the loop body, so the outside folder is still checked when a link
            // was wrongly accepted.
            ADD_FAILURE() << "expected a refusal for " << c.link;
        } catch (const IoError& error) {
            EXPECT_NE(std::string(error.what()).find("blocked for safety"), std::string::npos) << error.what();
        }
        EXPECT_EQ(posix::ListDirectory(dir / "outside").size(), 0u) << c.link;
    }

    // A link in a default file's place is left alone and not written through.
    TempDir dir;
    WriteFile(dir / "outside.json", "theirs");
    posix::MakeDirectories(dir / "ws/.kavel");
    posix::CreateSymlink(dir / "outside.json", dir / "ws/.kavel/config.json");
    // This link dangles: opening it for creation would make missing-target appear, which the last
    // check would catch.
    posix::CreateSymlink(dir / "missing-target", dir / "ws/.kavel/.lock");
    InitService().Initialize(dir / "ws", CancellationToken::None());
    EXPECT_EQ(ReadFile(dir / "outside.json"), "theirs");
    EXPECT_FALSE(Exists(dir / "missing-target"));
}

} // namespace
} // namespace kavel
