#pragma once
// The rules that the save, restore and validate actions share for workspace- and snapshot-relative
// paths typed or picked by the user, before they become kavel arguments.

#include <QString>
#include <QStringList>

namespace kavel::gui {

class SnapshotPathRules {
public:
    SnapshotPathRules() = delete;

    // Backslashes become slashes, then leading "./" pairs are removed while more than one character
    // is left. Nothing is trimmed: a name may begin or end with spaces.
    static QString Normalize(const QString& path);
    // Throws ArgumentError (message only, naming raw) when text starts with "/", holds ":", has no
    // piece between slashes, or has a "." or ".." piece.
    static void Check(const QString& text, const QString& raw);
    // The pieces of text between slashes, empty pieces dropped.
    static QStringList Pieces(const QString& text);
};

} // namespace kavel::gui
