#pragma once
// A column splitter whose 5-px handle is drawn as the window background with a 1-px divider line in
// its centre (KavelBorderBrush unless another brush key, or none, is given), and that handle.

#include <QSplitter>
#include <QSplitterHandle>

namespace kavel::gui {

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
