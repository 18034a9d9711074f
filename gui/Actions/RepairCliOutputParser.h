#pragma once
// Reads what 'kavel repair estimate', 'kavel repair run --dry-run' and 'kavel repair run' print on
// standard output into three immutable previews, and renders the newest output lines of any run for
// messages. Lines are matched after trimming: the header lines by the patterns below, the labelled
// values by label (letter case ignored), the last occurrence of a line winning. Unknown lines are
// skipped and missing values keep their defaults; counts are read loosely (group separators
// allowed, anything unreadable gives 0). A name that kavel printed quoted (TerminalText's name
// rule) is read back to the name exactly.
//
// The labels and headers are the ones kavel's repair commands print: a change there needs the same
// change here.

#include <QString>
#include <QStringList>
#include <cstdint>

#include "gui/Commands/CommandLine.h"

namespace kavel::gui {

// The text shown for a value the output did not give.
inline const QString kRepairNoValue = QStringLiteral("\u2014");

struct RepairEstimatePreview {
    QString SnapshotId;
    QString Space;
    std::int64_t SourceChunks = 0;
    // Sizes and the overhead as kavel printed them (with their unit, "n/a", a percentage).
    QString SourceLogicalSizeText = kRepairNoValue;
    QString SourceCasPhysicalBytesText = kRepairNoValue;
    QString RepairShardBytesText = kRepairNoValue;
    QString PaddingBytesText = kRepairNoValue;
    QString SegmentPaddingBytesText = kRepairNoValue;
    QString EffectiveOverheadText = kRepairNoValue;
    // Both counts are 0 and the run ended with exit code 0: kavel ends the estimate of a damaged
    // source with 6.
    bool SourceIsClean = true;
    std::int64_t MissingChunks = 0;
    std::int64_t CorruptedChunks = 0;
    QString RawOutput = QStringLiteral("(no stdout)");

    bool operator==(const RepairEstimatePreview&) const = default;
    QString ToString() const;
};

struct RepairDryRunPreview {
    std::int64_t MissingOrCorruptedChunks = 0;
    std::int64_t RecoverableChunks = 0;
    std::int64_t UnrecoverableChunks = 0;
    QString SnapshotId;
    QString Space;
    QString RepairSetId;
    QString RawOutput = QStringLiteral("(no stdout)");

    bool HasIssues() const { return MissingOrCorruptedChunks > 0; }
    bool CanRepairSafely() const {
        return MissingOrCorruptedChunks > 0 && RecoverableChunks > 0 && UnrecoverableChunks == 0;
    }
    bool operator==(const RepairDryRunPreview&) const = default;
    QString ToString() const;
};

struct RepairRunPreview {
    std::int64_t MissingOrCorruptedChunks = 0;
    std::int64_t RecoverableChunks = 0;
    std::int64_t UnrecoverableChunks = 0;
    std::int64_t RepairedChunks = 0;
    QString SnapshotId;
    QString Space;
    QString RepairSetId;
    QString RunId;
    QString RawOutput = QStringLiteral("(no stdout)");

    bool operator==(const RepairRunPreview&) const = default;
    QString ToString() const;
};

class RepairCliOutputParser {
public:
    RepairCliOutputParser() = delete;

    // Each reads only the standard-output records of result.Tail, in order. Any thread.
    static RepairEstimatePreview ParseEstimate(const CommandResult& result);
    // Throws InvalidDataError when the run ended with exit code 6 (damage reported) but printed no
    // "Missing/corrupted normal chunks" count: such output cannot say what the dry run found.
    static RepairDryRunPreview ParseDryRun(const CommandResult& result);
    static RepairRunPreview ParseRun(const CommandResult& result);
    // The newest output lines of every kind, joined by CR LF (no line break after the last): at
    // most maxLines lines (at least one) and about maxChars characters, "...(truncated)" first when
    // the budget dropped lines, "(no output)" for a run without output.
    static QString FormatTail(const CommandResult& result, int maxLines, int maxChars);

    // The standard-output lines of result: every record split at CR LF, CR and LF.
    static QStringList StdOutLines(const CommandResult& result);
    // The value after label and a colon when line (trimmed) starts with label, ignoring case, and
    // the value is not empty.
    static bool TryReadPlainValue(const QString& line, QLatin1String label, QString& value);
    // The leading digits of text (',' and '_' as group separators, a leading '-') as a number; 0
    // when they do not read as one.
    static std::int64_t ParseLongLoose(const QString& text);
};

} // namespace kavel::gui
