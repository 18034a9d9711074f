#pragma once
// The desktop program's application object: Fusion style, the embedded Geist fonts, the saved theme
// mode, then the main window around the main view. An error that escapes an event handler is
// written to a crash report, kept, and ends the event loop; Program then reports it again.

#include <QApplication>
#include <exception>
#include <memory>

namespace kavel::gui {

class MainWindow;

class App : public QApplication {
    Q_OBJECT
public:
    App(int& argc, char** argv);
    ~App() override;

    // Before anything is shown: style, platform palette, fonts and the saved theme.
    void Initialize();
    // Creates and shows the main window.
    void OnFrameworkInitializationCompleted();

    bool notify(QObject* receiver, QEvent* event) override;
    // The first error that escaped an event handler (taken once).
    std::exception_ptr TakeUnhandledError();
    MainWindow* MainWindowInstance() const { return m_mainWindow.get(); }

    // Registers the embedded font files and sets the theme's families (system fonts without them).
    static void LoadFonts();

private:
    std::exception_ptr m_unhandled;
    std::unique_ptr<MainWindow> m_mainWindow;
};

} // namespace kavel::gui
