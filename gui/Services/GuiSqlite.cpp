#include "gui/Services/GuiSqlite.h"

namespace kavel::gui {

SqliteConnection OpenReadOnly(const QString& path) { return SqliteConnection::Open(path.toStdString(), SqliteOpenMode::ReadOnly); }

QString Text(const SqliteStatement& statement, int column) {
    return statement.IsNull(column) ? QString() : QString::fromStdString(statement.GetText(column));
}

std::optional<QString> TextOrNull(const SqliteStatement& statement, int column) {
    if (statement.IsNull(column)) return std::nullopt;
    return QString::fromStdString(statement.GetText(column));
}

} // namespace kavel::gui
