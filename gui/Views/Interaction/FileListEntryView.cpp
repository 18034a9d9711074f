/*
 * Builds the texts of a file list row: the name cut from the path, the icon key and the readable
 * size. Both factories go through the private constructor, so the name always comes from the
 * stored path.
 */
#include "gui/Views/Interaction/FileListEntryView.h"

#include <array>
#include <charconv>

#include "gui/Services/InvariantNumbers.h"

namespace kavel::gui {

namespace {

const QString kIconFile = QStringLiteral("IconFile");
const QString kIconLink = QStringLiteral("IconLink");

} // namespace

// m_name reads the member, not the parameter, which has been moved from by then. This needs
// m_relativePath to stay declared before m_name.
FileListEntryView::FileListEntryView(QString relativePath, QString glyph, QString sizeText)
    : m_relativePath(std::move(relativePath)), m_glyph(std::move(glyph)), m_name(GetNameFromRelPath(m_relativePath)),
      m_sizeText(std::move(sizeText)) {}

FileListEntryView FileListEntryView::FromFile(const QString& relativePath, std::int64_t sizeBytes) {
    return FileListEntryView(relativePath, kIconFile, FormatBytes(sizeBytes));
}

FileListEntryView FileListEntryView::FromSymlink(const QString& relativePath) {
    return FileListEntryView(relativePath, kIconLink, QString());
}

QString FileListEntryView::GetNameFromRelPath(const QString& relativePath) {
    if (relativePath.isEmpty()) return relativePath;
    const qsizetype slash = relativePath.lastIndexOf(QLatin1Char('/'));
    // "docs/a.txt" gives "a.txt"; a path ending in '/' gives an empty name.
    return slash < 0 ? relativePath : relativePath.mid(slash + 1);
}

QString FileListEntryView::FormatCount(std::int64_t n) { return kavel::gui::FormatCount(n); }

QString FileListEntryView::FormatBytes(std::int64_t bytes) {
    if (bytes < 0) return FormatCount(bytes);
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 1,536 bytes divide once to "1.5 KB". The limit of 5 is the last index of kUnits, so 2^60
    // bytes stop at "1024.0 PB" instead of reading past the table.
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0) return FormatCount(bytes) + QStringLiteral(" B");
    // std::to_chars ignores the process locale (Qt sets it from the environment).
    char text[48];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return QString::fromLatin1(text, written.ptr - text) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

} // namespace kavel::gui
