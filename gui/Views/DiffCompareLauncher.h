#pragma once
// Opens one path of a diff result for comparison: in the side-by-side text diff window or in the
// compare export window, with the result's snapshot sides extracted for it. Until those windows are
// part of the program, it tells the user so in an Info message over the owner's window.

#include <QFuture>
#include <QString>

#include "gui/Views/DiffResultModel.h"

class QWidget;

namespace kavel::gui {

class DiffCompareLauncher {
public:
    DiffCompareLauncher() = delete;

    // owner: the window the request came from; path: the path as the result lists it; textDiff:
    // the text diff window (else the compare export window). Reports its own failures; completes
    // when the window it opened has closed.
    static QFuture<void> OpenCoreAsync(QWidget* owner, DiffResultWindowRequest request, DiffPathSection section,
                                       QString path, bool textDiff);
};

} // namespace kavel::gui
