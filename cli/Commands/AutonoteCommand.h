#pragma once
// The 'autonote' command: compares two snapshots of a space (secondary -> primary) and writes the
// comparison as one generated block into the primary snapshot's note (AutonoteService; the block's
// format and write modes are AutonoteBlock's). It parses, resolves the two selectors and renders.

#include <optional>
#include <string>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Features/Notes/AutonoteBlock.h"

namespace kavel::cli {

class AutonoteCommand final : public ICliCommand {
public:
    struct Options {
        std::string Primary;
        std::string Secondary;
        std::optional<std::string> Space;
        AutonoteFormat Format = AutonoteFormat::Standard;
        AutonoteWriteMode Mode = AutonoteWriteMode::Append;
    };

    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // On the first problem returns nothing and sets error to the message line.
    static std::optional<Options> Parse(const std::vector<std::string>& args, std::string& error);
};

} // namespace kavel::cli
