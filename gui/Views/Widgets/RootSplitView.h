#pragma once
// The main view's two layout widgets that Qt has no direct match for: a split view whose pane stays
// visible as a compact strip when closed (56 px) and widens inline when open (140 px), and a column
// splitter whose 5-px handle is drawn as the window background with a 1-px divider line in its
// centre (KavelBorderBrush unless another brush key, or none, is given).

#include <QSplitter>
#include <QSplitterHandle>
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

class ColumnSplitterHandle : public QSplitterHandle {
    Q_OBJECT
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ColumnSplitter : public QSplitter {
    Q_OBJECT
    Q_PROPERTY(QString lineBrushKey READ lineBrushKey WRITE setLineBrushKey)
public:
    explicit ColumnSplitter(QWidget* parent = nullptr);
    // The brush of the divider line; empty: no line.
    QString lineBrushKey() const { return m_lineBrushKey; }
    void setLineBrushKey(const QString& key);

protected:
    QSplitterHandle* createHandle() override;

private:
    QString m_lineBrushKey = QStringLiteral("KavelBorderBrush");
};

} // namespace kavel::gui
