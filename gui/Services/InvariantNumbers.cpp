/*
 * Turns a 64-bit integer into grouped decimal text by filling a fixed buffer from its end towards
 * its start.
 */
#include "gui/Services/InvariantNumbers.h"

#include <array>

namespace kavel::gui {

QString FormatCount(std::int64_t value) {
    // Digits from the right, a comma after every third.
    std::array<char, 32> buffer{};
    std::size_t position = buffer.size();
    const bool negative = value < 0;
    // Negating as unsigned also works for -2^63, whose magnitude int64_t cannot hold.
    std::uint64_t rest = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    int digits = 0;
    do {
        // For 1023 this writes 3, 2, 0, then the comma, then 1.
        if (digits > 0 && digits % 3 == 0) buffer[--position] = ',';
        buffer[--position] = static_cast<char>('0' + rest % 10);
        rest /= 10;
        ++digits;
    } while (rest != 0);
    if (negative) buffer[--position] = '-';
    return QString::fromLatin1(buffer.data() + position, static_cast<qsizetype>(buffer.size() - position));
}

} // namespace kavel::gui
