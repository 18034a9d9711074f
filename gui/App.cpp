#include "gui/App.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QStyleFactory>

#include "gui/GuiCompositionRoot.h"
#include "gui/Program.h"
#include "gui/Styles/AppThemeService.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/MainView.h"
#include "gui/Views/MainWindow.h"

namespace kavel::gui {

namespace {

// The first family of the font files under folder, or an empty text when there are none.
QString RegisterFonts(const QString& folder) {
    QString family;
    QDirIterator it(folder, {QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files);
    while (it.hasNext()) {
        const int id = QFontDatabase::addApplicationFont(it.next());
        if (id < 0) continue;
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (family.isEmpty() && !families.isEmpty()) family = families.first();
    }
    return family;
}

} // namespace

App::App(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("kavel"));
    setQuitOnLastWindowClosed(true);
}

App::~App() = default;

void App::LoadFonts() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    QString ui = RegisterFonts(QStringLiteral(":/Assets/Fonts/Geist"));
    QString mono = RegisterFonts(QStringLiteral(":/Assets/Fonts/Geist_Mono"));
    if (ui.isEmpty()) ui = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    if (mono.isEmpty()) mono = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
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
