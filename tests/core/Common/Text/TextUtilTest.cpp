/*
 * Checks the text helpers, which take UTF-8 and in several places must give the answers .NET gives
 * for UTF-16 strings. The tests cover white space, conversion, comparison, number parsing,
 * splitting, decoding and hex output. Non-ASCII input is mostly spelled as byte escapes, which
 * makes ill-formed sequences possible and shows exactly which bytes are meant. The tests share no
 * state and can run in any order.
 */
#include "core/Common/Text/TextUtil.h"

#include <gtest/gtest.h>

namespace kavel {
namespace {

using namespace TextUtil;

TEST(TextUtilTest, BlankAndTrimUseDotNetWhiteSpace) {
    EXPECT_TRUE(IsBlank(""));
    EXPECT_TRUE(IsBlank(" \t\r\n\v\f"));
    EXPECT_TRUE(IsBlank("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));  // NBSP, ideographic space, line separator
    EXPECT_FALSE(IsBlank(" x "));
    EXPECT_FALSE(IsBlank("\xE2\x80\x8B"));  // zero-width space is not white space
    // A byte that cannot be decoded counts as content, not as white space.
    EXPECT_FALSE(IsBlank("\xFF"));
    // Multi-byte spaces go from both ends as whole characters, while the space between a and b
    // stays.
    EXPECT_EQ(Trim("\xC2\xA0 a b\t\xE2\x80\x83"), "a b");
    EXPECT_EQ(TrimStart("  a "), "a ");
    EXPECT_EQ(TrimEnd("  a "), "  a");
    EXPECT_EQ(Trim("\xE2\x80\x83"), "");
    // A trailing ill-formed byte stops the trim instead of being mistaken for white space.
    EXPECT_EQ(Trim(" a\xA0"), "a\xA0");
}

TEST(TextUtilTest, Utf8ValidationAndConversion) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"abc", true},
        {"\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // truncated
        {"\x80", false},              // stray continuation
        {"a\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;

    // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
    // 0xD83D and whose lower ten bits 0x200 give 0xDE00.
    EXPECT_EQ(Utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}));
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}), "a\xC3\xA9\xF0\x9F\x98\x80");
    // A high surrogate without its partner becomes U+FFFD, and the x after it is kept.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
    // The maximal valid prefix of a broken sequence becomes one replacement character.
    EXPECT_EQ(Utf8ToUtf16("\xE2\x82x"), (std::u16string{0xFFFD, u'x'}));
    // The length counts UTF-16 units, two for the emoji and one for a. The literal is split
    // because a is a hex digit and would otherwise extend the escape.
    EXPECT_EQ(Utf16Length("\xF0\x9F\x98\x80" "a"), 3u);
}

