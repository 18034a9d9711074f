#pragma once
// File helpers of the desktop program: the per-user data folder and the safe write of the two
// workspace files it writes itself (.kavel/autosave_setting.json and .kavel/activity/settings.json).

#include <QByteArray>
#include <QString>
#include <optional>

namespace kavel::gui {

// $XDG_DATA_HOME/kavel (an absolute XDG_DATA_HOME), else ~/.local/share/kavel. Not created here.
QString LocalDataFolder();

// <temp folder>/<name>-<user id>, made (0700) when missing: nothing unless lstat shows a real folder
// of this user that nobody else may write into. Later runs of the program find the same folder.
std::optional<QString> PrivatePerUserTempFolder(const QString& name);

// Writes bytes to root/relativePath through a temporary file beside it (created with O_EXCL and
// O_NOFOLLOW, then renamed over the target). Missing folders below root are created. A symbolic
// link anywhere below root (a folder on the way, or the target itself) is refused with an IoError,
// so a planted link never sends the write elsewhere. tempSuffix is appended to the target's name
// for the temporary file; a leftover temporary file of that name is removed first. On failure the
// temporary file is removed and the target is left as it was.
void WriteWorkspaceFileAtomically(const QString& root, const QString& relativePath, const QByteArray& bytes,
                                  const QString& tempSuffix);

// Writes bytes to path through path + tempSuffix, renamed over path; missing folders are created.
// For per-user files (no link checks). On failure the temporary file is removed.
void WriteFileAtomically(const QString& path, const QByteArray& bytes, const QString& tempSuffix);

} // namespace kavel::gui
