/*
 * Checks how the JSON printed by a diff command is turned into a result model, and how that model
 * becomes the request for a result window. Parsing is strict about the text itself and about the
 * two required selectors, but lenient about optional values of the wrong kind, which fall back to
 * an alternative key or a default. Building a request runs on the same JSON and adds the
 * resolution of each side to a snapshot or the workspace. The last tests cover the selector texts
 * by themselves: which ones mean the workspace, and how a snapshot selector is written for the
 * command line and for display.
 */
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "gui/Views/Compare/SnapshotSelectorText.h"
#include "gui/Views/Diff/DiffResultParser.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui {
namespace {

// Decodes as UTF-8, so literals in other scripts survive. It stops at the first NUL, which is why
// the case with an embedded NUL calls fromUtf8 with a length: 24 bytes of JSON, the NUL and two
// more make 27.
QString Q(const char* text) { return QString::fromUtf8(text); }

// A failed parse is recorded but does not end the test; the caller then gets a default model, so
// its own expectations still run.
DiffResultModel ParseOk(const QString& json) {
    const DiffParseResult result = DiffResultParser::TryParse(json);
    EXPECT_TRUE(result.Ok()) << result.Error.toStdString() << " for " << json.toStdString();
    EXPECT_TRUE(result.Error.isEmpty());
    return result.Model.value_or(DiffResultModel{});
}

struct FailureCase {
    // nullopt stands for no text at all; it must give the same error as an empty or blank text.
    std::optional<QString> Json;
    QString Error;  // empty: any reader message but the fixed texts below
};

TEST(DiffResultParserTest, FailuresGiveOneErrorAndNoModel) {
    const QString empty = Q("Diff JSON is empty.");
    const QString notObject = Q("Diff JSON root is not an object.");
    // The rows also fix the order of the checks: blank text, then reading, then the kind of the
    // root, then 'left' before 'right'. So "{}" reports 'left', and "[1," is a reading error
    // although its root is an array. The last row is well formed and refused for its nesting of 70
    // arrays.
    const FailureCase cases[] = {
        {std::nullopt, empty},
        {Q(""), empty},
        {Q("  \r\n\t"), empty},
        {Q("[]"), notObject},
        {Q("\"x\""), notObject},
        {Q("7"), notObject},
        {Q("{}"), Q("Diff JSON does not contain 'left'.")},
        {Q("{\"right\":\".\"}"), Q("Diff JSON does not contain 'left'.")},
        {Q("{\"left\":\"@0\"}"), Q("Diff JSON does not contain 'right'.")},
        {Q("{\"left\":\"  \",\"right\":\".\"}"), Q("Diff JSON does not contain 'left'.")},
        {Q("{\"left\":5,\"right\":\".\"}"), Q("Diff JSON does not contain 'left'.")},
        {Q("{\"left\":\"a\",\"right\":null}"), Q("Diff JSON does not contain 'right'.")},
        // Keys are compared exactly.
        {Q("{\"Left\":\"a\",\"right\":\".\"}"), Q("Diff JSON does not contain 'left'.")},
        // Strict reading: malformed text, comments, trailing commas, a second value, a NUL byte.
        {Q("{\"left\":"), QString()},
        {Q("{\"left\":\"a\",\"right\":\".\",}"), QString()},
        {Q("{\"left\":\"a\", /* c */ \"right\":\".\"}"), QString()},
        {Q("{\"left\":\"a\",\"right\":\".\"} {}"), QString()},
        {Q("[1,"), QString()},
        {Q("{\"left\":\"a\",\"right\":\".\",\"limit\":NaN}"), QString()},
        {QString::fromUtf8("{\"left\":\"a\",\"right\":\".\"}\0 x", 27), QString()},
        {Q("{\"left\":\"a\",\"right\":\".\",\"x\":") + Q("[").repeated(70) + Q("]").repeated(70) + Q("}"), QString()},
    };
    for (const FailureCase& c : cases) {
        const DiffParseResult result = DiffResultParser::TryParse(c.Json);
        // Cut to 60 characters so that the deeply nested case does not flood the failure output.
        const std::string json = c.Json ? c.Json->left(60).toStdString() : "(none)";
        EXPECT_FALSE(result.Ok()) << json;
        // Reader messages are not compared word for word. They must carry a position
        // ("LineNumber") and must not be one of the fixed texts, which shows that the failure came
        // from reading and not from a later check.
        if (c.Error.isEmpty()) {
            EXPECT_FALSE(result.Error.isEmpty()) << json;
            EXPECT_NE(result.Error, notObject) << json;
            EXPECT_FALSE(result.Error.startsWith(Q("Diff JSON does not"))) << json;
            EXPECT_TRUE(result.Error.contains(Q("LineNumber"))) << result.Error.toStdString();
        } else {
            EXPECT_EQ(result.Error, c.Error) << json;
        }
    }
}

TEST(DiffResultParserTest, ReadsTheCommandsDocument) {
    const DiffResultModel model = ParseOk(Q(R"({
  "space": "main",
  "left": "@0",
  "right": ".",
  "prefix": null,
  "summary": { "rightOnly": 3, "leftOnly": 0, "changed": 1, "unchanged": 2 },
  "rightOnly": [ "d", "d/x", "b.txt" ],
  "leftOnly": [],
  "changed": [ "a.txt" ],
  "truncated": false,
  "limit": 200
})"));
    EXPECT_EQ(model.Space, Q("main"));
    EXPECT_EQ(model.LeftSpace, std::nullopt);
    EXPECT_EQ(model.Left, Q("@0"));
    EXPECT_EQ(model.Right, Q("."));
    // An explicit null reads the same as a key that is absent, like leftSpace above.
    EXPECT_EQ(model.Prefix, std::nullopt);
    // The members are in the order left only, right only, changed, unchanged, unlike the JSON,
    // which gives rightOnly first.
    EXPECT_EQ(model.Summary, (DiffSummaryModel{0, 3, 1, 2}));
    EXPECT_EQ(model.RightOnly.ToStringList(), (QStringList{Q("d"), Q("d/x"), Q("b.txt")}));
    EXPECT_TRUE(model.LeftOnly.isEmpty());
    EXPECT_EQ(model.Changed.ToStringList(), QStringList{Q("a.txt")});
    EXPECT_FALSE(model.Truncated);
    EXPECT_EQ(model.Limit, 200);
}

TEST(DiffResultParserTest, ToleratesWrongKindsAndAlternativeKeys) {
    // A list key of the wrong kind falls through to its alternative; non-string and blank elements
    // are skipped; paths stay as written (blanks inside, '\', duplicates, other scripts).
    DiffResultModel model = ParseOk(Q(R"({"left":"a","right":".","leftOnly":"x",
        "removed":["x","",7,"  ","y",null,["z"],{"k":"w"}],
        "added":[" a ","a\\b","a\\b","ü/日本"],
        "changed":{"a":1},"modified":["m"]})"));
    EXPECT_EQ(model.LeftOnly.ToStringList(), (QStringList{Q("x"), Q("y")}));
    EXPECT_EQ(model.RightOnly.ToStringList(), (QStringList{Q(" a "), Q("a\\b"), Q("a\\b"), Q("ü/日本")}));
    EXPECT_EQ(model.Changed.ToStringList(), QStringList{Q("m")});

    // Counts: only integer literals count; the summary must be an object.
    model = ParseOk(Q(R"({"left":"a","right":".","summary":{"leftOnly":1e3,"removed":3,"rightOnly":"5","added":4,
        "changed":99999999999999999999,"modified":7,"unchanged":5.0}})"));
    // Each unusable count falls through to its alternative key: 1e3 gives way to removed 3, "5" to
    // added 4, and the 20-digit number, too large for 64 bits, to modified 7. 5.0 has no
    // alternative here and becomes 0.
    EXPECT_EQ(model.Summary, (DiffSummaryModel{3, 4, 7, 0}));
    model = ParseOk(Q(R"({"left":"a","right":".","summary":{"leftOnly":"x","removed":3,"changed":-0,"unchanged":-9223372036854775808}})"));
    // "-0" is an integer literal and counts as 0, and the smallest 64-bit value is still in range.
    EXPECT_EQ(model.Summary, (DiffSummaryModel{3, 0, 0, INT64_MIN}));
    for (const char* summary : {"[1,2]", "5", "\"x\"", "null"}) {
        model = ParseOk(Q(R"({"left":"a","right":".","summary":)") + Q(summary) + Q("}"));
        EXPECT_EQ(model.Summary, DiffSummaryModel{}) << summary;
    }

