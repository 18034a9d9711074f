/*
 * Turns the standard output of kavel's repair estimate, dry run and run into preview structs. Each
 * Parse method takes its lines from StdOutLines, keeps their joined text as RawOutput, then tries
 * each trimmed line as a header and after that as a labelled value; a line that fits neither is
 * passed over. A repeated line overwrites the earlier value, and a field without a line keeps its
 * initial one. The exit code also counts: it helps decide whether an estimate's source is clean
 * and whether a dry run without a damage count is refused.
 */
#include "gui/Actions/RepairCliOutputParser.h"

#include <QRegularExpression>
#include <initializer_list>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TerminalText.h"
#include "gui/Actions/ActionUi.h"

namespace kavel::gui {

namespace {

// A header line: a literal start (checked first, cheaply) and the pattern that must match the
// whole trimmed line; its one group is the value.
struct HeaderPattern {
    // Points at the literal without copying it, so the text must live as long as the pattern does,
    // as the string literals in HeaderPatterns do.
    QLatin1String Start;
    QRegularExpression Pattern;
};

HeaderPattern Header(const char* start, const char* pattern) {
    // The options agree with the other line checks: case is ignored as in the startsWith test on
    // Start, and white space includes the Unicode spaces that QString::trimmed removes.
    return {QLatin1String(start),
            QRegularExpression(QLatin1String(pattern), QRegularExpression::CaseInsensitiveOption |
                                                           QRegularExpression::UseUnicodePropertiesOption)};
}

// Built once, on first use, and shared by every thread (matching is const).
struct HeaderPatterns {
    HeaderPattern Estimate = Header("repair", R"(^Repair\s+estimate\s+for\s+(.+)$)");
    HeaderPattern RepairSet = Header("repairset:", R"(^RepairSet:\s*(.+)$)");
    HeaderPattern Snapshot = Header("snapshot:", R"(^Snapshot:\s*(.+)$)");
    HeaderPattern Space = Header("space:", R"(^Space:\s*(.+)$)");
    HeaderPattern RunId = Header("runid:", R"(^RunId:\s*(.+)$)");

    static const HeaderPatterns& Get() {
        static const HeaderPatterns patterns;
        return patterns;
    }
};

// A name as kavel prints it (TerminalText's name rule): one with a control character, a byte that
// is not UTF-8 or a backslash, or that begins with a double quote, comes quoted; the name exactly.
QString NameOf(const QString& shown) {
    return QString::fromStdString(TerminalText::Unquote(shown.toStdString()));
}

// Leaves value untouched on false, so callers can try several headers with one variable. Each
// pattern needs at least one character after its start, so a trimmed "Snapshot:" with nothing
// behind it is not taken as a header.
bool TryReadHeader(const QString& line, const HeaderPattern& header, QString& value) {
    if (!line.startsWith(header.Start, Qt::CaseInsensitive)) return false;
    const QRegularExpressionMatch match = header.Pattern.match(line);
    if (!match.hasMatch()) return false;
    value = NameOf(match.captured(1).trimmed());
    return true;
}

// A labelled value of a preview of type P: a text field or a count field.
template <typename P>
struct Label {
    QLatin1String Name;
    QString P::*Text = nullptr;
    // Exactly one of Text and Count must be set. TryReadLabels looks at Text first and otherwise
    // writes through Count, so a label with neither would write through a null member pointer.
    std::int64_t P::*Count = nullptr;
};

// Tests line against the labels in order; the first that reads a value stores it. True when one did.
template <typename P>
bool TryReadLabels(const QString& line, std::initializer_list<Label<P>> labels, P& preview,
                   const Label<P>** taken = nullptr) {
    QString value;
    for (const Label<P>& label : labels) {
        if (!RepairCliOutputParser::TryReadPlainValue(line, label.Name, value)) continue;
        if (label.Text != nullptr) preview.*label.Text = NameOf(value);
        else preview.*label.Count = RepairCliOutputParser::ParseLongLoose(value);
        // Points into the caller's label list and is valid only while that list exists;
        // ReadRunReport uses it within the call that received the list.
        if (taken != nullptr) *taken = &label;
        return true;
    }
    return false;
}

// The placeholder means RawOutput is not empty even when nothing was printed, so an emptiness test
// on it cannot detect missing output.
QString RawOutputOf(const QStringList& lines) {
    QString raw = lines.join(QStringLiteral("\r\n"));
    return raw.isEmpty() ? QStringLiteral("(no stdout)") : raw;
}

// The run and dry-run header lines; true when line was one of them.
template <typename P>
bool TryReadRunHeaders(const QString& line, P& preview, QString* runId) {
    // runId may be null: ParseDryRun passes null, and a "RunId:" line then gives false here and
    // goes on to the count labels, none of which fits it.
    const HeaderPatterns& headers = HeaderPatterns::Get();
    QString value;
    if (TryReadHeader(line, headers.RepairSet, value)) {
        preview.RepairSetId = value;
    } else if (TryReadHeader(line, headers.Snapshot, value)) {
        preview.SnapshotId = value;
    } else if (TryReadHeader(line, headers.Space, value)) {
        preview.Space = value;
    } else if (runId != nullptr && TryReadHeader(line, headers.RunId, value)) {
        *runId = value;
    } else {
        return false;
    }
    return true;
}

// The lines of a run or dry-run report: its header lines, then its count labels. True when the
// damaged-chunk count was read.
template <typename P>
bool ReadRunReport(const QStringList& lines, std::initializer_list<Label<P>> labels, P& preview, QString* runId) {
    bool damagedCountRead = false;
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || TryReadRunHeaders(line, preview, runId)) continue;
        const Label<P>* taken = nullptr;
        // Comparing member pointers identifies the label by the field it fills, not by its place
        // in the list. A printed count of 0 sets the flag as well, which is how it differs from an
        // absent line.
        if (TryReadLabels<P>(line, labels, preview, &taken) && taken->Count == &P::MissingOrCorruptedChunks) {
            damagedCountRead = true;
        }
    }
    return damagedCountRead;
}

