// The repair output parser against the text kavel's repair estimate and repair run print, and the
// joined output tail of the repair messages.
#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TerminalText.h"
#include "gui/Actions/ActionUi.h"
#include "gui/Actions/RepairCliOutputParser.h"

namespace kavel::gui {
namespace {

// Feeds the repair output parser with command results built in memory, so no process is started,
// and compares the previews it returns. Small helpers turn text into output records; the tests
// then go through the estimate, the dry run and the repair run, followed by the pieces these rest
// on: splitting records into lines, reading quoted names, loose counts and labelled values. The
// last tests cover the joined tail, which takes its records from a result in the same way but
// keeps every kind of output. The tests share only constant text and helpers, so they can run in
// any order.
CommandOutput Out(const QString& text, CommandOutputKind kind = CommandOutputKind::StdOut) {
    return CommandOutput{QDateTime(), kind, text};
}

// One standard-output record per line of text ('\n'-separated).
CommandResult StdOut(const QString& text, std::optional<int> exitCode = 0) {
    // The exit code is optional, so a test can pass std::nullopt for a run that has none.
    CommandResult result;
    result.ExitCode = exitCode;
    // The split keeps empty parts: a blank line of the text becomes a record with empty text.
    for (const QString& line : text.split(QLatin1Char('\n'))) result.Tail.append(Out(line));
    return result;
}

// "size" and "source logical bytes" hold different values on purpose, 98.0 KiB and 99.5 KiB, so a
// test can tell which of them the preview took.
const char* const kCleanEstimate =
    "Repair estimate for 20260301T091502123Z_0195f3c1-7a2b-7c3d-9e4f-0a1b2c3d4e5f\n"
    "\n"
    "Source:\n"
    "  space: main\n"
    "  seq: 12\n"
    "  chunks: 1204\n"
    "  size: 98.0 KiB\n"
    "  clean check parallel: 8\n"
    "\n"
    "Clean check:\n"
    "  checked chunks: 1204\n"
    "  checked bytes: 98.0 KiB\n"
    "  missing chunks: 0\n"
    "  corrupted chunks: 0\n"
    "\n"
    "Strategy:\n"
    "  snapshot_local_repair_v1\n"
    "\n"
    "Plan:\n"
    "  rdp_10_2 groups: 0\n"
    "  groups total: 1\n"
    "\n"
    "Estimated:\n"
    "  source logical bytes: 99.5 KiB\n"
    "  source CAS physical bytes: 97.8 KiB\n"
    "  repair shard bytes: 195.3 KiB\n"
    "  padding bytes: 292.9 KiB\n"
    "  segment padding bytes: 8 B\n"
    "  effective overhead: 199.68%";

TEST(RepairCliOutputParserTest, EstimateReadsEveryLabelAndTheLaterSize) {
    const RepairEstimatePreview preview = RepairCliOutputParser::ParseEstimate(StdOut(kCleanEstimate));
    // The expected preview is filled in and compared as a whole, so a field that is not set here,
    // such as the missing count, has to keep its default.
    RepairEstimatePreview expected;
    expected.SnapshotId = "20260301T091502123Z_0195f3c1-7a2b-7c3d-9e4f-0a1b2c3d4e5f";
    expected.Space = "main";
    expected.SourceChunks = 1204;
    expected.SourceLogicalSizeText = "99.5 KiB";  // "source logical bytes" comes after "size"
    expected.SourceCasPhysicalBytesText = "97.8 KiB";
    expected.RepairShardBytesText = "195.3 KiB";
    expected.PaddingBytesText = "292.9 KiB";
    expected.SegmentPaddingBytesText = "8 B";
    expected.EffectiveOverheadText = "199.68%";
    // Both damage counts are 0 and the exit code is 0.
    expected.SourceIsClean = true;
    // Each record is one line; the empty records of the blank lines give no line.
    expected.RawOutput = QString::fromLatin1(kCleanEstimate).split('\n', Qt::SkipEmptyParts).join("\r\n");
    EXPECT_EQ(preview, expected) << preview.ToString().toStdString();
}

TEST(RepairCliOutputParserTest, EstimateOfADamagedSource) {
    // The text varies the form on purpose: a header in capitals, a blank before a colon, 1_204
    // with an underscore, and a count followed by words.
    const QString text =
        "REPAIR ESTIMATE FOR snap-1\n\nSource:\n  space: work\n  chunks: 12 (distinct)\n  size: 1.5 MiB\n\n"
        "Clean check:\n  missing chunks : 1_204\n  corrupted chunks: 2\n  corrupted chunks:\n\n"
        "source snapshot is not clean.\nmissing samples:\n  - AB12\nrepair estimate aborted.";
    const RepairEstimatePreview preview = RepairCliOutputParser::ParseEstimate(StdOut(text, 6));
    EXPECT_EQ(preview.SnapshotId, "snap-1");
    EXPECT_EQ(preview.Space, "work");
    EXPECT_EQ(preview.SourceChunks, 12);
    EXPECT_EQ(preview.MissingChunks, 1204);
    EXPECT_EQ(preview.CorruptedChunks, 2);  // the line with nothing after the colon changes nothing
    // Either the counts of 1204 and 2 or the exit code 6 would be enough for this.
    EXPECT_FALSE(preview.SourceIsClean);
    EXPECT_EQ(preview.SourceLogicalSizeText, "1.5 MiB");
    // Sizes the output never named show a dash. The aborted estimate stops before its "Estimated"
    // part, so these two were not printed.
    EXPECT_EQ(preview.RepairShardBytesText, "\u2014");
    EXPECT_EQ(preview.EffectiveOverheadText, "\u2014");

    // Exit code 6 is kavel's "not clean" even when no count was read, and a run without an exit code
    // vouches for nothing; without counts and exit 0 the source is clean.
    EXPECT_FALSE(RepairCliOutputParser::ParseEstimate(StdOut("Repair estimate for x", 6)).SourceIsClean);
    EXPECT_FALSE(RepairCliOutputParser::ParseEstimate(StdOut("Repair estimate for x", std::nullopt)).SourceIsClean);
    EXPECT_TRUE(RepairCliOutputParser::ParseEstimate(StdOut("Repair estimate for x", 0)).SourceIsClean);
    // The header words alone are no header.
    EXPECT_EQ(RepairCliOutputParser::ParseEstimate(StdOut("Repair estimate for")).SnapshotId, "");
}

TEST(RepairCliOutputParserTest, DryRunCountsDecideWhatTheRepairMayDo) {
    // Issues follow from the damaged count alone. A safe repair needs damage and nothing
    // unrecoverable, so the third case is not repairable although its unrecoverable count is 0:
    // there is nothing to repair.
    const struct {
        const char* counts;
        bool hasIssues;
        bool canRepairSafely;
    } cases[] = {
        {"Missing/corrupted normal chunks: 3\nRecoverable from repair data: 3\nUnrecoverable: 0", true, true},
        {"Missing/corrupted normal chunks: 3\nRecoverable from repair data: 2\nUnrecoverable: 1", true, false},
        {"Missing/corrupted normal chunks: 0\nRecoverable from repair data: 0\nUnrecoverable: 0", false, false},
    };
    for (const auto& c : cases) {
        // The same head stands before every set of counts, so the ids must be read whatever the
        // counts say.
        const RepairDryRunPreview preview = RepairCliOutputParser::ParseDryRun(
            StdOut(QStringLiteral("Repair dry-run\n\nRepairSet: 7\nSnapshot: snap-1\nSpace: main\n\n") + c.counts));
        EXPECT_EQ(preview.HasIssues(), c.hasIssues) << c.counts;
        EXPECT_EQ(preview.CanRepairSafely(), c.canRepairSafely) << c.counts;
        EXPECT_EQ(preview.RepairSetId, "7");
        EXPECT_EQ(preview.SnapshotId, "snap-1");
        EXPECT_EQ(preview.Space, "main");
    }
}

TEST(RepairCliOutputParserTest, RunReadsTheReportAndItsLists) {
    // Counts come with separators and words, as in "1,204 chunks" for 1204. The lists below them
    // hold look-alikes that must not be taken for counts: the bare headings "Recoverable:" and
    // "Unrecoverable:", and "... 1153 more".
    CommandResult result = StdOut(
        "Repair run\n\nRepairSet: 3\nSnapshot: snap-2\nSpace: main\nRunId: run-9\nRun temp: /w/.kavel/tmp/r\n\n"
        "Missing/corrupted normal chunks: 1,204 chunks\nRecoverable from repair data: 1,203\nUnrecoverable: 1\n"
        "Repaired: 1203\n\nRecoverable:\n  AB12 (missing) repaired\n  ... 1153 more\n\nUnrecoverable:\n"
        "  CD34 (corrupt)\n    reason: no group");
    // Placed inside the report, right after its first line, as mixed output would arrive. It must
    // neither disturb the fields nor show up in the raw text.
    result.Tail.insert(1, Out("progress 10%", CommandOutputKind::StdErr));
    const RepairRunPreview preview = RepairCliOutputParser::ParseRun(result);
    EXPECT_EQ(preview.MissingOrCorruptedChunks, 1204);
    EXPECT_EQ(preview.RecoverableChunks, 1203);
    EXPECT_EQ(preview.UnrecoverableChunks, 1);  // the list heading keeps the count read before it
    EXPECT_EQ(preview.RepairedChunks, 1203);
    EXPECT_EQ(preview.RepairSetId, "3");
    EXPECT_EQ(preview.RunId, "run-9");
    EXPECT_FALSE(preview.RawOutput.contains("progress"));

    // No repair set: the id stays empty, the snapshot and space are still read.
    const RepairRunPreview missing =
        RepairCliOutputParser::ParseRun(StdOut("Repair run\n\nRepairSet not found.\nSnapshot: snap-3\nSpace: work", 4));
    // "RepairSet not found." has no colon after the label, so it is not read as an id.
    EXPECT_EQ(missing.RepairSetId, "");
    EXPECT_EQ(missing.SnapshotId, "snap-3");
    EXPECT_EQ(missing.Space, "work");
}

TEST(RepairCliOutputParserTest, NamesPrintedQuotedAreReadBackToTheName) {
    // kavel prints a name with a control character in double quotes with C escapes.
    const RepairRunPreview quoted = RepairCliOutputParser::ParseRun(
        StdOut("Repair run\n\nRepairSet not found.\nSnapshot: \"snap\\033[31m\\n3\"\nSpace: \"a\\tb\"", 4));
    // Compared as bytes, so a control character that was left escaped would show: \033 is octal
    // for 0x1B and \n becomes a real line break.
    EXPECT_EQ(quoted.SnapshotId.toStdString(), "snap\x1B[31m\n3");
    EXPECT_EQ(quoted.Space.toStdString(), "a\tb");
    const RepairEstimatePreview estimate = RepairCliOutputParser::ParseEstimate(
        StdOut("Repair estimate for \"s\\177\"\n\nSource:\n  space: \"w\\302\\233\""));
    // Octal 177 is 0x7F, the delete character, which is a control character although it lies above
    // the printable range.
    EXPECT_EQ(estimate.SnapshotId.toStdString(), "s\x7F");
    // The two escapes are the bytes C2 9B, which together are the UTF-8 form of one control
    // character, U+009B. They have to be joined before the text is decoded.
    EXPECT_EQ(estimate.Space.toStdString(), "w\xC2\x9B");
    // Double quotes that kavel never writes around a name are read as they are.
    EXPECT_EQ(RepairCliOutputParser::ParseRun(StdOut("Space: \"work\"")).Space, "\"work\"");
}

TEST(RepairCliOutputParserTest, NamesThatSpellAQuotedFormAreReadBackAsThemselves) {
    // Each pair: a name that spells what the other printed as, and the other.
    const std::pair<std::string, std::string> lookAlikes[] = {
        {"\"a\\nb\"", "a\nb"},
        {"\"s\\033[31m\"", "s\x1B[31m"},
        {"\"w\\302\\233\"", "w\xC2\x9B"},
        {"\"a\\\\b\\t\"", "a\\b\t"},
    };
    for (const auto& [first, second] : lookAlikes) {
        for (const std::string& name : {first, second}) {
            // The text comes from the function that quotes the names, so the loop checks a round
            // trip: what Quote writes, the parser must turn back into the same bytes.
            const std::string shown = TerminalText::Quote(name);
            const RepairRunPreview run = RepairCliOutputParser::ParseRun(
                StdOut(QString::fromStdString("Snapshot: " + shown + "\nSpace: " + shown)));
            EXPECT_EQ(run.SnapshotId.toStdString(), name) << shown;
            EXPECT_EQ(run.Space.toStdString(), name) << shown;
        }
    }
}

TEST(RepairCliOutputParserTest, OutputRecordsAreSplitIntoLines) {
    CommandResult result;
    result.ExitCode = 0;
    // One record can hold several lines, ended by CR LF, a lone CR or a lone LF. CR LF counts as a
    // single break, so no empty line appears between the first two.
    result.Tail = {Out("Repair dry-run\r\nRepairSet: 1\rSnapshot: s\nSpace: main"), Out(""),
                   Out("Unrecoverable: 2", CommandOutputKind::StdErr), Out("Unrecoverable: 4", CommandOutputKind::System),
                   Out("Missing/corrupted normal chunks: 5")};
    // The empty record and the records of the other two kinds give no line.
    EXPECT_EQ(RepairCliOutputParser::StdOutLines(result),
              (QStringList{"Repair dry-run", "RepairSet: 1", "Snapshot: s", "Space: main",
                           "Missing/corrupted normal chunks: 5"}));
    const RepairDryRunPreview preview = RepairCliOutputParser::ParseDryRun(result);
    EXPECT_EQ(preview.RepairSetId, "1");
    EXPECT_EQ(preview.SnapshotId, "s");
    EXPECT_EQ(preview.UnrecoverableChunks, 0);  // only standard output counts

    // Standard error alone: every default and "(no stdout)".
    CommandResult errors;
    errors.ExitCode = 0;
    errors.Tail = {Out("Error: Something failed.", CommandOutputKind::StdErr)};
    // Without any standard output the error text is not searched for values, so the preview equals
    // a freshly made one.
    EXPECT_EQ(RepairCliOutputParser::ParseRun(errors), RepairRunPreview{});
    EXPECT_EQ(RepairCliOutputParser::ParseEstimate(errors), RepairEstimatePreview{});
    EXPECT_EQ(RepairCliOutputParser::ParseDryRun(errors).RawOutput, "(no stdout)");
    // The tail, unlike the parsers, also takes standard error, so the message can still show why
    // the run failed.
    EXPECT_EQ(RepairCliOutputParser::FormatTail(errors, 10, 100), "Error: Something failed.");
}

TEST(RepairCliOutputParserTest, ADamageReportWithoutItsCountIsAParseError) {
    // Exit code 6 says damage was found; without the count the dry run's finding is unknown.
    EXPECT_THROW(RepairCliOutputParser::ParseDryRun(StdOut("Repair dry-run\n\nRepairSet: 1", 6)), InvalidDataError);
    // With exit code 0 the missing count is accepted, since nothing then claims damage.
    EXPECT_NO_THROW(RepairCliOutputParser::ParseDryRun(StdOut("Repair dry-run\n\nRepairSet: 1", 0)));
    // The same exit code 6 is no error once the count has been read.
    EXPECT_EQ(RepairCliOutputParser::ParseDryRun(StdOut("Missing/corrupted normal chunks: 2\nUnrecoverable: 2", 6))
                  .UnrecoverableChunks,
              2);
}

TEST(RepairCliOutputParserTest, LooseCountsAndPlainValues) {
    // The number must start the trimmed text and be plain ASCII digits with an optional minus;
    // commas and underscores inside it are skipped. Words after a blank are ignored, but "1-2"
    // gives 0 and not 1. A value beyond 64 bits, such as the one of twenty nines, gives 0 as well,
    // so 0 can mean "nothing readable" as much as a real zero.
    const struct {
        const char* text;
        std::int64_t value;
    } counts[] = {
        {"12 (distinct)", 12}, {"1,200 chunks", 1200}, {" 1_204 ", 1204}, {"n/a", 0},       {"1-2", 0},
        {"-5", -5},            {"+5", 0},              {"", 0},           {"99999999999999999999", 0},
        {"\u0661\u0662", 0},   {"-", 0},
    };
    for (const auto& c : counts) EXPECT_EQ(RepairCliOutputParser::ParseLongLoose(QString::fromUtf8(c.text)), c.value) << c.text;

    // The label must begin the line and be followed by a colon, in any letter case and with blanks
    // allowed before the colon. A colon with nothing after it counts as not read, which is how a
    // list heading leaves an earlier count alone.
    const struct {
        const char* line;
        bool read;
        const char* value;
    } lines[] = {
        {"missing chunks: 3", true, "3"},    {"MISSING CHUNKS :  3 ", true, "3 "}, {"missing chunks:", false, ""},
        {"missing chunks:   ", false, ""},   {"missing chunks", false, ""},       {"missing chunksx: 3", false, ""},
        {"checked missing chunks: 3", false, ""},
    };
    for (const auto& c : lines) {
        QString value;
        // The line is trimmed before the call, and the expected value is trimmed below, so the
        // blank at the end of the second sample plays no part.
        EXPECT_EQ(RepairCliOutputParser::TryReadPlainValue(QString::fromLatin1(c.line).trimmed(),
                                                           QLatin1String("missing chunks"), value),
                  c.read)
            << c.line;
        // The value is checked only after a successful read; nothing is required of it otherwise.
        if (c.read) {
            EXPECT_EQ(value, QString::fromLatin1(c.value).trimmed()) << c.line;
        }
    }
}

// Builds numbered records of a fixed width, odd ones as standard output and even ones as standard
// error, so a tail made from them also shows that both kinds stay in their order.
CommandResult Lines(int count, int width) {
    CommandResult result;
    for (int i = 1; i <= count; ++i) {
        QString text = QStringLiteral("line %1 ").arg(i);
        text += QString(std::max<qsizetype>(0, width - text.size()), QLatin1Char('x'));
        result.Tail.append(Out(text, i % 2 ? CommandOutputKind::StdOut : CommandOutputKind::StdErr));
    }
    return result;
}

TEST(RepairCliOutputParserTest, TailKeepsTheNewestLinesJoined) {
    CommandResult abc;
    abc.Tail = {Out("a"), Out("b"), Out("c")};
    EXPECT_EQ(RepairCliOutputParser::FormatTail(abc, 10, 1000), "a\r\nb\r\nc");
    // A line limit of 0 still keeps the newest line.
    EXPECT_EQ(RepairCliOutputParser::FormatTail(abc, 0, 1000), "c");
    EXPECT_EQ(RepairCliOutputParser::FormatTail(CommandResult{}, 10, 1000), "(no output)");

    // 40 lines of 300 within 8,000 characters: the newest 26 (26 x 302 fits, 27 x 302 does not).
    const QString budget = RepairCliOutputParser::FormatTail(Lines(40, 300), 40, 8000);
    QStringList kept = budget.split("\r\n");
    // 26 kept lines take 26 x 302 = 7,852 characters, and a 27th would make 8,154. The extra entry
    // is the marker put in front.
    ASSERT_EQ(kept.size(), 27);
    EXPECT_EQ(kept.takeFirst(), "...(truncated)");
    EXPECT_TRUE(kept.first().startsWith("line 15 "));
    EXPECT_TRUE(kept.last().startsWith("line 40 "));

    // One record over the budget keeps its end, where kavel's error line is.
    CommandResult one;
    one.Tail = {Out(QString(400, QLatin1Char('a')) + QString(100, QLatin1Char('b')))};
    // 98 characters and the 2 of a line break make up the budget of 100, so the cut falls inside
    // the run of b. The marker comes on top of the budget.
    EXPECT_EQ(RepairCliOutputParser::FormatTail(one, 10, 100), "...(truncated)\r\n" + QString(98, QLatin1Char('b')));
    // The same lines as ActionUi's tail, without the line break after the last.
    EXPECT_EQ(RepairCliOutputParser::FormatTail(Lines(40, 300), 40, 8000) + "\r\n",
              ActionUi::FormatTail(Lines(40, 300), 40, 8000));
}

} // namespace
} // namespace kavel::gui
