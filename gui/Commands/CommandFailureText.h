#pragma once
// The words for a kavel run that failed, shared by every box and readout that reports one: how the
// run ended ("returned exit code 1", "ended by signal 9 (killed)") and kavel's own error, the last
// one it wrote on its standard error. A box that said only the exit code left the cause in its
// collapsed details; a signal (the out-of-memory killer's 9) read as "exit code 137".

#include <QString>

#include <optional>

#include "gui/Commands/CommandLine.h"

namespace kavel::gui {

class CommandFailureText {
public:
    CommandFailureText() = delete;

    // The lines of kavel's error that a message takes at most, and the characters of each.
    static constexpr int kMaxErrorLines = 3;
    static constexpr int kMaxLineCharacters = 300;

    // "exit code N", or "signal N" for a child that a signal ended (the progress heading's words).
    static QString Status(const CommandResult& result);
    static QString Status(int exitCode, std::optional<int> signal);
    // "'kavel <command>' returned exit code N.", or for a child that a signal ended "'kavel
    // <command>' ended by signal N (<the system's words>)." ("ended by signal 9 (killed).").
    static QString Ending(const QString& command, const CommandResult& result);
    // Ending, then kavel's error (KavelError) on the lines below it when kavel wrote one.
    static QString Describe(const QString& command, const CommandResult& result);
    // kavel's last error on its standard error: from the last line there that begins with "Error"
    // ("Error: <message>", "Error:" above the message, "Error during initialization: ...") or says
    // that another kavel holds the workspace's lock (which kavel writes without "Error:"), that line
    // and the ones after it, blank lines left out, at most kMaxErrorLines, each without its
    // indentation and the first without "Error:", long ones cut; joined by "\n". Empty when kavel
    // wrote none.
    static QString KavelError(const CommandResult& result);
};

} // namespace kavel::gui
