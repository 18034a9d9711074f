// The progress reporters of 'kavel verify' and 'kavel validate': throttling, completed lines and
// the line formats, with a fake clock.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/Commands/ValidateCommand.h"
#include "cli/Commands/VerifyCommand.h"

namespace kavel::cli {
namespace {

// A settable time source in milliseconds. The function from Fn() holds a pointer to this object,
// so the clock must stay in place and outlive the reporter; a change to now takes effect at the
// reporter's next reading.
struct FakeClock {
    std::int64_t now = 0;
    std::function<std::int64_t()> Fn() {
        return [this] { return now; };
    }
};

// A total of 0 means that the total is not known: the percentage and the "/total" part are both
// left out. Otherwise the percentage is padded to a fixed width, so 125 of 1000 gives " 12.50%"
// and the text after it does not shift as the number grows.
TEST(VerifyProgressTest, LineFormats) {
    EXPECT_EQ(VerifyCommand::FormatProgressLine("verify", {"cas", 125, 1000, false}),
              "Verifying (verify:cas)...  12.50%  125/1000 items");
    EXPECT_EQ(VerifyCommand::FormatProgressLine("verify", {"tree", 4096, 0, false}), "Verifying (verify:tree)... 4096 items");
    EXPECT_EQ(VerifyCommand::FormatCompletedLine("verify", {"cas", 7, 7, true}),
              "Verifying (verify:cas)... completed  7/7 items");
    EXPECT_EQ(VerifyCommand::FormatCompletedLine("verify", {"tree", 7, 0, false}),
              "Verifying (verify:tree)... completed  7 items");
}

TEST(VerifyProgressTest, RedirectedThrottleAndSilenceAfterTheCompletedLine) {
    std::ostringstream err;
    FakeClock clock;
    // The false after the stream selects redirected output, which writes whole lines; the next
    // test passes true there for a console.
    VerifyCommand::ConsoleProgress progress("verify", std::make_shared<VerifyCommand::ConsoleProgress::SharedState>(),
                                            true, err, false, clock.Fn());
    progress.Report({"cas", 1, 1000, false});   // first: drawn
    clock.now = 500;
    progress.Report({"cas", 10, 1000, false});  // within 1,000 ms: dropped
    // The interval counts from the last drawn line at 0, not from the dropped report at 500.
    // Measured from the latter, just 500 ms would have passed and 20/1000 would be lost too.
    clock.now = 1000;
    progress.Report({"cas", 20, 1000, false});  // drawn
    // One millisecond after the last drawn line, so the throttle alone would drop the next report.
    clock.now = 1001;
    progress.Report({"cas", 17, 17, false});    // done == total: always drawn
    progress.Report({"done", 5, 5, true});      // final: drawn, then silent
    progress.Report({"done", 6, 6, true});
    // Adds nothing, since the completed line is already out.
    progress.FlushCompletedLine();
    EXPECT_EQ(err.str(),
              "Verifying (verify:cas)...   0.10%  1/1000 items\n"
              "Verifying (verify:cas)...   2.00%  20/1000 items\n"
              "Verifying (verify:cas)... 100.00%  17/17 items\n"
              "Verifying (verify:done)... completed  5/5 items\n");
}

TEST(VerifyProgressTest, ConsoleAlwaysDrawsStageChangesAndSmallTotalsAndFlushesOnce) {
    std::ostringstream err;
    FakeClock clock;
    VerifyCommand::ConsoleProgress progress("verify", std::make_shared<VerifyCommand::ConsoleProgress::SharedState>(),
                                            true, err, true, clock.Fn());
    progress.Report({"db", 0, 2, false});
    // Five milliseconds is far inside the throttle, so what is drawn from here on is drawn for a
    // reason of its own.
    clock.now = 5;
    progress.Report({"tree", 1, 0, false});     // new stage
    progress.Report({"tree", 2, 16, false});    // total 16
    // Total 17 is just past the limit for small totals, the stage is unchanged and 16 of 17 is not
    // finished, so no exception to the throttle applies.
    progress.Report({"tree", 16, 17, false});   // dropped
    // The completed line therefore shows 2/16 and not the dropped 16/17. The second flush must
    // write nothing, neither the text nor another line break.
    progress.FlushCompletedLine();              // from the last drawn value
    progress.FlushCompletedLine();
    EXPECT_EQ(err.str(),
              "\rVerifying (verify:db)...   0.00%  0/2 items"
              "\rVerifying (verify:tree)... 1 items"
              "\rVerifying (verify:tree)...  12.50%  2/16 items"
              "\rVerifying (verify:tree)... completed  2/16 items\n");
}

TEST(ValidateProgressTest, LineFormats) {
    // 1572864 bytes are 1.5 times 1048576, hence 1.5 MiB. The processed amount is shown in the
    // same unit as the total, so zero bytes read "0.0/1.5 MiB".
    ValidateProgress start{std::nullopt, 0, 1572864, 0, 10, 0, 10, 0, 0, ValidatePhase::Hashing};
    EXPECT_EQ(ValidateCommand::FormatProgressLine("logical", start),
              "Validating (logical)...  hashing    0.00%  0/10 items  0.0/1.5 MiB");
    ValidateProgress end{std::nullopt, 1572864, 1572864, 10, 10, 10, 10, 0, 0, ValidatePhase::Done};
    EXPECT_EQ(ValidateCommand::FormatCompletedLine("logical", end),
              "Validating (logical)... completed  10/10 items  1.5/1.5 MiB");
    // With both totals at 0 the line has no percentage, and the 2048 bytes stay in B instead of
    // turning into 2.0 KiB.
    ValidateProgress open{std::string("a"), 2048, 0, 3, 0, 3, 0, 0, 0, ValidatePhase::Hashing};
    EXPECT_EQ(ValidateCommand::FormatProgressLine("logical", open),
              "Validating (logical)...  hashing  3 items, 2048.0 B processed");
    EXPECT_EQ(ValidateCommand::FormatCompletedLine("logical", open),
              "Validating (logical)... completed  3 items, 2048.0 B processed");
    // A value outside the named phases gets a neutral word, so an unexpected phase still yields a
    // readable line.
    EXPECT_EQ(ValidateCommand::PhaseLabel(static_cast<ValidatePhase>(9)), "working");
    int index = -1;
    // Blanks around the selector are ignored here, unlike in verify's parser. The refused forms
    // below carry no error text; the command then treats them as snapshot names.
    EXPECT_TRUE(ValidateCommand::TryParseAtSelector(" @1 ", index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(ValidateCommand::TryParseAtSelector("@-1", index));
    EXPECT_FALSE(ValidateCommand::TryParseAtSelector("@", index));
}

TEST(ValidateProgressTest, CompletedLinesAreNotRepeated) {
    std::ostringstream err;
    FakeClock clock;
    ValidateCommand::ConsoleProgress progress(
        "logical", std::make_shared<ValidateCommand::ConsoleProgress::SharedState>(), true, err, true, clock.Fn());
    progress.Report({std::nullopt, 0, 10, 0, 2, 0, 2, 0, 0, ValidatePhase::Hashing});
    // A new file name and a small total do not force a redraw here, so the next report is lost to
    // the throttle after 100 ms.
    clock.now = 100;
    progress.Report({std::string("a"), 5, 10, 1, 2, 1, 2, 0, 0, ValidatePhase::Hashing});  // dropped on a console
    // Drawn as the completed line although the phase is still Hashing, because all items and bytes
    // are done. The Done report and the flush that follow produce the same text and must not
    // repeat it.
    progress.Report({std::string("b"), 10, 10, 2, 2, 2, 2, 0, 0, ValidatePhase::Hashing});  // completed: drawn
    progress.Report({std::nullopt, 10, 10, 2, 2, 2, 2, 0, 0, ValidatePhase::Done});        // same text
    progress.FlushCompletedLine();
    EXPECT_EQ(err.str(),
              "\rValidating (logical)...  hashing    0.00%  0/2 items  0.0/10.0 B"
              "\rValidating (logical)... completed  2/2 items  10.0/10.0 B\n");
}

TEST(VerifyAtSelectorTest, AtSelectorForms) {
    struct Case {
        std::string text;
        // The parser's result: 0 when the text does not start with '@' and is left to be read as a
        // snapshot name, 1 when an index was parsed, 2 when the form is malformed and error is
        // set.
        int form;
        int index;
        std::string error;
    };
    // Blanks after the '@' and a plus sign are accepted, while a blank before it gives form 0. The
    // eleven-digit number does not fit a 32-bit int and gets the same message as text that is no
    // number; a negative one has its own message.
    const std::vector<Case> cases = {
        {"@0", 1, 0, ""},
        {"@ 3 ", 1, 3, ""},
        {"@+2", 1, 2, ""},
        {" @0", 0, 0, ""},
        {"abc", 0, 0, ""},
        {"@", 2, 0, "Invalid snapshot selector '@'. Use '@0' for latest, '@1' for previous, etc."},
        {"@x", 2, 0, "Invalid snapshot selector '@x'. Use '@0' for latest, '@1' for previous, etc."},
        {"@99999999999", 2, 0, "Invalid snapshot selector '@99999999999'. Use '@0' for latest, '@1' for previous, etc."},
        {"@-1", 2, 0, "Invalid snapshot selector '@-1'. '@N' must be >= 0."},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that the expected 0 in the failing rows proves that the parser sets the
        // index in every outcome.
        int index = -1;
        std::string error;
        EXPECT_EQ(VerifyCommand::ParseAtSelector(c.text, index, error), c.form) << c.text;
        EXPECT_EQ(index, c.index) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

} // namespace
} // namespace kavel::cli
