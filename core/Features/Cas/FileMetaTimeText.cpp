/*
 * Converts 100 ns ticks counted from 0001-01-01 UTC to ISO 8601 style text and back. Writing
 * clamps the ticks and uses one fixed form; reading accepts several looser forms through a cursor
 * that moves left to right, then does the arithmetic in ticks. Neither direction reports bad
 * input: it is clamped on writing and becomes the Unix epoch on reading.
 */
#include "core/Features/Cas/FileMetaTimeText.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/Common/Text/CivilCalendar.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000LL;
constexpr std::int64_t kTicksPerDay = 86400LL * kTicksPerSecond;
constexpr std::int64_t kDaysFrom0001To1970 = 719162;

// A failed Accept leaves the position alone, but a failed Digits may already have consumed some
// digits, so the parser gives up then instead of trying another form.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}
    bool AtEnd() const { return m_pos == m_text.size(); }
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
    bool Accept(char c) {
        // Peek also gives '\0' at the end, so the AtEnd test keeps a request for that character
        // from stepping past the text.
        if (Peek() != c || AtEnd()) return false;
        ++m_pos;
        return true;
    }
    // Exactly count ASCII digits.
    std::optional<int> Digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            char c = Peek();
            if (AtEnd() || c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
            ++m_pos;
        }
        return value;
    }
    bool IsDigit() const { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Takes yyyy-MM-dd, then optionally 'T' or a space with hh:mm, seconds and a fraction, then
// optionally 'Z' or an offset as +hh, +hhmm or +hh:mm. Text without a zone counts as UTC.
std::optional<std::int64_t> Parse(std::string_view text) {
    Cursor c(text);
    auto year = c.Digits(4);
    if (!year || !c.Accept('-')) return std::nullopt;
    auto month = c.Digits(2);
    if (!month || !c.Accept('-')) return std::nullopt;
    auto day = c.Digits(2);
    // The month is checked first because the day limit below is looked up by month.
    if (!day || *year < 1 || *month < 1 || *month > 12) return std::nullopt;
    if (*day < 1 || static_cast<unsigned>(*day) > CivilCalendar::DaysInMonth(*year, static_cast<unsigned>(*month))) {
        return std::nullopt;
    }

    int hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    if (c.Accept('T') || c.Accept(' ')) {
        auto h = c.Digits(2);
        if (!h || !c.Accept(':')) return std::nullopt;
        auto mi = c.Digits(2);
        if (!mi) return std::nullopt;
        hour = *h;
        minute = *mi;
        if (c.Accept(':')) {
            auto s = c.Digits(2);
            if (!s) return std::nullopt;
            second = *s;
            if (c.Accept('.')) {
                if (!c.IsDigit()) return std::nullopt;
                int used = 0;
                while (c.IsDigit()) {
                    int digit = *c.Digits(1);
                    // Digits past the seventh are consumed but dropped, so the fraction is
                    // truncated to whole ticks, not rounded.
                    if (used < 7) {
                        fraction = fraction * 10 + digit;
                        ++used;
                    }
                }
                // Pads to seven digits: ".5" becomes 5000000 ticks, half a second.
                for (; used < 7; ++used) fraction *= 10;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    }

    std::int64_t offsetMinutes = 0;
    if (c.Accept('Z')) {
    } else if (c.Peek() == '+' || c.Peek() == '-') {
        int sign = c.Peek() == '-' ? -1 : 1;
        c.Accept(c.Peek());
        auto oh = c.Digits(2);
        if (!oh) return std::nullopt;
        int om = 0;
        if (c.Accept(':')) {
            auto m = c.Digits(2);
            if (!m) return std::nullopt;
            om = *m;
        } else if (c.IsDigit()) {
            auto m = c.Digits(2);
            if (!m) return std::nullopt;
            om = *m;
        }
        if (*oh > 14 || om > 59) return std::nullopt;
        offsetMinutes = sign * (*oh * 60 + om);
    }
    if (!c.AtEnd()) return std::nullopt;

    std::int64_t days =
        CivilCalendar::DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) + kDaysFrom0001To1970;
    // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00Z.
    std::int64_t ticks = days * kTicksPerDay + (static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * kTicksPerSecond +
                         fraction - offsetMinutes * 60 * kTicksPerSecond;
    // The offset can carry a valid date out of range: 0001-01-01T00:00+01:00 comes to -36000000000
    // ticks, so the test is on the final sum.
    if (!FileMetaTimeText::IsValidTicks(ticks)) return std::nullopt;
    return ticks;
}

} // namespace

// Seven fraction digits hold every single tick, so ticks within the range lose nothing in the
// text.
std::string FileMetaTimeText::Format(std::int64_t ticks) {
    const CivilDateTime t = CivilCalendar::FromTicks(std::clamp<std::int64_t>(ticks, 0, kMaxTicks));
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%07lldZ", static_cast<long long>(t.Year), t.Month,
                  t.Day, t.Hour, t.Minute, t.Second, static_cast<long long>(t.Fraction));
    return text;
}

// A result of kUnixEpochTicks can mean blank text, malformed text or a real 1970-01-01T00:00Z; the
// caller cannot tell them apart.
std::int64_t FileMetaTimeText::ParseFallback(std::string_view text) {
    std::string_view trimmed = TextUtil::TrimView(text);
    if (trimmed.empty()) return kUnixEpochTicks;
    return Parse(trimmed).value_or(kUnixEpochTicks);
}

} // namespace kavel