    // The limit keeps its low 32 bits; fractions and exponents are not integers.
    const struct {
        const char* Literal;
        // 4294967297 is 2^32 + 1, so its low 32 bits are 1; 2147483648 is 2^31, which sets just
        // the sign bit and gives INT32_MIN. The 20-digit literal does not fit 64 bits either, so
        // it yields 0 instead of being cut down.
        std::int32_t Limit;
    } limits[] = {{"200", 200}, {"200.0", 0}, {"1e3", 0}, {"-1", -1}, {"4294967297", 1},
                  {"2147483648", INT32_MIN}, {"99999999999999999999", 0}, {"\"200\"", 0}};
    for (const auto& limit : limits) {
        model = ParseOk(Q(R"({"left":"a","right":".","limit":)") + Q(limit.Literal) + Q("}"));
        EXPECT_EQ(model.Limit, limit.Limit) << limit.Literal;
    }

    // Optional values are not converted: the string "true" is not a true flag, and a number or an
    // array does not become a text.
    model = ParseOk(Q(R"({"left":"a","right":".","truncated":"true","prefix":7,"space":["m"]})"));
    EXPECT_FALSE(model.Truncated);
    EXPECT_EQ(model.Prefix, std::nullopt);
    EXPECT_EQ(model.Space, std::nullopt);
    model = ParseOk(Q(R"({"left":"a","right":".","truncated":true,"prefix":"src/"})"));
    EXPECT_TRUE(model.Truncated);
    EXPECT_EQ(model.Prefix, Q("src/"));

