#pragma once
// Small helpers shared by the desktop program's database readers.

#include <QString>
#include <optional>

#include "core/Common/Sqlite/Sqlite.h"

namespace kavel::gui {

std::optional<QString> ExistingFile(const QString& path);

// The absolute path of a database file of a workspace when the workspace path is not blank and the
// file exists; path builds the file's path from the workspace path as given.
template <typename PathOf>
std::optional<QString> ExistingWorkspaceDb(const QString& workspace, PathOf path) {
    if (workspace.trimmed().isEmpty()) return std::nullopt;
    return ExistingFile(path(workspace));
}

// How long a reader waits for a lock held by a writer before its read fails.
inline constexpr int kReaderBusyTimeoutMilliseconds = 5000;

// A private read-only connection (symbolic links refused) that waits up to kReaderBusyTimeoutMilliseconds for a
// lock and sorts in memory, closed when the object goes away.
SqliteConnection OpenReadOnly(const QString& path);
// A text column; a NULL value reads as empty.
QString Text(const SqliteStatement& statement, int column);
std::optional<QString> TextOrNull(const SqliteStatement& statement, int column);

} // namespace kavel::gui
