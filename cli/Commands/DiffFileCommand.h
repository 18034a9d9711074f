#pragma once
// The 'diff-file' command: is one workspace-relative file the same on two sides (snapshot or working
// folder)? Compares size and BLAKE3 content hash; prints a short result block.

#include <optional>
#include <string>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Features/Diff/DiffFileProgress.h"
#include "core/Features/Diff/DiffFileResult.h"

namespace kavel::cli {

class DiffFileCommand final : public ICliCommand {
public:
    struct Parsed {
        std::optional<std::string> SpaceName;
        std::string LeftRef;
        std::string RightRef;
        std::string Path;
        bool operator==(const Parsed&) const = default;
    };

    // The parsed arguments, or the error text ("Error: ...").
    struct ParseResult {
        std::optional<Parsed> Value;
        std::string Error;
    };

    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    static ParseResult TryParseArgs(const std::vector<std::string>& args);
    // The progress line text of one value ("diff-file: hashing-left 12.0 MiB / 48.5 MiB").
    static std::string FormatProgress(const DiffFileProgress& progress);
    // "(none)", the bare hash, or "<algorithm>:<hash>".
    static std::string FormatHash(const DiffFileSide& side);
    static std::string StatusText(DiffFileStatus status);
    // 4 for a missing side, 1 for anything else that is not a success.
    static int DiffFileExitCode(DiffFileStatus status);
    static void WriteResult(const DiffFileResult& result, CliStreams& io);
};

} // namespace kavel::cli
