#pragma once
// The 'version' command: prints the program's version as text or JSON.

#include <iosfwd>

#include "cli/ICliCommand.h"

namespace kavel::cli {

class VersionCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool NeedsCurrentFolder(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // "Kavel CLI <version>" and a line break.
    static void WritePlainText(std::ostream& out);
    // {"version": "<version>"} indented by two spaces, then a line break.
    static void WriteJson(std::ostream& out);
};

} // namespace kavel::cli
