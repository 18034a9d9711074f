#pragma once
// The workspace settings file .kavel/config.json: an optional JSON object with two members,
// matched ignoring case (any other member, at any depth, is ignored):
//
//   "defaultParallelism"  integer or null  default worker count of the parallel commands
//   "zstdLevel"           integer or null  zstd level of new chunk files
//
// The file is read tolerantly (comments, trailing commas, nothing read after the closing brace);
// a missing, empty or broken file means the built-in defaults. Thread-safe: no shared state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavel {

struct KavelConfigParseResult;

struct KavelConfig {
    // Stored on disk: member names of config.json.
    static constexpr const char* kDefaultParallelismName = "defaultParallelism";
    static constexpr const char* kZstdLevelName = "zstdLevel";
    // Built-in defaults and limits.
    static constexpr int kDefaultParallelism = 8;
    static constexpr int kDefaultZstdLevel = 4;
    static constexpr int kMinZstdLevel = 1;
    static constexpr int kMaxZstdLevel = 22;

    // An absent value means the setting is not set.
    std::optional<std::int32_t> DefaultParallelism;
    std::optional<std::int32_t> ZstdLevel;

    bool operator==(const KavelConfig&) const = default;
    // "KavelConfig { DefaultParallelism = 8, ZstdLevel =  }"
    std::string ToString() const;

    // The settings of text; nothing when the top-level value is not an object. Malformed JSON
    // throws InvalidDataError with the reader's description. Per member in order: null clears the
    // setting, an integer token that fits 32 bits sets it, anything else leaves it as it was; a
    // member given twice takes its later usable value.
    static std::optional<KavelConfig> Parse(std::string_view text);
    // Never throws for bad content. Failures: "Config file is empty.", "Config JSON must be an
    // object.", "JSON parse error: <description>".
    static KavelConfigParseResult TryParse(std::string_view text);
    // The workspace's settings; nothing when the file is missing, blank, unreadable or does not
    // parse. A blank root throws (as PathText::NormalizeRoot), and so does a read that met a
    // resource failure (ResourceFailure: memory, descriptors), which says nothing of the file.
    static std::optional<KavelConfig> TryLoad(std::string_view workspaceRoot);

    // The effective worker count: the set DefaultParallelism when above 0, else 8, capped at the
    // processor count; at least 1.
    static int BuiltInDefaultParallelism(std::string_view workspaceRoot);
    static int EffectiveParallelism(const std::optional<KavelConfig>& config, int processorCount) noexcept;
    // The effective zstd level: the set ZstdLevel, else 4, clamped to 1..22.
    static int BuiltInDefaultZstdLevel(std::string_view workspaceRoot);
    static int EffectiveZstdLevel(const std::optional<KavelConfig>& config) noexcept;
};

// The outcome of KavelConfig::TryParse.
struct KavelConfigParseResult {
    bool Success = false;
    KavelConfig Config;        // on success
    std::string ErrorMessage;  // on failure
};

} // namespace kavel
