/*
 * Formats command data as text for people: output kinds, argument lists, durations and run ids.
 * The functions keep no state, and their results serve display, with arguments quoted one at a
 * time before joining.
 */
#include "gui/Commands/CommandLine.h"

namespace kavel::gui {

QString ToString(CommandOutputKind kind) {
    switch (kind) {
    case CommandOutputKind::StdOut: return QStringLiteral("StdOut");
    case CommandOutputKind::StdErr: return QStringLiteral("StdErr");
    case CommandOutputKind::System: return QStringLiteral("System");
    }
    // Reached only by a value outside the enumerators, which is shown as its number.
    return QString::number(static_cast<int>(kind));
}

QString CommandLine::ArgumentsForDisplay() const {
    return CommandLineFormatter::Format(ArgumentList.value_or(QStringList()));
}

QString CommandLineFormatter::Format(const QStringList& arguments) {
    QStringList quoted;
    quoted.reserve(arguments.size());
    for (const QString& argument : arguments) quoted.append(QuoteForDisplay(argument));
    return quoted.join(QLatin1Char(' '));
}

QString CommandLineFormatter::QuoteForDisplay(const QString& argument) {
    if (argument.isEmpty()) return QStringLiteral("\"\"");
    bool plain = true;
    for (const QChar c : argument) {
        if (c.isSpace() || c == QLatin1Char('"')) {
            plain = false;
            break;
        }
    }
    // A backslash alone doesn't force quotes, so a\b stays as it is.
    if (plain) return argument;
    QString escaped = argument;
    // Backslashes go first; otherwise those added before quotes would be doubled too. The text x
    // "y\z becomes "x \"y\\z".
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("\""), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString FormatTimeSpan(std::chrono::nanoseconds span) {
    // One tick is 100 ns and the rest is cut off, so -50 ns gives zero ticks and no minus sign.
    std::int64_t ticks = span.count() / 100;
    QString text;
    if (ticks < 0) {
        text += QLatin1Char('-');
        ticks = -ticks;
    }
    constexpr std::int64_t kTicksPerSecond = 10'000'000;
    const std::int64_t fraction = ticks % kTicksPerSecond;
    std::int64_t seconds = ticks / kTicksPerSecond;
    const std::int64_t days = seconds / 86400;
    seconds %= 86400;
    // For 90,061 seconds, days is 1 and 3,661 seconds remain, giving 1.01:01:01.
    if (days > 0) text += QString::number(days) + QLatin1Char('.');
    text += QStringLiteral("%1:%2:%3")
                .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
                .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    // Padded to seven digits to keep the place value: 1.05 s leaves 500,000 ticks, written
    // .0500000.
    if (fraction != 0) text += QStringLiteral(".%1").arg(fraction, 7, 10, QLatin1Char('0'));
    return text;
}

QString FormatRunId(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toLower(); }

} // namespace kavel::gui
