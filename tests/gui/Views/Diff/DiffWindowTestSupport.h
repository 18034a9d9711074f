#pragma once
// Helpers of the diff window tests: label texts by name and the message box a window opened.

#include <QLabel>
#include <QWidget>

#include "gui/Views/Diff/DiffWindow.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {

// The text of the label of that name below root ("" when there is none).
inline QString Text(const QObject* root, const char* name) {
    const QLabel* label = Find<QLabel>(root, name);
    return label != nullptr ? label->text() : QString();
}

inline QString Preview(const DiffWindow& window) { return Text(&window, "CommandPreviewText"); }
inline QString Validation(const DiffWindow& window) { return Text(&window, "OptionsValidationText"); }

// The visible message box over owner, once there is one (null after the timeout).
inline MessageWindow* WaitForBox(const QWidget* owner, int timeoutMs = 30000) {
    MessageWindow* box = nullptr;
    WaitUntil(
        [&] {
            box = nullptr;
            for (MessageWindow* each : owner->findChildren<MessageWindow*>()) {
                if (each->isVisible()) box = each;
            }
            return box != nullptr;
        },
        timeoutMs);
    return box;
}

} // namespace kavel::gui::test
