#include "cli/OutOfMemoryLine.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/Common/Text/TerminalText.h"

namespace kavel::cli {

namespace {

constexpr std::string_view kPrefix = "Error: ";
// "Error: " + the line + "\n".
char g_line[1024];
std::size_t g_length = 0;

void Append(std::string_view text) noexcept {
    const std::size_t room = sizeof g_line - 1 - g_length;  // one byte kept for the line break
    const std::size_t count = text.size() < room ? text.size() : room;
    std::memcpy(g_line + g_length, text.data(), count);
    g_length += count;
}

} // namespace

void OutOfMemoryLine::Prepare(const char* commandWord) noexcept {
    // The message first, in a buffer of its own; the line then holds it quoted as any error
    // message is (a command word with a control character in it shows escaped).
    char message[sizeof g_line];
    std::size_t length = 0;
    auto add = [&](std::string_view text) noexcept {
        const std::size_t count = text.size() < sizeof message - length ? text.size() : sizeof message - length;
        std::memcpy(message + length, text.data(), count);
        length += count;
    };
    if (commandWord == nullptr) {
        add("Out of memory while running kavel.");
    } else {
        add("Out of memory while running 'kavel ");
        // What follows the word ("'." and the line's prefix and line break) always fits.
        add(std::string_view(commandWord, ::strnlen(commandWord, sizeof message - length - kPrefix.size() - 3)));
        add("'.");
    }
    g_length = 0;
    Append(kPrefix);
    g_length += TerminalText::QuoteMessageInto(std::string_view(message, length),
                                               std::span<char>(g_line + g_length, sizeof g_line - 1 - g_length));
    g_line[g_length++] = '\n';
}

std::string_view OutOfMemoryLine::Text() noexcept {
    if (g_length == 0) return {};
    return std::string_view(g_line + kPrefix.size(), g_length - kPrefix.size() - 1);
}

namespace {
std::atomic<bool> g_written{false};
} // namespace

bool OutOfMemoryLine::Written() noexcept { return g_written.load(); }

void OutOfMemoryLine::Write() noexcept {
    if (g_written.exchange(true)) return;  // one line for the run, however many paths met the failure
    std::size_t written = 0;
    while (written < g_length) {
        const ssize_t n = ::write(2, g_line + written, g_length - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

} // namespace kavel::cli
