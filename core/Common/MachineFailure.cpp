#include "core/Common/MachineFailure.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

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
    case ENOBUFS: return std::string(std::strerror(errorNumber));
    default: return std::nullopt;
    }
}

} // namespace

std::optional<std::string> MachineFailure::CauseOf(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "Out of memory";
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return "Could not start a worker thread (" + system->code().message() + ")";
    }
    if (dynamic_cast<const DiskFullError*>(&error) != nullptr) return "The disk is full";
    if (const auto* io = dynamic_cast<const IoError*>(&error)) return CauseOfErrno(io->ErrorNumber());
    if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error); sqlite && sqlite->Code() == kSqliteNoMem) {
        return "Out of memory";
    }
    return std::nullopt;
}

std::string MachineFailure::Describe(const std::exception& error, std::string_view doing, std::string_view subject) {
    const auto cause = CauseOf(error);
    if (!cause) return error.what();
    return *cause + " while " + std::string(doing) + " '" + std::string(subject) + "'.";
}

} // namespace kavel
