/*
 * Decodes, encodes, compares, trims, splits and parses text held as UTF-8 bytes. UTF-8 is read in
 * one place, DecodeAt; DecodeNext wraps it to give U+FFFD for an ill-formed sequence,
 * TryDecodeNext to give nothing, and both move the caller's position on by at least one byte, so
 * loops over a text end. The case-blind functions map one code point at a time through
 * ToUpperSimple, with shortcuts for ASCII. No state is kept between calls. The View functions
 * return parts of the caller's text, which must outlive them.
 */
#include "core/Common/Text/TextUtil.h"

#include <algorithm>
#include <array>
#include <limits>

namespace kavel::TextUtil {

namespace {

#include "core/Common/Text/UnicodeTables.inc"

bool IsContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Decodes one code point; returns false (and the number of bytes to skip in length) when ill-formed.
bool DecodeAt(std::string_view text, std::size_t pos, char32_t& codePoint, std::size_t& length) noexcept {
    // pos must be below text.size(), as the first byte is read unchecked. On failure codePoint is
    // left unset, but length is set on both outcomes.
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        codePoint = b0;
        length = 1;
        return true;
    }
    std::size_t needed;
    // Bounds of the second byte. Four lead bytes narrow them below, because only the second byte
    // shows that such a sequence is overlong, a surrogate or too large.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    // 0xC0 and 0xC1 are left out: they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        needed = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        needed = 2;
        value = b0 & 0x0F;
        // A second byte below 0xA0 would encode a value under U+0800, which has a shorter form.
        if (b0 == 0xE0) lo = 0xA0;
        // Above 0x9F the sequence would encode a surrogate, U+D800..U+DFFF.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        needed = 3;
        value = b0 & 0x07;
        // Below 0x90 the value would be under U+10000 and so overlong.
        if (b0 == 0xF0) lo = 0x90;
        // Above 0x8F the value would pass U+10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        length = 1;
        return false;
    }
    std::size_t i = 1;
    for (; i <= needed; ++i) {
        if (pos + i >= text.size()) break;
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if (i == 1 ? (b < lo || b > hi) : !IsContinuation(b)) break;
        value = (value << 6) | (b & 0x3F);
    }
    // The byte that broke the sequence is not counted: E2 82 41 fails with length 2, and the 41 is
    // then decoded on its own as 'A'.
    if (i <= needed) {
        length = i;  // the maximal valid prefix is replaced by one U+FFFD
        return false;
    }
    codePoint = value;
    length = needed + 1;
    return true;
}

// Compares two code points by their UTF-16 code units.
int CompareCodePointsUtf16(char32_t a, char32_t b) noexcept {
    if (a == b) return 0;
    const bool aSupplementary = a >= 0x10000;
    const bool bSupplementary = b >= 0x10000;
    if (aSupplementary == bSupplementary) return a < b ? -1 : 1;
    // One is a surrogate pair (first unit 0xD800..0xDBFF); the other a BMP code point outside the
    // surrogate range.
    const char32_t bmp = aSupplementary ? b : a;
    // BMP code points from U+E000 lie above the surrogates in UTF-16, so the pair sorts first:
    // U+1F600 starts with unit 0xD83D and comes before U+FF5E, though its code point is larger.
    const int supplementaryIsLess = bmp >= 0xE000 ? 1 : 0;
    if (aSupplementary) return supplementaryIsLess ? -1 : 1;
    return supplementaryIsLess ? 1 : -1;
}

