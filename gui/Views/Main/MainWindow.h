#pragma once
// The top-level window around the main view: 990 x 690 (at least 960 x 540), titled with the
// program's version.

#include <QMainWindow>

namespace kavel::gui {

class MainView;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(MainView* view, QWidget* parent = nullptr);
    // "Kavel - v" + major.minor.build of version ("Kavel" without a version).
    static QString BuildWindowTitle(const QString& version);
    static QString BuildWindowTitle();
    MainView* View() const { return m_view; }

private:
    MainView* m_view;
};

} // namespace kavel::gui
