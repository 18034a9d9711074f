/*
 * Follows the workspace settings from JSON text to effective values and back to disk. The
 * KavelConfig tests parse text into two optional numbers and then apply limits and defaults; the
 * ConfigServiceTest fixture diagnoses, updates and saves the file inside a temporary workspace.
 * Parsing keeps out-of-range numbers as they are, limits apply when a value is used, and saving
 * refuses them. File contents are compared byte for byte, and folder listings show whether a save
 * left anything behind.
 */
#include "core/Common/Workspace/ConfigService.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using Cfg = std::optional<KavelConfig>;

// Each row gives a text and the two settings expected from it, where {} means unset. A setting of
// the wrong type leaves the parse successful and only that setting unset.
TEST(KavelConfigTest, ParseTable) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> parallelism, level;
    };
    // Only integer notation that fits 32 bits counts: 4.0 and 1e1 are whole numbers but stay
    // unset, and 2147483648 is one past the maximum. -3 is kept because range is not judged here.
    // Names match in any letter case, comments and a trailing comma are allowed, and a zstdLevel
    // inside a nested object is not picked up.
    const Case cases[] = {
        {"{\"defaultParallelism\": 4, \"zstdLevel\": 9}", 4, 9},
        {"// comment\n{ /* c */ \"DEFAULTPARALLELISM\": 3, \"ZstdLevel\": 2, }", 3, 2},
        {"{\"defaultParallelism\": \"4\"}", {}, {}},
        {"{\"defaultParallelism\": 4.5}", {}, {}},
        {"{\"defaultParallelism\": 4.0}", {}, {}},
        {"{\"defaultParallelism\": 1e1}", {}, {}},
        {"{\"defaultParallelism\": 2147483648}", {}, {}},
        {"{\"defaultParallelism\": -3}", -3, {}},
        {"{\"defaultParallelism\": true, \"zstdLevel\": [1], \"x\": {\"zstdLevel\": 5}}", {}, {}},
        // the later usable value wins; unusable values leave the setting as it was; null clears
        {"{\"zstdLevel\": 5, \"zstdLevel\": \"x\"}", {}, 5},
        {"{\"zstdLevel\": 5, \"ZSTDLEVEL\": 6}", {}, 6},
        {"{\"zstdLevel\": 5, \"zstdLevel\": null}", {}, {}},
        {"{\"zstdLevel\": 3} trailing text is not read", {}, 3},
    };
    for (const auto& c : cases) {
        const auto parsed = KavelConfig::TryParse(c.text);
        // Stops at the first row that fails to parse, since its settings would mean nothing. The
        // text is printed to identify the row.
        ASSERT_TRUE(parsed.Success) << c.text << ": " << parsed.ErrorMessage;
        EXPECT_EQ(parsed.Config.DefaultParallelism, c.parallelism) << c.text;
        EXPECT_EQ(parsed.Config.ZstdLevel, c.level) << c.text;
    }
}

TEST(KavelConfigTest, TryParseFailures) {
    EXPECT_EQ(KavelConfig::TryParse(" \r\n ").ErrorMessage, "Config file is empty.");
    EXPECT_EQ(KavelConfig::TryParse("[1, 2]").ErrorMessage, "Config JSON must be an object.");
    EXPECT_EQ(KavelConfig::TryParse("42").ErrorMessage, "Config JSON must be an object.");
    const auto unterminated = KavelConfig::TryParse("{\"zstdLevel\": 3");
    EXPECT_FALSE(unterminated.Success);
    // A result of 0 from rfind at position 0 means "starts with". The rest of the message comes
    // from the parser and is left open.
    EXPECT_EQ(unterminated.ErrorMessage.rfind("JSON parse error: ", 0), 0u) << unterminated.ErrorMessage;
    // The two failures differ: an unfinished array gives an empty result, an unfinished object
    // throws. A caller of Parse has to handle both.
    EXPECT_FALSE(KavelConfig::Parse("[").has_value());
    EXPECT_THROW(KavelConfig::Parse("{"), InvalidDataError);
}

