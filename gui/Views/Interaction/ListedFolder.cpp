/*
 * Turns offsets in a folder's payload into list rows or bare names, decoding the entry on each
 * call and caching nothing.
 */
#include "gui/Views/Interaction/ListedFolder.h"

#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"

namespace kavel::gui {

// With folder "a/b" the prefix is "a/b/", so entry "c" gets the path "a/b/c"; at the root it stays
// "c".
ListedFolder::ListedFolder(QByteArray payload, QString folder)
    : m_payload(std::move(payload)), m_prefix(folder.isEmpty() ? QString() : folder + QLatin1Char('/')) {}

std::span<const std::uint8_t> ListedFolder::Bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(m_payload.constData()), static_cast<std::size_t>(m_payload.size())};
}

QString ListedFolder::NameText(std::string_view stored) {
    if (TextUtil::IsValidUtf8(stored)) return QString::fromUtf8(stored.data(), static_cast<qsizetype>(stored.size()));
    return QString::fromStdString(TreePayloadCodec::Text(stored));
}

FileListEntryView ListedFolder::EntryAt(std::int64_t offset) const {
    TreePayloadCodec::TreeEntryRef entry;
    // The sign is tested before the cast, which would turn -1 into a huge size_t.
    if (offset < 0 || !TreePayloadCodec::TryReadEntryAt(Bytes(), static_cast<std::size_t>(offset), entry)) return {};
    const QString path = m_prefix + NameText(entry.Name);
    switch (entry.Kind) {
    case TreeEntryKind::File:
        return FileListEntryView::FromFile(path, entry.I1);
    case TreeEntryKind::Symlink:
        return FileListEntryView::FromSymlink(path);
    // Kinds other than file and symlink give an empty row, though NameAt still returns their name.
    default:
        return {};
    }
}

QString ListedFolder::NameAt(std::int64_t offset) const {
    TreePayloadCodec::TreeEntryRef entry;
    if (offset < 0 || !TreePayloadCodec::TryReadEntryAt(Bytes(), static_cast<std::size_t>(offset), entry)) return {};
    return NameText(entry.Name);
}

} // namespace kavel::gui
