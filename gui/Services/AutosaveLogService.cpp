/*
 * Builds autosave log entries as text and appends them to one shared file. The three Write methods
 * start from the same header, add the parts that suit the event, and hand the result to
 * AppendEntry. That method shortens the text, encodes it, and then creates the folder, rotates and
 * writes under one process-wide lock. Anything thrown along the way is swallowed in the Write
 * methods, at the cost of the entry.
 */
#include "gui/Services/AutosaveLogService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "gui/Services/GuiFiles.h"

namespace kavel::gui {

namespace {

// Every instance writes the same file.
std::mutex& LogMutex() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static std::mutex mutex;
    return mutex;
}

QString Iso(const QDateTime& time, const QString& zone) {
    // Qt's zzz gives three digits of milliseconds; the four zeros pad them to seven, so .123 is
    // written as .1230000.
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("0000") + zone;
}

QString TypeName(const std::exception& error) {
    // Because std::exception is polymorphic, typeid gives the thrown object's dynamic type, not
    // the base class. The demangled name is allocated with malloc and must be released with free;
    // if demangling fails, the raw name is logged.
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return QString::fromUtf8(status == 0 && readable ? readable.get() : mangled);
}

} // namespace

QString AutosaveLogService::FormatLocal(const QDateTime& time) {
    const int offset = time.offsetFromUtc();
    // The sign is taken from offset separately, since the division works on the absolute value:
    // -12600 seconds become 210 minutes and are written as -03:30.
    const int minutes = std::abs(offset) / 60;
    return Iso(time, QStringLiteral("%1%2:%3")
                         .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                         .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                         .arg(minutes % 60, 2, 10, QLatin1Char('0')));
}

QString AutosaveLogService::FormatUtc(const QDateTime& time) { return Iso(time.toUTC(), QStringLiteral("Z")); }

QString AutosaveLogService::GetLogPath() { return LocalDataFolder() + QStringLiteral("/logs/autosave.log"); }

QString AutosaveLogService::GetArchivePath(const QString& path, int n) {
    const QFileInfo info(path);
    // completeBaseName drops only the last suffix, so "autosave.log" with n = 2 gives
    // "autosave.2.log".
    return info.path() + QLatin1Char('/') + info.completeBaseName() + QLatin1Char('.') + QString::number(n) +
           QLatin1Char('.') + info.suffix();
}

QString AutosaveLogService::LimitEntry(const QString& text) {
    if (text.size() <= kMaxEntryCharacters) return text;
    const QString marker = QString::fromLatin1(kTruncationMarker);
    // The marker counts towards the limit: 262,144 - 4,096 - 61 leaves 257,987 characters for the
    // end. An entry of 300,000 characters thus loses 37,917 from its middle.
    const qsizetype tail = kMaxEntryCharacters - kEntryHeadCharacters - marker.size();
    return text.left(kEntryHeadCharacters) + marker + text.right(tail);
}

QString AutosaveLogService::CreateEntryHeader(const QString& operation, const QString& reason, const QString& workspace,
                                              const QString& space) {
    // Read once, so that the local and the UTC line show the same instant.
    const QDateTime now = QDateTime::currentDateTime();
    QString text;
    text.reserve(4096);
    text += QStringLiteral("=== Autosave log ===\r\n");
    text += QStringLiteral("Local: ") + FormatLocal(now) + QStringLiteral("\r\n");
    text += QStringLiteral("UTC: ") + FormatUtc(now) + QStringLiteral("\r\n");
    text += QStringLiteral("Operation: ") + operation + QStringLiteral("\r\n");
    text += QStringLiteral("Reason: ") + reason + QStringLiteral("\r\n");
    text += QStringLiteral("Workspace: ") + workspace + QStringLiteral("\r\n");
    text += QStringLiteral("Space: ") + space + QStringLiteral("\r\n");
    return text;
}

void AutosaveLogService::AppendCommand(QString& text, const CommandLine& command) {
    text += QStringLiteral("WorkingDirectory: ") + command.WorkingDirectory.value_or(QString()) + QStringLiteral("\r\n");
    text += QStringLiteral("Command: ") + command.FileName + QLatin1Char(' ') + command.ArgumentsForDisplay() +
            QStringLiteral("\r\n");
}

