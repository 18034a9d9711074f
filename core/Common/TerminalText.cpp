#include "core/Common/TerminalText.h"

#include <cstring>

namespace kavel {

namespace {

// The length of the control character that starts at text[pos]: 1 for C0 and DEL, 2 for a C1
// control in UTF-8 (C2 80 .. C2 9F), 0 for anything else.
std::size_t ControlLengthAt(std::string_view text, std::size_t pos) noexcept {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x20 || byte == 0x7F) return 1;
    if (byte == 0xC2 && pos + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[pos + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

// The C escape of a control byte: a letter escape where C has one, else three octal digits.
std::string_view EscapeOf(unsigned char byte, char (&octal)[4]) noexcept {
    switch (byte) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: break;
    }
    octal[0] = '\\';
    octal[1] = static_cast<char>('0' + ((byte >> 6) & 7));
    octal[2] = static_cast<char>('0' + ((byte >> 3) & 7));
    octal[3] = static_cast<char>('0' + (byte & 7));
    return std::string_view(octal, 4);
}

// Writes the quoted form of text (which needs quoting) piece by piece; put(piece) returns false
// when the piece did not fit, which ends the writing.
template <typename Put>
void WriteQuoted(std::string_view text, Put&& put) {
    if (!put("\"")) return;
    std::size_t plainStart = 0;
    auto flushPlain = [&](std::size_t end) { return end == plainStart || put(text.substr(plainStart, end - plainStart)); };
    for (std::size_t pos = 0; pos < text.size();) {
        const char c = text[pos];
        const std::size_t control = ControlLengthAt(text, pos);
        if (control == 0 && c != '"' && c != '\\') {
            ++pos;
            continue;
        }
        if (!flushPlain(pos)) return;
        if (control == 0) {
            if (!put(c == '"' ? "\\\"" : "\\\\")) return;
            ++pos;
        } else {
            for (std::size_t i = 0; i < control; ++i) {
                char octal[4];
                if (!put(EscapeOf(static_cast<unsigned char>(text[pos + i]), octal))) return;
            }
            pos += control;
        }
        plainStart = pos;
    }
    if (!flushPlain(text.size())) return;
    put("\"");
}

int OctalDigit(char c) noexcept { return c >= '0' && c <= '7' ? c - '0' : -1; }

} // namespace

bool TerminalText::NeedsQuoting(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (ControlLengthAt(text, pos) != 0) return true;
    }
    return false;
}

std::string TerminalText::Quote(std::string_view text) {
    if (!NeedsQuoting(text)) return std::string(text);
    std::string quoted;
    quoted.reserve(text.size() + 8);
    WriteQuoted(text, [&quoted](std::string_view piece) {
        quoted += piece;
        return true;
    });
    return quoted;
}

std::size_t TerminalText::QuoteInto(std::string_view text, std::span<char> buffer) noexcept {
    std::size_t length = 0;
    auto put = [&](std::string_view piece) {
        if (piece.size() > buffer.size() - length) return false;
        std::memcpy(buffer.data() + length, piece.data(), piece.size());
        length += piece.size();
        return true;
    };
    if (!NeedsQuoting(text)) {
        // A plain text is cut byte-wise, as a quoted one is cut piece-wise.
        const std::size_t count = text.size() < buffer.size() ? text.size() : buffer.size();
        put(text.substr(0, count));
        return length;
    }
    WriteQuoted(text, put);
    return length;
}

std::string TerminalText::Unquote(std::string_view shown) {
    if (shown.size() < 2 || shown.front() != '"' || shown.back() != '"') return std::string(shown);
    std::string text;
    text.reserve(shown.size());
    const std::string_view inner = shown.substr(1, shown.size() - 2);
    for (std::size_t pos = 0; pos < inner.size(); ++pos) {
        const char c = inner[pos];
        if (c == '"') return std::string(shown);
        if (c != '\\') {
            text += c;
            continue;
        }
        if (++pos >= inner.size()) return std::string(shown);
        switch (inner[pos]) {
        case 'a': text += '\a'; break;
        case 'b': text += '\b'; break;
        case 't': text += '\t'; break;
        case 'n': text += '\n'; break;
        case 'v': text += '\v'; break;
        case 'f': text += '\f'; break;
        case 'r': text += '\r'; break;
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        default: {
            if (pos + 2 >= inner.size()) return std::string(shown);
            const int high = OctalDigit(inner[pos]), middle = OctalDigit(inner[pos + 1]), low = OctalDigit(inner[pos + 2]);
            if (high < 0 || high > 3 || middle < 0 || low < 0) return std::string(shown);
            text += static_cast<char>(high * 64 + middle * 8 + low);
            pos += 2;
        }
        }
    }
    // Only what Quote writes is a quoted form: a text that needs no quoting, or one that Quote
    // escapes otherwise (an octal escape of a printable byte), is a name that begins and ends with
    // a double quote.
    if (Quote(text) != shown) return std::string(shown);
    return text;
}

} // namespace kavel
