#pragma once
// The rules that the save, restore and validate actions share for workspace- and snapshot-relative
// paths before they become kavel arguments. Those paths come from a snapshot's tree or from the disk
// (a picker), where '\' is a name character like any other: it is kept, byte for byte.

#include <QString>
#include <QStringList>

namespace kavel::gui {

class SnapshotPathRules {
public:
    SnapshotPathRules() = delete;

    // Leading "./" pairs are removed while more than one character is left. Nothing else changes:
    // a name may begin or end with spaces, and '\' is part of a name.
    static QString Normalize(const QString& path);
    // Throws ArgumentError (message only, naming raw) when text starts with "/", holds ":", has no
    // piece between slashes, or has a "." or ".." piece.
    static void Check(const QString& text, const QString& raw);
    // The pieces of text between slashes, empty pieces dropped.
    static QStringList Pieces(const QString& text);
};

} // namespace kavel::gui
