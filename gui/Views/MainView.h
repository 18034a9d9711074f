#pragma once
// The main view: the content of the main window, built over the main composition's services and
// actions. Its panels are added by the main window's own work; until then it is an empty surface in
// the window background.

#include <QWidget>
#include <memory>

namespace kavel::gui {

struct MainViewComposition;

class MainView : public QWidget {
    Q_OBJECT
public:
    // composition must not be null.
    explicit MainView(std::shared_ptr<const MainViewComposition> composition, QWidget* parent = nullptr);
    const MainViewComposition& Composition() const { return *m_composition; }

private:
    std::shared_ptr<const MainViewComposition> m_composition;
};

} // namespace kavel::gui
