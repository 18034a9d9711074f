// The activity window's texts: times, durations, sizes, hashes and result words, and the rows of
// the entry list.
#include <gtest/gtest.h>

#include "gui/Styles/Theme.h"
#include "gui/Views/Activity/ActivityWindowText.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui {
namespace {

using Text = ActivityWindowText;

// Ticks of a UTC time given as seconds since 1970.
constexpr std::int64_t TicksOfUnix(std::int64_t seconds) { return 621355968000000000LL + seconds * 10000000LL; }

// The unit follows the size of the span: below 1000 ms it stays in milliseconds, below 60000 ms it
// becomes seconds with trailing zeros dropped (1500 gives "1.5 s"), and from one minute on it
// becomes a clock text that keeps all three decimals. Hours do not roll over into days: 90061001
// ms is 25 h plus 61001 ms, so "25:01:01.001". A negative span, or one just above kMaxSpanMs,
// gives "-".
TEST(ActivityWindowTextTest, FormatsDurations) {
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {0, "0 ms"},          {999, "999 ms"},          {1000, "1 s"},
        {1234, "1.234 s"},    {1500, "1.5 s"},          {59999, "59.999 s"},
        {60000, "01:00.000"}, {3599999, "59:59.999"},   {3600000, "01:00:00.000"},
        {90061001, "25:01:01.001"}, {360000000, "100:00:00.000"}, {-1, "-"},
        {Text::kMaxSpanMs + 1, "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::FormatDuration(c.ms), QString::fromLatin1(c.text)) << c.ms;
}

// The unit is picked before the number is rounded, which is why 1048575 bytes, one short of a
// mebibyte, reads "1024 KiB" and not "1 MiB". A negative size is shown as "0 B".
TEST(ActivityWindowTextTest, FormatsBytesHashesAndCompactTexts) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } sizes[] = {
        {0, "0 B"},           {-7, "0 B"},         {1023, "1023 B"},         {1024, "1 KiB"},
        {1536, "1.5 KiB"},    {1048575, "1024 KiB"}, {1048576, "1 MiB"},     {134217728, "128 MiB"},
        {1073741824, "1 GiB"}, {1610612736, "1.5 GiB"},
    };
    for (const auto& c : sizes) EXPECT_EQ(Text::FormatBytes(c.bytes), QString::fromLatin1(c.text)) << c.bytes;

    // Blanks are trimmed first and the cut comes after, so "  abc " with a limit of 2 gives "ab"
    // and not two blanks. A limit of 0 means no cut.
    EXPECT_EQ(Text::Compact(QStringLiteral("  abc "), 2), QStringLiteral("ab"));
    EXPECT_EQ(Text::Compact(QStringLiteral("  abc "), 0), QStringLiteral("abc"));
    EXPECT_EQ(Text::Compact(QStringLiteral("   "), 4), QStringLiteral("-"));
    EXPECT_EQ(Text::Compact(std::nullopt, 4), QStringLiteral("-"));
    // 64 characters, of which the compact form keeps the first 16.
    const QString hash = QStringLiteral("0123456789abcdef").repeated(4);
    EXPECT_EQ(Text::FormatHashCompact(hash), hash.left(16));
    EXPECT_EQ(Text::FormatHashCompact(QStringLiteral(" ")), QStringLiteral("-"));
}