TEST(TextUtilTest, OrdinalIgnoreCase) {
    struct Case {
        std::string a, b;
        int expected;
    };
    // The expected value is only a sign. Upper-casing maps one character to one, so ß does not
    // turn into SS. In the last case U+FF41 becomes U+FF21, which is above the lead surrogate
    // 0xD83D although the emoji has the higher code point.
    const Case cases[] = {
        {"abc", "ABC", 0},
        {"abc", "abd", -1},
        {"ab", "abc", -1},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0},   // é / É
        {"\xCF\x83", "\xCE\xA3", 0},                     // σ / Σ
        {"\xC3\x9F", "SS", 1},                           // ß has no simple upper case
        {"\xC4\xB1", "I", 1},                            // dotless i stays itself
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", 0},     // Deseret small / capital letter
        {"_", "a", 1},                                   // compared after upper-casing: '_' (0x5F) > 'A' (0x41)
        {"\xEF\xBD\x81", "\xF0\x9F\x98\x80", 1},         // U+FF41 sorts after a surrogate pair
    };
    for (const auto& c : cases) {
        const int got = CompareOrdinalIgnoreCase(c.a, c.b);
        // The comparison may return any positive or negative number, so it is reduced to -1, 0 or
        // 1 first.
        EXPECT_EQ((got > 0) - (got < 0), c.expected == 0 ? 0 : c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, or sorting with this comparison would be
        // unreliable.
        const int back = CompareOrdinalIgnoreCase(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " vs " << c.a;
        EXPECT_EQ(EqualsOrdinalIgnoreCase(c.a, c.b), c.expected == 0);
        if (c.expected == 0) {
            // Texts that compare equal must hash alike, or a hash table would miss them.
            EXPECT_EQ(OrdinalIgnoreCaseHash{}(c.a), OrdinalIgnoreCaseHash{}(c.b));
        }
    }
    // '_' vs 'a' after upper-casing is 0x5F vs 0x41.
    EXPECT_FALSE(EqualsOrdinalIgnoreCase("\xFF", "\xFE"));
    EXPECT_TRUE(StartsWithOrdinalIgnoreCase("\xC3\x89t\xC3\xA9/x", "\xC3\xA9T\xC3\x89/"));
    EXPECT_FALSE(StartsWithOrdinalIgnoreCase("ab", "abc"));
    EXPECT_TRUE(EndsWithOrdinalIgnoreCase("file.TXT", ".txt"));
    // ß stays as it is, while ÿ moves out of Latin-1 to U+0178, which changes both of its bytes.
    EXPECT_EQ(ToUpperInvariant("stra\xC3\x9F" "e \xC3\xBF"), "STRA\xC3\x9F" "E \xC5\xB8");
}

TEST(TextUtilTest, Utf16OrdinalDiffersFromBytesOnlyForSupplementaryVsHighBmp) {
    const std::string emoji = "\xF0\x9F\x98\x80";   // U+1F600
    const std::string privateUse = "\xEE\x80\x80";  // U+E000
    const std::string cjk = "\xE4\xB8\x80";         // U+4E00
    // By bytes 0xF0 is above 0xEE, but in UTF-16 the emoji begins with 0xD83D, which is below
    // 0xE000. The two orders therefore disagree.
    EXPECT_GT(emoji.compare(privateUse), 0);
    EXPECT_LT(CompareUtf16Ordinal(emoji, privateUse), 0);
    // 0xD83D is above 0x4E00, so here both orders agree.
    EXPECT_GT(CompareUtf16Ordinal(emoji, cjk), 0);
    EXPECT_LT(CompareUtf16Ordinal("a", "b"), 0);
    EXPECT_EQ(CompareUtf16Ordinal("a" + emoji, "a" + emoji), 0);
    EXPECT_LT(CompareUtf16Ordinal("a", "a" + emoji), 0);
    // The first differing unit decides, so the longer text still sorts first.
    EXPECT_LT(CompareUtf16Ordinal("x" + emoji + "1", "x" + privateUse), 0);
    EXPECT_LT(CompareUtf16Ordinal("B", "a"), 0);  // case matters
}

TEST(TextUtilTest, ParseIntegers) {
    EXPECT_EQ(TryParseInt32(" 42 "), 42);
    EXPECT_EQ(TryParseInt32("+7"), 7);
    EXPECT_EQ(TryParseInt32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(TryParseInt32("2147483647"), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(TryParseInt64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    // 2147483648 is one above the maximum. The last two are a no-break space before the digit and
    // an Arabic-Indic digit: only ASCII forms are accepted, although Trim does remove a no-break
    // space.
    for (const char* bad : {"", " ", "+", "2147483648", "1 2", "0x10", "1.0", "--1", "\xC2\xA0" "1", "\xD9\xA1"}) {
        EXPECT_FALSE(TryParseInt32(bad).has_value()) << bad;
    }
    EXPECT_FALSE(TryParseInt64("9223372036854775808").has_value());
    EXPECT_EQ(TryParseDigitsInt32("0012"), 12);
    // This parser takes digits alone, so the sign and the outer spaces that TryParseInt32 allows
    // are refused.
    for (const char* bad : {"", "+1", "-1", " 1", "1 "}) EXPECT_FALSE(TryParseDigitsInt32(bad).has_value()) << bad;
    EXPECT_EQ(TryParseDigitsUInt64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(FormatGrouped(1234567), "1,234,567");
    EXPECT_EQ(FormatGrouped(-1000), "-1,000");
    EXPECT_EQ(FormatGrouped(999), "999");
    // The minimum has no positive counterpart in 64 bits, so its digits cannot come from plain
    // negation.
    EXPECT_EQ(FormatGrouped(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
}

TEST(TextUtilTest, SplitJoinReplace) {
    EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(Split("a,,b,", ',', SplitOptions::RemoveEmpty), (std::vector<std::string>{"a", "b"}));
    // Trimming comes before the empty check, so the piece holding one space is dropped too.
    EXPECT_EQ(Split(" a , ,b", ',', SplitOptions::TrimAndRemoveEmpty), (std::vector<std::string>{"a", "b"}));
    // An empty text still gives one empty piece, not an empty list.
    EXPECT_EQ(Split("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(Split("a\r\nb", "\r\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(ReplaceAll("a\\b\\c", "\\", "/"), "a/b/c");
    // Only A to Z change, and the two bytes of É pass through untouched.
    EXPECT_EQ(ToLowerAscii("AbC\xC3\x89"), "abc\xC3\x89");
}

} // namespace
} // namespace kavel

namespace kavel {
namespace {

TEST(TextUtilTest, LettersAndTextDecoding) {
    EXPECT_TRUE(TextUtil::IsLetter(U'a'));
    EXPECT_TRUE(TextUtil::IsLetter(U'\u00E9'));
    EXPECT_TRUE(TextUtil::IsLetter(U'\u4E00'));
    EXPECT_FALSE(TextUtil::IsLetter(U'1'));
    EXPECT_FALSE(TextUtil::IsLetter(U'\u00D7'));  // multiplication sign
    // A byte order mark selects the encoding and is not part of the result.
    EXPECT_EQ(TextUtil::DecodeText("\xEF\xBB\xBFx"), "x");
    // The length is given because the text contains zero bytes, at which a plain C string would
    // end.
    EXPECT_EQ(TextUtil::DecodeText(std::string("\xFF\xFEh\0i\0", 6)), "hi");
    EXPECT_EQ(TextUtil::DecodeText(std::string("\xFE\xFF\0h\0i", 6)), "hi");
    // Without a mark the text is read as UTF-8, and the bad byte becomes U+FFFD.
    EXPECT_EQ(TextUtil::DecodeText("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(TextUtilTest, ToHexLowerWritesTwoLowerCaseDigitsPerByte) {
    // 0x00 and 0x09 show that a leading zero is kept.
    const std::uint8_t bytes[] = {0x00, 0xFF, 0x1A, 0x09};
    EXPECT_EQ(TextUtil::ToHexLower(bytes), "00ff1a09");
    EXPECT_EQ(TextUtil::ToHexLower({}), "");
}

} // namespace
} // namespace kavel
