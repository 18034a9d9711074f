#pragma once
// The recently opened workspace folders, newest first: one process-wide list, kept in
// <local data>/kavel/recents.txt (UTF-8 with byte-order mark, one path per line, every line ending
// in CR LF, at most 20 lines read). A line is the path exactly, less its line ending ("\r\n" or
// "\n"); a blank line is no entry. Two paths are one entry when their QDir::cleanPath forms are
// equal: '/x/ws/' and '/x/ws' are one, '/x/ws ' and '/x/ws' two.

#include <QFuture>
#include <QString>
#include <QStringList>

namespace kavel::gui {

class RecentsService {
public:
    RecentsService() = delete;

    static constexpr int kMaxEntries = 20;

    // Replaces the list by the file's content; a missing or unreadable file leaves it unchanged.
    static QFuture<void> LoadAsync();
    // Writes the whole list through recents.txt.tmp. Write errors fail the future.
    static QFuture<void> SaveAsync();
    // Puts path first (removing equal entries) and keeps at most max entries (max <= 0 counts as
    // 1). A blank path, or one holding a line feed, is ignored. Changes only the list.
    static void Touch(const QString& path, int max);
    // The first n entries (n < 0 counts as 0).
    static QStringList Top(int n);
    static void Clear();
    static QString GetFilePath();
    static bool PathEquals(const QString& a, const QString& b);
};

} // namespace kavel::gui
