#pragma once
// The compare windows' dialog: Escape does nothing, and every way of closing (the frame, done(), the
// window's destructor through CloseOnce) runs the window's OnClosed exactly once.

#include <QDialog>
#include <QKeyEvent>

namespace kavel::gui {

class CompareDialog : public QDialog {
public:
    using QDialog::QDialog;

    // Runs the closing clean-up once, then closes.
    void done(int result) override {
        CloseOnce();
        QDialog::done(result);
    }

protected:
    virtual void OnClosed() = 0;

    bool IsClosed() const { return m_closed; }

    // For the window's destructor: the clean-up of a window destroyed without being closed.
    void CloseOnce() {
        if (m_closed) return;
        m_closed = true;
        OnClosed();
    }

    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            return;
        }
        QDialog::keyPressEvent(event);
    }

private:
    bool m_closed = false;
};

} // namespace kavel::gui
