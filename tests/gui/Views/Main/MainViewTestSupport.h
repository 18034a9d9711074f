#pragma once
// Helpers of the main view tests: the view over a fresh main composition and find-by-name access to
// its elements.

#include <gtest/gtest.h>

#include <QAction>
#include <QWidget>
#include <memory>

#include "gui/GuiCompositionRoot.h"
#include "gui/Views/Main/MainView.h"

namespace kavel::gui::test {

inline std::shared_ptr<const MainViewComposition> NewMainComposition() {
    return std::make_shared<const MainViewComposition>(GuiCompositionRoot::CreateMainViewComposition());
}

// The named element of type T below root; fails the test (and gives null) when there is none.
template <typename T>
T* Find(const QObject* root, const char* name) {
    T* found = root->findChild<T*>(QLatin1String(name));
    EXPECT_NE(found, nullptr) << "no " << T::staticMetaObject.className() << " named " << name;
    return found;
}

} // namespace kavel::gui::test

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace kavel::gui::test {

// Runs the event loop until done() holds or the timeout passed; true when it held.
template <typename Predicate>
bool WaitUntil(Predicate done, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Lets the events already posted run (deferred selection steps and queued results).
inline void Settle(int ms = 30) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

} // namespace kavel::gui::test
