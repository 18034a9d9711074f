/*
 * Computes what the autosave strip displays from plain values, with no widgets and no state kept
 * between calls. The ring's arc comes from a fraction and the remaining time from a duration. The
 * two status functions map a number to a word, add the formatted time where the state has one, and
 * let Look attach brush key, fallback colour and icon class.
 */
#include "gui/Views/Main/AutosaveCountdown.h"

#include <QLocale>
#include <cmath>
#include <limits>
#include <numbers>

namespace kavel::gui {

namespace {

constexpr double kCentre = 8.0;
constexpr double kRadius = 6.2;

const QString kFaint = QStringLiteral("KavelTextFaintBrush");
const QString kSuccess = QStringLiteral("KavelStatusSuccessBrush");
const QString kFailure = QStringLiteral("KavelStatusFailureBrush");
const QString kWarning = QStringLiteral("KavelWarningTextBrush");

AutosaveStatusLook Look(const QString& text, const QString& key, AutosaveStatusVisual visual) {
    static const QColor faint(QStringLiteral("#9AA4AF"));
    static const QColor success(QStringLiteral("#5DAE76"));
    static const QColor failure(QStringLiteral("#D06A63"));
    static const QColor warning(QStringLiteral("#F3D7A6"));
    // The fallback follows from the key, so the two cannot disagree; a key that matches none of
    // the three tests gets the faint colour.
    const QColor fallback = key == kSuccess ? success : key == kFailure ? failure : key == kWarning ? warning : faint;
    return {text, key, fallback, visual};
}

}  // namespace

std::optional<AutosaveCountdownArc> CreateAutosaveCountdownArc(double fractionLeft) {
    // NaN needs its own test because comparing it with 0.001 is false and would let it through.
    if (std::isnan(fractionLeft) || fractionLeft <= 0.001) return std::nullopt;
    // At a full 1 the end point would fall on the start point and leave no arc to draw.
    const double f = std::min(fractionLeft, 0.999);
    // Subtracting 90 degrees puts zero at the top, and as y grows downwards, larger angles run
    // clockwise. A fraction of 0.25 gives angle 0 and the end point (14.2, 8).
    const double angle = (f * 360.0 - 90.0) * std::numbers::pi / 180.0;
    return AutosaveCountdownArc{QPointF(kCentre, kCentre - kRadius),
                                QPointF(kCentre + kRadius * std::cos(angle), kCentre + kRadius * std::sin(angle)),
                                f > 0.5};
}

QString FormatAutosaveRemaining(std::chrono::duration<double> remaining) {
    // Rounding comes before the choice of format, so 59.2 seconds becomes 60 and reads "1:00".
    const double raw = std::ceil(remaining.count());
    std::int64_t s = 0;
    if (std::isnan(raw) || raw <= 0) {
        s = 0;
    } else if (raw > std::numeric_limits<std::int32_t>::max()) {
        // Limited before the cast, since converting a double beyond the integer's range is
        // undefined.
        s = std::numeric_limits<std::int32_t>::max();
    } else {
        s = static_cast<std::int64_t>(raw);
    }
    if (s < 60) return QString::number(s) + QLatin1Char('s');
    // 125 gives "2:05". There is no hour part, so 3600 gives "60:00".
    return QString::number(s / 60) + QLatin1Char(':') + QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString FormatAutosaveTime(const std::optional<QDateTime>& time) {
    if (!time || !time->isValid()) return {};
    // The leading space lets callers append the result directly, as in "Saved 14:05"; without a
    // time the word stands alone.
    return QLatin1Char(' ') + QLocale::c().toString(time->time(), QStringLiteral("HH:mm"));
}

AutosaveStatusLook AutosaveSaveStatusLook(int status, const std::optional<QDateTime>& time) {
    const QString at = FormatAutosaveTime(time);
    switch (status) {
    case 0: return {};
    case 1: return Look(QStringLiteral("Saving..."), kFaint, AutosaveStatusVisual::None);
    case 2: return Look(QStringLiteral("Saved") + at, kSuccess, AutosaveStatusVisual::Success);
    case 3: return Look(QStringLiteral("No changes") + at, kFaint, AutosaveStatusVisual::None);
    case 5: return Look(QStringLiteral("Cancelled") + at, kWarning, AutosaveStatusVisual::Warning);
    // Status 4 has no case of its own and lands here with the unknown values.
    default: return Look(QStringLiteral("Failed") + at, kFailure, AutosaveStatusVisual::Failure);
    }
}

AutosaveStatusLook AutosaveNoteStatusLook(int status, const std::optional<QDateTime>& time) {
    const QString at = FormatAutosaveTime(time);
    // The numbers differ from the save readout's: 2 is "Off" here but "Saved" there, and cancelled
    // is 6 instead of 5. Failed is again the default, which takes in 5.
    switch (status) {
    case 0: return {};
    case 1: return Look(QStringLiteral("Waiting..."), kFaint, AutosaveStatusVisual::None);
    case 2: return Look(QStringLiteral("Off") + at, kFaint, AutosaveStatusVisual::None);
    case 3: return Look(QStringLiteral("Noted") + at, kSuccess, AutosaveStatusVisual::Success);
    case 4: return Look(QStringLiteral("Skipped") + at, kFaint, AutosaveStatusVisual::None);
    case 6: return Look(QStringLiteral("Cancelled") + at, kWarning, AutosaveStatusVisual::Warning);
    default: return Look(QStringLiteral("Failed") + at, kFailure, AutosaveStatusVisual::Failure);
    }
}

}  // namespace kavel::gui
