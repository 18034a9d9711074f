#pragma once
// The 'diff-text' command: a unified text diff of one workspace-relative file between two sides
// (snapshot or working folder). The diff goes to standard output, progress, warnings and errors to
// standard error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Features/Diff/DiffTextProgress.h"
#include "core/Features/Diff/DiffTextResult.h"

namespace kavel::cli {

class DiffTextCommand final : public ICliCommand {
public:
    struct Parsed {
        std::optional<std::string> SpaceName;
        std::string LeftRef;
        std::string RightRef;
        std::string Path;
        std::int32_t ContextLines = 3;
        std::int64_t MaxBytes = 536870912;
        std::int64_t MaxLines = 5000000;
        std::int32_t TimeoutMs = 10000;
        std::int32_t ExactLines = 10000;
        std::int32_t MaxAnchors = 500000;
        std::int32_t MaxHunks = 200;
        std::int32_t MaxOutputLines = 20000;
        bool operator==(const Parsed&) const = default;
    };

    // The parsed arguments, or the error text ("Error: ...").
    struct ParseResult {
        std::optional<Parsed> Value;
        std::string Error;
    };

    // A --max-bytes value in bytes, or the error text.
    struct SizeResult {
        std::optional<std::int64_t> Value;
        std::string Error;
    };

    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    static ParseResult TryParseArgs(const std::vector<std::string>& args);
    // A non-negative integer with an optional K, M, G or T suffix (any case; powers of 1,024).
    static SizeResult TryParseSize(const std::string& text);
    // The progress line text of one value ("diff-text: diffing ranges=12 anchors=4,500").
    static std::string FormatProgress(const DiffTextProgress& progress);
    // 4 for a missing side, 1 for anything else that is not a success.
    static int DiffTextExitCode(DiffTextStatus status);
};

} // namespace kavel::cli
