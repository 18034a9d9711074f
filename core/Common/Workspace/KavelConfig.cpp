/*
 * Turns the text of config.json into optional settings, and those settings into usable numbers.
 * Parse does the reading; TryParse wraps it to report content errors as messages, and TryLoad
 * wraps it to treat an absent or unusable file as no settings. The Effective functions then apply
 * defaults and limits, so a value that parsed may still be out of range until it has passed
 * through them.
 */
#include "core/Common/Workspace/KavelConfig.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Json/JsonReader.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

namespace {

std::string OptionalText(const std::optional<std::int32_t>& value) {
    return value ? std::to_string(*value) : std::string();
}

// Applies one member value to a setting: null clears, a 32-bit integer token sets, anything else
// leaves the setting as it was.
void Apply(const JsonValue& value, std::optional<std::int32_t>& setting) {
    if (value.IsNull()) {
        setting.reset();
    } else if (auto number = JsonReader::TryGetInt32(value)) {
        setting = *number;
    }
}

} // namespace

std::string KavelConfig::ToString() const {
    return "KavelConfig { DefaultParallelism = " + OptionalText(DefaultParallelism) +
           ", ZstdLevel = " + OptionalText(ZstdLevel) + " }";
}

std::optional<KavelConfig> KavelConfig::Parse(std::string_view text) {
    const JsonParseResult parsed = JsonReader::Parse(text, JsonRootKind::ObjectOnly);
    if (parsed.Status == JsonParseStatus::NotObject) return std::nullopt;
    if (parsed.Status == JsonParseStatus::Malformed) throw InvalidDataError(parsed.ErrorMessage);
    KavelConfig config;
    for (auto it = parsed.Document.MemberBegin(); it != parsed.Document.MemberEnd(); ++it) {
        const std::string_view name = JsonReader::StringView(it->name);
        // Members are applied in document order to the same config: "zstdLevel": 9 followed by
        // "ZSTDLEVEL": "x" stays 9, while a following null makes it unset again.
        if (TextUtil::EqualsOrdinalIgnoreCase(name, kDefaultParallelismName)) {
            Apply(it->value, config.DefaultParallelism);
        } else if (TextUtil::EqualsOrdinalIgnoreCase(name, kZstdLevelName)) {
            Apply(it->value, config.ZstdLevel);
        }
    }
    return config;
}

KavelConfigParseResult KavelConfig::TryParse(std::string_view text) {
    KavelConfigParseResult result;
    if (TextUtil::IsBlank(text)) {
        result.ErrorMessage = "Config file is empty.";
        return result;
    }
    // Only InvalidDataError becomes a message; other exceptions, such as a failed allocation, pass
    // to the caller.
    try {
        auto config = Parse(text);
        if (!config) {
            result.ErrorMessage = "Config JSON must be an object.";
            return result;
        }
        result.Success = true;
        result.Config = *config;
    } catch (const InvalidDataError& e) {
        result.ErrorMessage = std::string("JSON parse error: ") + e.what();
    }
    return result;
}

std::optional<KavelConfig> KavelConfig::TryLoad(std::string_view workspaceRoot) {
    // Stands outside the try so that the error for a blank root reaches the caller instead of
    // turning into "no settings".
    const std::string path = KavelPaths::GetConfigFilePath(workspaceRoot);
    try {
        const auto bytes = posix::TryReadAllText(path, posix::FollowLinks::No, KavelPaths::kSettingsFileMaxBytes);
        if (!bytes) return std::nullopt;
        const std::string text = TextUtil::DecodeText(*bytes);
        if (TextUtil::IsBlank(text)) return std::nullopt;
        return Parse(text);
    } catch (const std::exception& error) {
        // A machine that ran out is no answer: the defaults in the settings' place would be
        // written back by an update.
        if (ResourceFailure::IsResourceFailure(error)) throw;
        return std::nullopt;
    }
}

int KavelConfig::EffectiveParallelism(const std::optional<KavelConfig>& config, int processorCount) noexcept {
    if (processorCount <= 0) return 1;
    int workers = kDefaultParallelism;
    if (config && config->DefaultParallelism && *config->DefaultParallelism > 0) workers = *config->DefaultParallelism;
    // A set value of 16 on 4 processors gives 4; an unset one on 12 gives 8; a set -3 counts as
    // unset and also starts from 8.
    const int result = workers < processorCount ? workers : processorCount;
    return result < 1 ? 1 : result;
}

int KavelConfig::BuiltInDefaultParallelism(std::string_view workspaceRoot) {
    return EffectiveParallelism(TryLoad(workspaceRoot), posix::ProcessorCount());
}

int KavelConfig::EffectiveZstdLevel(const std::optional<KavelConfig>& config) noexcept {
    const int level = config && config->ZstdLevel ? *config->ZstdLevel : kDefaultZstdLevel;
    // An out-of-range level moves to the nearest limit instead of falling back to the default: 0
    // gives 1 and 40 gives 22.
    if (level < kMinZstdLevel) return kMinZstdLevel;
    if (level > kMaxZstdLevel) return kMaxZstdLevel;
    return level;
}

int KavelConfig::BuiltInDefaultZstdLevel(std::string_view workspaceRoot) {
    return EffectiveZstdLevel(TryLoad(workspaceRoot));
}

} // namespace kavel
