#pragma once
// A vector icon painted in the colour of a theme brush.

#include <QString>
#include <QWidget>

namespace kavel::gui {

// A vector icon (a geometry key, or a side-navigation template key) painted in the colour of a
// brush key; follows theme changes.
class KavelPathIcon : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString iconKey READ iconKey WRITE setIconKey)
    Q_PROPERTY(QString brushKey READ brushKey WRITE setBrushKey)
public:
    explicit KavelPathIcon(QWidget* parent = nullptr);
    QString iconKey() const { return m_iconKey; }
    void setIconKey(const QString& key);
    QString brushKey() const { return m_brushKey; }
    void setBrushKey(const QString& key);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_iconKey;
    QString m_brushKey = QStringLiteral("KavelTextFaintBrush");
};

} // namespace kavel::gui
