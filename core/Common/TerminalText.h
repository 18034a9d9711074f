#pragma once
// The one rule by which a name (a path, a space, a selector, a note's title, a typed argument) or a
// message made elsewhere reaches a terminal in kavel's text output: a text without control
// characters is written as it is; a text with one (C0, DEL, or a C1 control encoded in UTF-8) is
// written in double quotes with C escapes, as git's core.quotePath and GNU ls quote names:
//
//     a<ESC>[31mb      ->  "a\033[31mb"
//     two<LF>lines     ->  "two\nlines"
//     say "hi"<TAB>\x  ->  "say \"hi\"\t\\x"
//
// Escapes: \a \b \t \n \v \f \r, \" and \\; every other control byte as three octal digits (ESC is
// \033, DEL \177, the C1 control U+009B is \302\233). Every other byte stays as it is, bytes that
// are not valid UTF-8 among them. So the quoted form holds no control character and no line break:
// it cannot colour the terminal, move its cursor or forge a line of the output.
//
// A printer quotes each name it writes; a message or line it gets from elsewhere (an error's
// message, a warning worded by an engine) it quotes as a whole, so that a line break in a name
// inside it never starts a line of its own. A quoted form needs no quoting itself, so a text that
// passes the rule twice (a message that holds a name quoted where it was worded) is escaped once.
// --json output is never quoted: it keeps the names exactly. All functions are thread-safe.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kavel {

class TerminalText {
public:
    // True when text holds a control character: a byte below 0x20, DEL (0x7F), or a well-formed
    // UTF-8 sequence of U+0080..U+009F.
    static bool NeedsQuoting(std::string_view text) noexcept;

    // text as it is when it needs no quoting, else its quoted form (above).
    static std::string Quote(std::string_view text);

    // The same into buffer, without allocating (for the line of a run that ran out of memory):
    // returns the number of bytes written. A form longer than buffer is cut before the escape or
    // byte that does not fit (a quoted form then lacks its closing quote).
    static std::size_t QuoteInto(std::string_view text, std::span<char> buffer) noexcept;

    // The text whose Quote is shown: for a quoted form of a text that needs quoting, the text it
    // stands for; for anything else, shown itself. The reading of a name from kavel's output.
    static std::string Unquote(std::string_view shown);
};

} // namespace kavel
