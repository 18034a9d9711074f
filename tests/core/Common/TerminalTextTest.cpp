#include "core/Common/TerminalText.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

namespace kavel {
namespace {

struct QuoteCase {
    std::string Name;
    std::string Text;
    std::string Shown;
};

// Each case: what a name or message shows as. Only a text with a control character changes.
const QuoteCase kQuoteCases[] = {
    {"plain", "docs/readme.md", "docs/readme.md"},
    {"empty", "", ""},
    {"quote and backslash without a control character", "say \"hi\" \\ there", "say \"hi\" \\ there"},
    {"non-ASCII letters", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC"},
    {"ESC", "a\x1B[31mred", "\"a\\033[31mred\""},
    {"newline", "line1\nfake line", "\"line1\\nfake line\""},
    {"tab", "a\tb", "\"a\\tb\""},
    {"every letter escape", "\a\b\t\n\v\f\r", "\"\\a\\b\\t\\n\\v\\f\\r\""},
    {"NUL and US", std::string("a\0b\x1F", 4), "\"a\\000b\\037\""},
    {"DEL", "a\x7F", "\"a\\177\""},
    {"C1 CSI in UTF-8", "a\xC2\x9B" "31m", "\"a\\302\\23331m\""},
    {"C1 NEL in UTF-8", "\xC2\x85", "\"\\302\\205\""},
    {"U+00A0 is no control", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
    {"a lone C1 byte is not UTF-8 and stays", "a\x9B" "b", "a\x9B" "b"},
    {"invalid UTF-8 beside a control character stays as it is", "\xFF\xC2\n\x9B", "\"\xFF\xC2\\n\x9B\""},
    {"quote and backslash in a name with a control character", "say \"hi\"\t\\x", "\"say \\\"hi\\\"\\t\\\\x\""},
};

class TerminalTextQuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(TerminalTextQuoteTest, ShowsTheTextAsTheRuleSays) {
    const QuoteCase& c = GetParam();
    EXPECT_EQ(TerminalText::Quote(c.Text), c.Shown);
    EXPECT_EQ(TerminalText::NeedsQuoting(c.Text), c.Text != c.Shown);
    // The shown form never holds a control character or a line break of its own.
    EXPECT_FALSE(TerminalText::NeedsQuoting(c.Shown));
    // The desktop program reads the name back.
    EXPECT_EQ(TerminalText::Unquote(c.Shown), c.Text);
    // Without allocating, into a buffer that fits.
    std::array<char, 128> buffer{};
    const std::size_t length = TerminalText::QuoteInto(c.Text, buffer);
    EXPECT_EQ(std::string(buffer.data(), length), c.Shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalTextQuoteTest, testing::ValuesIn(kQuoteCases),
                         [](const testing::TestParamInfo<QuoteCase>& info) {
                             std::string name;
                             for (const char c : info.param.Name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(TerminalTextTest, UnquoteTakesOnlyWhatQuoteWrites) {
    // Names that begin and end with a double quote but are no quoted form of a name that needs
    // quoting are read as they are.
    for (const std::string shown : {"\"\"", "\"plain\"", "\"a\\101b\"", "\"a\\qb\"", "\"a\\\"", "\"a\"b\\n\"",
                                    "\"a\\0\"", "\"a\\400\"", "\"", "x\"a\\nb\""}) {
        EXPECT_EQ(TerminalText::Unquote(shown), shown) << shown;
    }
}

TEST(TerminalTextTest, AShownNameThatReadsBothWaysIsTakenAsQuoted) {
    // A name without a control character prints as it is, so a name that spells a quoted form
    // shows like the name it spells; the reading takes the quoted one.
    const std::string spelled = "\"a\\033b\"";
    EXPECT_EQ(TerminalText::Quote(spelled), spelled);
    EXPECT_EQ(TerminalText::Unquote(spelled), "a\x1B" "b");
}

TEST(TerminalTextTest, QuoteIntoCutsBeforeWhatDoesNotFit) {
    std::array<char, 6> small{};
    // "\"a\\033" is six bytes: the opening quote, a, and the escape fit; "b" and the closing quote not.
    EXPECT_EQ(std::string(small.data(), TerminalText::QuoteInto("a\x1B" "b", small)), "\"a\\033");
    std::array<char, 4> tiny{};
    // The escape would end past the buffer: it is left out whole.
    EXPECT_EQ(std::string(tiny.data(), TerminalText::QuoteInto("a\x1B", tiny)), "\"a");
    EXPECT_EQ(std::string(tiny.data(), TerminalText::QuoteInto("plain", tiny)), "plai");
}

} // namespace
} // namespace kavel
