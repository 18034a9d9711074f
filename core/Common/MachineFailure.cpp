/*
 * Names the resource that ran out by trying an exception against the closest evidence first: its
 * type, its errno, its SQLite code, and last the kinds ResourceFailure tells apart. Describe
 * builds its sentence on CauseOf, but asks ResourceFailure first about a thread that could not
 * start.
 */
#include "core/Common/MachineFailure.h"

#include <cerrno>
#include <cstring>

#include "core/Common/Errors.h"
#include "core/Common/ResourceFailure.h"

namespace kavel {

namespace {

constexpr int kSqliteNoMem = 7;  // SQLITE_NOMEM

std::optional<std::string> CauseOfErrno(int errorNumber) {
    switch (errorNumber) {
    case ENOMEM: return "Out of memory";
    case EMFILE: return "Too many open files";
    case ENFILE: return "Too many open files in the system";
    case ENOSPC:
    case EDQUOT: return "The disk is full";
    case EAGAIN:
    // Copied into a string at once, as a later strerror call may overwrite the text it points to.
    case ENOBUFS: return std::string(std::strerror(errorNumber));
    default: return std::nullopt;
    }
}

} // namespace

std::optional<std::string> MachineFailure::CauseOf(const std::exception& error) {
    if (dynamic_cast<const DiskFullError*>(&error) != nullptr) return "The disk is full";
    if (const auto* io = dynamic_cast<const IoError*>(&error)) {
        // An errno that names no cause does not end the search; the error still goes on to
        // ResourceFailure below.
        if (auto cause = CauseOfErrno(io->ErrorNumber())) return cause;
    }
    if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error); sqlite && sqlite->Code() == kSqliteNoMem) {
        return "Out of memory";
    }
    switch (ResourceFailure::KindOf(error)) {
    case ResourceFailure::Kind::Memory: return "Out of memory";
    case ResourceFailure::Kind::OpenFiles: return "Too many open files";
    case ResourceFailure::Kind::ThreadStart: {
        std::string line = ResourceFailure::Describe(error);  // "Could not start a worker thread (...)."
        // The full stop goes because a cause is the start of a sentence that a caller may
        // continue.
        if (line.ends_with('.')) line.pop_back();
        return line;
    }
    case ResourceFailure::Kind::Named:
    case ResourceFailure::Kind::None: break;
    }
    return std::nullopt;
}

std::string MachineFailure::Describe(const std::exception& error, std::string_view doing, std::string_view subject) {
    // A refused thread is worded alike wherever it happens: what the run was doing adds nothing.
    if (ResourceFailure::KindOf(error) == ResourceFailure::Kind::ThreadStart) return ResourceFailure::Describe(error);
    const auto cause = CauseOf(error);
    if (!cause) return error.what();
    // With the cause "The disk is full", doing "reading" and subject "a.db" this gives "The disk
    // is full while reading 'a.db'."
    return *cause + " while " + std::string(doing) + " '" + std::string(subject) + "'.";
}

} // namespace kavel
