/*
 * Reads, checks and writes a workspace's config file. Diagnose turns a missing, unreadable or
 * malformed file into a result instead of an exception. On the writing side, Update merges new
 * values into the loaded ones and calls Save, and both Save and WriteTemplate serialize to JSON
 * and end in WriteRawJsonAtomic, which puts the file in place in one step.
 */
#include "core/Common/Workspace/ConfigService.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Json/JsonWriter.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

namespace {

// Set explicitly so that the written bytes do not depend on the platform's own line ending.
constexpr const char* kNewLine = "\r\n";

void RequireRoot(std::string_view workspaceRoot) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentNullError("workspaceRoot");
}

// File.Exists: true for an existing entry that is not a folder (links followed).
bool FileExists(const std::string& path) {
    try {
        const auto status = posix::Stat(path);
        return status && status->kind != posix::FileKind::Directory;
    } catch (const std::exception&) {
        // A path that cannot be examined counts as absent: Diagnose then reports Missing, and
        // WriteRawJsonAtomic picks the placement that does not replace anything.
        return false;
    }
}

} // namespace

ConfigDiagnosticResult ConfigService::Diagnose(std::string_view workspaceRoot) {
    RequireRoot(workspaceRoot);
    ConfigDiagnosticResult result;
    result.Path = KavelPaths::GetConfigFilePath(workspaceRoot);
    if (!FileExists(result.Path)) {
        result.Status = ConfigDiagnosticStatus::Missing;
        return result;
    }
    std::string text;
    try {
        // The byte limit keeps an oversized file from being loaded whole, and the decoding sits
        // inside the try so that an IoError from either step gives Invalid.
        text = TextUtil::DecodeText(
            posix::ReadAllText(result.Path, posix::FollowLinks::No, KavelPaths::kSettingsFileMaxBytes));
    } catch (const IoError& e) {
        if (ResourceFailure::IsResourceFailure(e)) throw;  // the file is not to blame
        result.Status = ConfigDiagnosticStatus::Invalid;
        result.ErrorMessage = std::string("Failed to read config file: ") + e.what();
        return result;
    }
    KavelConfigParseResult parsed = KavelConfig::TryParse(text);
    if (parsed.Success) {
        result.Status = ConfigDiagnosticStatus::Valid;
        result.Config = parsed.Config;
    } else {
        result.Status = ConfigDiagnosticStatus::Invalid;
        result.ErrorMessage = std::move(parsed.ErrorMessage);
    }
    return result;
}

// An unset value passes. A parallelism of 1 is accepted and 0 refused. The range in the zstdLevel
// message is fixed text, so it must be changed together with kMinZstdLevel and kMaxZstdLevel.
void ConfigService::Validate(const KavelConfig& config) {
    if (config.DefaultParallelism && *config.DefaultParallelism <= 0) {
        throw ArgumentOutOfRangeError("DefaultParallelism", "defaultParallelism must be > 0.");
    }
    if (config.ZstdLevel && (*config.ZstdLevel < KavelConfig::kMinZstdLevel || *config.ZstdLevel > KavelConfig::kMaxZstdLevel)) {
        throw ArgumentOutOfRangeError("ZstdLevel", "zstdLevel must be in [1, 22].");
    }
}

// Writes both properties even when unset, as null, so the file shows which settings exist.
std::string ConfigService::SerializeConfig(const KavelConfig& config) {
    JsonWriter writer(JsonFormatting::Indented, kNewLine);
    writer.StartObject();
    writer.PropertyName(KavelConfig::kDefaultParallelismName);
    if (config.DefaultParallelism) writer.Int64(*config.DefaultParallelism); else writer.Null();
    writer.PropertyName(KavelConfig::kZstdLevelName);
    if (config.ZstdLevel) writer.Int64(*config.ZstdLevel); else writer.Null();
    writer.EndObject();
    return writer.TakeText();
}

std::string ConfigService::TemplateText() {
    // The values are passed by position and so depend on the order of KavelConfig's members.
    return SerializeConfig(KavelConfig{KavelConfig::kDefaultParallelism, KavelConfig::kDefaultZstdLevel});
}

// Replaces an existing config, so settings made earlier are lost.
void ConfigService::WriteTemplate(std::string_view workspaceRoot, const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    const std::string path = KavelPaths::GetConfigFilePath(workspaceRoot);
    posix::MakeDirectories(PathText::GetDirectoryName(path));
    WriteRawJsonAtomic(path, TemplateText(), true, token);
}

void ConfigService::Save(std::string_view workspaceRoot, const KavelConfig& config, bool overwrite,
                         const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    // Runs before anything touches the disk, so a refused config leaves neither a new folder nor a
    // changed file.
    Validate(config);
    const std::string path = KavelPaths::GetConfigFilePath(workspaceRoot);
    posix::MakeDirectories(PathText::GetDirectoryName(path));
    // With overwrite off and a file present, this returns without writing or telling the caller.
    WriteRawJsonAtomic(path, SerializeConfig(config), overwrite, token);
}

// An unset argument means keep, so a value cannot be cleared this way. With 4 and 3 in the file,
// passing only zstdLevel 9 writes 4 and 9. The whole file is rewritten, so anything besides the
// two settings is dropped.
void ConfigService::Update(std::string_view workspaceRoot, std::optional<std::int32_t> defaultParallelism,
                           std::optional<std::int32_t> zstdLevel, const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    const std::optional<KavelConfig> loaded = KavelConfig::TryLoad(workspaceRoot);
    KavelConfig merged;
    merged.DefaultParallelism = defaultParallelism ? defaultParallelism : (loaded ? loaded->DefaultParallelism : std::nullopt);
    merged.ZstdLevel = zstdLevel ? zstdLevel : (loaded ? loaded->ZstdLevel : std::nullopt);
    Save(workspaceRoot, merged, true, token);
}

// Steps: leave an existing file alone without overwrite; write "<path>.tmp" (never through a link
// planted there), flush it, move it over the target in one step (or into place without replacing
// when there is no target), flush the folder; always remove a left-over temporary file.
void ConfigService::WriteRawJsonAtomic(const std::string& path, std::string_view text, bool overwrite,
                                       const CancellationToken& token) {
    if (!overwrite && FileExists(path)) return;
    const std::string folder = PathText::GetDirectoryName(path);
    if (folder.empty()) throw InvalidOperationError("Invalid config path: '" + path + "'");
    token.ThrowIfCancellationRequested();
    // Depends on whether a target exists now, not on overwrite: a first write uses CreateOnly even
    // when overwriting is allowed.
    const posix::DurablePlacement placement =
        FileExists(path) ? posix::DurablePlacement::Replace : posix::DurablePlacement::CreateOnly;
    if (!posix::WriteFileDurably(path, PathText::GetFileName(path) + ".tmp", text, placement,
                                 [&token] { token.ThrowIfCancellationRequested(); })) {
        // Covers a target that appeared after the check above; with CreateOnly it is reported, not
        // replaced.
        throw IoError("The file '" + path + "' already exists.");
    }
}

} // namespace kavel
