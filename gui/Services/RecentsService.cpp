/*
 * Holds the recently opened folders in one mutex-guarded list and copies it to and from a text
 * file on background tasks. Touch, Top and Clear work on memory alone, so a change reaches the
 * disk only through a later SaveAsync. A load that succeeds replaces the list, so it belongs
 * before the first Touch: entries added earlier would be lost.
 */
#include "gui/Services/RecentsService.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include "gui/Services/BackgroundTask.h"
#include "gui/Services/GuiFiles.h"

namespace kavel::gui {

namespace {

struct RecentsList {
    QMutex Guard;
    QStringList Paths;
};

RecentsList& List() {
    static RecentsList list;
    return list;
}

} // namespace

// Compares text only: the disk is not asked, links are not resolved and case counts.
bool RecentsService::PathEquals(const QString& a, const QString& b) { return QDir::cleanPath(a) == QDir::cleanPath(b); }

QString RecentsService::GetFilePath() { return LocalDataFolder() + QStringLiteral("/recents.txt"); }

QFuture<void> RecentsService::LoadAsync() {
    return RunInBackground([] {
        QMutexLocker lock(&List().Guard);
        QFile file(GetFilePath());
        if (!file.exists() || !file.open(QIODevice::ReadOnly)) return;
        QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) return;
        // Left in place, the mark would become part of the first path.
        if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
        QStringList loaded;
        QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
        // Each line less its ending ("\r\n" or "\n"); the text after the last ending has none.
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i].endsWith(QLatin1Char('\r'))) lines[i].chop(1);
        }
        for (const QString& line : lines) {
            if (line.trimmed().isEmpty()) continue;
            bool seen = false;
            // The first of several equal lines wins, which keeps the newest position; the scan
            // stays short because loaded stops at kMaxEntries.
            for (const QString& existing : loaded) seen = seen || PathEquals(existing, line);
            if (!seen) loaded.append(line);
            if (loaded.size() == kMaxEntries) break;
        }
        List().Paths = loaded;
    });
}

QFuture<void> RecentsService::SaveAsync() {
    return RunInBackground([] {
        // Held through the write, so two saves cannot use the same temporary file at once.
        QMutexLocker lock(&List().Guard);
        QByteArray bytes("\xEF\xBB\xBF");
        for (const QString& path : List().Paths) bytes += path.toUtf8() + "\r\n";
        WriteFileAtomically(GetFilePath(), bytes, QStringLiteral(".tmp"));
    });
}

void RecentsService::Touch(const QString& path, int max) {
    // A path that holds a line feed cannot be kept as one line: it would read back as other paths.
    if (path.trimmed().isEmpty() || path.contains(QLatin1Char('\n'))) return;
    QMutexLocker lock(&List().Guard);
    QStringList& paths = List().Paths;
    // Removing before prepending moves a known path to the front in its newest spelling.
    paths.removeIf([&](const QString& existing) { return PathEquals(existing, path); });
    paths.prepend(path);
    const int keep = max <= 0 ? 1 : max;
    while (paths.size() > keep) paths.removeLast();
}

QStringList RecentsService::Top(int n) {
    QMutexLocker lock(&List().Guard);
    return List().Paths.mid(0, std::max(n, 0));
}

void RecentsService::Clear() {
    QMutexLocker lock(&List().Guard);
    List().Paths.clear();
}

} // namespace kavel::gui
