/*
 * Prepares relative paths for use and rejects unacceptable ones by throwing; Check does not call
 * Normalize, so "./a" passes only after Normalize has stripped it.
 */
#include "gui/Actions/SnapshotPathRules.h"

#include "core/Common/Base/Errors.h"

namespace kavel::gui {

QString SnapshotPathRules::Normalize(const QString& path) {
    // A bare "./" ends up empty and ".//a" becomes "/a"; Check rejects both.
    QString text = path;
    while (text.size() > 1 && text.startsWith(QStringLiteral("./"))) text.remove(0, 2);
    return text;
}

QStringList SnapshotPathRules::Pieces(const QString& text) { return text.split(QLatin1Char('/'), Qt::SkipEmptyParts); }

void SnapshotPathRules::Check(const QString& text, const QString& raw) {
    if (text.startsWith(QLatin1Char('/'))) throw ArgumentError("Absolute path is not allowed: " + raw.toStdString());
    if (text.contains(QLatin1Char(':'))) throw ArgumentError("Invalid path is not allowed: " + raw.toStdString());
    const QStringList pieces = Pieces(text);
    // Only empty text gets here without pieces, since "//" has already failed as absolute.
    if (pieces.isEmpty()) throw ArgumentError("Invalid path is not allowed: " + raw.toStdString());
    for (const QString& piece : pieces) {
        if (piece == QStringLiteral(".") || piece == QStringLiteral("..")) {
            throw ArgumentError("Path traversal is not allowed: " + raw.toStdString());
        }
    }
}

} // namespace kavel::gui
