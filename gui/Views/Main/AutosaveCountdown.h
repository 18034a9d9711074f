#pragma once
// The pure parts of the autosave strip: the countdown ring's arc, the time left as text, and what
// each status readout shows.

#include <QColor>
#include <QDateTime>
#include <QPointF>
#include <QString>
#include <chrono>
#include <optional>

namespace kavel::gui {

// The arc of the ring in its 16 x 16 box: from the top of a circle of radius 6.2 around (8, 8),
// clockwise to End.
struct AutosaveCountdownArc {
    QPointF Start;
    QPointF End;
    bool LargeArc = false;
};

// None when the fraction left is not a number or at most 0.001; otherwise the arc covering that
// fraction (at most 0.999, so it never closes).
std::optional<AutosaveCountdownArc> CreateAutosaveCountdownArc(double fractionLeft);
// "45s" below a minute, else "m:ss" (the seconds rounded up; negative counts as none left).
QString FormatAutosaveRemaining(std::chrono::duration<double> remaining);
// "" without a time, else " HH:mm".
QString FormatAutosaveTime(const std::optional<QDateTime>& time);

// The colour class of a readout's icon.
enum class AutosaveStatusVisual { None = 0, Success = 1, Warning = 2, Failure = 3 };

// What a readout shows; hidden when Text is empty.
struct AutosaveStatusLook {
    QString Text;
    QString BrushKey;
    QColor Fallback;
    AutosaveStatusVisual Visual = AutosaveStatusVisual::None;
};

// The save readout of status 0 (hidden) to 5 (cancelled); unknown values read as failed.
AutosaveStatusLook AutosaveSaveStatusLook(int status, const std::optional<QDateTime>& time);
// The note readout of status 0 (hidden) to 6 (cancelled); unknown values read as failed.
AutosaveStatusLook AutosaveNoteStatusLook(int status, const std::optional<QDateTime>& time);

}  // namespace kavel::gui
