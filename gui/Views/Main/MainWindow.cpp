/*
 * Builds the top-level window: the main view becomes its central widget, the start position is
 * worked out from the primary screen, and the title comes from the desktop version.
 */
#include "gui/Views/Main/MainWindow.h"

#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QStringList>

#include "core/Common/Base/Errors.h"
#include "gui/Services/DesktopVersion.h"
#include "gui/Views/Main/MainView.h"

namespace kavel::gui {

MainWindow::MainWindow(MainView* view, QWidget* parent) : QMainWindow(parent), m_view(view) {
    if (view == nullptr) throw ArgumentNullError("view");
    setObjectName(QStringLiteral("MainWindow"));
    setCentralWidget(view);
    setWindowTitle(BuildWindowTitle());
    setWindowIcon(QIcon(QStringLiteral(":/Assets/icon.svg")));
    setMinimumSize(960, 540);
    resize(990, 690);
    // Centred on the screen at start-up.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Half of the size passed to resize, so the two must change together: the corner lands 495
        // left of and 345 above the screen's centre.
        move(screen->availableGeometry().center() - QPoint(990 / 2, 690 / 2));
    }
}

QString MainWindow::BuildWindowTitle(const QString& version) {
    const QStringList parts = version.trimmed().split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) return QStringLiteral("Kavel");
    QStringList numbers;
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        const int value = i < parts.size() ? parts[i].toInt(&ok) : 0;
        numbers << QString::number(ok || i >= parts.size() ? value : 0);
    }
    return QStringLiteral("Kavel - v") + numbers.join(QLatin1Char('.'));
}

QString MainWindow::BuildWindowTitle() { return BuildWindowTitle(DesktopVersion()); }

} // namespace kavel::gui
