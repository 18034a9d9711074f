#include "gui/Services/RecentsService.h"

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

QString Normalize(const QString& path) {
    QString text = path.trimmed();
    while (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text;
}

} // namespace

bool RecentsService::PathEquals(const QString& a, const QString& b) { return Normalize(a) == Normalize(b); }

QString RecentsService::GetFilePath() { return LocalDataFolder() + QStringLiteral("/recents.txt"); }

QFuture<void> RecentsService::LoadAsync() {
    return RunInBackground([] {
        QMutexLocker lock(&List().Guard);
        QFile file(GetFilePath());
        if (!file.exists() || !file.open(QIODevice::ReadOnly)) return;
        QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) return;
        if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
        QStringList loaded;
        for (const QString& raw : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed();
            if (line.isEmpty()) continue;
            bool seen = false;
            for (const QString& existing : loaded) seen = seen || PathEquals(existing, line);
            if (!seen) loaded.append(line);
            if (loaded.size() == kMaxEntries) break;
        }
        List().Paths = loaded;
    });
}

QFuture<void> RecentsService::SaveAsync() {
    return RunInBackground([] {
        QMutexLocker lock(&List().Guard);
        QByteArray bytes("\xEF\xBB\xBF");
        for (const QString& path : List().Paths) bytes += path.toUtf8() + "\r\n";
        WriteFileAtomically(GetFilePath(), bytes, QStringLiteral(".tmp"));
    });
}

void RecentsService::Touch(const QString& path, int max) {
    if (path.trimmed().isEmpty()) return;
    QMutexLocker lock(&List().Guard);
    QStringList& paths = List().Paths;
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
