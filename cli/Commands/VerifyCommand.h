#pragma once
// The 'verify' command: checks one snapshot's record in manifest.db and the presence of its chunk
// files, prints one result block and exits 0 when every check passed, 6 when one failed.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "cli/Commands/CheckProgressReporter.h"
#include "cli/ICliCommand.h"
#include "core/Features/Verify/ManifestDbVerifyRecords.h"

namespace kavel::cli {

class VerifyCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // 0 when text is not an "@N" selector (not trimmed), 1 with the index for a valid one, 2 with an
    // error text for an invalid one.
    static int ParseAtSelector(const std::string& text, int& index, std::string& error);
    static std::string FormatProgressLine(const std::string& label, const ManifestDbVerifyProgress& value);
    static std::string FormatCompletedLine(const std::string& label, const ManifestDbVerifyProgress& value);

    // The progress line of a run on standard error: drawn at most every 200 ms on a terminal and
    // every 1,000 ms when redirected, except first drawings, stage changes, small totals, a stage's
    // last item and final values. After the first completed line it stays silent. Safe for
    // concurrent reports.
    class ConsoleProgress final : private CheckProgressReporter {
    public:
        struct SharedState {
            std::mutex Lock;
            bool Completed = false;
        };
        using CheckProgressReporter::Clock;

        ConsoleProgress(std::string label, std::shared_ptr<SharedState> state, bool endLineOnCompletion,
                        std::ostream& err, bool errIsTerminal, Clock clock = {});
        void Report(const ManifestDbVerifyProgress& value);
        void FlushCompletedLine();

    private:
        std::string m_label;
        std::shared_ptr<SharedState> m_state;
        ManifestDbVerifyProgress m_lastDrawn;
    };
};

} // namespace kavel::cli
