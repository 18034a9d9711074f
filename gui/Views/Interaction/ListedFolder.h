#pragma once
// The folder the Files tab lists, kept in compact form: its KTREE payload and its path. A row of
// the list is the offset of its entry in the payload; the row's FileListEntryView is built only
// when asked for (a painted row, a request). A folder of a million files so costs its payload and
// eight bytes a row instead of four texts a row. Immutable, so any thread may read it.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <span>
#include <string_view>

#include "gui/Views/Interaction/FileListEntryView.h"

namespace kavel::gui {

class ListedFolder {
public:
    // folder: the folder's path relative to the snapshot root, empty for the root.
    ListedFolder(QByteArray payload, QString folder);

    std::span<const std::uint8_t> Bytes() const;
    // The row of the file or link entry at offset (an offset the payload's walk gave); an empty
    // row when no such entry starts there.
    FileListEntryView EntryAt(std::int64_t offset) const;
    // The entry's name, as EntryAt(offset).Name() without building the rest.
    QString NameAt(std::int64_t offset) const;
    // The text of a name as stored in a payload (ill-formed UTF-8 becomes U+FFFD).
    static QString NameText(std::string_view stored);

private:
    QByteArray m_payload;
    QString m_prefix;  // the folder and '/', or empty at the root
};

} // namespace kavel::gui
