/*
 * Implements UTF-8 decoding and encoding, trimming, case-insensitive comparison and hashing,
 * splitting, replacing and integer parsing without consulting the locale. UTF-8 is read through
 * one strict decoder, DecodeAt, which reports both the code point and the number of bytes to step
 * over, so callers move forward even across malformed input. Upper-casing goes through a sorted
 * table of runs that is binary searched, and comparison, hashing and prefix tests share that
 * mapping so they agree on which letters match. Public split and parse functions are thin wrappers
 * over templates in the unnamed namespace. The only shared data is the constant table, so no call
 * order is needed between functions.
 */
#include "core/Common/TextUtil.h"

#include <algorithm>
#include <array>
#include <limits>

namespace kavel::TextUtil {

namespace {

// Simple upper-case mappings of the non-ASCII code points, as runs: every stride-th code point from
// first to last maps to itself plus delta. Generated from the Unicode 14 simple case mappings, with
// U+0131 (dotless i) left unmapped as the invariant culture does.
struct UpperRun {
    char32_t first;
    char32_t last;
    // Also used as a modulus by ToUpperSimple, so it must not be zero. A value of 2 covers blocks
    // where lower and upper case letters alternate.
    int stride;
    // Signed, because the upper-case form may lie above or below: U+00FF plus 121 gives U+0178,
    // while U+00E0 minus 32 gives U+00C0.
    int delta;
};

// Runs must stay in ascending order of first and must not overlap, since ToUpperSimple binary
// searches them and looks at a single candidate run. With {0x0101, 0x012F, 2, -1}, U+0101 maps to
// U+0100, while U+0102 sits at an odd offset and stays as it is.
constexpr UpperRun kUpperRuns[] = {
    {0x00B5, 0x00B5, 1, 743},
    {0x00E0, 0x00F6, 1, -32},
    {0x00F8, 0x00FE, 1, -32},
    {0x00FF, 0x00FF, 1, 121},
    {0x0101, 0x012F, 2, -1},
    {0x0133, 0x0137, 2, -1},
    {0x013A, 0x0148, 2, -1},
    {0x014B, 0x0177, 2, -1},
    {0x017A, 0x017E, 2, -1},
    {0x017F, 0x017F, 1, -300},
    {0x0180, 0x0180, 1, 195},
    {0x0183, 0x0185, 2, -1},
    {0x0188, 0x0188, 1, -1},
    {0x018C, 0x018C, 1, -1},
    {0x0192, 0x0192, 1, -1},
    {0x0195, 0x0195, 1, 97},
    {0x0199, 0x0199, 1, -1},
    {0x019A, 0x019A, 1, 163},
    {0x019E, 0x019E, 1, 130},
    {0x01A1, 0x01A5, 2, -1},
    {0x01A8, 0x01A8, 1, -1},
    {0x01AD, 0x01AD, 1, -1},
    {0x01B0, 0x01B0, 1, -1},
    {0x01B4, 0x01B6, 2, -1},
    {0x01B9, 0x01B9, 1, -1},
    {0x01BD, 0x01BD, 1, -1},
    {0x01BF, 0x01BF, 1, 56},
    {0x01C5, 0x01C5, 1, -1},
    {0x01C6, 0x01C6, 1, -2},
    {0x01C8, 0x01C8, 1, -1},
    {0x01C9, 0x01C9, 1, -2},
    {0x01CB, 0x01CB, 1, -1},
    {0x01CC, 0x01CC, 1, -2},
    {0x01CE, 0x01DC, 2, -1},
    {0x01DD, 0x01DD, 1, -79},
    {0x01DF, 0x01EF, 2, -1},
    {0x01F2, 0x01F2, 1, -1},
    {0x01F3, 0x01F3, 1, -2},
    {0x01F5, 0x01F5, 1, -1},
    {0x01F9, 0x021F, 2, -1},
    {0x0223, 0x0233, 2, -1},
    {0x023C, 0x023C, 1, -1},
    {0x023F, 0x0240, 1, 10815},
    {0x0242, 0x0242, 1, -1},
    {0x0247, 0x024F, 2, -1},
    {0x0250, 0x0250, 1, 10783},
    {0x0251, 0x0251, 1, 10780},
    {0x0252, 0x0252, 1, 10782},
    {0x0253, 0x0253, 1, -210},
    {0x0254, 0x0254, 1, -206},
    {0x0256, 0x0257, 1, -205},
    {0x0259, 0x0259, 1, -202},
    {0x025B, 0x025B, 1, -203},
    {0x025C, 0x025C, 1, 42319},
    {0x0260, 0x0260, 1, -205},
    {0x0261, 0x0261, 1, 42315},
    {0x0263, 0x0263, 1, -207},
    {0x0265, 0x0265, 1, 42280},
    {0x0266, 0x0266, 1, 42308},
    {0x0268, 0x0268, 1, -209},
    {0x0269, 0x0269, 1, -211},
    {0x026A, 0x026A, 1, 42308},
    {0x026B, 0x026B, 1, 10743},
    {0x026C, 0x026C, 1, 42305},
    {0x026F, 0x026F, 1, -211},
    {0x0271, 0x0271, 1, 10749},
    {0x0272, 0x0272, 1, -213},
    {0x0275, 0x0275, 1, -214},
    {0x027D, 0x027D, 1, 10727},
    {0x0280, 0x0280, 1, -218},
    {0x0282, 0x0282, 1, 42307},
    {0x0283, 0x0283, 1, -218},
    {0x0287, 0x0287, 1, 42282},
    {0x0288, 0x0288, 1, -218},
    {0x0289, 0x0289, 1, -69},
    {0x028A, 0x028B, 1, -217},
    {0x028C, 0x028C, 1, -71},
    {0x0292, 0x0292, 1, -219},
    {0x029D, 0x029D, 1, 42261},
    {0x029E, 0x029E, 1, 42258},
    {0x0345, 0x0345, 1, 84},
    {0x0371, 0x0373, 2, -1},
    {0x0377, 0x0377, 1, -1},
    {0x037B, 0x037D, 1, 130},
    {0x03AC, 0x03AC, 1, -38},
    {0x03AD, 0x03AF, 1, -37},
    {0x03B1, 0x03C1, 1, -32},
    {0x03C2, 0x03C2, 1, -31},
    {0x03C3, 0x03CB, 1, -32},
    {0x03CC, 0x03CC, 1, -64},
    {0x03CD, 0x03CE, 1, -63},
    {0x03D0, 0x03D0, 1, -62},
    {0x03D1, 0x03D1, 1, -57},
    {0x03D5, 0x03D5, 1, -47},
    {0x03D6, 0x03D6, 1, -54},
    {0x03D7, 0x03D7, 1, -8},
    {0x03D9, 0x03EF, 2, -1},
    {0x03F0, 0x03F0, 1, -86},
    {0x03F1, 0x03F1, 1, -80},
    {0x03F2, 0x03F2, 1, 7},
    {0x03F3, 0x03F3, 1, -116},
    {0x03F5, 0x03F5, 1, -96},
    {0x03F8, 0x03F8, 1, -1},
    {0x03FB, 0x03FB, 1, -1},
    {0x0430, 0x044F, 1, -32},
    {0x0450, 0x045F, 1, -80},
    {0x0461, 0x0481, 2, -1},
    {0x048B, 0x04BF, 2, -1},
    {0x04C2, 0x04CE, 2, -1},
    {0x04CF, 0x04CF, 1, -15},
    {0x04D1, 0x052F, 2, -1},
    {0x0561, 0x0586, 1, -48},
    {0x10D0, 0x10FA, 1, 3008},
    {0x10FD, 0x10FF, 1, 3008},
    {0x13F8, 0x13FD, 1, -8},
    {0x1C80, 0x1C80, 1, -6254},
    {0x1C81, 0x1C81, 1, -6253},
    {0x1C82, 0x1C82, 1, -6244},
    {0x1C83, 0x1C84, 1, -6242},
    {0x1C85, 0x1C85, 1, -6243},
    {0x1C86, 0x1C86, 1, -6236},
    {0x1C87, 0x1C87, 1, -6181},
    {0x1C88, 0x1C88, 1, 35266},
    {0x1D79, 0x1D79, 1, 35332},
    {0x1D7D, 0x1D7D, 1, 3814},
    {0x1D8E, 0x1D8E, 1, 35384},
    {0x1E01, 0x1E95, 2, -1},
    {0x1E9B, 0x1E9B, 1, -59},
    {0x1EA1, 0x1EFF, 2, -1},
    {0x1F00, 0x1F07, 1, 8},
    {0x1F10, 0x1F15, 1, 8},
    {0x1F20, 0x1F27, 1, 8},
    {0x1F30, 0x1F37, 1, 8},
    {0x1F40, 0x1F45, 1, 8},
    {0x1F51, 0x1F57, 2, 8},
    {0x1F60, 0x1F67, 1, 8},
    {0x1F70, 0x1F71, 1, 74},
    {0x1F72, 0x1F75, 1, 86},
    {0x1F76, 0x1F77, 1, 100},
    {0x1F78, 0x1F79, 1, 128},
    {0x1F7A, 0x1F7B, 1, 112},
    {0x1F7C, 0x1F7D, 1, 126},
    {0x1F80, 0x1F87, 1, 8},
    {0x1F90, 0x1F97, 1, 8},
    {0x1FA0, 0x1FA7, 1, 8},
    {0x1FB0, 0x1FB1, 1, 8},
    {0x1FB3, 0x1FB3, 1, 9},
    {0x1FBE, 0x1FBE, 1, -7205},
    {0x1FC3, 0x1FC3, 1, 9},
    {0x1FD0, 0x1FD1, 1, 8},
    {0x1FE0, 0x1FE1, 1, 8},
    {0x1FE5, 0x1FE5, 1, 7},
    {0x1FF3, 0x1FF3, 1, 9},
    {0x214E, 0x214E, 1, -28},
    {0x2170, 0x217F, 1, -16},
    {0x2184, 0x2184, 1, -1},
    {0x24D0, 0x24E9, 1, -26},
    {0x2C30, 0x2C5F, 1, -48},
    {0x2C61, 0x2C61, 1, -1},
    {0x2C65, 0x2C65, 1, -10795},
    {0x2C66, 0x2C66, 1, -10792},
    {0x2C68, 0x2C6C, 2, -1},
    {0x2C73, 0x2C73, 1, -1},
    {0x2C76, 0x2C76, 1, -1},
    {0x2C81, 0x2CE3, 2, -1},
    {0x2CEC, 0x2CEE, 2, -1},
    {0x2CF3, 0x2CF3, 1, -1},
    {0x2D00, 0x2D25, 1, -7264},
    {0x2D27, 0x2D27, 1, -7264},
    {0x2D2D, 0x2D2D, 1, -7264},
    {0xA641, 0xA66D, 2, -1},
    {0xA681, 0xA69B, 2, -1},
    {0xA723, 0xA72F, 2, -1},
    {0xA733, 0xA76F, 2, -1},
    {0xA77A, 0xA77C, 2, -1},
    {0xA77F, 0xA787, 2, -1},
    {0xA78C, 0xA78C, 1, -1},
    {0xA791, 0xA793, 2, -1},
    {0xA794, 0xA794, 1, 48},
    {0xA797, 0xA7A9, 2, -1},
    {0xA7B5, 0xA7C3, 2, -1},
    {0xA7C8, 0xA7CA, 2, -1},
    {0xA7D1, 0xA7D1, 1, -1},
    {0xA7D7, 0xA7D9, 2, -1},
    {0xA7F6, 0xA7F6, 1, -1},
    {0xAB53, 0xAB53, 1, -928},
    {0xAB70, 0xABBF, 1, -38864},
    {0xFF41, 0xFF5A, 1, -32},
    {0x10428, 0x1044F, 1, -40},
    {0x104D8, 0x104FB, 1, -40},
    {0x10597, 0x105A1, 1, -39},
    {0x105A3, 0x105B1, 1, -39},
    {0x105B3, 0x105B9, 1, -39},
    {0x105BB, 0x105BC, 1, -39},
    {0x10CC0, 0x10CF2, 1, -64},
    {0x118C0, 0x118DF, 1, -32},
    {0x16E60, 0x16E7F, 1, -32},
    {0x1E922, 0x1E943, 1, -34},
};

// Continuation bytes have 10 as their top two bits, which gives the range 0x80..0xBF.
bool IsContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Decodes one code point; returns false (and the number of bytes to skip in length) when ill-formed.
bool DecodeAt(std::string_view text, std::size_t pos, char32_t& codePoint, std::size_t& length) noexcept {
    // There is no bounds check here, so the caller must ensure pos < text.size().
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        codePoint = b0;
        length = 1;
        return true;
    }
    std::size_t needed;
    // These limits apply to the second byte only. Narrowing them for a few lead bytes rejects
    // overlong forms, surrogates and values above U+10FFFF without a check on the finished value.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which would be
    // overlong.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        needed = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        needed = 2;
        value = b0 & 0x0F;
        // E0 A0 80 is U+0800, the first code point that really needs three bytes; a smaller second
        // byte would be overlong.
        if (b0 == 0xE0) lo = 0xA0;
        // ED 9F BF is U+D7FF; a larger second byte would reach the surrogates at U+D800.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        needed = 3;
        value = b0 & 0x07;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes.
        if (b0 == 0xF0) lo = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point there is.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte or an impossible lead byte is skipped alone, so decoding can
        // resume at the very next byte.
        length = 1;
        return false;
    }
    std::size_t i = 1;
    // Each accepted byte adds six low bits. For E2 82 AC the value goes from 2 to 0x82 to 0x20AC.
    // The loop stops early at the end of the text or at the first byte that does not fit, leaving
    // i at or below needed.
    for (; i <= needed; ++i) {
        if (pos + i >= text.size()) break;
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if (i == 1 ? (b < lo || b > hi) : !IsContinuation(b)) break;
        value = (value << 6) | (b & 0x3F);
    }
    if (i <= needed) {
        // The offending byte is not included. In E2 82 41 the loop stops at i = 2, so two bytes
        // are skipped and the 'A' is still decoded next. codePoint is not written on this path.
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
    // On the same side of U+10000 numeric order equals code unit order, because surrogate pairs
    // rise together with the code points they encode.
    if (aSupplementary == bSupplementary) return a < b ? -1 : 1;
    // One is a surrogate pair (first unit 0xD800..0xDBFF); the other a BMP code point outside the
    // surrogate range.
    const char32_t bmp = aSupplementary ? b : a;
    // Surrogates lie below 0xE000, so U+1F600 (D83D DE00) sorts before U+FF41 although its number
    // is larger, yet after U+4E2D.
    const int supplementaryIsLess = bmp >= 0xE000 ? 1 : 0;
    if (aSupplementary) return supplementaryIsLess ? -1 : 1;
    return supplementaryIsLess ? 1 : -1;
}

// Deliberately narrower than IsWhiteSpace: a number next to U+00A0 does not parse.
bool IsNumberWhite(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Shared by the TryParse functions below. T may be unsigned only when allowWhiteAndSign is false,
// because the negative branch needs a signed type.
template <typename T>
std::optional<T> ParseInteger(std::string_view text, bool allowWhiteAndSign) noexcept {
    std::size_t i = 0, end = text.size();
    bool negative = false;
    if (allowWhiteAndSign) {
        while (i < end && IsNumberWhite(text[i])) ++i;
        while (end > i && IsNumberWhite(text[end - 1])) --end;
        // At most one sign is taken, and only directly before the digits: "- 7" fails in the digit
        // loop on the space.
        if (i < end && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
    }
    // Catches empty text, text of white space only and a lone sign. Without it these would parse
    // as 0.
    if (i >= end) return std::nullopt;
    // Accumulate towards the sign so that the most negative value parses.
    T value = 0;
    for (; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        if (negative) {
            // The limit is tested before multiplying, since signed overflow is undefined. For 32
            // bits with value -214748364, digit 8 gives the limit -214748364 and passes, reaching
            // -2147483648; digit 9 gives -214748363 and is rejected.
            if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::nullopt;
            value = static_cast<T>(value * 10 - digit);
        } else {
            // Mirror of the test above: from 214748364, digit 7 is accepted and reaches
            // 2147483647, while digit 8 lowers the limit to 214748363 and fails.
            if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
            value = static_cast<T>(value * 10 + digit);
        }
    }
    return value;
}

// Out needs only an emplace_back that accepts a string_view. With a vector of strings, each piece
// is copied, so the result does not depend on the lifetime of text.
template <typename Out>
void SplitInto(std::string_view text, std::string_view separator, SplitOptions options, Out& out) {
    auto add = [&](std::string_view piece) {
        // Trimming must come before the empty test, so that a piece of blanks is dropped by
        // TrimAndRemoveEmpty. Plain RemoveEmpty keeps such a piece.
        if (options == SplitOptions::TrimEntries || options == SplitOptions::TrimAndRemoveEmpty) piece = TrimView(piece);
        if (piece.empty() && (options == SplitOptions::RemoveEmpty || options == SplitOptions::TrimAndRemoveEmpty)) return;
        out.emplace_back(piece);
    };
    // An empty separator would be found at start each time and the loop would never advance, so
    // the whole text becomes the single piece, still subject to options.
    if (separator.empty()) {
        add(text);
        return;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            // The rest after the last separator is a piece too, even when empty: "a,b," gives "a",
            // "b" and "", and an empty text gives one empty piece unless options drop it.
            add(text.substr(start));
            return;
        }
        add(text.substr(start, at - start));
        // Matches do not overlap: "aaa" split by "aa" gives "" and "a".
        start = at + separator.size();
    }
}

// Decodes the whole text into upper-cased code points (ill-formed bytes as U+FFFD).
std::vector<char32_t> UpperCodePoints(std::string_view text) {
    std::vector<char32_t> out;
    // Each code point consumes at least one byte, so this capacity is enough and the loop does not
    // reallocate.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(ToUpperSimple(DecodeNext(text, pos)));
    return out;
}

} // namespace

char32_t DecodeNext(std::string_view text, std::size_t& pos) noexcept {
    char32_t cp = 0;
    std::size_t length = 1;
    const bool ok = DecodeAt(text, pos, cp, length);
    // Advances on failure as well, by at least one byte, which is what lets loops built on this
    // function end.
    pos += length;
    return ok ? cp : kReplacementCharacter;
}

std::optional<char32_t> TryDecodeNext(std::string_view text, std::size_t& pos) noexcept {
    char32_t cp = 0;
    std::size_t length = 1;
    const bool ok = DecodeAt(text, pos, cp, length);
    pos += length;
    // Tells a malformed sequence apart from a real U+FFFD in the text, which DecodeNext cannot do.
    if (!ok) return std::nullopt;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    // Substituting before encoding keeps the appended bytes well-formed whatever value is passed.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // The lead byte carries the high bits and each following byte six more: U+00E9 becomes C3
        // A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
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
        // The run ends at U+200A, so the zero width space U+200B does not count as white space.
        return c >= 0x2000 && c <= 0x200A;
    }
}

