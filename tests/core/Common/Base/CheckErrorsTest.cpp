/*
 * Checks how an error raised during a check is sorted into a failure of the run, a finding about
 * the stored data or a cancel, and which text a person gets to read for it. A table of raising
 * lambdas drives the sorting and the wording together, using an empty token so that the error
 * alone decides. Two further tests cover what the table leaves out: a cancelled token, which
 * outranks the error, and the rethrow helper, which has to be called inside a handler because it
 * is given no error.
 */
#include "core/Common/Base/CheckErrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"

namespace kavel {
namespace {

using Kind = CheckErrors::Kind;

// The table every check goes by: what each error is to a check, and the line a failure of the run
// gets while hashing 'a/b.bin'.
TEST(CheckErrorsTest, OnlyWhatWasReadAndFoundWrongIsAFinding) {
    // One row: the error is made by a function rather than stored, so it is thrown afresh inside
    // the loop's try block and caught there with its full dynamic type.
    struct Case {
        const char* name;
        std::function<void()> raise;
        Kind kind;
        std::string line;  // ResourceFailure::Describe(error, "hashing", "a/b.bin")
    };
    // Rows with the same C++ type can land on different sides, so the type alone does not settle
    // the kind. IoError with EMFILE or EACCES is a RunFailure, while IoError with EIO is a
    // Finding; SqliteError with code 5 is a RunFailure, while kCorrupt is a Finding. Whoever adds
    // an error type or code should add a row here for its kind and its line.
    const std::vector<Case> cases = {
        {"out of memory", [] { throw std::bad_alloc(); }, Kind::RunFailure, "Out of memory while hashing 'a/b.bin'."},
        {"a thread that cannot start",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         Kind::RunFailure,
         "Could not start a worker thread (Resource temporarily unavailable)."},
        {"too many open files", [] { throw IoError("Too many open files : '/s/c.zst'", EMFILE); }, Kind::RunFailure,
         "Too many open files while hashing 'a/b.bin' ('/s/c.zst')."},
        {"too many open files in the system", [] { throw IoError("x", ENFILE); }, Kind::RunFailure,
         "Too many open files in the system while hashing 'a/b.bin'."},
        {"no memory for the kernel", [] { throw IoError("x", ENOMEM); }, Kind::RunFailure,
         "Out of memory while hashing 'a/b.bin'."},
        {"a full scratch disk", [] { throw DiskFullError("There is not enough space on the disk.", ENOSPC); },
         Kind::RunFailure, "The disk is full while hashing 'a/b.bin'."},
        {"SQLite out of memory", [] { throw SqliteError(7, "out of memory", "/w/manifest.db"); }, Kind::RunFailure,
         "Out of memory while hashing 'a/b.bin'."},
        {"a database that cannot be opened",
         [] {
             // The last argument is the more detailed text, and it is what shows up in the
             // parentheses of the expected line. No errno is passed here, and the row is still a
             // RunFailure.
             throw SqliteError(14, "unable to open database file", "/w/manifest.db", SqliteError::Access::Open,
                               "unable to open database file; too many open files");
         },
         Kind::RunFailure,
         "The manifest database could not be opened (unable to open database file; too many open files)."},
        {"a busy database", [] { throw SqliteError(5, "database is locked", "/w/manifest.db"); }, Kind::RunFailure,
         "The manifest database could not be read (database is locked)."},
        {"an error that is not kavel's own", [] { throw std::logic_error("broken promise"); }, Kind::RunFailure,
         "Internal error while hashing 'a/b.bin' (broken promise)."},
        {"a read that permissions refuse",
         [] { throw IoError("Access to the path '/s/c.zst' is denied.", EACCES); }, Kind::RunFailure,
         "Access to the path '/s/c.zst' is denied."},
        {"a database that cannot be opened for want of descriptors",
         [] {
             // Same code and text as the manifest row above, but with EMFILE passed along and
             // another database. The errno does not switch the line to the "Too many open files
             // while hashing" form: the database's own wording stays.
             throw SqliteError(14, "unable to open database file", "/w/repair.db", SqliteError::Access::Open,
                               "unable to open database file; too many open files", false, EMFILE);
         },
         Kind::RunFailure, "The repair database could not be opened (unable to open database file; too many open files)."},
        {"a full disk under SQLite",
         [] { throw SqliteError(13, "database or disk is full", "/w/repair.db", SqliteError::Access::Write); },
         Kind::RunFailure, "The repair database could not be written (database or disk is full)."},
        {"an error of kavel's that tells of no data",
         [] { throw KavelError("Could not start a worker thread (Resource temporarily unavailable)."); },
         Kind::RunFailure, "Could not start a worker thread (Resource temporarily unavailable)."},
        {"one already raised as such", [] { throw ResourceExhaustedError("Out of memory while hashing 'x'."); },
         Kind::RunFailure, "Out of memory while hashing 'x'."},
        {"a damaged database", [] { throw SqliteError(SqliteError::kCorrupt, "database disk image is malformed"); },
         Kind::Finding, "A database is damaged (database disk image is malformed)."},
        {"a chunk that is not there", [] { throw FileNotFoundError("Could not find file '/s/c.zst'.", ENOENT); },
         Kind::Finding, "Could not find file '/s/c.zst'."},
        {"a chunk the disk cannot read", [] { throw IoError("Input/output error : '/s/c.zst'", EIO); },
         Kind::Finding, "Input/output error : '/s/c.zst'"},
        {"a truncated chunk", [] { throw EndOfStreamError(); }, Kind::Finding,
         "Unable to read beyond the end of the stream."},
        {"a malformed payload", [] { throw InvalidDataError("Invalid KTREE payload."); }, Kind::Finding,
         "Invalid KTREE payload."},
        {"a format kavel does not know", [] { throw NotSupportedError("Unknown tree format 9."); }, Kind::Finding,
         "Unknown tree format 9."},
        {"a stored value out of its range", [] { throw ArgumentOutOfRangeError("ord"); }, Kind::Finding,
         "Specified argument was out of the range of valid values."},
        {"a cancellation", [] { throw OperationCanceledError(); }, Kind::Canceled, "The operation was canceled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            // FAIL returns from the test body, so a row whose function throws nothing also ends
            // the loop, and the rows after it are not tried.
            FAIL() << "nothing raised";
        } catch (const std::exception& error) {
            // The empty token stands for a run that was not cancelled. The cancellation row must
            // therefore come out as Canceled from the error's type alone.
            EXPECT_EQ(CheckErrors::Classify(error, {}), c.kind);
            // The activity and the path are passed separately here and joined as hashing
            // 'a/b.bin'. Lines that already say what failed, such as the one about the worker
            // thread, are expected without them.
            EXPECT_EQ(ResourceFailure::Describe(error, "hashing", "a/b.bin"), c.line);
        }
    }
}

TEST(CheckErrorsTest, AnyErrorOfACanceledRunIsTheCancel) {
    CancellationSource source;
    source.Cancel();
    // By the table above, bad_alloc is a RunFailure and InvalidDataError a Finding when the token
    // is empty. With the cancelled token both must become Canceled, so the token has to be looked
    // at before the error's own kind.
    for (const std::function<void()>& raise : std::vector<std::function<void()>>{
             [] { throw std::bad_alloc(); }, [] { throw InvalidDataError("x"); },
             [] { throw SqliteError(9, "interrupted", "/w/manifest.db"); }}) {
        try {
            raise();
        } catch (const std::exception& error) {
            EXPECT_EQ(CheckErrors::Classify(error, source.Token()), Kind::Canceled);
            // This has to stay inside the catch block: the helper gets no error as an argument and
            // depends on the one being handled. A finding is no exception to the rule, so even
            // InvalidDataError must leave as OperationCanceledError.
            EXPECT_THROW(CheckErrors::RethrowUnlessFinding(source.Token(), "hashing", "a"), OperationCanceledError);
        }
    }
}

// What RethrowUnlessFinding does inside a handler of the error raise throws: nothing (the check
// records the finding) or the error it throws.
std::optional<std::string> Rethrown(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const std::exception&) {
        // The inner try sits within the handler so that the first error is still current during
        // the call. An error of a type not caught here leaves the function and fails the calling
        // test.
        try {
            CheckErrors::RethrowUnlessFinding({}, "hashing", "a/b.bin");
            return std::nullopt;
        } catch (const ResourceExhaustedError& error) {
            return std::string("ResourceExhaustedError: ") + error.what();
        } catch (const OperationCanceledError&) {
            return std::string("canceled");
        }
    }
    // Reached when raise returns normally. It is a text of its own because nullopt already means
    // that the error was let through as a finding.
    return std::string("nothing raised");
}

TEST(CheckErrorsTest, RethrowUnlessFindingLetsOnlyFindingsThrough) {
    EXPECT_EQ(Rethrown([] { throw InvalidDataError("bad"); }), std::nullopt);
    EXPECT_EQ(Rethrown([] { throw std::bad_alloc(); }), "ResourceExhaustedError: Out of memory while hashing 'a/b.bin'.");
    // An error that already carries its wording keeps it: the result still says 'x', although the
    // helper was called with 'a/b.bin'.
    EXPECT_EQ(Rethrown([] { throw ResourceExhaustedError("Out of memory while hashing 'x'."); }),
              "ResourceExhaustedError: Out of memory while hashing 'x'.");
    EXPECT_EQ(Rethrown([] { throw OperationCanceledError(); }), "canceled");
}

} // namespace
} // namespace kavel
