/*
 * Checks how a shortage of memory, descriptors, disk space or threads is recognised in an
 * exception and turned into one readable line. One table of stored exceptions feeds two tests: the
 * first compares kind and text through both forms of Describe, the second checks that naming a raw
 * failure fixes its text while other errors pass through as the same object. Aggregates and nested
 * causes are built by two small helpers, since a shortage has to be found inside them too. The
 * last test covers the text an aggregate composes by itself, where no activity is known.
 */
#include "core/Common/Base/ResourceFailure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/Common/Base/Errors.h"

namespace kavel {
namespace {

using Kind = ResourceFailure::Kind;

// Packs the given errors in order under one fixed message. The order matters to the table, because
// the first resource failure among them decides the kind and the line.
std::exception_ptr Aggregate(std::vector<std::exception_ptr> inner) {
    return std::make_exception_ptr(AggregateError("Compact pipeline encountered one or more errors.", std::move(inner)));
}

// outer thrown with inner as its cause (std::throw_with_nested), as a deletion wraps what failed.
template <typename Outer>
std::exception_ptr Wrapping(const std::exception_ptr& inner, Outer outer) {
    // Rethrowing inner makes it the current exception, which is what std::throw_with_nested stores
    // as the cause, so it must be called from within that handler. The outer handler then captures
    // the combined object, and the returned pointer keeps both errors alive. Passing the result in
    // again as inner gives a deeper chain, as the row wrapped twice does.
    try {
        try {
            std::rethrow_exception(inner);
        } catch (...) {
            std::throw_with_nested(std::move(outer));
        }
    } catch (...) {
        return std::current_exception();
    }
}

// The error is held as a pointer, not as a function that throws, so that the tests can rethrow one
// object repeatedly and compare identities. It can also hold something that is not a
// std::exception, which the last row needs.
struct Case {
    const char* name;
    std::exception_ptr error;
    Kind kind;
    std::string line;  // Describe(error, "saving 'a/b.bin'")
};

std::vector<Case> Cases() {
    // These three errors are used both alone and as parts of aggregates or wrappers, so a row's
    // expected line can be compared with that of the plain error.
    const auto memory = std::make_exception_ptr(std::bad_alloc());
    // A bare system_error with this condition is read as a thread that could not start. The type
    // matters: an IoError carrying EAGAIN is expected as SystemLimit instead, with the activity in
    // its line.
    const auto noThread = std::make_exception_ptr(
        std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)));
    // EIO is a real error but not a shortage, so its kind is None. In front of memory inside an
    // aggregate it shows that the search goes past errors that do not count.
    const auto readError = std::make_exception_ptr(IoError("Input/output error : '/w/a'", EIO));
    // A path appears in the line when the message ends in the form " : 'path'": "Too many open
    // files : '/w/c'" gives ('/w/c'), while "Could not list the folder." gives none. For nested
    // errors the line comes from the shortage, not the wrapper: bad_alloc inside an IoError that
    // mentions a manifest path reads as plain out of memory. With no shortage inside, the outer
    // message stays. In the aggregate of readError, memory and noThread, the first is skipped, the
    // second decides, and the third has no effect.
    return {
        {"bad_alloc", memory, Kind::Memory, "Out of memory while saving 'a/b.bin'."},
        {"bad_array_new_length", std::make_exception_ptr(std::bad_array_new_length()), Kind::Memory,
         "Out of memory while saving 'a/b.bin'."},
        {"ENOMEM from the system", std::make_exception_ptr(IoError("Cannot allocate memory : '/w/a/b.bin'", ENOMEM)),
         Kind::Memory, "Out of memory while saving 'a/b.bin' ('/w/a/b.bin')."},
        {"EMFILE names the file it could not open",
         std::make_exception_ptr(IoError("Too many open files : '/w/.kavel/x.bin'", EMFILE)), Kind::OpenFiles,
         "Too many open files while saving 'a/b.bin' ('/w/.kavel/x.bin')."},
        {"ENFILE", std::make_exception_ptr(IoError("Too many open files in system : '/w/c'", ENFILE)), Kind::OpenFiles,
         "Too many open files in the system while saving 'a/b.bin' ('/w/c')."},
        {"a full disk names the file it could not write",
         std::make_exception_ptr(DiskFullError("There is not enough space on the disk. : '/w/.kavel/x.bin'", ENOSPC)),
         Kind::DiskFull, "The disk is full while saving 'a/b.bin' ('/w/.kavel/x.bin')."},
        {"EDQUOT from the library", std::make_exception_ptr(std::system_error(EDQUOT, std::generic_category())),
         Kind::DiskFull, "The disk is full while saving 'a/b.bin'."},
        {"another limit of the system", std::make_exception_ptr(IoError("Resource temporarily unavailable", EAGAIN)),
         Kind::SystemLimit, "Resource temporarily unavailable while saving 'a/b.bin'."},
        {"SQLite out of memory",
         std::make_exception_ptr(SqliteError(7, "out of memory", "/w/.kavel/store/manifests/manifest.db")),
         Kind::Memory, "Out of memory while saving 'a/b.bin'."},
        {"SQLite on a full disk keeps its words, which name the database",
         std::make_exception_ptr(SqliteError(13, "database or disk is full", "/w/.kavel/store/repair/repair.db",
                                             SqliteError::Access::Write, "the disk is full")),
         Kind::DiskFull, "The repair database could not be written (the disk is full)."},
        {"SQLite out of descriptors keeps its words",
         std::make_exception_ptr(SqliteError(14, "unable to open database file", "/w/.kavel/store/repair/repair.db",
                                             SqliteError::Access::Open,
                                             "unable to open database file; too many open files", false, EMFILE)),
         Kind::OpenFiles, "The repair database could not be opened (unable to open database file; too many open files)."},
        {"EMFILE in another message has no path",
         std::make_exception_ptr(IoError("Could not list the folder.", EMFILE)), Kind::OpenFiles,
         "Too many open files while saving 'a/b.bin'."},
        {"EMFILE from the library", std::make_exception_ptr(std::system_error(EMFILE, std::generic_category())),
         Kind::OpenFiles, "Too many open files while saving 'a/b.bin'."},
        {"a thread that cannot start", noThread, Kind::ThreadStart,
         "Could not start a worker thread (Resource temporarily unavailable)."},
        {"already named where it happened",
         std::make_exception_ptr(ResourceExhaustedError("Out of memory while hashing 'blobs/b06.bin'.")), Kind::Named,
         "Out of memory while hashing 'blobs/b06.bin'."},
        {"an aggregate is named by its first resource failure", Aggregate({readError, memory, noThread}), Kind::Memory,
         "Out of memory while saving 'a/b.bin'."},
        {"an aggregate of an aggregate", Aggregate({Aggregate({noThread})}), Kind::ThreadStart,
         "Could not start a worker thread (Resource temporarily unavailable)."},
        {"an aggregate without one keeps its message", Aggregate({readError}), Kind::None,
         "Compact pipeline encountered one or more errors. (Input/output error : '/w/a')"},
        {"an error that wraps a shortage is named by it",
         Wrapping(memory, IoError("Failed to delete manifest-db entry for (main,x) in '/w/not found/manifest.db'.")),
         Kind::Memory, "Out of memory while saving 'a/b.bin'."},
        {"a shortage wrapped twice, inside an aggregate",
         Aggregate({readError, Wrapping(Wrapping(std::make_exception_ptr(SqliteError(
                                                     13, "database or disk is full", "/w/.kavel/store/manifests/manifest.db",
                                                     SqliteError::Access::Write, "the disk is full")),
                                                 IoError("Failed to delete manifest-db entry.")),
                                        IoError("Failed while staging delete to trash."))}),
         Kind::DiskFull, "The manifest database could not be written (the disk is full)."},
        {"an error that wraps no shortage keeps its message",
         Wrapping(readError, InvalidOperationError("ManifestDb writer failed.")), Kind::None,
         "ManifestDb writer failed."},
        {"an error of kavel keeps its message", readError, Kind::None, "Input/output error : '/w/a'"},
        {"a damaged database keeps its message",
         std::make_exception_ptr(SqliteError(11, "database disk image is malformed", "/w/.kavel/manifest.db")),
         Kind::None, "The manifest database is damaged (database disk image is malformed). Run 'kavel verify'."},
        {"an other error of the system", std::make_exception_ptr(std::system_error(EPERM, std::generic_category())),
         Kind::None, "Operation not permitted while saving 'a/b.bin'."},
        {"a file system error names its path",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "create_directories", std::filesystem::path("/w/r"), std::make_error_code(std::errc::permission_denied))),
         Kind::None, "Permission denied while saving 'a/b.bin' ('/w/r')."},
        {"a broken promise", std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)), Kind::None,
         "Internal error while saving 'a/b.bin' (Broken promise)."},
        {"a library error named by its type", std::make_exception_ptr(std::bad_cast()), Kind::None,
         "Internal error while saving 'a/b.bin'."},
        {"a library error named by a bare word", std::make_exception_ptr(std::bad_function_call()), Kind::None,
         "Internal error while saving 'a/b.bin'."},
        {"a library error in words", std::make_exception_ptr(std::runtime_error("the clock went back")), Kind::None,
         "Internal error while saving 'a/b.bin' (the clock went back)."},
        {"no exception at all", std::make_exception_ptr(42), Kind::None, "Internal error while saving 'a/b.bin'."},
    };
}

