#pragma once
// The exception kinds of kavel. Each what() is the exact English message a command prints.
// Commands catch these and map them to exit codes (see the CLI's exit code classifier);
// main() holds the one last-resort catch.

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Common/Base/ResourceFailure.h"

namespace kavel {

// Base of every error kavel raises on purpose.
class KavelError : public std::runtime_error {
public:
    explicit KavelError(const std::string& message) : std::runtime_error(message) {}
};

// A bad argument. The text is the message alone, as every command prints it; the name of the
// argument, when given, is kept beside it for the code that catches it.
class ArgumentError : public KavelError {
public:
    ArgumentError(const std::string& message, const std::string& paramName = {})
        : KavelError(message), m_message(message), m_paramName(paramName) {}
    const std::string& ParamName() const noexcept { return m_paramName; }
    // The message (what() itself).
    const std::string& BareMessage() const noexcept { return m_message; }

private:
    std::string m_message;
    std::string m_paramName;
};

// A missing (null) argument: "Value cannot be null.", naming the argument in ParamName().
class ArgumentNullError : public ArgumentError {
public:
    explicit ArgumentNullError(const std::string& paramName) : ArgumentError("Value cannot be null.", paramName) {}
};

class ArgumentOutOfRangeError : public ArgumentError {
public:
    explicit ArgumentOutOfRangeError(const std::string& paramName,
                                     const std::string& message = "Specified argument was out of the range of valid values.")
        : ArgumentError(message, paramName) {}
};

// An operation not valid in the current state, or a format problem found by code.
class InvalidOperationError : public KavelError {
public:
    using KavelError::KavelError;
};

class ObjectDisposedError : public InvalidOperationError {
public:
    explicit ObjectDisposedError(const std::string& objectName)
        : InvalidOperationError("Cannot access a disposed object.\nObject name: '" + objectName + "'.") {}
};

// Corrupt or malformed stored data.
class InvalidDataError : public KavelError {
public:
    using KavelError::KavelError;
};

// A manifest.db whose checks failed where a removal was about to be decided from it:
// "The manifest database is damaged (<first problem>); nothing was removed. Run 'kavel verify'."
// A run that had already removed something before the damage stopped it (garbage collection after
// clearing an unfinished snapshot) says "nothing more was removed" instead.
class ManifestDamagedError : public InvalidDataError {
public:
    enum class Before { NothingRemoved, SomethingRemoved };