TEST(KavelConfigTest, EffectiveValues) {
    auto withParallelism = [](std::optional<std::int32_t> p) { return Cfg(KavelConfig{p, std::nullopt}); };
    // The second argument is the upper limit. With 16, the unusable -3 falls back to 8, 64 is cut
    // to 16 and 2 is kept. An unset value with a limit of 4 gives 4, and a limit of 0 still gives
    // 1.
    EXPECT_EQ(KavelConfig::EffectiveParallelism(withParallelism(-3), 16), 8);
    EXPECT_EQ(KavelConfig::EffectiveParallelism(withParallelism(64), 16), 16);
    EXPECT_EQ(KavelConfig::EffectiveParallelism(withParallelism(2), 16), 2);
    EXPECT_EQ(KavelConfig::EffectiveParallelism(std::nullopt, 4), 4);
    EXPECT_EQ(KavelConfig::EffectiveParallelism(std::nullopt, 0), 1);
    auto withLevel = [](std::optional<std::int32_t> z) { return Cfg(KavelConfig{std::nullopt, z}); };
    // Levels are clamped to 1 through 22, so 0 becomes 1 rather than the default. The default of 4
    // is used just for an unset level.
    EXPECT_EQ(KavelConfig::EffectiveZstdLevel(withLevel(0)), 1);
    EXPECT_EQ(KavelConfig::EffectiveZstdLevel(withLevel(99)), 22);
    EXPECT_EQ(KavelConfig::EffectiveZstdLevel(withLevel(7)), 7);
    EXPECT_EQ(KavelConfig::EffectiveZstdLevel(std::nullopt), 4);

    test::TempDir dir;
    EXPECT_EQ(KavelConfig::BuiltInDefaultZstdLevel(dir.Path()), 4);  // no file
    // The file starts with a UTF-8 byte order mark, which must be skipped before parsing. The
    // result 22 proves that the file was read and its 99 clamped, as a failed read would give 4.
    test::WriteFile(KavelPaths::GetConfigFilePath(dir.Path()), "\xEF\xBB\xBF{\"zstdLevel\": 99}");
    EXPECT_EQ(KavelConfig::BuiltInDefaultZstdLevel(dir.Path()), 22);
    test::WriteFile(KavelPaths::GetConfigFilePath(dir.Path()), "{ broken");
    // A file that cannot be parsed acts like a missing one here: the default comes back and
    // nothing is thrown.
    EXPECT_EQ(KavelConfig::BuiltInDefaultZstdLevel(dir.Path()), 4);
    // The value depends on the machine, so only the lower bound can be checked.
    EXPECT_GE(KavelConfig::BuiltInDefaultParallelism(dir.Path()), 1);
}

class ConfigServiceTest : public ::testing::Test {
protected:
    std::string ConfigPath() const { return KavelPaths::GetConfigFilePath(m_dir.Path()); }
    std::string Root() const { return m_dir.Path(); }
    // Lists what lies in .kavel, so a test can show that config.json is alone there and no
    // temporary file remains.
    std::vector<std::string> KavelFolderNames() const {
        std::vector<std::string> names;
        for (const auto& e : posix::ListDirectory(KavelPaths::GetKavelRoot(Root()))) names.push_back(e.name);
        return names;
    }
    test::TempDir m_dir;
    CancellationToken m_token;
};

TEST_F(ConfigServiceTest, Diagnose) {
    auto d = ConfigService::Diagnose(Root());
    // A missing file is a status, not an exception, and the path is still filled in so that it can
    // be reported.
    EXPECT_EQ(d.Status, ConfigDiagnosticStatus::Missing);
    EXPECT_EQ(d.Path, ConfigPath());
    EXPECT_FALSE(d.Config.has_value());

    const std::pair<std::string, std::string> invalid[] = {
        {"[1]", "Config JSON must be an object."},
        {"   ", "Config file is empty."},
    };
    for (const auto& [text, message] : invalid) {
        test::WriteFile(ConfigPath(), text);
        d = ConfigService::Diagnose(Root());
        EXPECT_EQ(d.Status, ConfigDiagnosticStatus::Invalid);
        EXPECT_EQ(d.ErrorMessage, message);
    }
    test::WriteFile(ConfigPath(), "{\"defaultParallelism\": 0} stray");
    d = ConfigService::Diagnose(Root());
    EXPECT_EQ(d.Status, ConfigDiagnosticStatus::Valid);  // range limits are not applied here
    EXPECT_EQ(d.Config, (KavelConfig{0, std::nullopt}));
    // Unset values print as nothing, which explains the two spaces after "ZstdLevel =" and
    // "ErrorMessage =".
    EXPECT_EQ(d.ToString(), "ConfigDiagnosticResult { Path = " + ConfigPath() +
                                ", Status = Valid, Config = KavelConfig { DefaultParallelism = 0, ZstdLevel =  }, "
                                "ErrorMessage =  }");
    EXPECT_THROW(ConfigService::Diagnose(""), ArgumentNullError);
}

