#pragma once
// The save command's progress line on standard error. On a terminal one line is rewritten in place
// (carriage return, text, spaces over a longer previous line), at most once per 200 ms, and at once
// when the top folder of the shown path changes or the totals are final and complete. When standard
// error is redirected every rendering is a whole line and a final line is repeated only when it
// shows more bytes.
//
// Report() may be called from any thread; every entry point takes the reporter's one lock.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "core/Features/Save/SaveProgress.h"

namespace kavel::cli {

class SaveProgressReporter {
public:
    // label: first words of every line; showPath: whether CurrentFile is shown (scoped saves only);
    // elapsedMilliseconds: the time base of the throttle (a steady clock from construction when empty).
    SaveProgressReporter(std::string label, bool showPath, std::ostream& err, bool errIsTerminal,
                         std::function<std::int64_t()> elapsedMilliseconds = {});

    void Report(const SaveProgress& value);
    // Writes the final line for the last reported value; called once after the snapshot is complete.
    void FlushCompletedLine();

    static std::string FormatLine(const std::string& label, std::int64_t done, std::int64_t found,
                                  std::int64_t processedBytes, std::int64_t totalBytes,
                                  const std::optional<std::string>& path, bool final);
    static std::string FormatBytesPart(std::int64_t processed, std::int64_t total);
    static std::optional<std::string> GetTopSegment(const std::optional<std::string>& path);

private:
    void WriteOverwrite(const std::string& line);
    bool ShouldSuppressRedirectedFinal(std::int64_t processed, std::int64_t total, const std::string& line) const;
    std::optional<std::string> PathOf(const SaveProgress& value) const;

    const std::string m_label;
    const bool m_showPath;
    std::ostream& m_err;
    const bool m_errIsTerminal;
    std::function<std::int64_t()> m_elapsed;

    std::mutex m_mutex;  // guards everything below and the writes to m_err
    std::optional<SaveProgress> m_lastValue;
    std::int64_t m_lastRender = -1;
    std::optional<std::string> m_lastPath;
    std::optional<std::string> m_lastTopSegment;
    std::size_t m_lastConsoleLength = 0;
    bool m_finalWritten = false;
    std::string m_lastFinalLine;
    std::int64_t m_lastFinalTotalBytes = -1;
    std::int64_t m_lastFinalProcessedBytes = -1;
};

} // namespace kavel::cli
