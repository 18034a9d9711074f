#pragma once
// Runs one kavel child process at a time: all three standard streams redirected, output read on a
// worker thread while the child runs, handed to the caller's sink in batches, and kept in a bounded
// tail (newest items kept) for result messages. A cancelled token becomes the line "cancel" on the
// child's standard input, which kavel answers by rolling back and ending its command with exit code
// 130; a child that goes on regardless gets SIGTERM 10 s later (kavel takes it as a cancel too) and
// SIGKILL 60 s after that, so a cancelled run always ends (a killed kavel command is finished by the
// next one). Output keeps being read after the cancel so a child writing to a full pipe can still
// exit, and everything the child wrote before it exited reaches the tail and the sink before the
// runner's end line.
//
// A cancelled run whose child still exited with 0 had finished its work: it is not cancelled, and
// ends with the exit line. Any other exit after a cancel, and exit code 130 in any case, is a cancel.
//
// In line mode the sink gets every line ended by CR LF (merged batches included), so each line the
// child printed, its unterminated last line and each runner line stand alone; the tail keeps the
// lines without their ends. In chunk mode the sink gets the child's text exactly as read.
//
// The runner's own lines (kind System):
//   "[run:<id>] start: <file name> <arguments for display>"
//   "[run:<id>] exit=<code> elapsed=<time span>"   or   "[run:<id>] canceled elapsed=<time span>"
// A child killed by a signal ends with 128 + the signal number.

#include <QFuture>
#include <chrono>
#include <memory>

#include "gui/Commands/ICommandService.h"

namespace kavel::gui {

// When a cancelled child that has not exited is sent SIGTERM (after the cancel line) and SIGKILL
// (after SIGTERM).
struct CommandCancelTimeouts {
    std::chrono::milliseconds Terminate{10000};
    std::chrono::milliseconds Kill{60000};
};

class CommandService final : public ICommandService {
public:
    static constexpr int kMinTailCapacity = 100;
    static constexpr int kChunkCharacters = 4096;

    // The tail keeps max(tailCapacity, 100) items.
    explicit CommandService(int tailCapacity, CommandCancelTimeouts cancelTimeouts = CommandCancelTimeouts());
    ~CommandService() override;

    QFuture<CommandResult> RunAsync(const CommandLine& cmd, CommandProgressSink progress,
                                    CancellationToken token) override;

    // From the start of a run until its clean-up has ended.
    bool IsRunning() const;

    // "kavel" and "kavel.exe" (any ASCII case) give the absolute path of the kavel program
    // (KavelProgram::Resolve); any other name is returned unchanged.
    static QString ResolveFileName(const QString& fileName);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace kavel::gui
