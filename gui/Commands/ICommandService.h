#pragma once
// The runner of kavel child processes, as the windows and actions see it.

#include <QFuture>
#include <functional>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Base/Errors.h"
#include "gui/Commands/CommandLine.h"

namespace kavel::gui {

// Receives output while a run goes on; called from the runner's worker thread, never from the
// caller's thread. Sinks that touch widgets post to the UI thread themselves.
// The operating system could not start a program (for the runner: kavel was not found or is not
// executable).
class ProcessStartError : public IoError {
public:
    using IoError::IoError;
};

using CommandProgressSink = std::function<void(const CommandOutput&)>;

class ICommandService {
public:
    virtual ~ICommandService() = default;
    // Starts the run and gives its result as a future; never blocks the calling thread. Request
    // errors and start failures are delivered through the future.
    virtual QFuture<CommandResult> RunAsync(const CommandLine& cmd, CommandProgressSink progress,
                                            CancellationToken token) = 0;
};

} // namespace kavel::gui
