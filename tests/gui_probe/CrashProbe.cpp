// A test program over the desktop program's entry code: "ui" throws from an event handler once
// the main window is up; "none" quits the event loop normally.
#include <QTimer>
#include <cstring>
#include <stdexcept>

#include "gui/App.h"
#include "gui/Program.h"

int main(int argc, char** argv) {
    const bool fail = argc > 1 && std::strcmp(argv[1], "ui") == 0;
    return kavel::gui::Program::Run(argc, argv, [fail](kavel::gui::App& app) {
        QTimer::singleShot(0, &app, [fail, &app] {
            if (fail) throw std::runtime_error("probe failure in a handler");
            app.quit();
        });
    });
}
