#pragma once
// Small text helpers shared by every layer. Texts are UTF-8 std::string / std::string_view.
//
// White space follows .NET's char.IsWhiteSpace (ASCII white space, U+0085, U+00A0 and the Unicode
// space separators, line and paragraph separators). Case-insensitive comparison follows .NET's
// OrdinalIgnoreCase: both texts are upper-cased with the simple (one-to-one) Unicode mapping, code
// point by code point, and the UTF-16 code units of the results are compared. All functions are
// thread-safe and never depend on the process locale.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavel {

// How two texts are compared: byte-exact, or .NET OrdinalIgnoreCase.
enum class StringComparison { Ordinal, OrdinalIgnoreCase };

} // namespace kavel

namespace kavel::TextUtil {

// ---------------------------------------------------------------------------------------------
// Code points

constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Decodes the code point starting at text[pos] and advances pos past it. An ill-formed sequence
// (overlong, surrogate, above U+10FFFF, truncated, stray continuation byte) yields U+FFFD and
// advances by the longest valid prefix (at least one byte), as .NET's decoder does.
// Precondition: pos < text.size().
char32_t DecodeNext(std::string_view text, std::size_t& pos) noexcept;
// Like DecodeNext, but reports an ill-formed sequence as nothing (pos still advances).
std::optional<char32_t> TryDecodeNext(std::string_view text, std::size_t& pos) noexcept;
// Appends the UTF-8 form of codePoint (a surrogate or value above U+10FFFF appends U+FFFD).
void AppendUtf8(std::string& out, char32_t codePoint);

// .NET char.IsWhiteSpace for a code point.
bool IsWhiteSpace(char32_t codePoint) noexcept;
// .NET char.IsLetter for a code point (Unicode categories Lu, Ll, Lt, Lm, Lo).
bool IsLetter(char32_t codePoint) noexcept;
// The simple upper-case mapping used by OrdinalIgnoreCase (the code point itself when none).
char32_t ToUpperSimple(char32_t codePoint) noexcept;

// ---------------------------------------------------------------------------------------------
// Validation and conversion

bool IsValidUtf8(std::string_view text) noexcept;
// UTF-8 -> UTF-16; ill-formed sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// UTF-16 -> UTF-8; lone surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// The text of a file's bytes as .NET's File.ReadAllText gives it: a UTF-8 byte-order mark is
// dropped, a UTF-16 (LE or BE) byte-order mark converts the rest from UTF-16, and ill-formed
// sequences become U+FFFD.
std::string DecodeText(std::string_view bytes);
// Number of UTF-16 code units text would take (ill-formed bytes count as one U+FFFD each).
std::size_t Utf16Length(std::string_view text) noexcept;

// ---------------------------------------------------------------------------------------------
// Blank and trimming

// True when text is empty or made only of white space.
bool IsBlank(std::string_view text) noexcept;
// Views into text without leading / trailing / both white space. The view refers to text's bytes.
std::string_view TrimStartView(std::string_view text) noexcept;
std::string_view TrimEndView(std::string_view text) noexcept;
std::string_view TrimView(std::string_view text) noexcept;
// Owning copies of the above.
std::string Trim(std::string_view text);
std::string TrimStart(std::string_view text);
std::string TrimEnd(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Case

constexpr char ToLowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char ToUpperAscii(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
// Changes only the ASCII letters; every other byte is kept.
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
// Upper-cases every code point with ToUpperSimple (ill-formed bytes become U+FFFD).
std::string ToUpperInvariant(std::string_view text);

// Ordinal comparison: byte-wise (equal to code point order). Returns <0, 0 or >0.
int CompareOrdinal(std::string_view a, std::string_view b) noexcept;
// Order of the two texts by their UTF-16 code units (.NET string.CompareOrdinal). It differs from
// byte order only where a supplementary character meets one of U+E000..U+FFFF.
int CompareUtf16Ordinal(std::string_view a, std::string_view b) noexcept;
// Equality / prefix test under the given comparison.
bool Equals(std::string_view a, std::string_view b, StringComparison comparison) noexcept;
bool StartsWith(std::string_view text, std::string_view prefix, StringComparison comparison) noexcept;
// .NET OrdinalIgnoreCase equality and order. Returns <0, 0 or >0.
bool EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept;
int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept;

// Functors for ordered / hashed containers.
struct OrdinalIgnoreCaseLess {
    bool operator()(std::string_view a, std::string_view b) const noexcept { return CompareOrdinalIgnoreCase(a, b) < 0; }
};
struct Utf16OrdinalLess {
    bool operator()(std::string_view a, std::string_view b) const noexcept { return CompareUtf16Ordinal(a, b) < 0; }
};
struct OrdinalIgnoreCaseEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept { return EqualsOrdinalIgnoreCase(a, b); }
};
// Hash consistent with OrdinalIgnoreCaseEqual.
struct OrdinalIgnoreCaseHash {
    std::size_t operator()(std::string_view text) const noexcept;
};

// ---------------------------------------------------------------------------------------------
// Prefixes and suffixes

inline bool StartsWith(std::string_view text, std::string_view prefix) noexcept { return text.starts_with(prefix); }
inline bool EndsWith(std::string_view text, std::string_view suffix) noexcept { return text.ends_with(suffix); }
inline bool StartsWith(std::string_view text, char c) noexcept { return text.starts_with(c); }
inline bool EndsWith(std::string_view text, char c) noexcept { return text.ends_with(c); }
// OrdinalIgnoreCase forms (the prefix must match whole code points).
bool StartsWithOrdinalIgnoreCase(std::string_view text, std::string_view prefix) noexcept;
bool EndsWithOrdinalIgnoreCase(std::string_view text, std::string_view suffix) noexcept;
// Does text contain value (ordinal)?
inline bool Contains(std::string_view text, std::string_view value) noexcept {
    return text.find(value) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Split and join

enum class SplitOptions {
    None,               // keep every piece, empty ones included
    RemoveEmpty,        // drop empty pieces
    TrimEntries,        // trim each piece (empty ones kept)
    TrimAndRemoveEmpty, // trim each piece, then drop empty ones
};

std::vector<std::string> Split(std::string_view text, char separator, SplitOptions options = SplitOptions::None);
std::vector<std::string> Split(std::string_view text, std::string_view separator,
                               SplitOptions options = SplitOptions::None);
std::string Join(const std::vector<std::string>& parts, std::string_view separator);
// Replaces every occurrence of from (not empty) with to.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// Replaces every byte from with to.
std::string ReplaceChar(std::string_view text, char from, char to);

// ---------------------------------------------------------------------------------------------
// Numbers (invariant culture)

// .NET Int32/Int64.TryParse with NumberStyles.Integer: optional ASCII white space (U+0009..U+000D,
// U+0020) before and after, an optional leading '+' or '-', then one or more ASCII digits. Nothing
// on any other text or on overflow.
std::optional<std::int32_t> TryParseInt32(std::string_view text) noexcept;
std::optional<std::int64_t> TryParseInt64(std::string_view text) noexcept;
// Strict form: ASCII digits only (no sign, no white space, not empty), within range.
std::optional<std::int32_t> TryParseDigitsInt32(std::string_view text) noexcept;
std::optional<std::int64_t> TryParseDigitsInt64(std::string_view text) noexcept;
std::optional<std::uint64_t> TryParseDigitsUInt64(std::string_view text) noexcept;

// Decimal text with ',' group separators every three digits ("1,234,567"; "-1,234").
std::string FormatGrouped(std::int64_t value);

// Two lower-case hexadecimal digits per byte ("00ff").
std::string ToHexLower(std::span<const std::uint8_t> bytes);

} // namespace kavel::TextUtil
