#pragma once
// The 'history' command: lists the snapshots of a space (or of every space, grouped), shows one
// snapshot and resolves a selector to its id, as text or compact JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/ICliCommand.h"
#include "core/Features/History/HistoryRecords.h"

namespace kavel::cli {

class HistoryCommand final : public ICliCommand {
public:
    struct ListOptions {
        std::optional<std::string> Space;
        bool AllSpaces = false;
        std::optional<std::int32_t> Limit;
        bool Json = false;
    };
    struct ShowResolveOptions {
        std::optional<std::string> Space;
        bool Json = false;
    };
    struct GroupRow {
        HistoryItem Item;
        std::int32_t Index = 0;  // position within its group
    };
    struct GroupedSpace {
        std::string Space;
        std::vector<GroupRow> Rows;
        std::optional<std::int64_t> NewestUtc;
    };

    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // Option words of list (after the subcommand) and of show/resolve (after the selector). Problems
    // are ArgumentErrors; an unknown option word is first reported on err as "unknown option: <w>".
    static ListOptions ParseListOptions(const std::vector<std::string>& words, std::ostream& err);
    static ShowResolveOptions ParseShowResolveOptions(const std::vector<std::string>& words, std::ostream& err);
    // Groups a listing by space (ignoring case), newest first within and across groups; each row
    // keeps its item's "@N".
    static std::vector<GroupedSpace> BuildGrouped(const std::vector<HistoryItem>& items,
                                                  std::optional<std::int32_t> limit);
    // The text line of one listed snapshot.
    static std::string FormatItemLine(const HistoryItem& item, std::int32_t index);

private:
    int RunList(const std::string& root, const std::vector<std::string>& words, CliStreams& io);
    int RunShowOrResolve(const std::string& root, const std::vector<std::string>& words, CliStreams& io, bool show);
};

} // namespace kavel::cli