TEST(ResourceFailureTest, DescribeNamesWhatRanOutAndWhatWasBeingDone) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The form taking an exception_ptr is the one that can cope with every row, including the
        // thrown int, which has no message to read.
        const std::string line = ResourceFailure::Describe(c.error, "saving 'a/b.bin'");
        EXPECT_EQ(line, c.line);
        // Standard exceptions such as bad_alloc may return their own type name from what(). Such a
        // name must not reach the user, whichever row it comes from.
        EXPECT_EQ(line.find("std::"), std::string::npos);
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            // The error is caught by reference, so its dynamic type survives and a nested cause or
            // an aggregate's list can still be reached from it.
            EXPECT_EQ(ResourceFailure::KindOf(error), c.kind);
            EXPECT_EQ(ResourceFailure::IsResourceFailure(error), c.kind != Kind::None);
            // Both forms of Describe must give the same line, so a caller may use whichever it has
            // at hand, the pointer or the caught error.
            EXPECT_EQ(ResourceFailure::Describe(error, "saving 'a/b.bin'"), c.line);
        } catch (...) {
            // Taken by the row that throws 42. KindOf takes a std::exception and cannot be asked
            // here, so what remains to check is that the row expects no resource failure.
            EXPECT_EQ(c.kind, Kind::None);
        }
    }
}

