#pragma once
// The progress line of the extract and restore commands on standard error: at most one line per
// 200 ms, complete values never drawn by Report (the completed line follows at the end), rewritten in
// place on a terminal and written as whole lines when standard error is redirected. Report may be
// called from several worker threads at once; every write happens under the tracker's lock.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>

#include "core/Features/Extract/ExtractProgress.h"

namespace kavel::cli {

class ExtractProgressTracker {
public:
    enum class Style {
        Extract,  // "Extracting... scanning...  done D  found F  ..."
        Restore,  // "Restoring (logical)...  D/F  ..."
    };

    ExtractProgressTracker(std::ostream& err, bool errIsTerminal, Style style);

    void Report(const ExtractProgress& value);
    ExtractProgress Last() const;
    // The completed line from the last value. The restore style writes nothing when no value came.
    void FlushCompletedLine();

    // The line texts, for one value.
    static std::string FormatLine(Style style, const ExtractProgress& value, bool completed);

private:
    bool IsComplete(const ExtractProgress& value) const;
    void WriteOverwrite(const std::string& line);  // caller holds m_mutex

    std::ostream& m_err;
    const bool m_errIsTerminal;
    const Style m_style;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();

    mutable std::mutex m_mutex;  // guards everything below and every write to m_err
    std::int64_t m_lastLineMs = -1;
    std::size_t m_lastLength = 0;
    ExtractProgress m_last;
    bool m_anyReported = false;
};

} // namespace kavel::cli
