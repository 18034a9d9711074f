#include "core/Common/Text/TerminalText.h"

#include <cstring>
#include <optional>

#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// What starts at text[pos]: a character shown as it is, one escaped by its own letter (" and \),
// or bytes escaped each (a control character, bytes that are not valid UTF-8); with its length.
enum class Piece { Plain, Letter, Bytes };

struct PieceAt {
    Piece Kind = Piece::Plain;
    std::size_t Length = 1;
};

PieceAt PieceAtPos(std::string_view text, std::size_t pos) noexcept {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x20 || byte == 0x7F) return {Piece::Bytes, 1};
    if (byte == '"' || byte == '\\') return {Piece::Letter, 1};
    if (byte < 0x80) return {Piece::Plain, 1};
    std::size_t next = pos;
    const std::optional<char32_t> codePoint = TextUtil::TryDecodeNext(text, next);
    const std::size_t length = next - pos;
    if (!codePoint || (*codePoint >= 0x80 && *codePoint <= 0x9F)) return {Piece::Bytes, length};
    return {Piece::Plain, length};
}

// True when text holds a control character or a byte that is not valid UTF-8.
bool HoldsUnsafeBytes(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        const PieceAt piece = PieceAtPos(text, pos);
        if (piece.Kind == Piece::Bytes) return true;
        pos += piece.Length;
    }
    return false;
}

// The escape of one byte of a control character or of bytes that are not valid UTF-8: a letter
// escape where C has one, else three octal digits.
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

// Writes the quoted form of text piece by piece; put(piece) returns false when the piece did not
// fit, which ends the writing.
template <typename Put>
void WriteQuoted(std::string_view text, Put&& put) {
    if (!put("\"")) return;
    std::size_t plainStart = 0;
    auto flushPlain = [&](std::size_t end) { return end == plainStart || put(text.substr(plainStart, end - plainStart)); };
    for (std::size_t pos = 0; pos < text.size();) {
        const PieceAt piece = PieceAtPos(text, pos);
        if (piece.Kind == Piece::Plain) {
            pos += piece.Length;
            continue;
        }
        if (!flushPlain(pos)) return;
        if (piece.Kind == Piece::Letter) {
            if (!put(text[pos] == '"' ? "\\\"" : "\\\\")) return;
        } else {
            for (std::size_t i = 0; i < piece.Length; ++i) {
                char octal[4];
                if (!put(EscapeOf(static_cast<unsigned char>(text[pos + i]), octal))) return;
            }
        }
        pos += piece.Length;
        plainStart = pos;
    }
    if (!flushPlain(text.size())) return;
    put("\"");
}

std::string QuotedForm(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 8);
    WriteQuoted(text, [&quoted](std::string_view piece) {
        quoted += piece;
        return true;
    });
    return quoted;
}

int OctalDigit(char c) noexcept { return c >= '0' && c <= '7' ? c - '0' : -1; }

// The text whose quoted form shown is, read escape by escape; nothing when shown is no quoted
// form that WriteQuoted could have written (checked by the caller).
std::optional<std::string> ReadQuoted(std::string_view shown) {
    if (shown.size() < 2 || shown.front() != '"' || shown.back() != '"') return std::nullopt;
    std::string text;
    text.reserve(shown.size());
    const std::string_view inner = shown.substr(1, shown.size() - 2);
    for (std::size_t pos = 0; pos < inner.size(); ++pos) {
        const char c = inner[pos];
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            text += c;
            continue;
        }
        if (++pos >= inner.size()) return std::nullopt;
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
            if (pos + 2 >= inner.size()) return std::nullopt;
            const int high = OctalDigit(inner[pos]), middle = OctalDigit(inner[pos + 1]), low = OctalDigit(inner[pos + 2]);
            if (high < 0 || high > 3 || middle < 0 || low < 0) return std::nullopt;
            text += static_cast<char>(high * 64 + middle * 8 + low);
            pos += 2;
        }
        }
    }
    return text;
}

} // namespace

bool TerminalText::NeedsQuoting(std::string_view name) noexcept {
    if (!name.empty() && name.front() == '"') return true;
    for (std::size_t pos = 0; pos < name.size();) {
        const PieceAt piece = PieceAtPos(name, pos);
        if (piece.Kind == Piece::Bytes || name[pos] == '\\') return true;
        pos += piece.Length;
    }
    return false;
}

std::string TerminalText::Quote(std::string_view name) {
    if (!NeedsQuoting(name)) return std::string(name);
    return QuotedForm(name);
}

std::string TerminalText::Cite(std::string_view name) {
    if (NeedsQuoting(name)) return QuotedForm(name);
    std::string cited;
    cited.reserve(name.size() + 2);
    cited += '\'';
    cited += name;
    cited += '\'';
    return cited;
}

bool TerminalText::MessageNeedsQuoting(std::string_view message) noexcept {
    if (!message.empty() && message.front() == '"' && message.back() == '"') return true;
    return HoldsUnsafeBytes(message);
}

std::string TerminalText::QuoteMessage(std::string_view message) {
    if (!MessageNeedsQuoting(message)) return std::string(message);
    return QuotedForm(message);
}

std::size_t TerminalText::QuoteMessageInto(std::string_view message, std::span<char> buffer) noexcept {
    std::size_t length = 0;
    auto put = [&](std::string_view piece) {
        if (piece.size() > buffer.size() - length) return false;
        std::memcpy(buffer.data() + length, piece.data(), piece.size());
        length += piece.size();
        return true;
    };
    if (!MessageNeedsQuoting(message)) {
        // A plain message is cut before the character that does not fit, as a quoted one is cut
        // before the piece.
        std::size_t count = message.size() < buffer.size() ? message.size() : buffer.size();
        while (count < message.size() && count > 0 && (static_cast<unsigned char>(message[count]) & 0xC0) == 0x80) {
            --count;
        }
        put(message.substr(0, count));
        return length;
    }
    WriteQuoted(message, put);
    return length;
}

std::string TerminalText::Unquote(std::string_view shown) {
    std::optional<std::string> text = ReadQuoted(shown);
    // Only what Quote or QuoteMessage writes is a quoted form: one that escapes a byte they show as
    // it is (an octal escape of a letter), or of a text that neither rule quotes, is a text that
    // begins and ends with a double quote.
    if (!text || QuotedForm(*text) != shown || (!NeedsQuoting(*text) && !MessageNeedsQuoting(*text))) {
        return std::string(shown);
    }
    return std::move(*text);
}

} // namespace kavel
