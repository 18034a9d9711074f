/*
 * Draws and ends the progress line, keeping the length of the previous text to work out how many
 * spaces must cover its tail.
 */
#include "cli/Commands/UncutProgressLine.h"

#include <ostream>

namespace kavel::cli {

void UncutProgressLine::WriteOverwrite(const std::string& text) {
    if (m_errIsTerminal) {
        m_err << '\r' << text;
        // After a text of 12 characters, one of 9 gets 3 spaces.
        if (m_lastLength > text.size()) m_err << std::string(m_lastLength - text.size(), ' ');
        m_err.flush();
        m_lastLength = text.size();
    } else {
        m_err << text << '\n';
        m_err.flush();
        m_lastLength = 0;
    }
    m_lineOpen = true;
}

void UncutProgressLine::FinishLine() {
    if (!m_lineOpen) return;
    if (m_errIsTerminal) m_err << '\n';
    m_err.flush();
    m_lineOpen = false;
    m_lastLength = 0;
}

} // namespace kavel::cli