    // A key given twice counts with its later value.
    model = ParseOk(Q(R"({"left":"a","right":".","changed":["one"],"left":"b","changed":["two","three"]})"));
    EXPECT_EQ(model.Left, Q("b"));
    // The later list replaces the earlier one; the two are not merged, so "one" is gone.
    EXPECT_EQ(model.Changed.ToStringList(), (QStringList{Q("two"), Q("three")}));
}

TEST(DiffResultParserTest, BuildsTheWindowRequest) {
    const QString root = Q("/home/u/work");
    // An empty Error marks a case that must succeed; Left and Right are compared in those cases
    // alone.
    struct Case {
        const char* Json;
        QString Error;
        DiffLaunchSide Left;
        DiffLaunchSide Right;
    };
    const DiffLaunchSide workspace{DiffLaunchSideKind::Workspace, std::nullopt, std::nullopt};
    // A side's own space wins, and a missing or empty one falls back to "space": leftSpace "" with
    // space "main" gives main. A workspace selector needs no space, but ".." is not one, so it is
    // taken as a snapshot and fails without a space for the right side.
    const Case cases[] = {
        {R"({"space":"main","left":"@1","right":"@0"})", {}, {DiffLaunchSideKind::Snapshot, Q("main"), Q("@1")},
         {DiffLaunchSideKind::Snapshot, Q("main"), Q("@0")}},
        {R"({"leftSpace":"a","rightSpace":"b","left":"x","right":"y"})", {}, {DiffLaunchSideKind::Snapshot, Q("a"), Q("x")},
         {DiffLaunchSideKind::Snapshot, Q("b"), Q("y")}},
        {R"({"space":"main","leftSpace":"","left":"x","right":"y"})", {}, {DiffLaunchSideKind::Snapshot, Q("main"), Q("x")},
         {DiffLaunchSideKind::Snapshot, Q("main"), Q("y")}},
        {R"({"leftSpace":"m","left":"x","right":" ./ "})", {}, {DiffLaunchSideKind::Snapshot, Q("m"), Q("x")}, workspace},
        {R"({"leftSpace":"m","left":"x","right":".\\"})", {}, {DiffLaunchSideKind::Snapshot, Q("m"), Q("x")}, workspace},
        {R"({"left":"a","right":"..","leftSpace":"m"})", Q("Right snapshot space could not be resolved from diff JSON."), {}, {}},
        {R"({"left":"a","right":".","rightSpace":"m"})", Q("Left snapshot space could not be resolved from diff JSON."), {}, {}},
        {R"({"left":"a"})", Q("Diff JSON does not contain 'right'."), {}, {}},
    };
    for (const Case& c : cases) {
        const DiffWindowRequestResult result =
            DiffResultParser::TryBuildWindowRequest(root, Q("kavel diff main x ."), Q(c.Json));
        EXPECT_EQ(result.Error, c.Error) << c.Json;
        // A refused case has no request to look into, so the loop moves on before Request is
        // dereferenced.
        if (!c.Error.isEmpty()) {
            EXPECT_FALSE(result.Ok()) << c.Json;
            continue;
        }
        ASSERT_TRUE(result.Ok()) << c.Json;
        EXPECT_EQ(result.Request->WorkspaceRoot, root);
        EXPECT_EQ(result.Request->CommandText, Q("kavel diff main x ."));
        EXPECT_EQ(result.Request->Left, c.Left) << c.Json;
        EXPECT_EQ(result.Request->Right, c.Right) << c.Json;
    }
    // A blank root is refused even though the JSON is the valid first case.
    EXPECT_EQ(DiffResultParser::TryBuildWindowRequest(Q("  "), std::nullopt, Q(cases[0].Json)).Error,
              Q("Workspace root is not set."));
    const DiffWindowRequestResult noCommand = DiffResultParser::TryBuildWindowRequest(root, std::nullopt, Q(cases[0].Json));
    ASSERT_TRUE(noCommand.Ok());
    EXPECT_EQ(noCommand.Request->CommandText, QString());
}

