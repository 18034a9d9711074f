/*
 * Declares a command whose work runs in layers, from Run through RunSubcommand to RunSet, each
 * taking the full argument list. The class adds no fields, so nothing is carried from one call to
 * the next.
 */
#pragma once
// The 'config' command: shows, rewrites, updates, validates and locates .kavel/config.json.

#include "cli/ICliCommand.h"
#include "core/Common/Workspace/ConfigDiagnosticResult.h"

namespace kavel::cli {

class ConfigCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    bool NeedsCurrentFolder(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // "missing", "valid" or "invalid".
    static std::string FormatStatus(ConfigDiagnosticStatus status);

private:
    // Needs at least one word, because args[0] is read unchecked.
    int RunSubcommand(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
    // args still begins with the word set.
    int RunSet(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token);
};

} // namespace kavel::cli
