/*
 * Checks how activity settings are read from JSON text, brought into range, and kept in a file
 * below a workspace folder. The text cases go through one helper that parses, normalises, and
 * falls back to the defaults when parsing gives nothing, so each case judges the settings a caller
 * would end up with. The file cases work in temporary directories and compare the stored bytes
 * after a call, because creating the file must not disturb one that is already there. The last
 * test puts symbolic links into the path, where reading must give defaults and creating must
 * throw.
 */
#include "core/Features/Activity/ActivitySettings.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using test::TempDir;

// TryParse gives no value when it rejects the text as a whole, and the defaults then stand in.
// Since enabled is false by default, a false result alone does not tell a rejected text from an
// ignored value.
ActivitySettings Parse(const std::string& text) {
    auto parsed = ActivitySettings::TryParse(text);
    return parsed ? ActivitySettings::Normalize(*parsed) : ActivitySettings::CreateDefault();
}

TEST(ActivitySettingsTest, DefaultFileReadsBackAsDefaultsWithAndWithoutByteOrderMark) {
    const std::string text = ActivitySettings::DefaultFileText();
    // The comparison is byte for byte: a UTF-8 byte order mark, two-space indents and no newline
    // after the closing brace. Adding a setting or changing a default means changing this literal
    // too.
    EXPECT_EQ(text,
              "\xEF\xBB\xBF{\n"
              "  \"enabled\": false,\n"
              "  \"maxCommandLineChars\": 256,\n"
              "  \"maxErrorMessageChars\": 512,\n"
              "  \"retentionDays\": 180,\n"
              "  \"maxEntries\": 100000,\n"
              "  \"maxDatabaseBytes\": 134217728,\n"
              "  \"defaultListLimit\": 50,\n"
              "  \"maxListLimit\": 500,\n"
              "  \"shortIdChars\": 12,\n"
              "  \"pruneOnAppend\": true,\n"
              "  \"failureMode\": \"bestEffort\"\n"
              "}");
    // Asserted first because the lines below dereference the optional.
    ASSERT_TRUE(ActivitySettings::TryParse(text).has_value());
    EXPECT_EQ(*ActivitySettings::TryParse(text), ActivitySettings::CreateDefault());
    // Dropping three bytes removes the whole byte order mark, so the text starts at the brace.
    EXPECT_EQ(*ActivitySettings::TryParse(text.substr(3)), ActivitySettings::CreateDefault());
}

TEST(ActivitySettingsTest, LenientReadingAndNormalising) {
    struct Case {
        const char* name;
        std::string text;
        std::function<bool(const ActivitySettings&)> check;
    };
    // Used by the cases whose text breaks inside the object. There enabled was already read as
    // true, so comparing the whole object shows that nothing read before the break survives.
    const ActivitySettings defaults;
    // An out-of-range value is replaced by its default, not moved to the bound: 10 command line
    // characters give 256, and 1048575 database bytes give 134217728 while 1048576 is kept. A
    // value of the wrong kind, such as a quoted true, 50.5 or 5e1, is ignored by itself, so
    // shortIdChars 8 beside it still counts.
    const Case cases[] = {
        {"comments and trailing commas", "// c\n{ /* b */ \"enabled\": true, \"maxEntries\": 7, }",
         [](const auto& s) { return s.Enabled && s.MaxEntries == 7; }},
        {"string true is not true", R"({"enabled": "true"})", [](const auto& s) { return !s.Enabled; }},
        {"too small becomes default, not bound", R"({"maxCommandLineChars": 10})",
         [](const auto& s) { return s.MaxCommandLineChars == 256; }},
        {"zero error chars stays", R"({"maxErrorMessageChars": 0})", [](const auto& s) { return s.MaxErrorMessageChars == 0; }},
        {"small max list limit keeps default page", R"({"maxListLimit": 20})",
         [](const auto& s) { return s.MaxListLimit == 20 && s.DefaultListLimit == 50; }},
        {"database bytes below 1 MiB", R"({"maxDatabaseBytes": 1048575})",
         [](const auto& s) { return s.MaxDatabaseBytes == 134217728; }},
        {"database bytes at 1 MiB", R"({"maxDatabaseBytes": 1048576})", [](const auto& s) { return s.MaxDatabaseBytes == 1048576; }},
        {"64-bit database bytes", R"({"maxDatabaseBytes": 1099511627776})",
         [](const auto& s) { return s.MaxDatabaseBytes == 1099511627776LL; }},
        {"failure mode forced", R"({"failureMode": "strict"})", [](const auto& s) { return s.FailureMode == "bestEffort"; }},
        {"other key case ignored", R"({"Enabled": true})", [](const auto& s) { return !s.Enabled; }},
        {"fraction ignored", R"({"maxEntries": 50.5, "shortIdChars": 8})",
         [](const auto& s) { return s.MaxEntries == 100000 && s.ShortIdChars == 8; }},
        {"exponent ignored", R"({"maxEntries": 5e1})", [](const auto& s) { return s.MaxEntries == 100000; }},
        {"beyond 32 bits ignored", R"({"maxEntries": 4294967296})", [](const auto& s) { return s.MaxEntries == 100000; }},
        {"later duplicate wins", R"({"enabled": true, "enabled": false, "retentionDays": 3, "retentionDays": 4})",
         [](const auto& s) { return !s.Enabled && s.RetentionDays == 4; }},
        {"nested unknown values skipped", R"({"x": {"enabled": false, "y": [1, {"z": 2}]}, "enabled": true})",
         [](const auto& s) { return s.Enabled; }},
        {"anything after the object ignored", "{\"enabled\": true} trailing garbage {",
         [](const auto& s) { return s.Enabled; }},
        {"top-level array", "[{\"enabled\": true}]", [](const auto& s) { return !s.Enabled; }},
        {"empty text", "", [](const auto& s) { return !s.Enabled; }},
        {"cut off inside the object", "{\"enabled\": true, \"maxEntries\": 3", [=](const auto& s) { return s == defaults; }},
        {"syntax error inside", "{\"enabled\": true,, }", [=](const auto& s) { return s == defaults; }},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.check(Parse(c.text))) << c.name;
    }
    // The 70 arrays are properly closed and belong to an unknown key, so the depth alone makes
    // TryParse give nothing.
    std::string deep = "{\"a\": ";
    for (int i = 0; i < 70; ++i) deep += "[";
    for (int i = 0; i < 70; ++i) deep += "]";
    deep += ", \"enabled\": true}";
    EXPECT_FALSE(ActivitySettings::TryParse(deep).has_value()) << "nesting beyond 64 levels";
}

