/*
 * Works out which kavel file to start by probing the disk afresh on each call; the override is the
 * one thing remembered between calls. Resolve goes from the override to the folders around the
 * running program and then to PATH, and the first executable regular file ends the search.
 */
#include "gui/Commands/KavelProgram.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace kavel::gui {

namespace {

// The reference lets SetOverride assign to the same string that Resolve reads. Being local, the
// string is made at the first call and so is ready whenever that call comes.
QString& OverridePath() {
    static QString path;
    return path;
}

bool IsExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

QString ProgramFolder() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    return QDir::currentPath();
}

} // namespace

bool KavelProgram::IsKavelName(const QString& name) {
    return name.compare(QLatin1String("kavel"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("kavel.exe"), Qt::CaseInsensitive) == 0;
}

QString KavelProgram::Resolve() {
    if (!OverridePath().isEmpty()) return OverridePath();
    const QString folder = ProgramFolder();
    // With /opt/app/bin as the folder, the last entry becomes /opt/app/cli/kavel, because
    // cleanPath folds the "..".
    const QStringList besideProgram = {
        QDir::cleanPath(folder + QLatin1String("/cli/kavel")),
        QDir::cleanPath(folder + QLatin1String("/kavel")),
        QDir::cleanPath(folder + QLatin1String("/../cli/kavel")),
    };
    for (const QString& candidate : besideProgram) {
        if (IsExecutableFile(candidate)) return candidate;
    }
    const QString searchPath = qEnvironmentVariable("PATH");
    // "/usr/bin::tools" splits into "/usr/bin", "" and "tools"; only the first is probed.
    for (const QString& entry : searchPath.split(QLatin1Char(':'))) {
        // Empty and relative entries mean the current folder: the workspace. Never searched.
        if (entry.isEmpty() || !QDir::isAbsolutePath(entry)) continue;
        const QString candidate = QDir::cleanPath(entry + QLatin1String("/kavel"));
        if (IsExecutableFile(candidate)) return candidate;
    }
    return besideProgram.front();
}

void KavelProgram::SetOverride(const QString& path) { OverridePath() = path; }

QString KavelProgram::Override() { return OverridePath(); }

} // namespace kavel::gui