char32_t ToUpperSimple(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    const auto* end = std::end(kUpperRuns);
    // Finds the first run starting after c, so the run before it is the only one that can contain
    // c.
    const auto* it = std::upper_bound(std::begin(kUpperRuns), end, c,
                                      [](char32_t value, const UpperRun& run) { return value < run.first; });
    // Code points below the first run, such as U+00A0, have no run to step back to; decrementing
    // here would leave the array.
    if (it == std::begin(kUpperRuns)) return c;
    --it;
    // Rejects gaps between runs and the skipped members of a stride. U+00F7 selects the run
    // 0x00E0..0x00F6, lies past its last and is returned unchanged.
    if (c > it->last || (c - it->first) % static_cast<char32_t>(it->stride) != 0) return c;
    // The sum is done in a signed type because delta is often negative while char32_t is unsigned.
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
        // Filled in only to satisfy DecodeAt; validation needs just the result and the length.
        char32_t cp;
        std::size_t length;
        if (!DecodeAt(text, pos, cp, length)) return false;
        pos += length;
    }
    return true;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 needs bytes: one to three bytes give one unit and
    // four bytes give two.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = DecodeNext(text, pos);
        if (cp >= 0x10000) {
            // The remaining 20 bits are split in two halves of ten. U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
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
    // Exact for ASCII only; other units can take up to three bytes each, and then the string
    // grows.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Inverse of the split in Utf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600. The extra increment then steps over the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Reached by a low surrogate with no high one before it, and by a high one that is
            // last or not followed by a low one.
            c = kReplacementCharacter;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Steps with DecodeNext just as Utf8ToUtf16 does, so the count equals the size of that function's
// result without building it.
std::size_t Utf16Length(std::string_view text) noexcept {
    std::size_t units = 0, pos = 0;
    while (pos < text.size()) units += DecodeNext(text, pos) >= 0x10000 ? 2 : 1;
    return units;
}

// Malformed bytes decode to U+FFFD, which is not white space, so a text holding them is not blank.
bool IsBlank(std::string_view text) noexcept { return TrimStartView(text).empty(); }

std::string_view TrimStartView(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding moves a copy, so pos stays in front of the first character that is not white
        // space.
        std::size_t next = pos;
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
        // The decoded character must end exactly at end. In C2 A0 80 the walk back reaches C2, but
        // U+00A0 covers only two of the three bytes, so the stray 80 stops the trimming. The tests
        // run in this order because cp is not set when decoding fails.
        if (!DecodeAt(text, pos, cp, length) || start + length != end || !IsWhiteSpace(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

// The result still points into the caller's bytes, so it must not outlive them; the three
// functions below return copies instead.
std::string_view TrimView(std::string_view text) noexcept { return TrimEndView(TrimStartView(text)); }
std::string Trim(std::string_view text) { return std::string(TrimView(text)); }
std::string TrimStart(std::string_view text) { return std::string(TrimStartView(text)); }
std::string TrimEnd(std::string_view text) { return std::string(TrimEndView(text)); }

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    // Calls the single-character overload. Bytes of multi-byte sequences are 0x80 or above and
    // never match a letter, so the length and the encoding are kept.
    for (char& c : out) c = ToLowerAscii(c);
    return out;
}

std::string ToUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ToUpperAscii(c);
    return out;
}

std::string ToUpperInvariant(std::string_view text) {
    std::string out;
    // Only a first estimate, as the mapping can change the encoded length: U+0250 takes two bytes,
    // while its upper-case form U+2C6F takes three.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) AppendUtf8(out, ToUpperSimple(DecodeNext(text, pos)));
    return out;
}

int CompareOrdinal(std::string_view a, std::string_view b) noexcept {
    const int c = a.compare(b);
    // compare promises only a sign, so the result is reduced to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareUtf16Ordinal(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < common && a[i] == b[i]) ++i;
    // One text is a prefix of the other, or they are equal; the shorter one comes first.
    if (i == common) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    // Back up to the start of the code point holding the first difference (same in both texts).
    std::size_t start = i;
    while (start > 0 && i - start < 3 && IsContinuation(static_cast<unsigned char>(a[start]))) --start;
    // Everything before i is equal in both texts, so one start serves both. For C3 A9 against C3
    // A8 the difference is at index 1, and backing up to 0 lets U+00E9 and U+00E8 be compared
    // whole.
    std::size_t pa = start, pb = start;
    char32_t ca, cb;
    std::size_t la, lb;
    const bool okA = DecodeAt(a, pa, ca, la);
    const bool okB = DecodeAt(b, pb, cb, lb);
    if (okA && okB && ca != cb) return CompareCodePointsUtf16(ca, cb);
    // Plain byte order decides when either sequence is malformed, or when both decode to the same
    // code point and the difference lies in bytes after it.
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
}

int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept {
    std::size_t pa = 0, pb = 0;
    while (pa < a.size() && pb < b.size()) {
        const auto x = static_cast<unsigned char>(a[pa]);
        const auto y = static_cast<unsigned char>(b[pb]);
        // Both bytes must be ASCII for the shortcut. An 's' against U+017F has to be decoded,
        // because U+017F maps to 'S' and the two are equal.
        if (x < 0x80 && y < 0x80) {
            const char ux = ToUpperAscii(static_cast<char>(x));
            const char uy = ToUpperAscii(static_cast<char>(y));
            // The upper-cased values decide the order, so 'a' (as 'A', 0x41) sorts before '_'
            // (0x5F) although its own byte is larger.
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
        // Each position moves by its own length, since matching characters can differ in size: 's'
        // takes one byte and U+017F two.
        pa += la;
        pb += lb;
    }
    const bool aDone = pa >= a.size();
    const bool bDone = pb >= b.size();
    if (aDone && bDone) return 0;
    // All characters compared so far were equal, so the text that ran out first is the smaller
    // one.
    return aDone ? -1 : 1;
}

bool EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() == b.size()) {
        // Fast path: pure ASCII texts of the same length.
        std::size_t i = 0;
        for (; i < a.size(); ++i) {
            const auto x = static_cast<unsigned char>(a[i]);
            const auto y = static_cast<unsigned char>(b[i]);
            // One test covers both bytes: the combined value reaches 0x80 as soon as either has
            // its top bit set. The full comparison then starts again from the beginning.
            if ((x | y) >= 0x80) break;
            if (ToUpperAscii(static_cast<char>(x)) != ToUpperAscii(static_cast<char>(y))) return false;
        }
        if (i == a.size()) return true;
    }
    // Different byte lengths do not rule out equality, as with 's' and U+017F, so they are not
    // rejected early.
    return CompareOrdinalIgnoreCase(a, b) == 0;
}

std::size_t OrdinalIgnoreCaseHash::operator()(std::string_view text) const noexcept {
    std::uint64_t hash = 14695981039346656037ULL;
    auto mix = [&hash](std::uint32_t v) {
        hash ^= v;
        hash *= 1099511628211ULL;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            // Must mix the same value that the decoding path yields for an equal letter: 's' and
            // U+017F both contribute 0x53.
            mix(static_cast<std::uint32_t>(ToUpperAscii(static_cast<char>(b))));
            ++pos;
            continue;
        }
        char32_t cp = 0;
        std::size_t length = 1;
        if (DecodeAt(text, pos, cp, length)) {
            mix(static_cast<std::uint32_t>(ToUpperSimple(cp)));
        } else {
            for (std::size_t k = 0; k < length; ++k) mix(0x80000000u | static_cast<unsigned char>(text[pos + k]));
        }
        pos += length;
    }
    // Keeps only the low bits where size_t is narrower than 64 bits.
    return static_cast<std::size_t>(hash);
}

