// A test program over the desktop program's entry code: "ui" throws from an event handler once
// the main window is up; "thread" lets an error escape a thread of its own; anything else quits
// the event loop normally.
#include <QTimer>
#include <cstring>
#include <thread>
#include <stdexcept>

#include "gui/App.h"
#include "gui/Program.h"

int main(int argc, char** argv) {
    const bool fail = argc > 1 && std::strcmp(argv[1], "ui") == 0;
    if (argc > 1 && std::strcmp(argv[1], "thread") == 0) {
        kavel::gui::Program::HookLastResort();
        std::thread([] { throw std::runtime_error("probe failure on a thread"); }).join();
    }
    return kavel::gui::Program::Run(argc, argv, [fail](kavel::gui::App& app) {
        QTimer::singleShot(0, &app, [fail, &app] {
            if (fail) throw std::runtime_error("probe failure in a handler");
            app.quit();
        });
    });
}
