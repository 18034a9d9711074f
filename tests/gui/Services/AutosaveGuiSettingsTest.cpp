/*
 * Tests loading and saving of a workspace's autosave settings. Each test writes JSON into a
 * temporary workspace, goes through the service and then compares the loaded values or the exact
 * bytes on disk. Values are normalised both on the way in and on the way out, so a hand-edited
 * file and a setting made in code end up in the same form. The later tests cover the move from the
 * older gui.json, folder names with blanks, and the places where saving must leave the disk alone.
 */
#include "gui/Services/AutosaveGuiSettings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

using kavel::test::Exists;
using kavel::test::ReadFile;
using kavel::test::TempDir;
using kavel::test::WriteFile;

class AutosaveGuiSettingsTest : public ::testing::Test {
protected:
    // Writing this file also creates the .kavel folder, which create_symlink in the last test
    // needs because it makes no parent folders.
    void SetUp() override { kavel::test::WriteFile(m_ws / ".kavel/config.json", "{}"); }
    QString Ws() const { return QString::fromStdString(m_ws.Path()); }
    AutosaveGuiSettings LoadFile(const std::string& json) const {
        WriteFile(m_ws / ".kavel/autosave_setting.json", json);
        return m_service.Load(Ws());
    }

    TempDir m_ws;
    KavelGuiPathService m_paths;
    // Built from the address of m_paths, so it has to stay declared after it: members are
    // constructed in order and destroyed in reverse.
    AutosaveGuiSettingsService m_service{&m_paths};
};

TEST_F(AutosaveGuiSettingsTest, IntervalsLoadNormalised) {
    // An interval goes down to the nearest allowed step: 45 lies between 30 and 60 and gives 30, 7
    // gives 5. Anything below the first step gives 1, and so do a fraction, a number in quotes and
    // 3000000000, which does not fit a 32-bit int.
    const std::pair<const char*, int> cases[] = {{"2", 1}, {"45", 30}, {"600", 60}, {"-5", 1}, {"7", 5},
                                                 {"3", 3}, {"2.5", 1}, {"\"15\"", 1}, {"3000000000", 1}};
    for (const auto& [json, minutes] : cases) {
        EXPECT_EQ(LoadFile(std::string(R"({"autosave":{"intervalMinutes":)") + json + "}}").IntervalMinutes, minutes) << json;
    }
}

// Each member is judged by itself, so one bad value does not discard its neighbours. The string
// "true" leaves Enabled at false, while the real boolean beside it is taken; "FULL " is trimmed
// and lowered, and the unknown "x" falls back to "standard".
TEST_F(AutosaveGuiSettingsTest, MembersOfTheWrongTypeKeepTheirDefaults) {
    const auto loaded = LoadFile(R"({"other":1,"autosave":{"enabled":"true","autoNoteEnabled":false,"scanMode":"FULL ","detail":"x","more":[]}})");
    EXPECT_FALSE(loaded.Enabled);
    EXPECT_FALSE(loaded.AutoNoteEnabled);
    EXPECT_EQ(loaded.ScanMode, "full");
    EXPECT_EQ(loaded.Detail, "standard");
    // The fourth text is broken only by its trailing comma. Unreadable JSON and a well-formed file
    // of the wrong shape both give the full defaults instead of an error.
    for (const char* text : {"{}", "[]", "{\"autosave\":1}", "{\"autosave\":{},}", "not json"}) {
        EXPECT_EQ(LoadFile(text), AutosaveGuiSettings::CreateDefault()) << text;
    }
}

TEST_F(AutosaveGuiSettingsTest, SaveWritesNormalisedCrLfJsonThroughATemporaryFile) {
    AutosaveGuiSettings settings;
    settings.Enabled = true;
    settings.IntervalMinutes = 14;
    settings.ScanMode = " Full";
    settings.Detail = "DETAIL";
    m_service.Save(Ws(), settings);
    // The second save has to replace a file that already exists, and must give the same bytes
    // without leaving the temporary file behind. The interval 14 is written as 10.
    m_service.Save(Ws(), settings);
    EXPECT_EQ(ReadFile(m_ws / ".kavel/autosave_setting.json"),
              "{\r\n  \"autosave\": {\r\n    \"enabled\": true,\r\n    \"intervalMinutes\": 10,\r\n"
              "    \"autoNoteEnabled\": true,\r\n    \"scanMode\": \"full\",\r\n    \"detail\": \"detail\"\r\n  }\r\n}");
    EXPECT_FALSE(Exists(m_ws / ".kavel/autosave_setting.json.tmp"));
    EXPECT_EQ(m_service.Load(Ws()).IntervalMinutes, 10);
}

TEST_F(AutosaveGuiSettingsTest, TheLegacyFileMovesOnLoadAndGoesAfterSave) {
    WriteFile(m_ws / ".kavel/gui.json", R"({"autosave":{"enabled":true,"intervalMinutes":15}})");
    const auto loaded = m_service.Load(Ws());
    EXPECT_TRUE(loaded.Enabled);
    EXPECT_EQ(loaded.IntervalMinutes, 15);
    EXPECT_TRUE(Exists(m_ws / ".kavel/autosave_setting.json"));
    // The old file is put back first, so its absence afterwards is the work of Save, whatever Load
    // did with it.
    WriteFile(m_ws / ".kavel/gui.json", "{}");
    m_service.Save(Ws(), loaded);
    EXPECT_FALSE(Exists(m_ws / ".kavel/gui.json"));
}

// Two sibling folders differ only by a trailing blank. If the path were trimmed anywhere, loading
// "ws " would give the 60 of "ws" instead of 15, or saving would overwrite the wrong folder. A
// path of blanks alone names no folder and loads the defaults.
TEST_F(AutosaveGuiSettingsTest, AWorkspaceFolderEndingInASpaceIsReadAndWrittenAsItIs) {
    const QString plain = Ws() + "/ws";
    const QString spaced = plain + " ";
    WriteFile(m_ws / "ws/.kavel/autosave_setting.json", R"({"autosave":{"intervalMinutes":60}})");
    WriteFile(m_ws / "ws /.kavel/autosave_setting.json", R"({"autosave":{"intervalMinutes":15}})");
    EXPECT_EQ(m_service.Load(spaced).IntervalMinutes, 15);
    AutosaveGuiSettings settings;
    settings.IntervalMinutes = 5;
    m_service.Save(spaced, settings);
    EXPECT_EQ(m_service.Load(spaced).IntervalMinutes, 5);
    EXPECT_EQ(m_service.Load(plain).IntervalMinutes, 60);
    EXPECT_EQ(m_service.Load("  "), AutosaveGuiSettings::CreateDefault());
}

TEST_F(AutosaveGuiSettingsTest, SaveWritesNothingOutsideAWorkspaceOrThroughALink) {
    TempDir plain;
    // The folder has no .kavel, so Save returns quietly and does not create one.
    m_service.Save(QString::fromStdString(plain.Path()), std::nullopt);
    EXPECT_FALSE(Exists(plain / ".kavel"));

    TempDir elsewhere;
    WriteFile(elsewhere / "target.json", "keep");
    std::filesystem::create_symlink(elsewhere / "target.json", m_ws / ".kavel/autosave_setting.json");
    // A link in place of the settings file is an error, not something to follow or replace
    // silently; the target must keep its content.
    EXPECT_THROW(m_service.Save(Ws(), std::nullopt), IoError);
    EXPECT_EQ(ReadFile(elsewhere / "target.json"), "keep");
}

} // namespace
} // namespace kavel::gui::test
