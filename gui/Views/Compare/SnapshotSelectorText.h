#pragma once
// The two forms of a snapshot selector that the compare windows use: the text shown to people
// (without the '@' of "@N") and the argument passed to kavel ("@N" stays a relative selector, an
// '@' before anything that is not a 32-bit integer is dropped). Both are total: they never fail
// and never give none. Stateless; any thread.

#include <QString>
#include <optional>

namespace kavel::gui {

class SnapshotSelectorText {
public:
    SnapshotSelectorText() = delete;

    // Blank gives the empty text; a text starting with '@' gives what follows it (not trimmed: " @1"
    // stays " @1"); any other text is given back unchanged. "@0" shows as "0".
    static QString NormalizeForDisplay(const std::optional<QString>& text);
    // The trimmed text; when it starts with '@' and what follows is not a 32-bit integer (white space
    // around it and one sign allowed), what follows instead: " @0 " gives "@0", "@-1" stays,
    // "@abc" gives "abc", "@2147483648" gives "2147483648", "@" gives "".
    static QString NormalizeForCli(const std::optional<QString>& text);
};

} // namespace kavel::gui
