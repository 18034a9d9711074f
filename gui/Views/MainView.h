#pragma once
// The main view: the content of the main window. It is filled by the main window's own work; until
// then it is an empty surface in the window background.

#include <QWidget>

namespace kavel::gui {

class MainView : public QWidget {
    Q_OBJECT
public:
    explicit MainView(QWidget* parent = nullptr);
};

} // namespace kavel::gui
