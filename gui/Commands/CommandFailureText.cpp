/*
 * Turns a CommandResult into the text shown for a failed run. Describe joins two independent
 * parts: Ending, built from the exit code or signal, and KavelError, searched out of the
 * standard-error items in the result's tail. Because that tail is bounded, an error line already
 * pushed out of it can't be found.
 */
#include "gui/Commands/CommandFailureText.h"

#include <QRegularExpression>
#include <QStringList>

#include "core/Common/Posix/Posix.h"

namespace kavel::gui {

namespace {

// How kavel begins the line it writes when another kavel holds the workspace's lock.
const QString kLockHeld = QStringLiteral("Another Kavel process is already running");

bool BeginsError(const QString& line) {
    return line.startsWith(QLatin1String("Error")) || line.startsWith(kLockHeld);
}

// The ellipsis counts towards the limit: 301 characters become 299 plus the ellipsis, 300 in all.
QString Cut(const QString& line) {
    if (line.size() <= CommandFailureText::kMaxLineCharacters) return line;
    return line.left(CommandFailureText::kMaxLineCharacters - 1) + QChar(0x2026);
}

} // namespace

QString CommandFailureText::Status(const CommandResult& result) {
    return Status(result.ExitCode.value_or(-1), result.Signal);
}

// The signal wins over the exit code, which for such a child is only 128 plus the signal.
QString CommandFailureText::Status(int exitCode, std::optional<int> signal) {
    if (signal) return QStringLiteral("signal %1").arg(*signal);
    return QStringLiteral("exit code %1").arg(exitCode);
}

QString CommandFailureText::Ending(const QString& command, const CommandResult& result) {
    const QString run = QStringLiteral("'kavel ") + command + QStringLiteral("' ");
    if (!result.Signal) return run + QStringLiteral("returned exit code %1.").arg(result.ExitCode.value_or(-1));
    QString words = QString::fromStdString(posix::SignalDescription(*result.Signal));
    // The check keeps words[0] from indexing an empty string.
    if (!words.isEmpty()) words[0] = words[0].toLower();
    return run + QStringLiteral("ended by signal %1 (%2).").arg(*result.Signal).arg(words);
}

QString CommandFailureText::Describe(const QString& command, const CommandResult& result) {
    const QString error = KavelError(result);
    return error.isEmpty() ? Ending(command, result) : Ending(command, result) + QLatin1Char('\n') + error;
}

QString CommandFailureText::KavelError(const CommandResult& result) {
    static const QRegularExpression kLineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList lines;
    for (const CommandOutput& item : result.Tail) {
        if (item.Kind != CommandOutputKind::StdErr) continue;
        // In chunk mode one item can hold several lines, so each is split again; a line spread
        // over two items stays in two pieces.
        for (const QString& line : item.Text.split(kLineBreak)) {
            const QString trimmed = line.trimmed();
            if (!trimmed.isEmpty()) lines.append(trimmed);
        }
    }
    // Searches backwards so the last error wins; start ends one past its line, and 0 means none
    // was found. With "Error: a", "x", "Error: b", "y" it stops at 3, and copying begins at index
    // 2.
    qsizetype start = lines.size();
    while (start > 0 && !BeginsError(lines[start - 1])) --start;
    if (start == 0) return QString();
    QStringList taken;
    for (qsizetype i = start - 1; i < lines.size() && taken.size() < kMaxErrorLines; ++i) {
        QString line = lines[i];
        if (i == start - 1 && line.startsWith(QLatin1String("Error:"))) {
            line = line.mid(6).trimmed();
            // Skipping here leaves taken unchanged, so the bare prefix doesn't use up one of the
            // kMaxErrorLines.
            if (line.isEmpty()) continue;  // "Error:" alone, the message below it
        }
        taken.append(Cut(line));
    }
    return taken.join(QLatin1Char('\n'));
}

} // namespace kavel::gui
