#include "core/Common/Base/CheckErrors.h"

#include <cerrno>
#include <exception>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"

namespace kavel {

namespace {

// An errno that says something about the run rather than about the bytes asked for: what ran out,
// a read that permissions refuse, an interrupted call. Any other (EIO, a missing file, a link where
// a file should be) tells of the stored data.
bool IsRunErrno(int errorNumber) noexcept {
    switch (errorNumber) {
    case EACCES:
    case EPERM:
    case EINTR:
    case EROFS:
    case EFBIG: return true;
    default: return false;
    }
}

} // namespace

CheckErrors::Kind CheckErrors::Classify(const std::exception& error, const CancellationToken& token) {
    if (token.IsCancellationRequested() || dynamic_cast<const OperationCanceledError*>(&error) != nullptr) {
        return Kind::Canceled;
    }
    if (ResourceFailure::IsResourceFailure(error)) return Kind::RunFailure;
    // SQLite's damage is the only error of a database that says anything about its data.
    if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error)) {
        return sqlite->IsCorrupt() ? Kind::Finding : Kind::RunFailure;
    }
    if (const auto* io = dynamic_cast<const IoError*>(&error); io && IsRunErrno(io->ErrorNumber())) {
        return Kind::RunFailure;
    }
    // The kinds that tell of what was read: data that is malformed or of a form kavel does not know,
    // a stored file missing, cut short or unreadable, a value out of its range. Any other kind (one
    // that names a failure of the run, as ResourceExhaustedError does, or an error of the library) is
    // none.
    const bool aboutTheData = dynamic_cast<const InvalidDataError*>(&error) != nullptr ||
                              dynamic_cast<const IoError*>(&error) != nullptr ||
                              dynamic_cast<const NotSupportedError*>(&error) != nullptr ||
                              dynamic_cast<const InvalidOperationError*>(&error) != nullptr ||
                              dynamic_cast<const ArgumentError*>(&error) != nullptr;
    return aboutTheData ? Kind::Finding : Kind::RunFailure;
}

void CheckErrors::RethrowUnlessFinding(const CancellationToken& token, std::string_view doing,
                                       std::string_view subject) {
    try {
        throw;
    } catch (const ResourceExhaustedError&) {
        if (token.IsCancellationRequested()) throw OperationCanceledError();
        throw;
    } catch (const OperationCanceledError&) {
        throw;
    } catch (const std::exception& error) {
        switch (Classify(error, token)) {
        case Kind::Finding: return;
        case Kind::Canceled: throw OperationCanceledError();
        case Kind::RunFailure: throw ResourceExhaustedError(ResourceFailure::Describe(error, doing, subject));
        }
    } catch (...) {
        if (token.IsCancellationRequested()) throw OperationCanceledError();
        throw ResourceExhaustedError("An unknown error stopped the check while " + std::string(doing) + " '" +
                                     std::string(subject) + "'.");
    }
}

} // namespace kavel
