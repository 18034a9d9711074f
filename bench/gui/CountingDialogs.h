#pragma once
// The dialogs of a benchmark: messages are counted instead of shown, there is no owner window and
// no progress window.

#include "gui/Actions/ActionSeams.h"
#include "gui/Services/FutureCoroutine.h"

class CountingDialogs final : public kavel::gui::IActionDialogs {
public:
    int Shown = 0;
    QWidget* GetOwnerWindow(QWidget*) override { return nullptr; }
    QFuture<kavel::gui::MessageWindowResult> ShowAsync(QWidget*, kavel::gui::MessageWindowOptions) override {
        ++Shown;
        return kavel::gui::CompletedFuture(kavel::gui::MessageWindowResult::OK);
    }
    kavel::gui::ProgressWindow* ShowProgress(QWidget*, const QString&) override { return nullptr; }
};