// Blanks around the selector are ignored, but not inside it, so " ./ " counts and ". /" does not.
// One trailing slash of either kind is accepted; a second one is not.
TEST(DiffResultParserTest, WorkspaceSelectors) {
    for (const char* text : {".", "./", ".\\", " ./ ", "\t.\n"}) {
        EXPECT_TRUE(DiffResultParser::IsWorkspaceSelector(Q(text))) << text;
    }
    for (const char* text : {"", "..", "./a", "@0", ". /", ".//"}) {
        EXPECT_FALSE(DiffResultParser::IsWorkspaceSelector(Q(text))) << text;
    }
    EXPECT_FALSE(DiffResultParser::IsWorkspaceSelector(std::nullopt));
}

TEST(SnapshotSelectorTextTest, DisplayAndCommandLineForms) {
    // '@' followed by a number that fits a signed 32-bit integer stays on the command line;
    // otherwise the '@' is dropped, so 2147483647 keeps it and 2147483648 loses it. Display drops
    // a leading '@' in both cases but does not trim: " @0 " starts with a blank and is shown
    // unchanged, while the command line gets "@0".
    const struct {
        std::optional<QString> Text;
        QString Cli;
        QString Display;
    } cases[] = {
        {std::nullopt, Q(""), Q("")},
        {Q(""), Q(""), Q("")},
        {Q("   "), Q(""), Q("")},
        {Q(" @0 "), Q("@0"), Q(" @0 ")},
        {Q("@0"), Q("@0"), Q("0")},
        {Q("@12"), Q("@12"), Q("12")},
        {Q("@-1"), Q("@-1"), Q("-1")},
        {Q("@+3"), Q("@+3"), Q("+3")},
        {Q("@ 5"), Q("@ 5"), Q(" 5")},
        {Q("@2147483647"), Q("@2147483647"), Q("2147483647")},
        {Q("@2147483648"), Q("2147483648"), Q("2147483648")},
        {Q("@99999999999"), Q("99999999999"), Q("99999999999")},
        {Q("@abc"), Q("abc"), Q("abc")},
        {Q("@"), Q(""), Q("")},
        {Q("abc"), Q("abc"), Q("abc")},
        {Q("20260301T091502123Z-ab"), Q("20260301T091502123Z-ab"), Q("20260301T091502123Z-ab")},
    };
    for (const auto& c : cases) {
        const std::string text = c.Text ? c.Text->toStdString() : "(none)";
        EXPECT_EQ(SnapshotSelectorText::NormalizeForCli(c.Text), c.Cli) << text;
        EXPECT_EQ(SnapshotSelectorText::NormalizeForDisplay(c.Text), c.Display) << text;
    }
}

} // namespace
} // namespace kavel::gui