// Space and the bytes 9 to 13 only; wider Unicode white space around a number makes the parse
// fail.
bool IsNumberWhite(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads a decimal integer that must fill the whole text. White space at the ends and one sign are
// accepted only when allowWhiteAndSign is set; without it negative stays false, which is why the
// unsigned type can share this code.
template <typename T>
std::optional<T> ParseInteger(std::string_view text, bool allowWhiteAndSign) noexcept {
    std::size_t i = 0, end = text.size();
    bool negative = false;
    if (allowWhiteAndSign) {
        while (i < end && IsNumberWhite(text[i])) ++i;
        while (end > i && IsNumberWhite(text[end - 1])) --end;
        if (i < end && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
    }
    // Catches empty text, white space alone and a sign with no digits after it.
    if (i >= end) return std::nullopt;
    // Accumulate towards the sign so that the most negative value parses.
    T value = 0;
    for (; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        if (negative) {
            // Checked before the multiplication, so nothing overflows. For 32 bits with value
            // -214748364, digit 8 gives the bound -214748364 and passes, ending at -2147483648;
            // digit 9 gives -214748363 and is refused.
            if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::nullopt;
            value = static_cast<T>(value * 10 - digit);
        } else {
            // The mirror check: with value 214748364, digit 7 gives the bound 214748364 and
            // passes, while digit 8 gives 214748363 and is refused.
            if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
            value = static_cast<T>(value * 10 + digit);
        }
    }
    return value;
}

// Cuts text at each separator, left to right, and adds the pieces to out. Without a removing
// option empty pieces stay, so "a,,b" gives three pieces and an empty text gives one.
template <typename Out>
void SplitInto(std::string_view text, std::string_view separator, SplitOptions options, Out& out) {
    auto add = [&](std::string_view piece) {
        // Trimming comes before the empty test, so that TrimAndRemoveEmpty also drops pieces of
        // white space alone.
        if (options == SplitOptions::TrimEntries || options == SplitOptions::TrimAndRemoveEmpty) piece = TrimView(piece);
        if (piece.empty() && (options == SplitOptions::RemoveEmpty || options == SplitOptions::TrimAndRemoveEmpty)) return;
        out.emplace_back(piece);
    };
    // An empty separator would be found at start again and again without moving on, so the text is
    // taken as a single piece.
    if (separator.empty()) {
        add(text);
        return;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            // After a trailing separator start equals text.size(), and this adds the final empty
            // piece.
            add(text.substr(start));
            return;
        }
        add(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// Decodes the whole text into upper-cased code points (ill-formed bytes as U+FFFD).
std::vector<char32_t> UpperCodePoints(std::string_view text) {
    std::vector<char32_t> out;
    // Each code point uses up at least one byte, so the byte count is enough room.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(ToUpperSimple(DecodeNext(text, pos)));
    return out;
}

} // namespace

// An ill-formed sequence and a real U+FFFD in the text look the same in this result; TryDecodeNext
// tells them apart. pos must be below text.size().
char32_t DecodeNext(std::string_view text, std::size_t& pos) noexcept {
    char32_t cp = 0;
    std::size_t length = 1;
    const bool ok = DecodeAt(text, pos, cp, length);
    pos += length;
    return ok ? cp : kReplacementCharacter;
}

std::optional<char32_t> TryDecodeNext(std::string_view text, std::size_t& pos) noexcept {
    char32_t cp = 0;
    std::size_t length = 1;
    const bool ok = DecodeAt(text, pos, cp, length);
    pos += length;
    if (!ok) return std::nullopt;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so what is appended is well formed
    // for whatever cp is given.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // The top 4 bits go in the lead byte and 6 in each byte after it: U+20AC becomes E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool IsWhiteSpace(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        // The run of typographic spaces; U+200B, the zero-width space, lies just past it and does
        // not count.
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool IsLetter(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const auto* end = std::end(kLetterRanges);
    // Finds the first range that starts after c, so the one before it is the only range that can
    // hold c. This needs kLetterRanges sorted by first and free of overlaps; last is inclusive.
    const auto* it = std::upper_bound(std::begin(kLetterRanges), end, c,
                                      [](char32_t value, const LetterRange& range) { return value < range.first; });
    if (it == std::begin(kLetterRanges)) return false;
    --it;
    return c <= it->last;
}

// Maps one code point to exactly one, so the number of code points stays the same, though the
// UTF-8 length may change. Code points outside the runs come back unchanged.
char32_t ToUpperSimple(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    const auto* end = std::end(kUpperRuns);
    const auto* it = std::upper_bound(std::begin(kUpperRuns), end, c,
                                      [](char32_t value, const UpperRun& run) { return value < run.first; });
    if (it == std::begin(kUpperRuns)) return c;
    --it;
    // A run covers only every stride-th code point from first: with stride 2, those at an odd
    // distance from first are left as they are.
    if (c > it->last || (c - it->first) % static_cast<char32_t>(it->stride) != 0) return c;
    // Widened to a signed type because delta may be negative.
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + it->delta);
}

bool IsValidUtf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII run fast path
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t cp;
        std::size_t length;
        if (!DecodeAt(text, pos, cp, length)) return false;
        pos += length;
    }
    return true;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough room for the result: a code point never takes more UTF-16 units than UTF-8 bytes, as
    // even four bytes give only two units.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = DecodeNext(text, pos);
        if (cp >= 0x10000) {
            // The 20 bits left after the subtraction are split ten and ten: U+1F600 leaves 0xF600
            // and becomes D83D DE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate counts only with a low one right after it, and the pair takes two
        // units. A surrogate on its own falls to the next branch and becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacementCharacter;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Turns bytes of unknown encoding into valid UTF-8. A byte order mark chooses UTF-8 or UTF-16 and
// is dropped; without one the bytes are read as UTF-8.
std::string DecodeText(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    else if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")) {
        const bool littleEndian = bytes[0] == '\xFF';
        std::u16string units;
        units.reserve(bytes.size() / 2);
        // Starts behind the two-byte mark and takes whole pairs only, so an odd last byte is not
        // read here.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const auto b0 = static_cast<unsigned char>(bytes[i]);
            const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
            units.push_back(static_cast<char16_t>(littleEndian ? (b0 | (b1 << 8)) : ((b0 << 8) | b1)));
        }
        std::string out = Utf16ToUtf8(units);
        // The mark is two bytes long, so an odd total means half a unit is left over; it shows as
        // one U+FFFD instead of vanishing.
        if (bytes.size() % 2 != 0) AppendUtf8(out, kReplacementCharacter);
        return out;
    }
    // Valid text is copied byte for byte; only text with ill-formed sequences is rebuilt below,
    // with U+FFFD in their place.
    if (IsValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) AppendUtf8(out, DecodeNext(bytes, pos));
    return out;
}

// The length Utf8ToUtf16 would give, ill-formed sequences included, but without building the
// string.
std::size_t Utf16Length(std::string_view text) noexcept {
    std::size_t units = 0, pos = 0;
    while (pos < text.size()) units += DecodeNext(text, pos) >= 0x10000 ? 2 : 1;
    return units;
}

// Empty text is blank too.
bool IsBlank(std::string_view text) noexcept { return TrimStartView(text).empty(); }

std::string_view TrimStartView(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        // next runs ahead while pos moves only past white space, so the first other character
        // stays in the view. Ill-formed bytes decode to U+FFFD, which is not white space, and end
        // the trimming.
        if (!IsWhiteSpace(DecodeNext(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view TrimEndView(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Step back to the lead byte of the last code point (at most 3 continuation bytes).
        while (start > 0 && end - start < 4 && IsContinuation(static_cast<unsigned char>(text[start]))) --start;
        std::size_t pos = start;
        char32_t cp;
        std::size_t length;
        // The decoded character must end exactly at end. In C2 A0 80 the step back reaches C2, but
        // the no-break space there is only two bytes long, so the stray 80 stops the trimming and
        // is kept.
        if (!DecodeAt(text, pos, cp, length) || start + length != end || !IsWhiteSpace(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view TrimView(std::string_view text) noexcept { return TrimEndView(TrimStartView(text)); }
std::string Trim(std::string_view text) { return std::string(TrimView(text)); }
std::string TrimStart(std::string_view text) { return std::string(TrimStartView(text)); }
std::string TrimEnd(std::string_view text) { return std::string(TrimEndView(text)); }

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ToLowerAscii(c);
    return out;
}

std::string ToUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ToUpperAscii(c);
    return out;
}

// Goes by code point, so the result may differ from text in byte length, and ill-formed sequences
// come out as U+FFFD.
std::string ToUpperInvariant(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) AppendUtf8(out, ToUpperSimple(DecodeNext(text, pos)));
    return out;
}

// Compares bytes as unsigned values, which for valid UTF-8 is the order of the code points; the
// result is narrowed to -1, 0 or 1.
int CompareOrdinal(std::string_view a, std::string_view b) noexcept {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Orders UTF-8 texts as their UTF-16 forms would sort, without converting them. This differs from
// CompareOrdinal only where a supplementary character meets one from U+E000 to U+FFFF.
int CompareUtf16Ordinal(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < common && a[i] == b[i]) ++i;
    // One text is the start of the other, so the shorter sorts first.
    if (i == common) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    // Back up to the start of the code point holding the first difference (same in both texts).
    std::size_t start = i;
    while (start > 0 && i - start < 3 && IsContinuation(static_cast<unsigned char>(a[start]))) --start;
    std::size_t pa = start, pb = start;
    char32_t ca, cb;
    std::size_t la, lb;
    const bool okA = DecodeAt(a, pa, ca, la);
    const bool okB = DecodeAt(b, pb, cb, lb);
    // The code points can be equal when stray continuation bytes follow a whole character, since
    // the step back then lands on that character. In that case, and for ill-formed bytes, the
    // differing bytes decide.
    if (okA && okB && ca != cb) return CompareCodePointsUtf16(ca, cb);
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
}

// Walks both texts with separate positions, because the two cases of a letter may differ in UTF-8
// length. Upper-cased code points are compared in UTF-16 order, and the first difference decides.
int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept {
    std::size_t pa = 0, pb = 0;
    while (pa < a.size() && pb < b.size()) {
        const auto x = static_cast<unsigned char>(a[pa]);
        const auto y = static_cast<unsigned char>(b[pb]);
        // Both bytes must be ASCII for the shortcut; otherwise both sides are decoded.
        if (x < 0x80 && y < 0x80) {
            const char ux = ToUpperAscii(static_cast<char>(x));
            const char uy = ToUpperAscii(static_cast<char>(y));
            if (ux != uy) return static_cast<unsigned char>(ux) < static_cast<unsigned char>(uy) ? -1 : 1;
            ++pa;
            ++pb;
            continue;
        }
        char32_t ca = 0, cb = 0;
        std::size_t la = 1, lb = 1;
        const bool okA = DecodeAt(a, pa, ca, la);
        const bool okB = DecodeAt(b, pb, cb, lb);
        if (!okA && !okB) {
            // Two ill-formed sequences: order by their bytes so that different bytes never match.
            const int c = a.substr(pa, la).compare(b.substr(pb, lb));
            if (c != 0) return c < 0 ? -1 : 1;
        } else {
            const char32_t ua = okA ? ToUpperSimple(ca) : kReplacementCharacter;
            const char32_t ub = okB ? ToUpperSimple(cb) : kReplacementCharacter;
            const int c = CompareCodePointsUtf16(ua, ub);
            if (c != 0) return c;
        }
        pa += la;
        pb += lb;
    }
    // No difference was found, so the text that ran out first is the lesser.
    const bool aDone = pa >= a.size();
    const bool bDone = pb >= b.size();
    if (aDone && bDone) return 0;
    return aDone ? -1 : 1;
}

bool Equals(std::string_view a, std::string_view b, StringComparison comparison) noexcept {
    return comparison == StringComparison::Ordinal ? a == b : EqualsOrdinalIgnoreCase(a, b);
}

bool StartsWith(std::string_view text, std::string_view prefix, StringComparison comparison) noexcept {
    return comparison == StringComparison::Ordinal ? text.starts_with(prefix) : StartsWithOrdinalIgnoreCase(text, prefix);
}

// Different sizes do not settle the matter: U+023A takes two bytes and its lower case U+2C65
// three. Such texts skip the shortcut and go to the full comparison.
bool EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() == b.size()) {
        // Fast path: pure ASCII texts of the same length.
        std::size_t i = 0;
        for (; i < a.size(); ++i) {
            const auto x = static_cast<unsigned char>(a[i]);
            const auto y = static_cast<unsigned char>(b[i]);
            // The OR has its top bit set when either byte is not ASCII. The full comparison then
            // starts again from the beginning.
            if ((x | y) >= 0x80) break;
            if (ToUpperAscii(static_cast<char>(x)) != ToUpperAscii(static_cast<char>(y))) return false;
        }
        if (i == a.size()) return true;
    }
    return CompareOrdinalIgnoreCase(a, b) == 0;
}

std::size_t OrdinalIgnoreCaseHash::operator()(std::string_view text) const noexcept {
    // The start value and multiplier of 64-bit FNV-1a, though here whole code points are mixed in
    // and not single bytes.
    std::uint64_t hash = 14695981039346656037ULL;
    auto mix = [&hash](std::uint32_t v) {
        hash ^= v;
        hash *= 1099511628211ULL;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            // Upper-cased as in CompareOrdinalIgnoreCase, so valid texts that differ only in case
            // get the same hash.
            mix(static_cast<std::uint32_t>(ToUpperAscii(static_cast<char>(b))));
            ++pos;
            continue;
        }
        char32_t cp = 0;
        std::size_t length = 1;
        if (DecodeAt(text, pos, cp, length)) {
            mix(static_cast<std::uint32_t>(ToUpperSimple(cp)));
        } else {
            // The top bit keeps these values apart from code points, which end at 0x10FFFF.
            for (std::size_t k = 0; k < length; ++k) mix(0x80000000u | static_cast<unsigned char>(text[pos + k]));
        }
        pos += length;
    }
    return static_cast<std::size_t>(hash);
}

// Compares code point by code point, since prefix and its match in text may differ in byte length.
// An empty prefix matches, and ill-formed sequences compare as U+FFFD.
bool StartsWithOrdinalIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
    std::size_t pt = 0, pp = 0;
    while (pp < prefix.size()) {
        if (pt >= text.size()) return false;
        const char32_t a = ToUpperSimple(DecodeNext(text, pt));
        const char32_t b = ToUpperSimple(DecodeNext(prefix, pp));
        if (a != b) return false;
    }
    return true;
}

// The match may have another byte length than suffix, so its start cannot be found by counting
// bytes back; both texts are decoded in full and their last code points compared.
bool EndsWithOrdinalIgnoreCase(std::string_view text, std::string_view suffix) noexcept {
    if (suffix.empty()) return true;
    // The decoding allocates and this function is noexcept: without the catch a failed allocation
    // would end the program, with it the answer is false.
    try {
        const auto t = UpperCodePoints(text);
        const auto s = UpperCodePoints(suffix);
        if (s.size() > t.size()) return false;
        return std::equal(s.begin(), s.end(), t.end() - static_cast<std::ptrdiff_t>(s.size()));
    } catch (...) {
        return false;
    }
}

std::vector<std::string> Split(std::string_view text, char separator, SplitOptions options) {
    std::vector<std::string> out;
    SplitInto(text, std::string_view(&separator, 1), options, out);
    return out;
}

std::vector<std::string> Split(std::string_view text, std::string_view separator, SplitOptions options) {
    std::vector<std::string> out;
    SplitInto(text, separator, options, out);
    return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Separators go between parts only, so a single part stands alone and an empty list gives
        // an empty string.
        if (i > 0) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty from would match at the same place forever.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        out.append(to);
        // The search goes on behind the match, so matches do not overlap and inserted text is not
        // searched again: "aaa" with "aa" replaced by "b" gives "ba".
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

// Works on bytes. An ASCII from cannot hit the inside of a longer UTF-8 sequence, whose bytes are
// all 0x80 or above.
std::string ReplaceChar(std::string_view text, char from, char to) {
    std::string out(text);
    std::replace(out.begin(), out.end(), from, to);
    return out;
}

std::optional<std::int32_t> TryParseInt32(std::string_view text) noexcept { return ParseInteger<std::int32_t>(text, true); }
std::optional<std::int64_t> TryParseInt64(std::string_view text) noexcept { return ParseInteger<std::int64_t>(text, true); }
// Digits alone: "+5", "-5" and " 5" are refused, while leading zeros as in "007" are accepted.
std::optional<std::int32_t> TryParseDigitsInt32(std::string_view text) noexcept {
    return ParseInteger<std::int32_t>(text, false);
}
std::optional<std::int64_t> TryParseDigitsInt64(std::string_view text) noexcept {
    return ParseInteger<std::int64_t>(text, false);
}
std::optional<std::uint64_t> TryParseDigitsUInt64(std::string_view text) noexcept {
    return ParseInteger<std::uint64_t>(text, false);
}

std::string FormatGrouped(std::int64_t value) {
    const bool negative = value < 0;
    // Work on the unsigned magnitude so that the most negative value prints.
    std::uint64_t magnitude = negative ? (~static_cast<std::uint64_t>(value) + 1) : static_cast<std::uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 + 1);
    if (negative) out.push_back('-');
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three: 1234567 gets one with
        // six left and one with three, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string ToHexLower(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first, and both halves are written even when zero, so 0x05 gives "05" and the
        // length is twice the byte count.
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0x0F]);
    }
    return text;
}

} // namespace kavel::TextUtil
