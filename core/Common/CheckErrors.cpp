/*
 * Sorts an error met during a check into a cancellation, a failure of the run or a finding, and
 * lets only a finding return to the caller. RethrowUnlessFinding raises the exception being
 * handled again to learn its type, and leaves to Classify what its own handlers do not settle.
 * Both give a cancelled token precedence over the error at hand.
 */
#include "core/Common/CheckErrors.h"

#include <exception>

#include "core/Common/Errors.h"
#include "core/Common/MachineFailure.h"

namespace kavel {

CheckErrors::Kind CheckErrors::Classify(const std::exception& error, const CancellationToken& token) {
    if (token.IsCancellationRequested() || dynamic_cast<const OperationCanceledError*>(&error) != nullptr) {
        return Kind::Canceled;
    }
    if (dynamic_cast<const MachineFailureError*>(&error) != nullptr || MachineFailure::CauseOf(error)) {
        return Kind::RunFailure;
    }
    // SQLite's damage is the only error of a database that says anything about its data.
    if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error)) {
        // Errors such as a locked database therefore stop the run and are not reported as damage.
        return sqlite->IsCorrupt() ? Kind::Finding : Kind::RunFailure;
    }
    return dynamic_cast<const KavelError*>(&error) != nullptr ? Kind::Finding : Kind::RunFailure;
}

void CheckErrors::RethrowUnlessFinding(const CancellationToken& token, std::string_view doing,
                                       std::string_view subject) {
    try {
        // Needs an exception in flight; with none, a bare throw ends the program through
        // std::terminate.
        throw;
    } catch (const MachineFailureError&) {
        if (token.IsCancellationRequested()) throw OperationCanceledError();
        // Raised again as it is, so a failure already worded does not get a second description.
        throw;
    } catch (const OperationCanceledError&) {
        throw;
    } catch (const std::exception& error) {
        switch (Classify(error, token)) {
        case Kind::Finding: return;
        case Kind::Canceled: throw OperationCanceledError();
        case Kind::RunFailure: throw MachineFailureError(MachineFailure::Describe(error, doing, subject));
        }
    } catch (...) {
        if (token.IsCancellationRequested()) throw OperationCanceledError();
        throw MachineFailureError("An unknown error stopped the check while " + std::string(doing) + " '" +
                                  std::string(subject) + "'.");
    }
}

} // namespace kavel
