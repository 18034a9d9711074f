// The diff options window: the text rules of a run's outcome (its short message and its report).
#include "gui/Views/Diff/DiffWindow.h"

#include <QRegularExpression>

#include "core/Common/Text/TextUtil.h"
#include "gui/Views/Interaction/FileListEntryView.h"

namespace kavel::gui {

namespace {

const QString kCrLf = QStringLiteral("\r\n");

bool IsBlank(const QString& text) { return text.trimmed().isEmpty(); }

// The trimmed lines of text that are not empty.
QStringList TrimmedLines(const QString& text) {
    QStringList lines;
    for (const QStringView line : QStringView(text).split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        const QString trimmed = line.trimmed().toString();
        if (!trimmed.isEmpty()) lines.append(trimmed);
    }
    return lines;
}

// Compares prefixes, not whole words, and ignores case: "left" also matches "LeftOnly: 3".
bool StartsWithAny(const QString& line, std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes) {
        if (line.startsWith(QLatin1String(prefix), Qt::CaseInsensitive)) return true;
    }
    return false;
}

// Unlike trimmed(), keeps leading spaces, so the indentation of the first output line survives in
// the report.
QString TrimEnd(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace()) --end;
    return text.left(end);
}

} // namespace

// ---- text rules

QString DiffWindow::TruncateOneLine(const QString& text, int max) {
    if (IsBlank(text)) return QString();
    // Trimming first drops leading blank lines, so the cut below keeps the first line that has
    // text.
    QString line = text.trimmed();
    const qsizetype lineEnd = line.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
    if (lineEnd >= 0) line = TrimEnd(line.left(lineEnd));
    // The ellipsis comes on top of max: with max 10, a line of 12 characters becomes 10 plus the
    // ellipsis, 11 in all.
    if (line.size() > max) return line.left(max) + QChar(0x2026);
    return line;
}

QString DiffWindow::FirstMeaningfulLine(const QString& text) {
    for (const QString& line : TrimmedLines(text)) {
        // Only a line that is exactly "Diff" is skipped as a heading; "Diff finished" is returned.
        if (line.compare(QLatin1String("Diff"), Qt::CaseInsensitive) == 0) continue;
        if (StartsWithAny(line, {"space", "left", "right", "prefix", "summary"})) continue;
        return line;
    }
    return QString();
}

// Lines starting with "diff:" are kept here, though ExtractNonProgressStderr drops them, so such a
// line can become the short message of a failed run.
QString DiffWindow::FirstMeaningfulErrorLine(const QString& text) {
    for (const QString& line : TrimmedLines(text)) {
        if (!StartsWithAny(line, {"working:", "progress:"})) return line;
    }
    return QString();
}

QString DiffWindow::ExtractNonProgressStderr(const QString& text) {
    if (IsBlank(text)) return QString();
    QString kept;
    for (const QStringView line : QStringView(text).split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        const QString trimmed = line.trimmed().toString();
        if (trimmed.isEmpty() || StartsWithAny(trimmed, {"working:", "progress:", "diff:"})) continue;
        // The test uses the trimmed line, but the line is kept with its indentation, and its line
        // end becomes CR LF.
        kept += line.toString() + kCrLf;
    }
    return kept;
}

std::optional<DiffSummaryModel> DiffWindow::TryExtractSummaryCounts(const QString& text) {
    if (IsBlank(text)) return std::nullopt;
    // The slots are LeftOnly, RightOnly, Changed and Unchanged, in the order in which the returned
    // model is filled. Two names share each of the first three.
    std::optional<std::int64_t> counts[4];
    static const struct {
        const char* Key;
        int Count;
    } kKeys[] = {{"LeftOnly", 0}, {"Removed", 0}, {"RightOnly", 1}, {"Added", 1},
                 {"Changed", 2},  {"Modified", 2}, {"Unchanged", 3}};
    for (const QString& line : TrimmedLines(text)) {
        for (const auto& key : kKeys) {
            // Matching at the start of the line keeps "Unchanged: 4" from being taken for
            // "Changed".
            if (!line.startsWith(QLatin1String(key.Key), Qt::CaseInsensitive)) continue;
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            if (colon < 0) continue;
            // "Changed: 1,204" gives "1204" and so 1204. A value that does not parse leaves the
            // slot as it was, and a later valid line for the same slot replaces the earlier one.
            const QString number = line.mid(colon + 1).trimmed().remove(QLatin1Char(','));
            const std::optional<std::int64_t> value = TextUtil::TryParseInt64(number.toStdString());
            if (!value) continue;
            counts[key.Count] = value;
            break;
        }
    }
    // All four counts are required; with one missing, BuildShortMessage falls back to the first
    // meaningful output line.
    for (const auto& count : counts) {
        if (!count) return std::nullopt;
    }
    return DiffSummaryModel{*counts[0], *counts[1], *counts[2], *counts[3]};
}

QString DiffWindow::BuildShortMessage(const QString& stdoutText, const QString& stderrText, int exitCode) {
    if (exitCode != 0) {
        // On failure stderr is asked first, then stdout, and the exit code is named only when
        // neither has a usable line.
        QString line = FirstMeaningfulErrorLine(stderrText);
        if (IsBlank(line)) line = FirstMeaningfulErrorLine(stdoutText);
        if (IsBlank(line)) return QStringLiteral("Diff failed. (ExitCode=%1)").arg(exitCode);
        return TruncateOneLine(line, kShortMessageLength);
    }
    if (const std::optional<DiffSummaryModel> counts = TryExtractSummaryCounts(stdoutText)) {
        // Unchanged plays no part: 0, 0, 0 and 500 unchanged still reads "No changes."
        if (counts->LeftOnly == 0 && counts->RightOnly == 0 && counts->Changed == 0) return QStringLiteral("No changes.");
        return QStringLiteral("LeftOnly %1, RightOnly %2, Changed %3.")
            .arg(FileListEntryView::FormatCount(counts->LeftOnly), FileListEntryView::FormatCount(counts->RightOnly),
                 FileListEntryView::FormatCount(counts->Changed));
    }
    const QString line = TruncateOneLine(FirstMeaningfulLine(stdoutText), kShortMessageLength);
    return IsBlank(line) ? QStringLiteral("Diff completed.") : line;
}

// A section whose text is blank is left out together with its heading; the command and the exit
// code are always there.
QString DiffWindow::BuildReportText(const QString& commandText, int exitCode, const QString& stdoutText,
                                    const QString& stderrText) {
    QString report = QStringLiteral("Command:") + kCrLf + QStringLiteral("kavel ") + commandText + kCrLf + kCrLf +
                     QStringLiteral("ExitCode: ") + QString::number(exitCode) + kCrLf + kCrLf;
    if (!IsBlank(stdoutText)) report += QStringLiteral("stdout:") + kCrLf + TrimEnd(stdoutText) + kCrLf + kCrLf;
    if (exitCode == 0) {
        // A successful run reports stderr without its progress lines and may so lose the whole
        // section; a failed run below keeps all of stderr, progress included.
        const QString other = ExtractNonProgressStderr(stderrText);
        if (!IsBlank(other)) report += QStringLiteral("stderr (non-progress):") + kCrLf + TrimEnd(other) + kCrLf;
    } else if (!IsBlank(stderrText)) {
        report += QStringLiteral("stderr:") + kCrLf + TrimEnd(stderrText) + kCrLf;
    }
    return report;
}

} // namespace kavel::gui