TEST(ActivitySettingsTest, EnsureFileWritesDefaultsOnceAndNeverRewrites) {
    TempDir dir;
    // Only the outer folder is made here; the activity folder below it is left for EnsureFile to
    // create.
    posix::MakeDirectory(dir / ".kavel");
    const std::string path = dir / ".kavel/activity/settings.json";
    EXPECT_FALSE(ActivitySettings::LoadOrDefault(dir.Path()).Enabled);
    EXPECT_EQ(ActivitySettings::EnsureFile(dir.Path()), ActivitySettings::CreateDefault());
    EXPECT_EQ(test::ReadFile(path), ActivitySettings::DefaultFileText());

    // A file cut off in the middle of a word is answered with the defaults, but its bytes stay as
    // they are, so a half-finished edit is not lost.
    test::WriteFile(path, "{\"enabled\": tru");
    EXPECT_EQ(ActivitySettings::EnsureFile(dir.Path()), ActivitySettings::CreateDefault());
    EXPECT_EQ(test::ReadFile(path), "{\"enabled\": tru");

    test::WriteFile(path, "{\"enabled\": true, \"shortIdChars\": 6}");
    const ActivitySettings loaded = ActivitySettings::LoadOrDefault(dir.Path());
    EXPECT_TRUE(loaded.Enabled);
    EXPECT_EQ(loaded.ShortIdChars, 6);
}

TEST(ActivitySettingsTest, LinksInTheActivityPathAreRefused) {
    TempDir outside;
    // The target says true while the default is false, so a read that followed the link would be
    // noticed.
    test::WriteFile(outside / "settings.json", "{\"enabled\": true}");

    // The settings file itself is a link: read as defaults, never written through.
    TempDir dir;
    posix::MakeDirectories(dir / ".kavel/activity");
    posix::CreateSymlink(outside / "settings.json", dir / ".kavel/activity/settings.json");
    EXPECT_FALSE(ActivitySettings::LoadOrDefault(dir.Path()).Enabled);
    EXPECT_THROW(ActivitySettings::EnsureFile(dir.Path()), IoError);

    // The activity folder is a link to a folder outside the workspace.
    TempDir dir2;
    TempDir target;
    posix::MakeDirectory(dir2 / ".kavel");
    // Here settings.json is no link itself, one of its parent folders is. Checking just the last
    // part of the path would let the file be created in the target.
    posix::CreateSymlink(target.Path(), dir2 / ".kavel/activity");
    EXPECT_THROW(ActivitySettings::EnsureFile(dir2.Path()), IoError);
    EXPECT_FALSE(test::Exists(target / "settings.json"));

    // A dangling link where the file would be created.
    TempDir dir3;
    posix::MakeDirectories(dir3 / ".kavel/activity");
    // The link's target does not exist, so an existence check that follows links would call the
    // path free, and a plain create would then make new.json outside the workspace.
    posix::CreateSymlink(outside / "new.json", dir3 / ".kavel/activity/settings.json");
    EXPECT_THROW(ActivitySettings::EnsureFile(dir3.Path()), IoError);
    EXPECT_FALSE(test::Exists(outside / "new.json"));
    EXPECT_EQ(test::ReadFile(outside / "settings.json"), "{\"enabled\": true}");
}

} // namespace
} // namespace kavel
