#include "gui/Views/Interaction/ListedFolder.h"

#include <algorithm>

#include "core/Common/TextUtil.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"

namespace kavel::gui {

namespace {

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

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
    if (offset < 0 || !TreePayloadCodec::TryReadEntryAt(Bytes(), static_cast<std::size_t>(offset), entry)) return {};
    const QString path = m_prefix + NameText(entry.Name);
    switch (entry.Kind) {
    case TreeEntryKind::File:
        return FileListEntryView::FromFile(path, entry.I1);
    case TreeEntryKind::Symlink:
        return FileListEntryView::FromSymlink(path);
    default:
        return {};
    }
}

QString ListedFolder::NameAt(std::int64_t offset) const {
    TreePayloadCodec::TreeEntryRef entry;
    if (offset < 0 || !TreePayloadCodec::TryReadEntryAt(Bytes(), static_cast<std::size_t>(offset), entry)) return {};
    return NameText(entry.Name);
}

NameSearch::NameSearch(const QString& search) : m_needle(search.trimmed()) {
    const QByteArray utf8 = m_needle.toUtf8();
    m_ascii = IsAscii(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (m_ascii) {
        m_asciiLower.reserve(static_cast<std::size_t>(utf8.size()));
        for (char c : utf8) m_asciiLower.push_back(LowerAscii(c));
    }
}

bool NameSearch::Matches(std::string_view storedName) const {
    if (MatchesAll()) return true;
    // With ASCII on both sides, folding A-Z is the whole rule; anything else goes through the text.
    if (m_ascii && IsAscii(storedName)) {
        const auto found = std::search(storedName.begin(), storedName.end(), m_asciiLower.begin(), m_asciiLower.end(),
                                       [](char a, char b) { return LowerAscii(a) == b; });
        return found != storedName.end();
    }
    return ListedFolder::NameText(storedName).contains(m_needle, Qt::CaseInsensitive);
}

} // namespace kavel::gui
