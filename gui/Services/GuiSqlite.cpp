#include "gui/Services/GuiSqlite.h"

#include <QDir>
#include <QFileInfo>

namespace kavel::gui {

std::optional<QString> ExistingFile(const QString& path) {
    const QString absolute = QDir(path).absolutePath();
    if (!QFileInfo(absolute).isFile()) return std::nullopt;
    return absolute;
}

SqliteConnection OpenReadOnly(const QString& path) {
    auto connection = SqliteConnection::Open(path.toStdString(), SqliteOpenMode::ReadOnly);
    // A reader that opens while another connection rebuilds the write-ahead-log index, or while kavel's last
    // connection checkpoints on close, meets a short-lived lock: wait for it instead of reading nothing.
    connection.SetBusyTimeout(kReaderBusyTimeoutMilliseconds);
    // The readers sort tables' own rows (snapshots by id, repair sets by space): in memory, as the
    // rows read are held anyway, instead of in a file of the temporary folder, which a full one
    // would refuse.
    connection.Execute("PRAGMA temp_store=MEMORY;");
    return connection;
}

QString Text(const SqliteStatement& statement, int column) {
    return statement.IsNull(column) ? QString() : QString::fromStdString(statement.GetText(column));
}

std::optional<QString> TextOrNull(const SqliteStatement& statement, int column) {
    if (statement.IsNull(column)) return std::nullopt;
    return QString::fromStdString(statement.GetText(column));
}

} // namespace kavel::gui