TEST_F(ConfigServiceTest, TemplateAndSerializedShape) {
    // Line ends are CRLF on every platform and none follows the closing brace. Changing either
    // alters the bytes of each saved file.
    EXPECT_EQ(ConfigService::TemplateText(), "{\r\n  \"defaultParallelism\": 8,\r\n  \"zstdLevel\": 4\r\n}");
    // Unset settings are written as null, which the parser reads back as unset, so saving and
    // loading agree.
    EXPECT_EQ(ConfigService::SerializeConfig(KavelConfig{}), "{\r\n  \"defaultParallelism\": null,\r\n  \"zstdLevel\": null\r\n}");
    // init replaces whatever is there, with no temporary file left behind
    test::WriteFile(ConfigPath(), "{\"zstdLevel\": 9}");
    ConfigService::WriteTemplate(Root(), m_token);
    EXPECT_EQ(test::ReadFile(ConfigPath()), ConfigService::TemplateText());
    EXPECT_EQ(KavelFolderNames(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigServiceTest, UpdateMergesWithTheLoadableSettings) {
    test::WriteFile(ConfigPath(), "{\"defaultParallelism\": 6}");
    // An empty argument means "keep what the file has": 6 stays and only the level is added.
    ConfigService::Update(Root(), std::nullopt, 9, m_token);
    EXPECT_EQ(test::ReadFile(ConfigPath()), "{\r\n  \"defaultParallelism\": 6,\r\n  \"zstdLevel\": 9\r\n}");

    test::WriteFile(ConfigPath(), "{ broken");
    // A broken file has nothing to keep, so the update replaces it and the setting that was not
    // given becomes null.
    ConfigService::Update(Root(), std::nullopt, 3, m_token);
    EXPECT_EQ(test::ReadFile(ConfigPath()), "{\r\n  \"defaultParallelism\": null,\r\n  \"zstdLevel\": 3\r\n}");

    // A fresh workspace without .kavel gets the folder.
    test::TempDir fresh;
    ConfigService::Update(fresh.Path(), 2, std::nullopt, m_token);
    EXPECT_EQ(KavelConfig::TryLoad(fresh.Path()), (KavelConfig{2, std::nullopt}));
}

TEST_F(ConfigServiceTest, FailedSavesLeaveTheFileAlone) {
    ConfigService::WriteTemplate(Root(), m_token);
    const std::string before = test::ReadFile(ConfigPath());
    try {
        // 23 is the first level above the range. Effective values would clamp it, but a save must
        // refuse it.
        ConfigService::Save(Root(), KavelConfig{std::nullopt, 23}, true, m_token);
        FAIL();
    } catch (const ArgumentOutOfRangeError& e) {
        EXPECT_STREQ(e.what(), "zstdLevel must be in [1, 22].");
    }
    try {
        ConfigService::Update(Root(), 0, std::nullopt, m_token);
        FAIL();
    } catch (const ArgumentOutOfRangeError& e) {
        EXPECT_STREQ(e.what(), "defaultParallelism must be > 0.");
    }
    CancellationSource source;
    source.Cancel();
    // The value 3 is valid, so only the cancelled token can cause this error.
    EXPECT_THROW(ConfigService::Update(Root(), 3, std::nullopt, source.Token()), OperationCanceledError);
    EXPECT_EQ(test::ReadFile(ConfigPath()), before);
    // None of the three refused saves may leave a temporary file in the folder.
    EXPECT_EQ(KavelFolderNames(), std::vector<std::string>{"config.json"});

    // Without overwrite an existing file stays; a link planted at the temporary name is never
    // written through.
    ConfigService::Save(Root(), KavelConfig{5, 5}, false, m_token);
    // Finding an existing file without permission to overwrite is not an error: the call returns
    // and the old text stays.
    EXPECT_EQ(test::ReadFile(ConfigPath()), before);
    const std::string outside = m_dir / "outside.txt";
    test::WriteFile(outside, "keep");
    // The temporary name is the config path plus ".tmp". With a link waiting there the save must
    // fail, leaving both the link's target and the config unchanged.
    posix::CreateSymlink(outside, ConfigPath() + ".tmp");
    EXPECT_THROW(ConfigService::Save(Root(), KavelConfig{5, 5}, true, m_token), IoError);
    EXPECT_EQ(test::ReadFile(outside), "keep");
    EXPECT_EQ(test::ReadFile(ConfigPath()), before);

    // A bare file name has no folder part, and such a path is refused.
    EXPECT_THROW(ConfigService::WriteRawJsonAtomic("config.json", "{}", true, m_token), InvalidOperationError);
}

} // namespace
} // namespace kavel
