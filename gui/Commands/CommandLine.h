#pragma once
// What the command runner runs and what it gives back: the request (CommandLine and its output
// options), one piece of output (CommandOutput) and the outcome of a run (CommandResult).

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringConverter>
#include <QStringList>
#include <QUuid>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kavel::gui {

enum class CommandReadMode {
    Line = 0,   // one item per line, line terminators removed
    Chunk = 1,  // one item per read, at most 4,096 characters, text as read
};

enum class CommandOutputKind {
    StdOut = 0,
    StdErr = 1,
    System = 2,  // a line written by the runner itself
};

QString ToString(CommandOutputKind kind);

struct CommandOutputOptions {
    CommandReadMode ReadMode = CommandReadMode::Line;
    // Batching interval of the progress sink; none means 50 ms, zero reports every item at once,
    // a negative value counts as zero.
    std::optional<std::chrono::milliseconds> ProgressFlushInterval;
    // A batch this large is flushed at once; values below 1,000 count as 1,000.
    int MaxBufferedItems = 10000;
    // Decoding of standard output and standard error; none means UTF-8.
    std::optional<QStringConverter::Encoding> OutputEncoding;

    bool operator==(const CommandOutputOptions&) const = default;
};

struct CommandLine {
    QString FileName;                        // the desktop program always passes "kavel"
    std::optional<QStringList> ArgumentList; // passed one by one; required
    std::optional<QString> WorkingDirectory; // none: the desktop program's current folder
    // Changes to the inherited environment: a value sets the variable, none removes it.
    std::optional<QMap<QString, std::optional<QString>>> Environment;
    std::optional<CommandOutputOptions> OutputOptions;

    // The arguments as people read them (CommandLineFormatter::Format).
    QString ArgumentsForDisplay() const;

    bool operator==(const CommandLine&) const = default;
};

struct CommandOutput {
    QDateTime Timestamp;  // local time when the piece was read
    CommandOutputKind Kind = CommandOutputKind::StdOut;
    QString Text;

    bool operator==(const CommandOutput&) const = default;
};

struct CommandResult {
    QUuid RunId;
    std::optional<int> ExitCode;  // 128 + the signal for a child that a signal ended, as a shell gives it
    bool WasCancelled = false;
    std::chrono::nanoseconds Elapsed{0};
    QList<CommandOutput> Tail;  // oldest first
    std::optional<int> Signal;  // the signal that ended the child; none when it exited

    bool operator==(const CommandResult&) const = default;
};

// The display form of an argument list; for people only (the child gets the list itself).
class CommandLineFormatter {
public:
    CommandLineFormatter() = delete;
    // The arguments through QuoteForDisplay, joined by single spaces; empty for no arguments.
    static QString Format(const QStringList& arguments);
    // "" for the empty text; unchanged without white space and double quotes; otherwise
    // backslashes doubled, double quotes escaped by a backslash, and the whole enclosed in quotes.
    static QString QuoteForDisplay(const QString& argument);
};

// The constant time-span form: [-][d.]hh:mm:ss[.fffffff] (the fraction only when not zero).
QString FormatTimeSpan(std::chrono::nanoseconds span);
// A run id as 36 lower-case characters with hyphens.
QString FormatRunId(const QUuid& id);

} // namespace kavel::gui
