#pragma once
// Pieces the one-file diff commands (diff-file, diff-text) share: taking the refs and the path
// from the positional arguments, the byte counts of a progress line, the message of a refused
// comparison, and running the comparison under the progress line.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CommandConventions.h"
#include "cli/ConsoleProgressLine.h"
#include "cli/ICliCommand.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel::cli {

// Takes "<left-ref> <right-ref> <path>" or "<left-ref> <right-ref> -- <path>" from the positional
// arguments; false (nothing assigned) for any other shape.
bool TryTakeRefsAndPath(const std::vector<std::string>& positionals, std::string& leftRef, std::string& rightRef,
                        std::string& path);

// " <current> / <total>" in readable sizes, or nothing while both are 0.
std::string FormatProgressBytes(std::int64_t currentBytes, std::int64_t totalBytes);

// Writes the message of a refused comparison ("Error: " and the service's message, or a text of
// its own): an error line as CommandConventions::WriteError writes it, any other line quoted so.
void WriteResultMessage(std::ostream& err, std::string_view message);

// Runs diff(sink) with every progress value shown on a progress line (labelled label) of standard
// error as format renders it; the line is ended before anything else is written. Cancellation
// propagates; any other failure is written as a classified error and its exit code returned.
// Otherwise write(result) writes the result and gives the exit code.
template <class Progress, class Diff, class Write>
int RunUnderProgressLine(CliStreams& io, const char* label, std::string (*format)(const Progress&), Diff&& diff,
                         Write&& write) {
    ConsoleProgressLine line(io.err, io.errIsTerminal, {}, label);
    const std::function<void(const Progress&)> sink = [&line, format](const Progress& progress) {
        const std::string text = format(progress);
        if (!TextUtil::IsBlank(text)) line.Overwrite(text);
    };
    decltype(diff(sink)) result;
    try {
        result = diff(sink);
    } catch (const OperationCanceledError&) {
        throw;
    } catch (const std::exception& error) {
        line.FinishLine();
        line.Stop();
        return CommandConventions::WriteClassifiedError(io.err, error, "comparing the file");
    }
    line.FinishLine();
    line.Stop();
    return write(result);
}

} // namespace kavel::cli
