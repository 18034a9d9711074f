/*
 * Strips a leading '@' from snapshot selectors: for display whatever follows it, for the command
 * line only when the rest does not parse as a 32-bit integer.
 */
#include "gui/Views/Compare/SnapshotSelectorText.h"

#include "core/Common/Text/TextUtil.h"

namespace kavel::gui {

QString SnapshotSelectorText::NormalizeForDisplay(const std::optional<QString>& text) {
    if (!text || text->trimmed().isEmpty()) return QString();
    return text->startsWith(QLatin1Char('@')) ? text->mid(1) : *text;
}

QString SnapshotSelectorText::NormalizeForCli(const std::optional<QString>& text) {
    const QString trimmed = text ? text->trimmed() : QString();
    if (!trimmed.startsWith(QLatin1Char('@'))) return trimmed;
    const QString rest = trimmed.mid(1);
    // "@0" stays "@0", while "@abc" becomes "abc".
    if (TextUtil::TryParseInt32(rest.toStdString())) return trimmed;
    return rest;
}

} // namespace kavel::gui