// The word and its brush come from two separate calls that treat the input differently: the text
// is trimmed and known words are lower-cased, with "Cancelled" folded into "canceled", while an
// unknown word such as "Blocked" keeps its spelling and gets no brush.
TEST(ActivityWindowTextTest, FormatsResultWordsAndPicksTheirBrushes) {
    test::ApplyMode(AppThemeMode::Dark);
    const struct {
        std::optional<QString> word;
        const char* text;
        const char* brush;  // none: no brush
    } cases[] = {
        {QStringLiteral(" SUCCESS "), "success", nullptr},  // the brush compares the word untrimmed
        {QStringLiteral("Success"), "success", "KavelStatusSuccessBrush"},
        {QStringLiteral("failed"), "failed", "KavelStatusFailureBrush"},
        {QStringLiteral("FATAL"), "fatal", "KavelStatusFailureBrush"},
        {QStringLiteral("Cancelled"), "canceled", "KavelWarningTextBrush"},
        {QStringLiteral("canceled"), "canceled", "KavelWarningTextBrush"},
        {QStringLiteral("Blocked"), "Blocked", nullptr},
        {QString(), "-", nullptr},
        {std::nullopt, "-", nullptr},
    };
    for (const auto& c : cases) {
        // Only for the failure messages: nullopt has no text of its own, so it is printed as
        // "(none)".
        const std::string word = c.word.value_or(QStringLiteral("(none)")).toStdString();
        EXPECT_EQ(Text::FormatResult(c.word), QString::fromLatin1(c.text)) << word;
        const std::optional<QBrush> brush = Text::ResolveResultBrush(c.word);
        if (c.brush == nullptr) {
            EXPECT_FALSE(brush.has_value()) << word;
        } else {
            // An assertion, because the next line reads through the optional.
            ASSERT_TRUE(brush.has_value()) << word;
            EXPECT_EQ(brush->color(), Theme::Instance().brush(QString::fromLatin1(c.brush)).color()) << word;
        }
    }
    EXPECT_FALSE(Text::ResolveBrush(QStringLiteral("NoSuchBrush")).has_value());
}

// Only values from 1 to kMaxTicks are times; the fraction of a second is dropped, so the last tick
// of the range still reads 23:59:59.
TEST(ActivityWindowTextTest, FormatsTicksInLocalTime) {
    // The tests run with TZ=UTC.
    EXPECT_EQ(Text::FormatLocalTime(TicksOfUnix(1772356502)), QStringLiteral("2026-03-01 09:15:02"));
    EXPECT_EQ(Text::FormatLocalTime(1), QStringLiteral("0001-01-01 00:00:00"));
    EXPECT_EQ(Text::FormatLocalTime(Text::kMaxTicks), QStringLiteral("9999-12-31 23:59:59"));
    // Zero, a negative value and the first value past the upper limit are the edges where the dash
    // begins.
    for (std::int64_t ticks : {std::int64_t{0}, std::int64_t{-5}, Text::kMaxTicks + 1}) {
        EXPECT_EQ(Text::FormatLocalTime(ticks), QStringLiteral("-")) << ticks;
    }
}

// CommandLine and ShortId are left unset on the first entry to show their fallbacks: a dash for
// the command line and the first 12 characters of Id for the short id. The second row sets both
// and shows that given values win.
TEST(ActivityWindowTextTest, RowsFormatTheirEntryOnce) {
    test::ApplyMode(AppThemeMode::Dark);
    GuiActivityEntry entry;
    entry.Id = QStringLiteral("0123456789abcdef");
    entry.DisplayIndex = 0;
    entry.StartedUtcTicks = TicksOfUnix(1772356502);
    entry.DurationMs = 1500;
    entry.Result = QStringLiteral("failed");
    entry.ExitCode = -1;
    const ActivityEntryRowView row(entry);
    EXPECT_EQ(row.DisplayIndexText(), QStringLiteral("@0"));
    EXPECT_EQ(row.LocalTimeText(), QStringLiteral("2026-03-01 09:15:02"));
    EXPECT_EQ(row.ResultText(), QStringLiteral("failed"));
    ASSERT_TRUE(row.ResultBrush().has_value());
    EXPECT_EQ(row.ExitCodeText(), QStringLiteral("-1"));
    EXPECT_EQ(row.DurationText(), QStringLiteral("1.5 s"));
    EXPECT_EQ(row.CommandLineText(), QStringLiteral("-"));
    EXPECT_EQ(row.ShortId(), QStringLiteral("0123456789ab"));
    // This comparison has to come before the entry is changed below for the second row.
    EXPECT_EQ(row.Entry(), entry);

    // A negative index means no position, and the row then shows an empty text, while index 0 is a
    // real position and reads "@0".
    entry.DisplayIndex = -1;
    entry.ShortId = QStringLiteral("short");
    entry.CommandLine = QStringLiteral("history list");
    const ActivityEntryRowView other(entry);
    EXPECT_EQ(other.DisplayIndexText(), QString());
    EXPECT_EQ(other.ShortId(), QStringLiteral("short"));
    EXPECT_EQ(other.CommandLineText(), QStringLiteral("history list"));
}

} // namespace
} // namespace kavel::gui