bool StartsWithOrdinalIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
    // Two positions are needed because matching characters may have different byte lengths. An
    // empty prefix skips the loop and matches.
    std::size_t pt = 0, pp = 0;
    while (pp < prefix.size()) {
        if (pt >= text.size()) return false;
        const char32_t a = ToUpperSimple(DecodeNext(text, pt));
        const char32_t b = ToUpperSimple(DecodeNext(prefix, pp));
        if (a != b) return false;
    }
    return true;
}

bool EndsWithOrdinalIgnoreCase(std::string_view text, std::string_view suffix) noexcept {
    if (suffix.empty()) return true;
    try {
        // Byte lengths can change with case, so the start of the suffix cannot be found by
        // counting bytes; both texts are decoded and compared by code point.
        const auto t = UpperCodePoints(text);
        const auto s = UpperCodePoints(suffix);
        // Must precede the subtraction below, which would otherwise point before the start of t.
        if (s.size() > t.size()) return false;
        return std::equal(s.begin(), s.end(), t.end() - static_cast<std::ptrdiff_t>(s.size()));
    } catch (...) {
        // The decoded vectors allocate, and an exception leaving a noexcept function would end the
        // process. A failed allocation is therefore reported as no match.
        return false;
    }
}

std::vector<std::string> Split(std::string_view text, char separator, SplitOptions options) {
    std::vector<std::string> out;
    // The view refers to the by-value parameter, which lives until this function returns. Its
    // length is always 1, so even a NUL character works as a separator.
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
        // Separators go only between parts, so empty parts remain visible: "a", "" and "b" joined
        // with "," give "a,,b", and no parts give an empty text.
        if (i > 0) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty from would match at start forever without advancing.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        out.append(to);
        // The search goes on in the original text after the match, so inserted text is not scanned
        // again: replacing "aa" with "a" in "aaa" gives "aa".
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string ReplaceChar(std::string_view text, char from, char to) {
    std::string out(text);
    // Works on single bytes. An ASCII from cannot hit the inside of a multi-byte character, but a
    // byte of 0x80 or above can.
    std::replace(out.begin(), out.end(), from, to);
    return out;
}

std::optional<std::int32_t> TryParseInt32(std::string_view text) noexcept { return ParseInteger<std::int32_t>(text, true); }
std::optional<std::int64_t> TryParseInt64(std::string_view text) noexcept { return ParseInteger<std::int64_t>(text, true); }
std::optional<std::int32_t> TryParseDigitsInt32(std::string_view text) noexcept {
    // With false, " 5" and "+5" both fail at their first character, while leading zeros are
    // accepted: "007" gives 7.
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
    // Leaves room for the separators and the minus sign, so the loop does not reallocate.
    out.reserve(digits.size() + digits.size() / 3 + 1);
    if (negative) out.push_back('-');
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits still to come form whole groups of three. In 1234567 that
        // is at i = 1 (six left) and i = 4 (three left); the i > 0 test stops 123 from starting
        // with one. The sign is not part of digits, so it does not shift the groups.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

} // namespace kavel::TextUtil
