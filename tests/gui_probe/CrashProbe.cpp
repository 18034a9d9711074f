// A test program over the desktop program's entry code: "ui" throws from an event handler once
// the main window is up; "thread" lets an error escape a thread of its own; "write <path> <bytes>"
// writes a file of that many bytes the way the program writes its own files, and on failure prints
// the error and exits with 1; anything else quits the event loop normally.
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <stdexcept>

#include "core/Common/Base/Errors.h"
#include "gui/App.h"
#include "gui/Program.h"
#include "gui/Services/GuiFiles.h"

int main(int argc, char** argv) {
    const bool fail = argc > 1 && std::strcmp(argv[1], "ui") == 0;
    if (argc > 1 && std::strcmp(argv[1], "thread") == 0) {
        kavel::gui::Program::HookLastResort();
        std::thread([] { throw std::runtime_error("probe failure on a thread"); }).join();
    }
    const bool write = argc > 3 && std::strcmp(argv[1], "write") == 0;
    const QString writePath = write ? QString::fromLocal8Bit(argv[2]) : QString();
    const qsizetype writeBytes = write ? std::atoll(argv[3]) : 0;
    return kavel::gui::Program::Run(argc, argv, [=](kavel::gui::App& app) {
        QTimer::singleShot(0, &app, [=, &app] {
            if (fail) throw std::runtime_error("probe failure in a handler");
            if (write) {
                try {
                    kavel::gui::WriteFileAtomically(writePath, QByteArray(writeBytes, 'w'), QStringLiteral(".tmp"));
                } catch (const kavel::KavelError& error) {
                    std::cerr << error.what() << "\n";
                    app.exit(1);
                    return;
                }
            }
            app.quit();
        });
    });
}
