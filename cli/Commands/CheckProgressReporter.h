#pragma once
// What the progress reporters of 'kavel verify' and 'kavel validate' share: one progress line on
// standard error, rewritten in place on a terminal (a carriage return and the new text) and written
// as whole lines when redirected, drawn at most every 200 ms on a terminal and every 1,000 ms when
// redirected, unless the caller says a report must be drawn. The derived reporters decide what a
// completed value is and hold the shared lock while they call the protected steps.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace kavel::cli {

class CheckProgressReporter {
public:
    // Milliseconds of a monotonic clock.
    using Clock = std::function<std::int64_t()>;

    // done / total x 100 with two decimals, right-aligned in 6 characters.
    static std::string Percent(std::int64_t done, std::int64_t total);

protected:
    // An empty clock reads a steady clock started now.
    CheckProgressReporter(std::ostream& err, bool errIsTerminal, bool endLineOnCompletion, Clock clock);

    // Whether a report is drawn: always for a completed value, the first drawing and when mustDraw;
    // else only once the interval has passed since the last drawing. A drawing is remembered.
    bool TakeDrawing(bool completed, bool mustDraw);
    bool HasDrawn() const noexcept { return m_drawn; }
    // Writes a drawing: a whole line when redirected; on a terminal a carriage return and the text,
    // with a line break after a completed value when lines end on completion.
    void WriteDrawing(const std::string& text, bool completed);
    // Writes a completed line that ends the progress line.
    void WriteCompletedLine(const std::string& text);

    const bool m_endLineOnCompletion;

private:
    std::ostream& m_err;
    const bool m_errIsTerminal;
    Clock m_clock;
    std::int64_t m_lastDrawMs = -1;
    bool m_drawn = false;
};

} // namespace kavel::cli