// A worker keeps its errors to raise later: a raw failure is named there with the file it stopped,
// and that name stands wherever the error goes next.
TEST(ResourceFailureTest, NamedWordsARawFailureOnceAndLeavesEveryOtherErrorAsItIs) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        // The activity differs from the one in the table, so c.line cannot serve as the expected
        // text; it is computed again with Describe further down.
        const std::exception_ptr named = ResourceFailure::Named(c.error, "hashing 'x.bin'");
        // Raw means a shortage that has not been worded yet. The EMFILE rows are raw; the row of
        // kind Named already has its text, and the rows of kind None are no shortage at all.
        const bool raw = c.kind != Kind::None && c.kind != Kind::Named;
        // Comparing exception_ptr values compares the exception objects they refer to, not their
        // texts. An error that is not raw must therefore come back as the very same object, and a
        // raw one must be replaced.
        EXPECT_EQ(named == c.error, !raw);
        if (!raw) continue;
        try {
            // Whatever the raw error was, the replacement must be a ResourceExhaustedError.
            // Another type would leave the loop uncaught and fail the test.
            std::rethrow_exception(named);
        } catch (const ResourceExhaustedError& error) {
            EXPECT_EQ(std::string(error.what()), ResourceFailure::Describe(c.error, "hashing 'x.bin'"));
            // Describing the named error with a later activity must not change it. The bad_alloc
            // row becomes "Out of memory while hashing 'x.bin'." and still reads so when described
            // as "collecting garbage".
            EXPECT_EQ(ResourceFailure::Describe(named, "collecting garbage"), error.what());
        }
    }
    // A null pointer, meaning that no error was kept, stays null and is not turned into a failure.
    EXPECT_EQ(ResourceFailure::Named(nullptr, "x"), nullptr);
    try {
        try {
            throw std::bad_alloc();
        } catch (...) {
            // Like a bare throw, this works on the exception being handled, so it has to be called
            // inside the catch block. The new error then reaches the outer handler.
            ResourceFailure::RethrowNamed("hashing 'blobs/b06.bin'");
        }
    } catch (const ResourceExhaustedError& error) {
        EXPECT_STREQ(error.what(), "Out of memory while hashing 'blobs/b06.bin'.");
    }
}

// Inside another error's message nobody knows what was being done.
TEST(ResourceFailureTest, AnAggregateListsItsErrorsWithoutTypeNames) {
    // Four different errors, so that the text shows them in the order given, one pair of
    // parentheses for each. The last is no shortage and appears with its own message.
    const AggregateError aggregate(
        "Compact pipeline encountered one or more errors.",
        {std::make_exception_ptr(std::bad_alloc()), std::make_exception_ptr(IoError("Too many open files : '/w/a'", EMFILE)),
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
         std::make_exception_ptr(InvalidDataError("zstd decompression failed."))});
    // With no activity to report, the "while ..." part is dropped: bad_alloc becomes "Out of
    // memory." and the EMFILE error keeps just its path.
    EXPECT_STREQ(aggregate.what(),
                 "Compact pipeline encountered one or more errors. (Out of memory.) (Too many open files ('/w/a').) "
                 "(Could not start a worker thread (Resource temporarily unavailable).) (zstd decompression failed.)");
    // The same failure of many files is said once, with its count.
    std::vector<std::exception_ptr> perFile(
        500, std::make_exception_ptr(SqliteError(14, "unable to open database file", "/w/.kavel/store/filemeta.db",
                                                 SqliteError::Access::Open,
                                                 "unable to open database file; it is a symbolic link")));
    // A different error after the 500 equal ones shows that the grouping joins only what is the
    // same.
    perFile.push_back(std::make_exception_ptr(InvalidDataError("zstd decompression failed.")));
    // The 500 entries shrink to one, prefixed with "500 times: ", and the single error after them
    // carries no count. Without the grouping this message would repeat the same sentence 500
    // times.
    EXPECT_STREQ(AggregateError("Compact pipeline encountered one or more errors.", perFile).what(),
                 "Compact pipeline encountered one or more errors. (500 times: The file-metadata cache could not be "
                 "opened (unable to open database file; it is a symbolic link).) (zstd decompression failed.)");
}

} // namespace
} // namespace kavel
