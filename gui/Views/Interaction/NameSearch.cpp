/*
 * The search text is trimmed and classified once, so that matching many names stays cheap. Pure
 * ASCII pairs are compared byte by byte, and the rest are converted to text for a case-insensitive
 * comparison.
 */
#include "gui/Views/Interaction/NameSearch.h"

#include <QByteArray>
#include <algorithm>

#include "core/Common/Text/TextUtil.h"
#include "gui/Views/Interaction/ListedFolder.h"

namespace kavel::gui {

namespace {

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass the
// test.
bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

NameSearch::NameSearch(const QString& search) : m_needle(search.trimmed()) {
    const QByteArray utf8 = m_needle.toUtf8();
    m_ascii = IsAscii(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (m_ascii) {
        m_asciiLower.reserve(static_cast<std::size_t>(utf8.size()));
        for (char c : utf8) m_asciiLower.push_back(TextUtil::ToLowerAscii(c));
    }
}

bool NameSearch::Matches(std::string_view storedName) const {
    if (MatchesAll()) return true;
    // With ASCII on both sides, folding A-Z is the whole rule; anything else goes through the text.
    if (m_ascii && IsAscii(storedName)) {
        // Only the stored name is folded here, as the needle was lowered in the constructor: "txt"
        // is found in "Report.TXT".
        const auto found = std::search(storedName.begin(), storedName.end(), m_asciiLower.begin(), m_asciiLower.end(),
                                       [](char a, char b) { return TextUtil::ToLowerAscii(a) == b; });
        return found != storedName.end();
    }
    return ListedFolder::NameText(storedName).contains(m_needle, Qt::CaseInsensitive);
}

} // namespace kavel::gui
