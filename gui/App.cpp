#include "gui/App.h"

#include <QFontDatabase>
#include <QStyleFactory>

#include "core/Common/Base/Errors.h"
#include "gui/Assets/Fonts/EmbeddedFonts.h"
#include "gui/DetachedTask.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Program.h"
#include "gui/Styles/AppThemeService.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/Main/MainView.h"
#include "gui/Views/Main/MainWindow.h"

namespace kavel::gui {


App::App(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("kavel"));
    setQuitOnLastWindowClosed(true);
}

App::~App() = default;

void App::LoadFonts() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    const QStringList families = RegisterEmbeddedFonts();
    const QString ui = families.contains(QStringLiteral("Geist"))
                           ? QStringLiteral("Geist")
                           : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    const QString mono = families.contains(QStringLiteral("Geist Mono"))
                             ? QStringLiteral("Geist Mono")
                             : QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    Theme::Instance().setFontFamilies(ui, mono);
    QFont font(ui);
    font.setPixelSize(13);
    QApplication::setFont(font);
}

void App::Initialize() {
    // The platform's own palette decides the System mode; keep it before ours replaces it.
    Theme::Instance().capturePlatformPalette(QApplication::palette());
    setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    LoadFonts();
    AppThemeService::ApplyTheme(this, AppThemeService::LoadThemeMode());
}

void App::OnFrameworkInitializationCompleted() {
    auto composition = std::make_shared<const MainViewComposition>(GuiCompositionRoot::CreateMainViewComposition());
    m_mainWindow = std::make_unique<MainWindow>(new MainView(composition));
    m_mainWindow->show();
}

bool App::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const ThreadStartError&) {
        // Work that found no thread to run on is a limit of the machine, not a fault of the
        // program: the user is told, and the window goes on.
        ShowThreadStartRefusal(activeWindow(), QStringLiteral("The operation was not finished."),
                               std::current_exception());
        return false;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        Program::TryWriteCrash("Dispatcher.UIThread.UnhandledException", error);
        if (!m_unhandled) m_unhandled = error;
        // exit, not quit: quit first asks every window to close, and a running progress window refuses.
        exit(1);
        return false;
    }
}

std::exception_ptr App::TakeUnhandledError() { return std::exchange(m_unhandled, nullptr); }

} // namespace kavel::gui