    explicit ManifestDamagedError(const std::string& firstProblem, Before before = Before::NothingRemoved)
        : InvalidDataError("The manifest database is damaged (" + firstProblem + "); nothing " +
                           (before == Before::NothingRemoved ? "was" : "more was") + " removed. Run 'kavel verify'."),
          m_firstProblem(firstProblem) {}
    const std::string& FirstProblem() const noexcept { return m_firstProblem; }

private:
    std::string m_firstProblem;
};

// A restore journal that cannot be read, or that names something no restore of the workspace it
// lies in writes: the rollback leaves it, and everything it names, as it is. One line:
// "The restore journal '<journal>' is damaged (<problem>); nothing was rolled back. Check the
// working folder and '<stash folder>', then remove '<journal folder>'."
class RestoreJournalDamagedError : public InvalidDataError {
public:
    RestoreJournalDamagedError(const std::string& journalPath, const std::string& problem,
                               const std::string& stashFolder, const std::string& journalFolder)
        : InvalidDataError("The restore journal '" + journalPath + "' is damaged (" + problem +
                           "); nothing was rolled back. Check the working folder and '" + stashFolder +
                           "', then remove '" + journalFolder + "'.") {}
};

class NotSupportedError : public KavelError {
public:
    using KavelError::KavelError;
};

// Input/output failures. Carries the errno when one caused it (0 otherwise).
class IoError : public KavelError {
public:
    explicit IoError(const std::string& message, int errorNumber = 0) : KavelError(message), m_errno(errorNumber) {}
    int ErrorNumber() const noexcept { return m_errno; }
    // The system's words for the error ("Function not implemented"), else, without an errno, the
    // message.
    std::string Reason() const { return m_errno != 0 ? std::strerror(m_errno) : what(); }

private:
    int m_errno;
};

class FileNotFoundError : public IoError {
public:
    // fileName: the missing file, when known (the repair command prints it below the message).
    explicit FileNotFoundError(const std::string& message, int errorNumber = 0, std::string fileName = {})
        : IoError(message, errorNumber), m_fileName(std::move(fileName)) {}
    const std::string& FileName() const noexcept { return m_fileName; }

private:
    std::string m_fileName;
};

class DirectoryNotFoundError : public IoError {
public:
    explicit DirectoryNotFoundError(const std::string& message, int errorNumber = 0) : IoError(message, errorNumber) {}
};

class EndOfStreamError : public IoError {
public:
    explicit EndOfStreamError(const std::string& message = "Unable to read beyond the end of the stream.") : IoError(message) {}
};

// The disk or quota is full (ENOSPC, EDQUOT).
class DiskFullError : public IoError {
public:
    explicit DiskFullError(const std::string& message, int errorNumber = 0) : IoError(message, errorNumber) {}
};

// The machine ran out of something while kavel was doing a task: memory, open files or the threads it
// starts. Its message names both, as ResourceFailure::Describe words it: "Out of memory while saving
// 'a/b.bin'.". Never a sign of damaged data.
class ResourceExhaustedError : public KavelError {
public:
    using KavelError::KavelError;
};

// A chunk file whose frame declares (or decodes to) more bytes than the caller expects: corrupt.
// Carries both lengths so callers that report a length mismatch can word it their own way.
class ChunkLengthExceededError : public IoError {
public:
    ChunkLengthExceededError(const std::string& message, unsigned long long actualLength, unsigned long long expectedLength)
        : IoError(message), m_actual(actualLength), m_expected(expectedLength) {}
    // The declared content size, or the decoded size when the frame declares none.
    unsigned long long ActualLength() const noexcept { return m_actual; }
    unsigned long long ExpectedLength() const noexcept { return m_expected; }

private:
    unsigned long long m_actual;
    unsigned long long m_expected;
};

// An error from SQLite. Its text names the database by its file (databasePath, "" when unknown:
// DatabaseName) and says in words what failed:
//   - a damaged file (SQLITE_CORRUPT "database disk image is malformed", SQLITE_NOTADB "file is not
//     a database"): DamagedDatabaseText, "The manifest database is damaged (<problem>). Run 'kavel
//     verify'.". That text never claims that nothing was removed: where SQLite meets the damage,
//     the run may already have removed something;
//   - anything else (a full disk, an I/O error, a read-only file, a busy database, a file that
//     cannot be opened, a refused statement): "<database> could not be opened|read|written
//     (<cause>).", the cause being what SqliteConnection found out about the failure, else
//     SQLite's own text: "The manifest database could not be read (disk I/O error; the disk is
//     full)." Such an error is never damage.
class SqliteError : public KavelError {
public:
    // What the failed call did with the database.
    enum class Access { Open, Read, Write, Flush };

    SqliteError(int code, const std::string& message, std::string_view databasePath = {},
                Access access = Access::Read, const std::string& cause = {}, bool diskFull = false,
                int systemErrorNumber = 0)
        : KavelError(IsDamage(code) ? DamagedDatabaseText(databasePath, message)
                                    : FailureText(databasePath, access, cause.empty() ? message : cause)),
          m_code(code), m_message(message), m_diskFull(diskFull || code == kFull), m_errno(systemErrorNumber) {}
    int Code() const noexcept { return m_code; }
    // The errno the system gave for a file SQLite could not open or read (0 when none is known).
    int SystemErrorNumber() const noexcept { return m_errno; }
    // SQLITE_FULL, or a failure the system gave as a full disk or an exhausted quota.
    bool IsDiskFull() const noexcept { return m_diskFull; }
    // SQLite's own text of the failure.
    const std::string& SqliteMessage() const noexcept { return m_message; }
    // SQLITE_BUSY or SQLITE_LOCKED: another connection holds the database, which is no damage.
    bool IsBusy() const noexcept { return m_code == 5 || m_code == 6; }
    // SQLITE_CORRUPT or SQLITE_NOTADB: the file is damaged. No other error is.
    bool IsCorrupt() const noexcept { return IsDamage(m_code); }
    // SQLITE_PERM or SQLITE_READONLY: a write the file's permissions or its mount refuse.
    bool IsWriteRefused() const noexcept { return m_code == 3 || m_code == 8; }

