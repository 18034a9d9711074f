/*
 * Draws a progress text that is rewritten in place on a terminal and written as separate lines
 * elsewhere. Overwrite trims the text, writes it after a carriage return and blanks what the
 * previous text left visible, using the length kept in m_shownLength from call to call. FinishLine
 * ends the open line. Stop only silences later updates, so FinishLine still works after it.
 */
#include "cli/ConsoleProgressLine.h"

#include <ostream>
#include <utility>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel::cli {

namespace {

constexpr int kStandardErrorFd = 2;

// Character counts are taken in UTF-16 code units, as the terminal width arithmetic of the progress
// line is defined in characters; cutting never splits a UTF-8 sequence.
std::size_t Length(const std::string& text) { return TextUtil::Utf16Length(text); }

// Takes whole code points while they fit in units; one above U+FFFF counts two. With units 3, two
// such characters yield only the first.
std::string Prefix(const std::string& text, std::size_t units) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const char32_t cp = TextUtil::DecodeNext(text, next);
        const std::size_t width = cp > 0xFFFF ? 2 : 1;
        if (count + width > units) break;
        count += width;
        pos = next;
    }
    return text.substr(0, pos);
}

} // namespace

ConsoleProgressLine::ConsoleProgressLine(std::ostream& err, bool errIsTerminal, WidthProvider width, std::string label)
    : m_err(err), m_errIsTerminal(errIsTerminal), m_width(std::move(width)), m_label(std::move(label)) {
    if (!m_width) m_width = [] { return posix::TerminalWidth(kStandardErrorFd); };
}

std::string ConsoleProgressLine::TrimToConsoleWidth(const std::string& text) const {
    std::optional<int> width;
    try {
        width = m_width();
    } catch (...) {
        return text;
    }
    if (!width || *width <= 0) return text;
    // One column stays free, since a line that wraps could not be overwritten by a carriage
    // return. Width 80 gives limit 79: a longer text keeps at most 76 units plus the dots.
    const std::size_t limit = static_cast<std::size_t>(std::max(*width - 1, 1));
    if (Length(text) <= limit) return text;
    if (limit > 3) return Prefix(text, limit - 3) + "...";
    return "...";
}

void ConsoleProgressLine::Overwrite(const std::string& text) {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return;
    if (!m_errIsTerminal) {
        m_err << text << '\n';
        m_err.flush();
        m_lineOpen = false;
        m_shownLength = 0;
        return;
    }
    const std::string shown = TrimToConsoleWidth(text);
    const std::size_t length = Length(shown);
    m_err << '\r' << shown;
    // After 20 characters, a text of 15 is followed by 5 spaces to cover the old tail.
    if (length < m_shownLength) m_err << std::string(m_shownLength - length, ' ');
    m_err.flush();
    m_shownLength = length;
    m_lineOpen = true;
}

void ConsoleProgressLine::FinishLine() {
    std::lock_guard lock(m_mutex);
    if (m_errIsTerminal && m_lineOpen) {
        m_err << '\n';
        m_err.flush();
        m_lineOpen = false;
        m_shownLength = 0;
    }
}

void ConsoleProgressLine::Stop() {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
}

} // namespace kavel::cli
