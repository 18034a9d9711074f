#pragma once
// A layout widget that Qt has no direct match for: a split view whose pane stays visible as a
// compact strip when closed (56 px) and widens inline when open (140 px).

#include <QWidget>

namespace kavel::gui {

class RootSplitView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool paneOpen READ IsPaneOpen WRITE SetPaneOpen)
public:
    static constexpr int kCompactPaneLength = 56;
    static constexpr int kOpenPaneLength = 140;

    explicit RootSplitView(QWidget* parent = nullptr);
    bool IsPaneOpen() const { return m_paneOpen; }
    void SetPaneOpen(bool open);
    // The first widget of the layout: the pane; null before the layout is built.
    QWidget* Pane() const;

protected:
    bool event(QEvent* event) override;

private:
    void ApplyPaneWidth();
    bool m_paneOpen = false;
};

} // namespace kavel::gui
