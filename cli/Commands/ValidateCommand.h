#pragma once
// The 'validate' command: re-reads a snapshot's files (or the chosen files and folders) from the
// chunk store, re-hashes them against manifest.db, prints one result block and exits 0 when
// everything matched, 6 otherwise.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cli/Commands/CheckProgressReporter.h"
#include "cli/ICliCommand.h"
#include "core/Features/Validate/ValidateRecords.h"

namespace kavel::cli {

class ValidateCommand final : public ICliCommand {
public:
    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    bool OnlyReads(const std::vector<std::string>& args) const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // True with the index when the trimmed text is "@N" with N >= 0.
    static bool TryParseAtSelector(const std::string& text, int& index);
    // "hashing", "symlinks", "done", else "working".
    static std::string PhaseLabel(ValidatePhase phase);
    static std::string FormatProgressLine(const std::string& label, const ValidateProgress& value);
    static std::string FormatCompletedLine(const std::string& label, const ValidateProgress& value);

    // The progress line of a run on standard error: drawn at most every 200 ms on a terminal and
    // every 1,000 ms when redirected, except the first drawing and completed values; a completed
    // line equal to the last one written is not written again. Safe for concurrent reports.
    class ConsoleProgress final : private CheckProgressReporter {
    public:
        struct SharedState {
            std::mutex Lock;
        };
        using CheckProgressReporter::Clock;

        ConsoleProgress(std::string label, std::shared_ptr<SharedState> state, bool endLineOnCompletion,
                        std::ostream& err, bool errIsTerminal, Clock clock = {});
        void Report(const ValidateProgress& value);
        void FlushCompletedLine();

    private:
        std::string m_label;
        std::shared_ptr<SharedState> m_state;
        ValidateProgress m_lastDrawn;
        std::optional<std::string> m_lastCompletedLine;
    };
};

} // namespace kavel::cli
