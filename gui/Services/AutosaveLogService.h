#pragma once
// The per-user log of autosave runs, <local data>/kavel/logs/autosave.log, rotated past 1 MiB into
// autosave.1.log (newest) to autosave.5.log (oldest). One entry per event: a header, optionally the
// command and its result with the output tail, or an exception. Best effort: no write error ever
// reaches the caller.

#include <QString>
#include <exception>
#include <optional>

#include "gui/Commands/CommandLine.h"

namespace kavel::gui {

class AutosaveLogService {
public:
    static constexpr qsizetype kMaxEntryCharacters = 262144;
    static constexpr qsizetype kEntryHeadCharacters = 4096;
    static constexpr qint64 kMaxLogBytes = 1048576;
    static constexpr int kArchiveCount = 5;
    static constexpr const char* kTruncationMarker = "\n--- entry truncated; keeping header and trailing output ---\n";

    void WriteMessage(const QString& operation, const QString& reason, const QString& workspace, const QString& space) noexcept;
    void WriteCommandResult(const QString& operation, const QString& reason, const QString& workspace, const QString& space,
                            const CommandLine& command, const CommandResult& result) noexcept;
    void WriteException(const QString& operation, const QString& reason, const QString& workspace, const QString& space,
                        const std::optional<CommandLine>& command, const std::exception& error) noexcept;

    static QString GetLogPath();
    // autosave.<n>.log beside the log.
    static QString GetArchivePath(const QString& path, int n);
    // An entry cut to 262,144 characters: its first 4,096, the marker, and its end.
    static QString LimitEntry(const QString& text);
    // The ISO 8601 form with seven fractional digits: local with offset, or UTC ending in Z.
    static QString FormatLocal(const QDateTime& time);
    static QString FormatUtc(const QDateTime& time);
    // Moves the log to autosave.1.log (shifting the archives, dropping the fifth) when its length
    // plus incomingBytes passes 1 MiB.
    static void RotateIfNeeded(const QString& path, qint64 incomingBytes);

private:
    static QString CreateEntryHeader(const QString& operation, const QString& reason, const QString& workspace,
                                     const QString& space);
    static void AppendCommand(QString& text, const CommandLine& command);
    static void AppendOutput(QString& text, const CommandResult& result);
    void AppendEntry(const QString& text);
};

} // namespace kavel::gui