    // The database by its file: "The manifest database" for manifest.db, "The repair database",
    // "The file-metadata cache", "The activity log" and "The restore journal" (a restore run's
    // moved.sqlite) for the others of a workspace, any other file as "The database '<file name>'",
    // and "A database" when the path is empty.
    static std::string DatabaseName(std::string_view databasePath) {
        const auto slash = databasePath.rfind('/');
        const std::string_view file = slash == std::string_view::npos ? databasePath : databasePath.substr(slash + 1);
        if (file == "manifest.db") return "The manifest database";
        if (file == "repair.db") return "The repair database";
        if (file == "filemeta.db") return "The file-metadata cache";
        if (file == "activity.db") return "The activity log";
        if (file == "moved.sqlite") return "The restore journal";
        if (file.empty()) return "A database";
        return "The database '" + std::string(file) + "'";
    }

    // "<DatabaseName> is damaged (<problem>).", followed by " Run 'kavel verify'." for manifest.db.
    static std::string DamagedDatabaseText(std::string_view databasePath, std::string_view problem) {
        std::string text = DatabaseName(databasePath) + " is damaged (" + std::string(problem) + ").";
        if (text.starts_with("The manifest database ")) text += " Run 'kavel verify'.";
        return text;
    }

    static constexpr int kCorrupt = 11;  // SQLITE_CORRUPT, also for damage a reader's own check finds

private:
    static constexpr int kNotADb = 26;  // SQLITE_NOTADB
    static constexpr int kFull = 13;    // SQLITE_FULL

    static bool IsDamage(int code) noexcept { return code == kCorrupt || code == kNotADb; }

    static std::string FailureText(std::string_view databasePath, Access access, const std::string& cause) {
        const char* done = access == Access::Open    ? "opened"
                           : access == Access::Read  ? "read"
                           : access == Access::Flush ? "flushed to disk"
                                                     : "written";
        return DatabaseName(databasePath) + " could not be " + done + " (" + cause + ").";
    }

    int m_code;
    std::string m_message;
    bool m_diskFull;
    int m_errno;
};

// The problem that a damage error reports for error: a ManifestDamagedError's own first problem,
// SQLite's text of a damaged file, else the whole message.
inline std::string DamageProblemOf(const std::exception& error) {
    if (const auto* damaged = dynamic_cast<const ManifestDamagedError*>(&error)) return damaged->FirstProblem();
    if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error); sqlite && sqlite->IsCorrupt()) {
        return sqlite->SqliteMessage();
    }
    return error.what();
}

// The run was cancelled by the user.
class OperationCanceledError : public KavelError {
public:
    OperationCanceledError() : KavelError("The operation was canceled.") {}
    explicit OperationCanceledError(const std::string& message) : KavelError(message) {}
};

// The system refused a new thread (a process-count limit such as a pids cgroup, or no memory for
// its stack): "Could not start a worker thread (<strerror>).". Carries the errno.
class ThreadStartError : public KavelError {
public:
    explicit ThreadStartError(int errorNumber)
        : KavelError(std::string("Could not start a worker thread (") + std::strerror(errorNumber) + ")."),
          m_errno(errorNumber) {}
    int ErrorNumber() const noexcept { return m_errno; }

private:
    int m_errno;
};

// Several errors at once. The message lists the inner messages.
class AggregateError : public KavelError {
public:
    AggregateError(const std::string& message, std::vector<std::exception_ptr> inner)
        : KavelError(BuildMessage(message, inner)), m_inner(std::move(inner)) {}
    const std::vector<std::exception_ptr>& InnerErrors() const noexcept { return m_inner; }

private:
    // The message, then each distinct inner message in brackets, in the order first met; one met n
    // times (the same failure of many files) once, as "(<n> times: <message>)".
    static std::string BuildMessage(const std::string& message, const std::vector<std::exception_ptr>& inner) {
        std::vector<std::pair<std::string, std::size_t>> distinct;
        for (const auto& e : inner) {
            std::string line;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                line = ResourceFailure::Describe(ex);
            } catch (...) {
                line = "unknown error";
            }
            auto seen = std::find_if(distinct.begin(), distinct.end(), [&](const auto& d) { return d.first == line; });
            if (seen == distinct.end()) {
                distinct.emplace_back(std::move(line), 1);
            } else {
                ++seen->second;
            }
        }
        std::string text = message;
        for (const auto& [line, count] : distinct) {
            text += count == 1 ? " (" : " (" + std::to_string(count) + " times: ";
            text += line;
            text += ")";
        }
        return text;
    }
    std::vector<std::exception_ptr> m_inner;
};

// True when error holds an OperationCanceledError (false for a null one).
inline bool IsCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const OperationCanceledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The message of an exception_ptr, or "" for a null one.
inline std::string MessageOf(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "Unknown error.";
    }
}

} // namespace kavel
