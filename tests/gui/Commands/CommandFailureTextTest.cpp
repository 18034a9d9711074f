// The words for a failed run: how it ended, and kavel's last error out of its standard error.
#include "gui/Commands/CommandFailureText.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace kavel::gui {
namespace {

// Builds a finished run by hand: each pair becomes one tail item, in the order given, with a null
// time stamp. Exit code 1 and no signal are the defaults, so a case that names neither stands for
// an ordinary failed run.
CommandResult ResultOf(std::vector<std::pair<CommandOutputKind, QString>> items, int exitCode = 1,
                       std::optional<int> signal = std::nullopt) {
    CommandResult result;
    result.ExitCode = exitCode;
    result.Signal = signal;
    for (auto& [kind, text] : items) result.Tail.append(CommandOutput{QDateTime(), kind, text});
    return result;
}

constexpr auto kErr = CommandOutputKind::StdErr;
constexpr auto kOut = CommandOutputKind::StdOut;
constexpr auto kSystem = CommandOutputKind::System;

TEST(CommandFailureTextTest, KavelsLastErrorIsTakenFromItsStandardError) {
    // Has to be longer than kMaxLineCharacters for the cut to show. The expected text is one
    // character short of the limit plus the one-character ellipsis, so a cut line is exactly as
    // long as the limit.
    const QString longLine = QString(400, QLatin1Char('x'));
    const struct {
        const char* name;
        CommandResult result;
        // Lines are joined by a bare \n even where the input had \r\n. Empty means that no error
        // was found.
        QString error;
    } cases[] = {
        {"one line", ResultOf({{kErr, "Saving (CAS). scanning."}, {kErr, "Error: The disk is full while saving 'a'."}}),
         "The disk is full while saving 'a'."},
        {"the message below a bare prefix, blank lines left out",
         ResultOf({{kErr, ""}, {kErr, "Error:"}, {kErr, "Out of memory while saving 'big.bin'."}, {kSystem, "[run:x] exit=1"}}),
         "Out of memory while saving 'big.bin'."},
        {"a headline and its cause, indentation dropped",
         ResultOf({{kErr, "Error: Failed to resolve snapshot selector '@1'.\r\n       The manifest database could not be read."}}),
         "Failed to resolve snapshot selector '@1'.\nThe manifest database could not be read."},
        {"at most three lines", ResultOf({{kErr, "Error: Delete failed.\nSome errors.\n  [1] one\n  [2] two\n"}}),
         "Delete failed.\nSome errors.\n[1] one"},
        {"the last error wins", ResultOf({{kErr, "Error: first"}, {kErr, "progress"}, {kErr, "Error: second"}}), "second"},
        {"the lock line, which has no prefix",
         ResultOf({{kErr, "Another Kavel process is already running for this repository.\nLock: /w/.kavel/.lock"}}, 3),
         "Another Kavel process is already running for this repository.\nLock: /w/.kavel/.lock"},
        {"init's own prefix", ResultOf({{kErr, "Error during initialization: no room"}}), "Error during initialization: no room"},
        {"a long line is cut", ResultOf({{kErr, "Error: " + longLine}}),
         QString(CommandFailureText::kMaxLineCharacters - 1, QLatin1Char('x')) + QChar(0x2026)},
        {"standard output is not kavel's error", ResultOf({{kOut, "Error: in a file name"}, {kErr, "progress"}}), ""},
        {"no error line", ResultOf({{kErr, "verify: completed"}}, 6), ""},
        {"no output", CommandResult{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CommandFailureText::KavelError(c.result), c.error);
    }
}

TEST(CommandFailureTextTest, ASignalIsWordedAsOne) {
    // 137 is 128 + 9, the usual shell code for a death by signal 9. When a signal is set, the
    // words name it and leave the exit code out.
    const CommandResult killed = ResultOf({{kErr, "Saving (CAS). scanning."}}, 137, 9);
    EXPECT_EQ(CommandFailureText::Ending("save", killed), "'kavel save' ended by signal 9 (killed).");
    EXPECT_EQ(CommandFailureText::Status(killed), "signal 9");
    EXPECT_EQ(CommandFailureText::Ending("save", ResultOf({}, 139, 11)),
              "'kavel save' ended by signal 11 (segmentation fault).");
    const CommandResult failed = ResultOf({{kErr, "Error: The disk is full."}}, 1);
    EXPECT_EQ(CommandFailureText::Status(failed), "exit code 1");
    // The ending and kavel's error stand on lines of their own. Without an error, as for gc below,
    // the ending stands alone with no line break after it.
    EXPECT_EQ(CommandFailureText::Describe("delete @1", failed), "'kavel delete @1' returned exit code 1.\nThe disk is full.");
    EXPECT_EQ(CommandFailureText::Describe("gc", ResultOf({}, 4)), "'kavel gc' returned exit code 4.");
    // A default result has exit code -1 and no signal, and it is still worded like any other exit
    // code.
    CommandResult none;
    EXPECT_EQ(CommandFailureText::Ending("save", none), "'kavel save' returned exit code -1.");
}

} // namespace
} // namespace kavel::gui