QString Bool(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }
QString Number(std::int64_t value) { return QString::number(value); }

} // namespace

// Collects the standard output in result.Tail in its order, dropping empty pieces and other kinds.
// Each piece starts a new line; text split over two pieces is not joined again.
QStringList RepairCliOutputParser::StdOutLines(const CommandResult& result) {
    QStringList lines;
    for (const CommandOutput& output : result.Tail) {
        if (output.Kind != CommandOutputKind::StdOut || output.Text.isEmpty()) continue;
        if (!output.Text.contains(QLatin1Char('\r')) && !output.Text.contains(QLatin1Char('\n'))) {
            lines.append(output.Text);
            continue;
        }
        // CR LF is folded before a lone CR, otherwise one break would become two and add an empty
        // line. For example "a\r\nb\n" becomes "a\nb\n" and splits into "a", "b" and an empty
        // string; the parsers skip the empty one, but it stays in RawOutput.
        QString text = output.Text;
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        lines.append(text.split(QLatin1Char('\n')));
    }
    return lines;
}

// Expects a line without leading white space, as the callers trim it. With the label "space",
// "Space : a:b" gives "a:b", because only the first colon separates. On false, also when nothing
// follows the colon, value is left untouched.
bool RepairCliOutputParser::TryReadPlainValue(const QString& line, QLatin1String label, QString& value) {
    if (line.size() <= label.size() || !line.startsWith(label, Qt::CaseInsensitive)) return false;
    QStringView rest = QStringView(line).mid(label.size());
    qsizetype start = 0;
    while (start < rest.size() && rest[start].isSpace()) ++start;
    // The next visible character must be the colon, so a label does not match a longer one that
    // begins with it: "Chunks total: 9" is not read as "chunks". This is why the order of the
    // labels in the lists below does not matter.
    if (start >= rest.size() || rest[start] != QLatin1Char(':')) return false;
    const QStringView found = rest.mid(start + 1).trimmed();
    if (found.isEmpty()) return false;
    value = found.toString();
    return true;
}

