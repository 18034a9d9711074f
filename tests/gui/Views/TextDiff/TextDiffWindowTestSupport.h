#pragma once
// Helpers of the text diff window tests: a request over two local files, opening a window and
// waiting for its load, finding its controls by name, and watching progress windows appear.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "gui/GuiCompositionRoot.h"
#include "gui/Views/TextDiff/DiffOverviewBar.h"
#include "gui/Views/TextDiff/TextDiffRowsView.h"
#include "gui/Views/TextDiff/TextDiffWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui::test {

// Counts the progress windows shown while alive; with cancelOnShow each is cancelled as it shows.
class ProgressWatcher : public QObject {
public:
    explicit ProgressWatcher(bool cancelOnShow = false) : m_cancelOnShow(cancelOnShow) {
        qApp->installEventFilter(this);
    }
    ~ProgressWatcher() override { qApp->removeEventFilter(this); }
    int Shown = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (auto* progress = qobject_cast<ProgressWindow*>(watched)) {
                ++Shown;
                if (m_cancelOnShow) progress->RequestCancel();
            }
        }
        return false;
    }

private:
    bool m_cancelOnShow;
};

template <typename T = QWidget>
T* Find(QWidget* window, const char* name) {
    T* child = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

inline QString LabelText(QWidget* window, const char* name) { return Find<QLabel>(window, name)->text(); }

inline TextDiffSide LocalSide(const QString& path, const QString& relative = {}) {
    TextDiffSide side;
    side.FilePath = path;
    if (!relative.isEmpty()) side.RelativePath = relative;
    return side;
}

// A window over the request with scripted dialogs, shown and loaded (or closed by its load).
struct OpenedWindow {
    std::shared_ptr<ScriptedDialogs> Dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<TextDiffWindow> Window;
    std::unique_ptr<QSignalSpy> Loaded;
    std::unique_ptr<QSignalSpy> Finished;

    explicit OpenedWindow(const TextDiffRequest& request,
                          SnapshotCompareWindowComposition composition =
                              GuiCompositionRoot::CreateSnapshotCompareWindowComposition()) {
        Window = std::make_unique<TextDiffWindow>(request, composition, Dialogs);
        Dialogs->Owner = Window.get();
        Loaded = std::make_unique<QSignalSpy>(Window.get(), &TextDiffWindow::LoadFinished);
        Finished = std::make_unique<QSignalSpy>(Window.get(), &QDialog::finished);
    }
    // Shows the window and waits for the first load to end.
    bool ShowAndLoad(int timeoutMs = 30000) {
        Window->show();
        return WaitLoads(1, timeoutMs);
    }
    bool WaitLoads(int count, int timeoutMs = 30000) {
        return QTest::qWaitFor([&] { return Loaded->count() >= count; }, timeoutMs);
    }
    bool WaitClosed(int timeoutMs = 30000) {
        return QTest::qWaitFor([&] { return Finished->count() > 0 && !Window->isVisible(); }, timeoutMs);
    }
    TextDiffRowsView* Rows() const { return Find<TextDiffRowsView>(Window.get(), "RowsList"); }
    QString Text(const char* name) const { return LabelText(Window.get(), name); }
};

} // namespace kavel::gui::test