void AutosaveLogService::AppendOutput(QString& text, const CommandResult& result) {
    text += QStringLiteral("RunId: ") + FormatRunId(result.RunId) + QStringLiteral("\r\n");
    // ExitCode is optional; a result without one is logged as "(none)", which keeps it distinct
    // from exit code 0.
    text += QStringLiteral("ExitCode: ") + (result.ExitCode ? QString::number(*result.ExitCode) : QStringLiteral("(none)")) +
            QStringLiteral("\r\n");
    text += QStringLiteral("Canceled: ") + (result.WasCancelled ? QStringLiteral("True") : QStringLiteral("False")) +
            QStringLiteral("\r\n");
    text += QStringLiteral("Elapsed: ") + FormatTimeSpan(result.Elapsed) + QStringLiteral("\r\n");
    text += QStringLiteral("\r\n--- output ---\r\n");
    if (result.Tail.isEmpty()) text += QStringLiteral("(no output)\r\n");
    for (const CommandOutput& item : result.Tail) {
        text += QLatin1Char('[') + FormatLocal(item.Timestamp) + QStringLiteral("] [") + ToString(item.Kind) +
                QStringLiteral("] ") + item.Text + QStringLiteral("\r\n");
    }
}

void AutosaveLogService::WriteMessage(const QString& operation, const QString& reason, const QString& workspace,
                                      const QString& space) noexcept {
    // Building the text can throw too, for instance when memory runs out, so it belongs inside the
    // try: an exception leaving a noexcept method would end the program.
    try {
        AppendEntry(CreateEntryHeader(operation, reason, workspace, space));
    } catch (...) {
    }
}

void AutosaveLogService::WriteCommandResult(const QString& operation, const QString& reason, const QString& workspace,
                                            const QString& space, const CommandLine& command,
                                            const CommandResult& result) noexcept {
    try {
        // The header and command go in front of the output because LimitEntry keeps the start and
        // the end of a long entry and cuts between them.
        QString text = CreateEntryHeader(operation, reason, workspace, space);
        AppendCommand(text, command);
        AppendOutput(text, result);
        AppendEntry(text);
    } catch (...) {
    }
}

void AutosaveLogService::WriteException(const QString& operation, const QString& reason, const QString& workspace,
                                        const QString& space, const std::optional<CommandLine>& command,
                                        const std::exception& error) noexcept {
    try {
        QString text = CreateEntryHeader(operation, reason, workspace, space);
        if (command) AppendCommand(text, *command);
        text += QStringLiteral("\r\n--- exception ---\r\n");
        text += TypeName(error) + QStringLiteral(": ") + QString::fromUtf8(error.what()) +
                QStringLiteral("\r\n");
        AppendEntry(text);
    } catch (...) {
    }
}

void AutosaveLogService::AppendEntry(const QString& entry) {
    QString text = LimitEntry(entry);
    // Ends the last line if needed, then adds an empty line that separates this entry from the
    // next. This follows the shortening, so the text may pass the limit by up to four characters.
    if (!text.endsWith(QLatin1String("\r\n"))) text += QStringLiteral("\r\n");
    text += QStringLiteral("\r\n");
    // Encoded before the rotation check, since the file limit counts bytes and a character can
    // take several in UTF-8.
    const QByteArray bytes = text.toUtf8();
    // Held through rotation and writing, so that no other thread of this process rotates the log
    // between the size check and the append.
    std::lock_guard lock(LogMutex());
    const QString path = GetLogPath();
    QDir().mkpath(QFileInfo(path).path());
    RotateIfNeeded(path, bytes.size());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    file.write(bytes);
}

void AutosaveLogService::RotateIfNeeded(const QString& path, qint64 incomingBytes) {
    const QFileInfo info(path);
    // The limit itself is still allowed: a log of 1,048,000 bytes takes 576 more without moving,
    // but 577 rotate it.
    if (!info.exists() || info.size() + incomingBytes <= kMaxLogBytes) return;
    QFile::remove(GetArchivePath(path, kArchiveCount));
    // Runs from the highest number down because QFile::rename does not overwrite: 4 moves into the
    // place of the removed 5, then 3 into 4, until 1 is free for the current log. Gaps in the
    // numbering are skipped.
    for (int n = kArchiveCount - 1; n >= 1; --n) {
        const QString from = GetArchivePath(path, n);
        if (QFileInfo::exists(from)) QFile::rename(from, GetArchivePath(path, n + 1));
    }
    QFile::rename(path, GetArchivePath(path, 1));
}

} // namespace kavel::gui
