#pragma once
// A read-only text that the user can select and copy, wrapped to its width (at word boundaries, or
// anywhere inside a word too long for a line, such as a hash) and exactly as high as its lines. The
// text is always plain. The look comes from the style sheet (no frame, no scroll bars).

#include <QTextEdit>

namespace kavel::gui {

class SelectableText : public QTextEdit {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
public:
    explicit SelectableText(QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    void setText(const QString& text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int m_lastHeight = -1;
};

} // namespace kavel::gui
