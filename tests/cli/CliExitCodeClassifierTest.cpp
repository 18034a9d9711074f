/*
 * Pins how a failure becomes an exit code: 5 for a safety refusal, 4 for something that is not
 * there, otherwise the caller's fallback or 1. Bare messages go through FromMessage and error
 * objects through FromException, where the kind of error or its errno can decide before the text
 * is read. The last test goes through WriteClassifiedError and checks the code and the printed
 * line together. Many texts carry misleading words on purpose, so a change in the order of the
 * checks shows up as a wrong code.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "core/Common/Base/Errors.h"

namespace kavel::cli {
namespace {

struct MessageCase {
    const char* message;
    int expected;
};

TEST(CliExitCodeClassifierTest, MessagesMapBySubstringIgnoringCase) {
    // Near misses stand side by side: "manifest.db is missing" gives 4 but "manifest.db cannot be
    // read" gives 1, so the file's name alone decides nothing. Empty and blank texts match no
    // phrase and take the fallback.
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
    // The fallback 7 is no code from the table, so this shows that an unmatched message returns
    // what the caller passed and not a fixed 1.
    EXPECT_EQ(CliExitCodeClassifier::FromMessage("something else", 7), 7);
}

TEST(CliExitCodeClassifierTest, ErrorKindsComeBeforeMessages) {
    // "boom" matches no phrase, so the 4 can come only from the error's type; the empty message on
    // the next line shows the same for folders.
    EXPECT_EQ(CliExitCodeClassifier::FromException(FileNotFoundError("boom"), 1), 4);
    EXPECT_EQ(CliExitCodeClassifier::FromException(DirectoryNotFoundError(""), 1), 4);
    EXPECT_EQ(CliExitCodeClassifier::FromException(IoError("   "), 1), 1);
    // This type and ArgumentError below carry no code of their own, so the text decides: 5 for the
    // escape, 4 for "does not exist".
    EXPECT_EQ(CliExitCodeClassifier::FromException(InvalidOperationError("path escapes workspace"), 1), 5);
    EXPECT_EQ(CliExitCodeClassifier::FromException(ArgumentError("x does not exist", "p"), 1), 4);
    // A damaged database is a failure, whatever its problem or its path reads like.
    EXPECT_EQ(CliExitCodeClassifier::FromException(ManifestDamagedError("row 3 not found in index"), 1), 1);
    // Code 11 is SQLite's report of a corrupt database. The path holds "not found", which would
    // give 4 if it were read.
    EXPECT_EQ(CliExitCodeClassifier::FromException(
                  SqliteError(11, "database disk image is malformed", "/not found/.kavel/store/manifests/manifest.db"), 1),
              1);
    // Code 1 is SQLite's general error, so its text counts and "not found" gives 4. Code 26 below
    // has the same words but says the file is no database, which counts as damage and gives 1.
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
    // As plain text ".kavel is missing" would give 4, so the 1 expected below has to come from
    // ENOMEM. The same exception serves the aggregate and the nested case.
    const auto noMemory = std::make_exception_ptr(IoError("Cannot allocate memory : '/w/.kavel is missing'", ENOMEM));
    // The aggregate's own message "x" says nothing; the code comes from the failure inside it.
    EXPECT_EQ(CliExitCodeClassifier::FromException(AggregateError("x", {noMemory}), 1), 1);
    // A shortage wrapped as the cause of another error (std::throw_with_nested).
    try {
        try {
            // throw_with_nested stores the exception being handled, so the shortage must be
            // rethrown and caught first. The outer text alone would read as 4 through "not found";
            // the 1 shows that the cause is looked at too.
            std::rethrow_exception(noMemory);
        } catch (...) {
            std::throw_with_nested(IoError("Failed to delete manifest-db entry in '/w/not found/manifest.db'."));
        }
    } catch (const std::exception& wrapped) {
        EXPECT_EQ(CliExitCodeClassifier::FromException(wrapped, 1), 1);
    }
    // EIO is not treated as a shortage, so the text is read and "not found" gives 4, unlike the
    // EMFILE case at the top.
    EXPECT_EQ(CliExitCodeClassifier::FromException(IoError("Input/output error : '/w/not found/a'", EIO), 1), 4);
}

// The one classifier every message of a failure passes: each failure of the machine gets one line,
// "<what ran out> while <doing> '<subject>'.", and exit 1; only a safety refusal is 5, only what is
// not there 4; no line names a type or repeats itself.
TEST(CliExitCodeClassifierTest, EveryFailureOfTheMachineIsOneLineAndExitOne) {
    // raise has to throw something derived from std::exception, because the checks run in the
    // handler. line is the whole of the expected error output, with its final line break.
    const struct {
        const char* name;
        std::function<void()> raise;
        std::string line;
        int exitCode;
    } cases[] = {
        {"memory", [] { throw std::bad_alloc(); }, "Error: Out of memory while saving 'a/b.bin'.\n", 1},
        {"open files", [] { throw IoError("Too many open files : '/w/.kavel/store/cas/80'", EMFILE); },
         "Error: Too many open files while saving 'a/b.bin' ('/w/.kavel/store/cas/80').\n", 1},
        {"open files of the system", [] { throw IoError("Too many open files in system : '/w/c'", ENFILE); },
         "Error: Too many open files in the system while saving 'a/b.bin' ('/w/c').\n", 1},
        {"a full disk whose path reads like a missing file",
         [] { throw DiskFullError("There is not enough space on the disk. : '/w/not found'", ENOSPC); },
         "Error: The disk is full while saving 'a/b.bin' ('/w/not found').\n", 1},
        {"a refused thread",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         "Error: Could not start a worker thread (Resource temporarily unavailable).\n", 1},
        {"SQLite without memory", [] { throw SqliteError(7, "out of memory", "/w/manifest.db"); },
         "Error: Out of memory while saving 'a/b.bin'.\n", 1},
        {"SQLite out of descriptors",
         [] {
             // An open failure is told by the database's role and the longer cause text, not by
             // "while saving"; EMFILE in the last argument keeps it at exit 1.
             throw SqliteError(14, "unable to open database file", "/w/repair.db", SqliteError::Access::Open,
                               "unable to open database file; too many open files", false, EMFILE);
         },
         "Error: The repair database could not be opened (unable to open database file; too many open files).\n", 1},
        {"named where it happened, with a safety word in its subject",
         [] { throw ResourceExhaustedError("Out of memory while reading 'blocked for safety.txt'."); },
         "Error: Out of memory while reading 'blocked for safety.txt'.\n", 1},
        {"an aggregate of one failure", [] {
             // Two equal failures must give one line, and the aggregate's own message must not
             // appear in it.
             throw AggregateError("Compact pipeline encountered one or more errors.",
                                  {std::make_exception_ptr(std::bad_alloc()), std::make_exception_ptr(std::bad_alloc())});
         },
         "Error: Out of memory while saving 'a/b.bin'.\n", 1},
        {"a read permissions refuse", [] { throw IoError("Access to the path '/w/c' is denied.", EACCES); },
         "Error: Access to the path '/w/c' is denied.\n", 1},
        {"a real safety refusal", [] { throw InvalidOperationError("Path escapes workspace root: '../x'"); },
         "Error: Path escapes workspace root: '../x'\n", 5},
        {"a missing file", [] { throw FileNotFoundError("Could not find file '/w/a'."); },
         "Error: Could not find file '/w/a'.\n", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
        } catch (const std::exception& error) {
            std::ostringstream err;
            // The last argument completes lines such as "Out of memory while ...". An error that
            // already names its own step, as the 'blocked for safety.txt' case does, keeps its own
            // words.
            EXPECT_EQ(CommandConventions::WriteClassifiedError(err, error, "saving 'a/b.bin'"), c.exitCode);
            EXPECT_EQ(err.str(), c.line);
            // With libstdc++ the what() text of std::bad_alloc is its type name, so a message
            // passed on raw would be caught here.
            EXPECT_EQ(err.str().find("std::"), std::string::npos);
            EXPECT_EQ(err.str().find("kavel::"), std::string::npos);
        }
    }
}

} // namespace
} // namespace kavel::cli
