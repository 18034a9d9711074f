#include "core/Common/Text/TerminalText.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace kavel {
namespace {

struct QuoteCase {
    std::string Name;
    std::string Text;
    std::string Shown;
};

// A case shows as its description in the test's listing.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.Name; }

// A case's test name: its description, with _ for what a test name cannot hold.
std::string TestNameOf(const testing::TestParamInfo<QuoteCase>& info) {
    std::string name;
    for (const char c : info.param.Name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Each case: what a name shows as by the name rule.
const QuoteCase kNameCases[] = {
    {"plain", "docs/readme.md", "docs/readme.md"},
    {"empty", "", ""},
    {"quote inside without a control character", "say \"hi\" there", "say \"hi\" there"},
    {"quote at the end", "a\"", "a\""},
    {"quote at the start", "\"a", "\"\\\"a\""},
    {"a lone quote", "\"", "\"\\\"\""},
    {"backslash", "a\\b", "\"a\\\\b\""},
    {"spelled quoted form", "\"a\\nb\"", "\"\\\"a\\\\nb\\\"\""},
    {"non-ASCII letters", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC"},
    {"a supplementary character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"ESC", "a\x1B[31mred", "\"a\\033[31mred\""},
    {"newline", "line1\nfake line", "\"line1\\nfake line\""},
    {"tab", "a\tb", "\"a\\tb\""},
    {"every letter escape", "\a\b\t\n\v\f\r", "\"\\a\\b\\t\\n\\v\\f\\r\""},
    {"NUL and US", std::string("a\0b\x1F", 4), "\"a\\000b\\037\""},
    {"DEL", "a\x7F", "\"a\\177\""},
    {"C1 CSI in UTF-8", "a\xC2\x9B" "31m", "\"a\\302\\23331m\""},
    {"C1 NEL in UTF-8", "\xC2\x85", "\"\\302\\205\""},
    {"U+00A0 is no control", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
    {"a lone C1 byte", "a\x9B[2Jb", "\"a\\233[2Jb\""},
    {"a byte that never begins UTF-8", "\xFF", "\"\\377\""},
    {"a cut sequence", "a\xE2\x82", "\"a\\342\\202\""},
    {"an overlong slash", "\xC0\xAF", "\"\\300\\257\""},
    {"an encoded surrogate", "\xED\xA0\x80", "\"\\355\\240\\200\""},
    {"invalid UTF-8 beside a control character", "\xFF\xC2\n\x9B", "\"\\377\\302\\n\\233\""},
    {"quote and backslash in a name with a control character", "say \"hi\"\t\\x", "\"say \\\"hi\\\"\\t\\\\x\""},
};

class TerminalTextNameTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(TerminalTextNameTest, ShowsTheNameAsTheRuleSays) {
    const QuoteCase& c = GetParam();
    EXPECT_EQ(TerminalText::Quote(c.Text), c.Shown);
    EXPECT_EQ(TerminalText::NeedsQuoting(c.Text), c.Text != c.Shown);
    // A message cites the name in single quotes, or in its quoted form.
    EXPECT_EQ(TerminalText::Cite(c.Text), c.Text != c.Shown ? c.Shown : "'" + c.Text + "'");
    // The shown form never holds a control character, a line break or a byte that is not UTF-8,
    // so a message naming it needs no quoting of its own.
    EXPECT_FALSE(TerminalText::MessageNeedsQuoting("File " + c.Shown + " is gone."));
    // The desktop program reads the name back.
    EXPECT_EQ(TerminalText::Unquote(c.Shown), c.Text);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalTextNameTest, testing::ValuesIn(kNameCases), TestNameOf);

// Each case: what a message worded elsewhere shows as by the message rule.
const QuoteCase kMessageCases[] = {
    {"plain", "Snapshot 'x' was not found.", "Snapshot 'x' was not found."},
    {"a backslash stays readable", "Cannot open 'a\\b': denied.", "Cannot open 'a\\b': denied."},
    {"quotes inside stay", "Run \"kavel init\" first.", "Run \"kavel init\" first."},
    {"a cited quoted name at the start stays", "\"a\\nb\" is neither here nor there.",
     "\"a\\nb\" is neither here nor there."},
    {"a message that reads as a quoted form", "\"a\\nb\"", "\"\\\"a\\\\nb\\\"\""},
    {"a lone quote", "\"", "\"\\\"\""},
    {"newline", "Cannot open 'a\nb'.", "\"Cannot open 'a\\nb'.\""},
    {"backslash beside a control character", "'a\\b\tc'", "\"'a\\\\b\\tc'\""},
    {"a lone C1 byte", "Snapshot 'a\x9B[2Jb' was not found.", "\"Snapshot 'a\\233[2Jb' was not found.\""},
    {"C1 in UTF-8", "x\xC2\x9B" "y", "\"x\\302\\233y\""},
    {"non-ASCII letters", "Datei 'caf\xC3\xA9' fehlt.", "Datei 'caf\xC3\xA9' fehlt."},
};

class TerminalTextMessageTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(TerminalTextMessageTest, ShowsTheMessageAsTheRuleSays) {
    const QuoteCase& c = GetParam();
    EXPECT_EQ(TerminalText::QuoteMessage(c.Text), c.Shown);
    EXPECT_EQ(TerminalText::MessageNeedsQuoting(c.Text), c.Text != c.Shown);
    EXPECT_EQ(TerminalText::Unquote(c.Shown), c.Text);
    // Without allocating, into a buffer that fits.
    std::array<char, 128> buffer{};
    const std::size_t length = TerminalText::QuoteMessageInto(c.Text, buffer);
    EXPECT_EQ(std::string(buffer.data(), length), c.Shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalTextMessageTest, testing::ValuesIn(kMessageCases), TestNameOf);

// Pairs of different names where one spells what the other showed as (or a terminal takes a lone
// C1 byte for the control): each pair must print two different lines.
const std::pair<std::string, std::string> kLookAlikes[] = {
    {"\"a\\nb\"", "a\nb"},
    {"\"a\\033[31mb\"", "a\x1B[31mb"},
    {"\"a\\tb\"", "a\tb"},
    {"\"\\302\\233\"", "\xC2\x9B"},
    {"\"a\\\\b\\n\"", "a\\b\n"},
    {"a\x9B" "b", "a\xC2\x9B" "b"},
    {"\"a\\233b\"", "a\x9B" "b"},
};

TEST(TerminalTextTest, LookAlikeNamesPrintDifferently) {
    for (const auto& [first, second] : kLookAlikes) {
        EXPECT_NE(TerminalText::Quote(first), TerminalText::Quote(second)) << TerminalText::Quote(first);
        EXPECT_NE(TerminalText::Cite(first), TerminalText::Cite(second)) << TerminalText::Cite(first);
        EXPECT_NE(TerminalText::QuoteMessage(first), TerminalText::QuoteMessage(second)) << first;
        EXPECT_EQ(TerminalText::Unquote(TerminalText::Quote(first)), first);
        EXPECT_EQ(TerminalText::Unquote(TerminalText::Quote(second)), second);
    }
}

// Every text of up to four pieces from an alphabet of the bytes that matter: each rule writes two
// different texts differently, Unquote reads every shown form back, and a shown form holds nothing
// a terminal acts on (the alphabet holds no character beyond ASCII that is shown as it is, so a
// shown form is printable ASCII).
TEST(TerminalTextTest, EveryShortTextShowsUniquelyAndReadsBack) {
    const std::vector<std::string> alphabet = {"a", "\"", "\\", "n", "0", "\n", "\x9B", "\xC2", "\xC2\x85", "'", " "};
    std::vector<std::string> texts = {""};
    for (std::size_t length = 1, from = 0; length <= 4; ++length) {
        const std::size_t to = texts.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const auto& piece : alphabet) texts.push_back(texts[i] + piece);
        }
        from = to;
    }
    using Rule = std::string (*)(std::string_view);
    const std::pair<const char*, Rule> rules[] = {
        {"Quote", &TerminalText::Quote}, {"Cite", &TerminalText::Cite}, {"QuoteMessage", &TerminalText::QuoteMessage}};
    for (const auto& [ruleName, rule] : rules) {
        std::map<std::string, std::string> shownBy;
        for (const auto& text : texts) {
            const std::string shown = rule(text);
            const auto [at, inserted] = shownBy.emplace(shown, text);
            if (!inserted && at->second != text) ADD_FAILURE() << ruleName << " shows two texts as " << shown;
            for (const char c : shown) {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7F || byte >= 0x80) {
                    ADD_FAILURE() << ruleName << " shows a raw byte " << int{byte} << " in "
                                  << TerminalText::Quote(shown);
                    break;
                }
            }
            if (rule != &TerminalText::Cite) {
                EXPECT_EQ(TerminalText::Unquote(shown), text) << ruleName;
            }
        }
    }
}

TEST(TerminalTextTest, UnquoteTakesOnlyWhatQuoteWrites) {
    // Texts that begin and end with a double quote but are no quoted form that either rule writes
    // are read as they are.
    for (const std::string shown : {"\"\"", "\"plain\"", "\"a\\101b\"", "\"a\\qb\"", "\"a\\\"", "\"a\"b\\n\"",
                                    "\"a\\0\"", "\"a\\400\"", "\"", "x\"a\\nb\"", "\"\xC3\xA9\"",
                                    "\"\\303\\251\"", "\"\x9B\""}) {
        EXPECT_EQ(TerminalText::Unquote(shown), shown) << shown;
    }
}

TEST(TerminalTextTest, QuoteMessageIntoCutsBeforeWhatDoesNotFit) {
    std::array<char, 6> small{};
    // "\"a\\033" is six bytes: the opening quote, a, and the escape fit; "b" and the closing quote not.
    EXPECT_EQ(std::string(small.data(), TerminalText::QuoteMessageInto("a\x1B" "b", small)), "\"a\\033");
    std::array<char, 4> tiny{};
    // The escape would end past the buffer: it is left out whole.
    EXPECT_EQ(std::string(tiny.data(), TerminalText::QuoteMessageInto("a\x1B", tiny)), "\"a");
    EXPECT_EQ(std::string(tiny.data(), TerminalText::QuoteMessageInto("plain", tiny)), "plai");
    // A plain message is cut before a character that does not fit whole.
    EXPECT_EQ(std::string(tiny.data(), TerminalText::QuoteMessageInto("abc\xC3\xA9", tiny)), "abc");
}

} // namespace
} // namespace kavel
