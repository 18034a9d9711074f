#pragma once
// The rules by which a name (a path, a space, a selector, a note's title, a typed argument) or a
// message made elsewhere reaches a terminal in kavel's text output, so that no name can colour the
// terminal, move its cursor or forge a line, and no two different names print alike.
//
// The quoted form of a text: the text in double quotes, in which every byte that could not be
// shown as it is is escaped, every other byte kept as it is:
//   - " and \ as \" and \\;
//   - a control character (a byte below 0x20, DEL, or a C1 control U+0080..U+009F written in UTF-8)
//     as \a \b \t \n \v \f \r where C has a letter escape, else each of its bytes as three octal
//     digits (ESC is \033, DEL \177, the C1 control U+009B is \302\233);
//   - a byte that is not part of valid UTF-8 (a lone 0x9B, 0xFF, a cut or overlong sequence, an
//     encoded surrogate) as three octal digits (0x9B is \233).
// So a quoted form holds no control character, no line break and no byte that is not valid UTF-8.
//
// The name rule (Quote), as git's core.quotePath quotes names: a name is written in its quoted
// form when it holds a control character, a byte that is not valid UTF-8 or a \, or begins with ";
// else as it is:
//
//     a<ESC>[31mb      ->  "a\033[31mb"
//     two<LF>lines     ->  "two\nlines"
//     "a\nb"           ->  "\"a\\nb\""     (seven printable bytes)
//     a\b              ->  "a\\b"
//     a<0x9B>b         ->  "a\233b"
//     say "hi"         ->  say "hi"
//
// A name written as it is never begins with " and holds no \, and a quoted form always begins with
// ", so two different names never print alike, and Unquote gives back the name from what was shown.
//
// The message rule (QuoteMessage), for a message or line worded elsewhere (an error's message, a
// warning of an engine) that a printer writes as a whole: the message is written in its quoted form
// when it holds a control character or a byte that is not valid UTF-8, or when it begins and ends
// with " (so it could read as a quoted form); else as it is. A message is prose: a \ or a quote in
// it (a folder named a\b, "kavel init") leaves it as it is, readable. A line break in a name that a
// message holds never starts a line of its own, a message written as it is is never a quoted form,
// and Unquote reverses this rule as well.
//
// Where kavel words a message that names a name, it cites the name (Cite): 'name' when the name
// needs no quoting, else the name's quoted form in place of the single quotes; such a message needs
// no quoting of its own, so a quoted form is never quoted again inside the message's quotes.
//
// --json output is never quoted: JSON is UTF-8 and the writer escapes what JSON needs; it keeps
// every name of a snapshot exactly (names in snapshots are valid UTF-8), and writes each byte of a
// host path or typed argument that is not valid UTF-8 as U+FFFD (JsonWriter).
// All functions are thread-safe.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kavel {

class TerminalText {
public:
    // True when the name rule writes name in its quoted form: it holds a control character, a byte
    // that is not valid UTF-8 or a \, or it begins with ".
    static bool NeedsQuoting(std::string_view name) noexcept;

    // name as it is when it needs no quoting, else its quoted form (above).
    static std::string Quote(std::string_view name);

    // name as a message kavel words names it: "'" + name + "'" when it needs no quoting, else its
    // quoted form (in double quotes, without the single ones).
    static std::string Cite(std::string_view name);

    // True when the message rule writes message in its quoted form: it holds a control character or
    // a byte that is not valid UTF-8, or it begins and ends with ".
    static bool MessageNeedsQuoting(std::string_view message) noexcept;

    // message as it is when it needs no quoting by the message rule, else its quoted form.
    static std::string QuoteMessage(std::string_view message);

    // The same into buffer, without allocating (for the line of a run that ran out of memory, the
    // crash line): returns the number of bytes written. A form longer than buffer is cut before the
    // escape or byte that does not fit (a quoted form then lacks its closing quote).
    static std::size_t QuoteMessageInto(std::string_view message, std::span<char> buffer) noexcept;

    // The text that was shown: for what Quote or QuoteMessage writes in quoted form, the text it
    // stands for; for anything else, shown itself. The reading of a name from kavel's output.
    static std::string Unquote(std::string_view shown);
};

} // namespace kavel
