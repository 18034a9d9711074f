#pragma once
// The program's theme: the 36 colours of the current palette, the 56 brush keys that the styles and
// views paint with, the two font families and the actual light or dark variant. Applying a palette
// re-renders the style sheet template (KavelTheme.qss, "@Key@" placeholders) and sets the
// application's QPalette, so every open window, menu and drop-down recolours at once; changed() is
// emitted after every apply. UI thread only.

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QStringList>

namespace kavel::gui {

class Theme : public QObject {
    Q_OBJECT
public:
    static Theme& Instance();

    // The colour of a colour key ("KavelBgColor"); transparent black when the key has no colour.
    QColor color(const QString& key) const;
    bool hasColor(const QString& key) const;
    void setColor(const QString& key, const QColor& value);
    void removeColor(const QString& key);

    // The brush of a brush key ("KavelBgBrush"): the colour of its colour key, the fixed transparent
    // #00FFFFFF for the three fixed entries, and no brush at all (paints nothing) when the key is
    // unknown or its colour is missing.
    QBrush brush(const QString& key) const;
    static const QStringList& BrushKeys();
    // The colour key a brush follows, or an empty text for a fixed transparent entry.
    static QString BrushColorKey(const QString& brushKey);

    QString uiFamily() const { return m_uiFamily; }
    QString monoFamily() const { return m_monoFamily; }
    QFont uiFont(qreal pointSize = -1) const;
    QFont monoFont(qreal pointSize = -1) const;
    void setFontFamilies(const QString& ui, const QString& mono);

    bool isDark() const { return m_dark; }
    void setDark(bool dark) { m_dark = dark; }

    // The palette the platform gave before ours was applied (the "System" mode reads it).
    const QPalette& platformPalette() const { return m_platformPalette; }
    // Keeps palette as the platform's unless one was captured already.
    void capturePlatformPalette(const QPalette& palette);
    // Replaces the captured platform palette.
    void setPlatformPalette(const QPalette& palette) {
        m_platformPalette = palette;
        m_hasPlatformPalette = true;
    }
    bool hasPlatformPalette() const { return m_hasPlatformPalette; }

    // The style sheet template with every "@Key@" replaced by its colour (brush or colour key) or
    // font family, "@Chevron.<colour key>@" by the path of a down-chevron image in that colour; an
    // unknown key gives transparent.
    QString renderStyleSheet() const;
    static QString StyleSheetTemplate();
    // A QPalette built from the current colours.
    QPalette buildPalette() const;

    // Sets the application's palette and style sheet from the current colours and emits changed().
    void applyToApplication();

signals:
    void changed();

private:
    Theme();
    QHash<QString, QColor> m_colors;
    QString m_uiFamily;
    QString m_monoFamily;
    bool m_dark = true;
    QPalette m_platformPalette;
    bool m_hasPlatformPalette = false;
};

// "rgba(r, g, b, a)" for style sheets.
QString CssColor(const QColor& color);

} // namespace kavel::gui
