#pragma once
// Diagnoses, writes and updates a workspace's .kavel/config.json. Files are written as an indented
// JSON object (two spaces, CR LF line breaks, no final line break), UTF-8 without byte-order mark,
// with exactly the members "defaultParallelism" and "zstdLevel" in that order (integer or null):
//
//   {\r\n  "defaultParallelism": 8,\r\n  "zstdLevel": 4\r\n}
//
// Every write goes to "<file>.tmp" next to the target, is flushed to disk and then moved over the
// target in one step, so readers see the old or the new file, never a partial one; a failed write
// leaves the old file untouched and no temporary file behind. Stateless and thread-safe; one
// command at a time writes a given workspace.

#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Workspace/ConfigDiagnosticResult.h"
#include "core/Common/Workspace/KavelConfig.h"

namespace kavel {

class ConfigService {
public:
    // Missing when the file does not exist; Valid with the settings when it parses; Invalid with
    // the parse message, or "Failed to read config file: <message>" when reading fails (a read that
    // met a resource failure, such as memory or descriptors, is raised instead). Range limits are
    // not applied. A blank root: ArgumentNullError naming workspaceRoot.
    static ConfigDiagnosticResult Diagnose(std::string_view workspaceRoot);
    // Writes the template (8 and 4), replacing any existing file. Creates the folder when missing.
    static void WriteTemplate(std::string_view workspaceRoot, const CancellationToken& token);
    // Validates config, creates the folder when missing and writes it; with overwrite false an
    // existing file is left alone.
    static void Save(std::string_view workspaceRoot, const KavelConfig& config, bool overwrite,
                     const CancellationToken& token);
    // Merges the given settings over the loadable ones (a broken or missing file loads nothing, so
    // the other setting becomes null) and saves with overwrite.
    static void Update(std::string_view workspaceRoot, std::optional<std::int32_t> defaultParallelism,
                       std::optional<std::int32_t> zstdLevel, const CancellationToken& token);
    // ArgumentOutOfRangeError "defaultParallelism must be > 0." naming DefaultParallelism for a set
    // value of 0 or less; then "zstdLevel must be in [1, 22]." naming ZstdLevel. Unset values pass.
    static void Validate(const KavelConfig& config);
    // The file text of config.
    static std::string SerializeConfig(const KavelConfig& config);
    // The template text.
    static std::string TemplateText();
    // Writes text to path through "<path>.tmp" and a one-step move (see above). With overwrite
    // false and an existing file, does nothing. A path without a folder part: InvalidOperationError
    // "Invalid config path: '<path>'".
    static void WriteRawJsonAtomic(const std::string& path, std::string_view text, bool overwrite,
                                   const CancellationToken& token);
};

} // namespace kavel
