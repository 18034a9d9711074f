#include <gtest/gtest.h>

#include <cerrno>

#include "cli/CliExitCodeClassifier.h"
#include "core/Common/Errors.h"

namespace kavel::cli {
namespace {

struct MessageCase {
    const char* message;
    int expected;
};

TEST(CliExitCodeClassifierTest, MessagesMapBySubstringIgnoringCase) {
    const MessageCase cases[] = {
        {"Snapshot '@9' is out of range for space 'main'.", 4},
        {"Path escapes workspace root: '../x'", 5},
        {"Source is blocked for safety and was not found", 5},  // safety wins over not-found
        {"File NOT FOUND", 4},
        {"The folder does not exist.", 4},
        {"No snapshots found in space 'main'.", 4},
        {"No snapshot id matches selector 'x'.", 4},
        {"Workspace .kavel is missing", 4},
        {"manifest.db is missing", 4},
        {"manifest.db cannot be read: /w/.kavel/store/manifests/manifest.db (permission denied).", 1},
        {"snapshots dir missing", 4},
        {"Snapshot selector '@5' is out of range. Max is '@1'.", 4},
        {"Snapshot index 7 is out of range. Only 2 snapshot(s) exist.", 4},
        {"Value is out of range.", 1},  // "out of range" alone is not enough
        {"Output folder must not be under the Kavel root.", 5},
        {"Path 'a' is under .kavel and is not allowed", 5},
        {"Snapshot id prefix 'a' is ambiguous.", 1},
        {"", 1},
        {"   ", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CliExitCodeClassifier::FromMessage(c.message, 1), c.expected) << c.message;
    }
    EXPECT_EQ(CliExitCodeClassifier::FromMessage("something else", 7), 7);
}

TEST(CliExitCodeClassifierTest, ErrorKindsComeBeforeMessages) {
    EXPECT_EQ(CliExitCodeClassifier::FromException(FileNotFoundError("boom"), 1), 4);
    EXPECT_EQ(CliExitCodeClassifier::FromException(DirectoryNotFoundError(""), 1), 4);
    EXPECT_EQ(CliExitCodeClassifier::FromException(IoError("   "), 1), 1);
    EXPECT_EQ(CliExitCodeClassifier::FromException(InvalidOperationError("path escapes workspace"), 1), 5);
    EXPECT_EQ(CliExitCodeClassifier::FromException(ArgumentError("x does not exist", "p"), 1), 4);
    // A damaged database is a failure, whatever its problem or its path reads like.
    EXPECT_EQ(CliExitCodeClassifier::FromException(ManifestDamagedError("row 3 not found in index"), 1), 1);
    EXPECT_EQ(CliExitCodeClassifier::FromException(
                  SqliteError(11, "database disk image is malformed", "/not found/.kavel/store/manifests/manifest.db"), 1),
              1);
    EXPECT_EQ(CliExitCodeClassifier::FromException(SqliteError(1, "no such table: not found"), 1), 4);
    EXPECT_EQ(CliExitCodeClassifier::FromException(SqliteError(26, "file is not a database: not found"), 1), 1);
    // Any other failure of SQLite goes by SQLite's own text, not by the database's name or the cause
    // found around it.
    EXPECT_EQ(CliExitCodeClassifier::FromException(SqliteError(14, "unable to open database file",
                                                               "/w/.kavel is missing/manifest.db",
                                                               SqliteError::Access::Open,
                                                               "unable to open database file; path escapes workspace"),
                                                   1),
              1);
}

// A machine that ran out of something is a failure (1), whatever the file it names reads like.
TEST(CliExitCodeClassifierTest, ResourceFailuresAreFailuresWhateverTheirPathSays) {
    EXPECT_EQ(CliExitCodeClassifier::FromException(IoError("Too many open files : '/w/not found/a'", EMFILE), 1), 1);
    EXPECT_EQ(CliExitCodeClassifier::FromException(
                  ResourceExhaustedError("Out of memory while saving 'snapshots dir missing.txt'."), 1),
              1);
    const auto noMemory = std::make_exception_ptr(IoError("Cannot allocate memory : '/w/.kavel is missing'", ENOMEM));
    EXPECT_EQ(CliExitCodeClassifier::FromException(AggregateError("x", {noMemory}), 1), 1);
    EXPECT_EQ(CliExitCodeClassifier::FromException(IoError("Input/output error : '/w/not found/a'", EIO), 1), 4);
}

} // namespace
} // namespace kavel::cli
