#pragma once
// The single progress line of a long command on standard error. On a terminal each update returns
// to the start of the line and overwrites the previous text (blanking the rest of a longer one);
// when standard error is redirected each update is a whole line, so that every progress state is one
// line of the stream. Results are printed only after FinishLine() and Stop().
//
// Every operation takes the writer's lock, so one update is never interleaved with another; callers
// throttle how often they call Overwrite.

#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

namespace kavel::cli {

class ConsoleProgressLine {
public:
    // Gives the terminal width in columns, or nothing when it cannot be read.
    using WidthProvider = std::function<std::optional<int>()>;

    // err: the standard error stream; errIsTerminal: false when standard error is redirected.
    // width: queried on every update on a terminal; an empty function reads the width of the
    // terminal behind standard error.
    ConsoleProgressLine(std::ostream& err, bool errIsTerminal, WidthProvider width = {}, std::string label = {});

    // Shows text as the current progress line. Does nothing once stopped.
    void Overwrite(const std::string& text);
    // On a terminal with a progress text standing on the line, ends it with a line break.
    void FinishLine();
    // Every later Overwrite does nothing.
    void Stop();

    // text shortened to the terminal width minus one column ("..." marks the cut); unchanged when the
    // width cannot be read or is not positive.
    std::string TrimToConsoleWidth(const std::string& text) const;

    // The command's name for the diff-file and diff-text lines; empty for the diff command.
    const std::string& Label() const noexcept { return m_label; }

private:
    std::ostream& m_err;
    const bool m_errIsTerminal;
    WidthProvider m_width;
    const std::string m_label;

    std::mutex m_mutex;         // guards everything below and every write to m_err
    std::size_t m_shownLength = 0;  // characters of the text on the terminal line
    bool m_stopped = false;
    bool m_lineOpen = false;    // a progress text stands on the line without a line break after it
};

} // namespace kavel::cli
