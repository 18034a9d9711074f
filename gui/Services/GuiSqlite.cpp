#include "gui/Services/GuiSqlite.h"

#include <QDir>
#include <QFileInfo>

namespace kavel::gui {

std::optional<QString> ExistingFile(const QString& path) {
    const QString absolute = QDir(path).absolutePath();
    if (!QFileInfo(absolute).isFile()) return std::nullopt;
    return absolute;
}

SqliteConnection OpenReadOnly(const QString& path) { return SqliteConnection::Open(path.toStdString(), SqliteOpenMode::ReadOnly); }

QString Text(const SqliteStatement& statement, int column) {
    return statement.IsNull(column) ? QString() : QString::fromStdString(statement.GetText(column));
}

std::optional<QString> TextOrNull(const SqliteStatement& statement, int column) {
    if (statement.IsNull(column)) return std::nullopt;
    return QString::fromStdString(statement.GetText(column));
}

} // namespace kavel::gui