// Reads the number at the start of text, skipping commas and underscores and stopping at any other
// character that is not a digit or minus sign: "1,234 chunks" gives 1234, but "1 234" gives 1.
std::int64_t RepairCliOutputParser::ParseLongLoose(const QString& text) {
    const QStringView trimmed = QStringView(text).trimmed();
    QString digits;
    for (const QChar c : trimmed) {
        // Any decimal digit belongs to the run; one outside 0-9 then makes the number unreadable.
        if (c.isDigit() || c == QLatin1Char('-')) digits += c;
        else if (c != QLatin1Char(',') && c != QLatin1Char('_')) break;
    }
    for (const QChar c : digits) {
        if (c.isDigit() && (c < QLatin1Char('0') || c > QLatin1Char('9'))) return 0;
    }
    bool ok = false;
    // No digits at all, a misplaced minus sign as in "12-3" and a value beyond 64 bits all fail
    // here and give 0, so a result of 0 can mean unreadable as well as zero.
    const qlonglong value = digits.toLongLong(&ok, 10);
    return ok ? value : 0;
}

// Reads the space through a label, not through TryReadRunHeaders as the other two parsers do. Exit
// code 6 raises no error here; it only makes SourceIsClean false.
RepairEstimatePreview RepairCliOutputParser::ParseEstimate(const CommandResult& result) {
    using P = RepairEstimatePreview;
    const QStringList lines = StdOutLines(result);
    P preview;
    preview.RawOutput = RawOutputOf(lines);
    const HeaderPattern& header = HeaderPatterns::Get().Estimate;
    QString value;
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        // The snapshot stands in the title line: "Repair estimate for s1" gives "s1".
        if (TryReadHeader(line, header, value)) {
            preview.SnapshotId = value;
            continue;
        }
        // "size" (the source block) and "source logical bytes" (the estimate) fill the same field:
        // the later line wins.
        TryReadLabels<P>(line,
                         {{QLatin1String("space"), &P::Space},
                          {QLatin1String("chunks"), nullptr, &P::SourceChunks},
                          {QLatin1String("size"), &P::SourceLogicalSizeText},
                          {QLatin1String("missing chunks"), nullptr, &P::MissingChunks},
                          {QLatin1String("corrupted chunks"), nullptr, &P::CorruptedChunks},
                          {QLatin1String("source logical bytes"), &P::SourceLogicalSizeText},
                          {QLatin1String("source CAS physical bytes"), &P::SourceCasPhysicalBytesText},
                          {QLatin1String("repair shard bytes"), &P::RepairShardBytesText},
                          {QLatin1String("padding bytes"), &P::PaddingBytesText},
                          {QLatin1String("segment padding bytes"), &P::SegmentPaddingBytesText},
                          {QLatin1String("effective overhead"), &P::EffectiveOverheadText}},
                         preview);
    }
    // kavel ends an estimate of a damaged source with exit code 6, whatever counts it printed (or
    // failed to print); a run that did not exit 0 never vouches for the source.
    preview.SourceIsClean =
        preview.MissingChunks == 0 && preview.CorruptedChunks == 0 && result.ExitCode == std::optional<int>(0);
    return preview;
}

RepairDryRunPreview RepairCliOutputParser::ParseDryRun(const CommandResult& result) {
    using P = RepairDryRunPreview;
    const QStringList lines = StdOutLines(result);
    P preview;
    preview.RawOutput = RawOutputOf(lines);
    const bool damagedCountRead =
        ReadRunReport<P>(lines,
                         {{QLatin1String("Missing/corrupted normal chunks"), nullptr, &P::MissingOrCorruptedChunks},
                          {QLatin1String("Recoverable from repair data"), nullptr, &P::RecoverableChunks},
                          {QLatin1String("Unrecoverable"), nullptr, &P::UnrecoverableChunks}},
                         preview, nullptr);
    // Without the count line the preview would hold only the field's initial value, which nobody
    // could tell from a printed count, so the caller gets an exception instead of a preview. Exit
    // code 0 without the line is accepted.
    if (result.ExitCode == 6 && !damagedCountRead) {
        throw InvalidDataError(
            "The repair dry run ended with exit code 6 but printed no 'Missing/corrupted normal chunks' count.");
    }
    return preview;
}

