// The countdown ring's arc, the remaining-time text and the readout table of the autosave strip.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gui/Views/Main/AutosaveCountdown.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui {
namespace {

// Part seconds round up before the form is chosen: 44.2 gives "45s", and 59.5 becomes 60 and so
// "1:00". Minutes are not carried into hours, so 3600 reads "60:00". Negative and NaN input count
// as 0.
TEST(AutosaveCountdownTest, RemainingTimeReadsAsSecondsOrMinutes) {
    using std::chrono::duration;
    // The huge value is capped at 2147483647 seconds, the largest 32-bit int: 35791394 * 60 + 7.
    const std::pair<double, const char*> cases[] = {
        {300, "5:00"}, {59, "59s"},   {245, "4:05"},  {44.2, "45s"}, {0, "0s"},
        {-3, "0s"},    {3600, "60:00"}, {59.5, "1:00"}, {std::nan(""), "0s"},
        {1e12, "35791394:07"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(FormatAutosaveRemaining(duration<double>(seconds)), QString(text)) << seconds;
    }
}

// The expected points lie on a circle around (8, 8) with radius 6.2, run clockwise from the top at
// (8, 1.8): a quarter ends at (14.2, 8), a half at (8, 14.2).
TEST(AutosaveCountdownTest, ArcStartsAtTwelveAndCoversTheFractionLeft) {
    EXPECT_FALSE(CreateAutosaveCountdownArc(0.0005));
    // The threshold itself still gives no arc.
    EXPECT_FALSE(CreateAutosaveCountdownArc(0.001));
    EXPECT_FALSE(CreateAutosaveCountdownArc(std::nan("")));

    const auto half = CreateAutosaveCountdownArc(0.5);
    ASSERT_TRUE(half);
    EXPECT_NEAR(half->Start.x(), 8, 1e-9);
    EXPECT_NEAR(half->Start.y(), 1.8, 1e-9);
    EXPECT_NEAR(half->End.x(), 8, 1e-9);
    EXPECT_NEAR(half->End.y(), 14.2, 1e-9);
    // Exactly half does not count as the large arc.
    EXPECT_FALSE(half->LargeArc);

    const auto quarter = CreateAutosaveCountdownArc(0.25);
    ASSERT_TRUE(quarter);
    EXPECT_NEAR(quarter->End.x(), 14.2, 1e-9);
    EXPECT_NEAR(quarter->End.y(), 8, 1e-9);

    // Nearly full never closes: it stops short of the start point.
    for (double f : {0.9995, 2.0}) {
        // A fraction above 1 is held below a full turn. An arc whose ends coincide has no drawable
        // sweep, so the end must stay left of the start and more than 0.01 away from it.
        const auto large = CreateAutosaveCountdownArc(f);
        ASSERT_TRUE(large);
        EXPECT_TRUE(large->LargeArc);
        EXPECT_LT(large->End.x(), 8.0);
        EXPECT_GT(std::hypot(large->End.x() - large->Start.x(), large->End.y() - large->Start.y()), 0.01);
    }
}

TEST(AutosaveCountdownTest, ReadoutsTakeTheirTextBrushAndIconFromTheStatus) {
    // The 59 seconds show that the time is cut to the minute and not rounded to 07:06.
    const QDateTime at(QDate(2026, 3, 4), QTime(7, 5, 59));
    struct Case {
        bool note;
        int status;
        const char* text;
        const char* brush;
        const char* fallback;
        AutosaveStatusVisual visual;
    };
    using V = AutosaveStatusVisual;
    // The two readouts number their statuses differently: 3 is "No changes" for a save but "Noted"
    // for a note. Unknown numbers such as 42 and -1 read as failures.
    const Case cases[] = {
        {false, 1, "Saving...", "KavelTextFaintBrush", "#9aa4af", V::None},
        {false, 2, "Saved 07:05", "KavelStatusSuccessBrush", "#5dae76", V::Success},
        {false, 3, "No changes 07:05", "KavelTextFaintBrush", "#9aa4af", V::None},
        {false, 4, "Failed 07:05", "KavelStatusFailureBrush", "#d06a63", V::Failure},
        {false, 5, "Cancelled 07:05", "KavelWarningTextBrush", "#f3d7a6", V::Warning},
        {false, 42, "Failed 07:05", "KavelStatusFailureBrush", "#d06a63", V::Failure},
        {true, 1, "Waiting...", "KavelTextFaintBrush", "#9aa4af", V::None},
        {true, 2, "Off 07:05", "KavelTextFaintBrush", "#9aa4af", V::None},
        {true, 3, "Noted 07:05", "KavelStatusSuccessBrush", "#5dae76", V::Success},
        {true, 4, "Skipped 07:05", "KavelTextFaintBrush", "#9aa4af", V::None},
        {true, 5, "Failed 07:05", "KavelStatusFailureBrush", "#d06a63", V::Failure},
        {true, 6, "Cancelled 07:05", "KavelWarningTextBrush", "#f3d7a6", V::Warning},
        {true, -1, "Failed 07:05", "KavelStatusFailureBrush", "#d06a63", V::Failure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.note ? "note " : "save ") + std::to_string(c.status));
        const AutosaveStatusLook look = c.note ? AutosaveNoteStatusLook(c.status, at) : AutosaveSaveStatusLook(c.status, at);
        EXPECT_EQ(look.Text, QString(c.text));
        EXPECT_EQ(look.BrushKey, QString(c.brush));
        // QColor::name() writes lower-case hex, hence the spelling in the table.
        EXPECT_EQ(look.Fallback.name(), QString(c.fallback));
        EXPECT_EQ(look.Visual, c.visual);
    }
    // Status 0 means nothing to show, even when a time is given.
    EXPECT_TRUE(AutosaveSaveStatusLook(0, at).Text.isEmpty());
    EXPECT_TRUE(AutosaveNoteStatusLook(0, at).Text.isEmpty());
    // Without a time the word stands alone, with no trailing blank.
    EXPECT_EQ(AutosaveSaveStatusLook(2, std::nullopt).Text, QString("Saved"));
}

}  // namespace
}  // namespace kavel::gui
