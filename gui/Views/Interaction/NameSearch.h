#pragma once
// The Files tab's search box as the listing matches it against the names stored in a folder's
// payload.

#include <QString>
#include <string>
#include <string_view>

namespace kavel::gui {

// A search text prepared for matching many stored names by FilesTabPresenter::MatchesSearch's rule:
// a blank search matches every name; otherwise the name must contain the trimmed text, compared
// ordinally ignoring case. ASCII names and texts are compared on their bytes.
class NameSearch {
public:
    explicit NameSearch(const QString& search);

    bool MatchesAll() const { return m_needle.isEmpty(); }
    bool Matches(std::string_view storedName) const;

private:
    QString m_needle;
    std::string m_asciiLower;  // the needle in lower case when it is ASCII
    bool m_ascii = false;
};

} // namespace kavel::gui