// Reads the dry run's counts plus the run id and the repaired count. It looks neither at the exit
// code nor at whether the damage count was read, so the caller must judge the run's success from
// result itself.
RepairRunPreview RepairCliOutputParser::ParseRun(const CommandResult& result) {
    using P = RepairRunPreview;
    const QStringList lines = StdOutLines(result);
    P preview;
    preview.RawOutput = RawOutputOf(lines);
    ReadRunReport<P>(lines,
                     {{QLatin1String("Missing/corrupted normal chunks"), nullptr, &P::MissingOrCorruptedChunks},
                      {QLatin1String("Recoverable from repair data"), nullptr, &P::RecoverableChunks},
                      {QLatin1String("Unrecoverable"), nullptr, &P::UnrecoverableChunks},
                      {QLatin1String("Repaired"), nullptr, &P::RepairedChunks}},
                     preview, &preview.RunId);
    return preview;
}

// This tail is bounded by its two limits, whereas RawOutput holds all the collected lines.
QString RepairCliOutputParser::FormatTail(const CommandResult& result, int maxLines, int maxChars) {
    return ActionUi::FormatJoinedTail(result, maxLines, maxChars);
}

// Sizes appear as the text kavel printed, counts as parsed numbers. RawOutput brings its own CR LF
// breaks, so the string can span many lines.
QString RepairEstimatePreview::ToString() const {
    return QStringLiteral("RepairEstimatePreview { SnapshotId = ") + SnapshotId + QStringLiteral(", Space = ") + Space +
           QStringLiteral(", SourceChunks = ") + Number(SourceChunks) + QStringLiteral(", SourceLogicalSizeText = ") +
           SourceLogicalSizeText + QStringLiteral(", SourceCasPhysicalBytesText = ") + SourceCasPhysicalBytesText +
           QStringLiteral(", RepairShardBytesText = ") + RepairShardBytesText + QStringLiteral(", PaddingBytesText = ") +
           PaddingBytesText + QStringLiteral(", SegmentPaddingBytesText = ") + SegmentPaddingBytesText +
           QStringLiteral(", EffectiveOverheadText = ") + EffectiveOverheadText + QStringLiteral(", SourceIsClean = ") +
           Bool(SourceIsClean) + QStringLiteral(", MissingChunks = ") + Number(MissingChunks) +
           QStringLiteral(", CorruptedChunks = ") + Number(CorruptedChunks) + QStringLiteral(", RawOutput = ") +
           RawOutput + QStringLiteral(" }");
}

// HasIssues and CanRepairSafely are evaluated at the time of this call and stand after RawOutput,
// so with long output they are found only at the very end.
QString RepairDryRunPreview::ToString() const {
    return QStringLiteral("RepairDryRunPreview { MissingOrCorruptedChunks = ") + Number(MissingOrCorruptedChunks) +
           QStringLiteral(", RecoverableChunks = ") + Number(RecoverableChunks) +
           QStringLiteral(", UnrecoverableChunks = ") + Number(UnrecoverableChunks) + QStringLiteral(", SnapshotId = ") +
           SnapshotId + QStringLiteral(", Space = ") + Space + QStringLiteral(", RepairSetId = ") + RepairSetId +
           QStringLiteral(", RawOutput = ") + RawOutput + QStringLiteral(", HasIssues = ") + Bool(HasIssues()) +
           QStringLiteral(", CanRepairSafely = ") + Bool(CanRepairSafely()) + QStringLiteral(" }");
}

// A count of 0 here may also come from text that ParseLongLoose could not read; RawOutput at the
// end shows what was printed.
QString RepairRunPreview::ToString() const {
    return QStringLiteral("RepairRunPreview { MissingOrCorruptedChunks = ") + Number(MissingOrCorruptedChunks) +
           QStringLiteral(", RecoverableChunks = ") + Number(RecoverableChunks) +
           QStringLiteral(", UnrecoverableChunks = ") + Number(UnrecoverableChunks) +
           QStringLiteral(", RepairedChunks = ") + Number(RepairedChunks) + QStringLiteral(", SnapshotId = ") +
           SnapshotId + QStringLiteral(", Space = ") + Space + QStringLiteral(", RepairSetId = ") + RepairSetId +
           QStringLiteral(", RunId = ") + RunId + QStringLiteral(", RawOutput = ") + RawOutput + QStringLiteral(" }");
}

} // namespace kavel::gui
