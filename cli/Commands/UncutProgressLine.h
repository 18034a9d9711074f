#pragma once
// The progress line of the gc and delete commands on standard error. On a terminal each drawing
// returns to the start of the line and covers a longer previous text with spaces; when standard
// error is redirected each drawing is a whole line, flushed at once. The text is never cut to the
// terminal width. Not thread-safe: each command draws from one thread at a time.

#include <cstddef>
#include <iosfwd>
#include <string>

namespace kavel::cli {

class UncutProgressLine {
public:
    UncutProgressLine(std::ostream& err, bool errIsTerminal) : m_err(err), m_errIsTerminal(errIsTerminal) {}

    void WriteOverwrite(const std::string& text);
    // Ends an open line: a line break on a terminal, a flush in both cases.
    void FinishLine();
    bool IsLineOpen() const noexcept { return m_lineOpen; }
    bool IsTerminal() const noexcept { return m_errIsTerminal; }

private:
    std::ostream& m_err;
    const bool m_errIsTerminal;
    std::size_t m_lastLength = 0;
    bool m_lineOpen = false;
};

} // namespace kavel::cli
