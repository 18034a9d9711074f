/*
 * Holds the theme's colours and font families and turns them into brushes, an application palette
 * and a rendered style sheet. A brush key leads through a fixed table to a colour key, whose value
 * comes from the current colour map, so brushes that share a colour change together. The setters
 * only store values; applyToApplication builds palette and sheet from them and then emits changed,
 * on which listening widgets repaint. Rendering fills the placeholders of an embedded template and
 * writes chevron images to disk, because the sheet refers to them by path.
 */
#include "gui/Styles/Theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "gui/Services/GuiFiles.h"

// The style sheet and artwork are embedded in this static library; register them before first use.
static void InitStylesResource() { Q_INIT_RESOURCE(StylesResource); }

namespace kavel::gui {

namespace {

// One row of the brush table. Several rows may name the same colour key: MenuFlyoutItemForeground
// and KavelTextFaintBrush both follow KavelTextFaintColor.
struct BrushEntry {
    const char* key;
    const char* colorKey;  // nullptr: the fixed transparent colour
};

// The brush dictionary, in its fixed order.
constexpr BrushEntry kBrushes[] = {
    {"KavelBgBrush", "KavelBgColor"},
    {"KavelSurfaceBrush", "KavelSurfaceColor"},
    {"KavelSurface2Brush", "KavelSurface2Color"},
    {"KavelBorderBrush", "KavelBorderColor"},
    {"KavelBorderSoftBrush", "KavelBorderSoftColor"},
    {"KavelTextBrush", "KavelTextColor"},
    {"KavelTextDimBrush", "KavelTextDimColor"},
    {"KavelTextFaintBrush", "KavelTextFaintColor"},
    {"KavelAccentBrush", "KavelAccentColor"},
    {"KavelAccentSoftBrush", "KavelAccentSoftColor"},
    {"KavelControlAccentBrush", "KavelControlAccentColor"},
    {"KavelHeaderHoverBrush", "KavelHeaderHoverColor"},
    {"KavelHeaderActiveBrush", "KavelHeaderActiveColor"},
    {"KavelMenuHoverBrush", "KavelMenuHoverColor"},
    {"KavelMenuPressedBrush", "KavelMenuPressedColor"},
    {"KavelSideNavHoverBrush", "KavelSideNavHoverColor"},
    {"KavelSideNavHoverForegroundBrush", "KavelSideNavHoverForegroundColor"},
    {"KavelSideNavDangerHoverBrush", "KavelSideNavDangerHoverColor"},
    {"KavelSideNavDangerHoverForegroundBrush", "KavelSideNavDangerHoverForegroundColor"},
    {"KavelHeaderBadgeBrush", "KavelHeaderBadgeColor"},
    {"KavelHeaderBadgeBorderBrush", "KavelHeaderBadgeBorderColor"},
    {"KavelSecondarySelectionBrush", "KavelSecondarySelectionColor"},
    {"KavelSecondarySubtleSelectionBrush", "KavelSecondarySubtleSelectionColor"},
    {"KavelStatusSuccessBrush", "KavelStatusSuccessColor"},
    {"KavelStatusFailureBrush", "KavelStatusFailureColor"},
    {"KavelDiffBadgeBackgroundBrush", "KavelDiffBadgeBackgroundColor"},
    {"KavelDiffBadgeBorderBrush", "KavelDiffBadgeBorderColor"},
    {"KavelDiffBadgeTextBrush", "KavelDiffBadgeTextColor"},
    {"MenuFlyoutPresenterBackground", "KavelHeaderActiveColor"},
    {"MenuFlyoutPresenterBorderBrush", nullptr},
    {"MenuFlyoutItemBackground", nullptr},
    {"MenuFlyoutItemBackgroundPointerOver", "KavelMenuHoverColor"},
    {"MenuFlyoutItemBackgroundPressed", "KavelMenuPressedColor"},
    {"MenuFlyoutItemBackgroundDisabled", nullptr},
    {"MenuFlyoutItemForeground", "KavelTextFaintColor"},
    {"MenuFlyoutItemForegroundPointerOver", "KavelTextColor"},
    {"MenuFlyoutItemForegroundPressed", "KavelTextColor"},
    {"MenuFlyoutItemForegroundDisabled", "KavelTextFaintColor"},
    {"MenuFlyoutItemKeyboardAcceleratorTextForeground", "KavelTextDimColor"},
    {"MenuFlyoutItemKeyboardAcceleratorTextForegroundPointerOver", "KavelTextColor"},
    {"MenuFlyoutItemKeyboardAcceleratorTextForegroundPressed", "KavelTextColor"},
    {"MenuFlyoutItemKeyboardAcceleratorTextForegroundDisabled", "KavelTextFaintColor"},
    {"MenuFlyoutSubItemChevron", "KavelTextDimColor"},
    {"MenuFlyoutSubItemChevronPointerOver", "KavelTextColor"},
    {"MenuFlyoutSubItemChevronPressed", "KavelTextColor"},
    {"MenuFlyoutSubItemChevronSubMenuOpened", "KavelTextColor"},
    {"MenuFlyoutSubItemChevronDisabled", "KavelTextFaintColor"},
    {"KavelRaisedSurfaceBrush", "KavelRaisedSurfaceColor"},
    {"KavelOverlayPanelBrush", "KavelOverlayPanelColor"},
    {"KavelOverlayPanelBorderBrush", "KavelOverlayPanelBorderColor"},
    {"KavelWarningBannerBrush", "KavelWarningBannerColor"},
    {"KavelWarningBorderBrush", "KavelWarningBorderColor"},
    {"KavelWarningTextBrush", "KavelWarningTextColor"},
    {"KavelTextDiffHoverOverlayBrush", "KavelTextDiffHoverOverlayColor"},
    {"TextControlBorderBrushFocused", "KavelControlAccentColor"},
    {"TextControlSelectionHighlightColor", "KavelControlAccentColor"},
};

// White with alpha 0. A brush made from it has a solid style, so callers can tell it from the
// Qt::NoBrush of an unknown key.
const QColor kFixedTransparent = QColor::fromRgba(0x00FFFFFFu);

// Compares exactly and with case, row by row. The result points into the constant table and stays
// valid for the whole run; null means the key names no brush.
const BrushEntry* FindBrush(const QString& key) {
    for (const auto& entry : kBrushes) {
        if (key == QLatin1String(entry.key)) return &entry;
    }
    return nullptr;
}

// What follows the prefix in a placeholder is a colour key, not a brush key:
// @Chevron.KavelTextDimColor@ asks for a chevron in KavelTextDimColor.
const QLatin1String kChevronPrefix("Chevron.");

// The down chevron (the "IconChevronDown" geometry) as an SVG file in color. The style sheet can
// only take images from files: each colour is written once into this user's folder
// (<temp>/kavel-styles-<user id>), which later runs find again, so a run that ends without its
// clean-up (a logout's SIGTERM) leaves nothing new behind; when that folder cannot be used, into a
// folder of this process, removed when the process ends. Empty when the file cannot be written (no
// image is drawn then).
QString ChevronImageFile(const QColor& color) {
    // The shared folder is looked up on the first call only, and its outcome holds for the rest of
    // the run. These statics make up the function's whole state, and the hash has no lock, so
    // calls must not overlap between threads.
    static std::optional<QString> shared = PrivatePerUserTempFolder(QStringLiteral("kavel-styles"));
    static std::unique_ptr<QTemporaryDir> own;
    static QHash<QRgb, QString> written;
    // The key includes alpha, so two colours that differ only in opacity get separate files.
    const QRgb key = color.rgba();
    if (const auto it = written.constFind(key); it != written.constEnd()) return *it;
    if (!shared && !own) own = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kavel-styles-XXXXXX"));
    if (!shared && !own->isValid()) return {};
    const QString folder = shared ? *shared : own->path();
    // Eight hexadecimal digits, alpha first: opaque #112233 becomes chevron-down-ff112233.svg.
    const QString path = folder + QStringLiteral("/chevron-down-%1.svg").arg(key, 8, 16, QLatin1Char('0'));
    // The colour is split because the stroke takes plain #rrggbb and its opacity is a separate
    // attribute: alpha 128 is written as about 0.502.
    const QByteArray svg = QStringLiteral(
                               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">"
                               "<path d=\"M6,9 L12,15 L18,9\" fill=\"none\" stroke=\"%1\" stroke-opacity=\"%2\" "
                               "stroke-width=\"2.4\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>\n")
                               .arg(color.name(QColor::HexRgb))
                               .arg(color.alphaF())
                               .toUtf8();
    QFile existing(path);
    // A file left by an earlier run is reused only if its bytes match exactly; a missing, damaged
    // or differently drawn one is written again.
    const bool current = existing.open(QIODevice::ReadOnly) && existing.readAll() == svg;
    if (!current) {
        // Whole or not at all, even while another run reads or writes the same file.
        try {
            // The process id in the temporary name keeps two runs from writing to the same
            // temporary file.
            WriteFileAtomically(path, svg, QStringLiteral(".tmp-%1").arg(QCoreApplication::applicationPid()));
        } catch (const std::exception&) {
            // Nothing is remembered after a failure, so the next rendering tries this colour
            // again.
            return {};
        }
    }
    written.insert(key, path);
    return path;
}

} // namespace

// Writes alpha as an integer from 0 to 255, like the other channels: half-transparent white
// becomes rgba(255, 255, 255, 128).
QString CssColor(const QColor& color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

// Created on first use and never deleted, so widgets and static objects that are torn down late
// can still reach it.
Theme& Theme::Instance() {
    static Theme* theme = new Theme();
    return *theme;
}

// The resource has to be registered before the template is first read, which is why this happens
// in the constructor.
Theme::Theme() : m_uiFamily(QStringLiteral("Geist")), m_monoFamily(QStringLiteral("Geist Mono")) { InitStylesResource(); }

// A missing key gives fully transparent black rather than an invalid colour; hasColor tells it
// from a colour that was set to be transparent.
QColor Theme::color(const QString& key) const { return m_colors.value(key, QColor(0, 0, 0, 0)); }

bool Theme::hasColor(const QString& key) const { return m_colors.contains(key); }

// Stores the value without emitting changed, so a whole set of colours can be loaded before one
// applyToApplication call publishes it.
void Theme::setColor(const QString& key, const QColor& value) { m_colors.insert(key, value); }

void Theme::removeColor(const QString& key) { m_colors.remove(key); }

// There are three outcomes: the stored colour, the fixed transparent brush for a row without a
// colour key, and Qt::NoBrush for an unknown key or a colour that is not set. Painting code tests
// for NoBrush to skip drawing.
QBrush Theme::brush(const QString& key) const {
    const BrushEntry* entry = FindBrush(key);
    if (entry == nullptr) return QBrush(Qt::NoBrush);
    if (entry->colorKey == nullptr) return QBrush(kFixedTransparent);
    const QString colorKey = QLatin1String(entry->colorKey);
    if (!m_colors.contains(colorKey)) return QBrush(Qt::NoBrush);
    return QBrush(m_colors.value(colorKey));
}

const QStringList& Theme::BrushKeys() {
    static const QStringList keys = [] {
        QStringList list;
        for (const auto& entry : kBrushes) list << QLatin1String(entry.key);
        return list;
    }();
    return keys;
}

QString Theme::BrushColorKey(const QString& brushKey) {
    const BrushEntry* entry = FindBrush(brushKey);
    // Empty both for an unknown brush and for one with the fixed transparent colour, so the result
    // alone does not tell them apart.
    return entry && entry->colorKey ? QLatin1String(entry->colorKey) : QString();
}

QFont Theme::uiFont(qreal pointSize) const {
    QFont font(m_uiFamily);
    // Zero or a negative size leaves the font at its default size, since Qt accepts only positive
    // point sizes.
    if (pointSize > 0) font.setPointSizeF(pointSize);
    return font;
}

QFont Theme::monoFont(qreal pointSize) const {
    QFont font(m_monoFamily);
    // Guides Qt to a fixed-width substitute when the named family is not installed.
    font.setStyleHint(QFont::Monospace);
    if (pointSize > 0) font.setPointSizeF(pointSize);
    return font;
}

void Theme::setFontFamilies(const QString& ui, const QString& mono) {
    m_uiFamily = ui;
    m_monoFamily = mono;
}

void Theme::capturePlatformPalette(const QPalette& palette) {
    // The first palette is kept and later calls do nothing. Call this before applyToApplication,
    // which replaces the application's palette, or the theme's own colours would be recorded as
    // the platform's.
    if (m_hasPlatformPalette) return;
    m_platformPalette = palette;
    m_hasPlatformPalette = true;
}

QString Theme::StyleSheetTemplate() {
    // Read once and kept, even when opening fails and the text is empty. Theme::Instance() must
    // therefore have run before the first call, because its constructor registers the resource.
    static const QString text = [] {
        QFile file(QStringLiteral(":/Styles/KavelTheme.qss"));
        if (!file.open(QIODevice::ReadOnly)) return QString();
        return QString::fromUtf8(file.readAll());
    }();
    return text;
}

// Copies the template and replaces each @key@ pair in a single pass. With KavelTextColor set to
// opaque white, "color: @KavelTextBrush@;" is copied up to the first @, the brush is resolved, and
// the result is "color: rgba(255, 255, 255, 255);". The @ sign is reserved for placeholders: a
// stray one would pair with the next and shift those after it.
QString Theme::renderStyleSheet() const {
    const QString source = StyleSheetTemplate();
    QString out;
    out.reserve(source.size() + source.size() / 4);
    qsizetype i = 0;
    while (i < source.size()) {
        const qsizetype at = source.indexOf(QLatin1Char('@'), i);
        if (at < 0) {
            out += QStringView(source).mid(i);
            break;
        }
        const qsizetype close = source.indexOf(QLatin1Char('@'), at + 1);
        // An @ without a partner is no placeholder, so the rest of the template is copied
        // unchanged, the sign included.
        if (close < 0) {
            out += QStringView(source).mid(i);
            break;
        }
        out += QStringView(source).mid(i, at - i);
        const QString key = source.mid(at + 1, close - at - 1);
        if (key == QLatin1String("Font.Ui")) {
            out += QLatin1Char('"') + m_uiFamily + QLatin1Char('"');
        } else if (key == QLatin1String("Font.Mono")) {
            out += QLatin1Char('"') + m_monoFamily + QLatin1Char('"');
        } else if (key.startsWith(kChevronPrefix)) {
            out += ChevronImageFile(color(key.mid(kChevronPrefix.size())));
        } else if (key.endsWith(QLatin1String("Color")) && !FindBrush(key)) {
            out += CssColor(color(key));
        } else {
            // Brush keys end up here, including TextControlSelectionHighlightColor, which ends in
            // "Color" but is in the brush table and so takes the value of KavelControlAccentColor.
            const QBrush b = brush(key);
            // An unresolved key still has to yield a colour, or the declaration around it would
            // not parse; it becomes fully transparent.
            out += CssColor(b.style() == Qt::NoBrush ? QColor(0, 0, 0, 0) : b.color());
        }
        // Scanning resumes after the closing @ of the template, so inserted text is never searched
        // for placeholders.
        i = close + 1;
    }
    return out;
}

// Maps theme colours to Qt's palette roles for what is drawn from the palette instead of the
// sheet. A colour that is not set arrives here as fully transparent.
QPalette Theme::buildPalette() const {
    QPalette palette;
    const QColor bg = color(QStringLiteral("KavelBgColor"));
    const QColor surface = color(QStringLiteral("KavelSurfaceColor"));
    const QColor text = color(QStringLiteral("KavelTextColor"));
    const QColor faint = color(QStringLiteral("KavelTextFaintColor"));
    palette.setColor(QPalette::Window, bg);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, surface);
    palette.setColor(QPalette::AlternateBase, color(QStringLiteral("KavelRaisedSurfaceColor")));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, surface);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, text);
    palette.setColor(QPalette::ToolTipBase, color(QStringLiteral("KavelHeaderActiveColor")));
    palette.setColor(QPalette::ToolTipText, faint);
    palette.setColor(QPalette::PlaceholderText, faint);
    palette.setColor(QPalette::Highlight, color(QStringLiteral("KavelControlAccentColor")));
    palette.setColor(QPalette::HighlightedText, text);
    palette.setColor(QPalette::Link, color(QStringLiteral("KavelAccentColor")));
    palette.setColor(QPalette::Light, color(QStringLiteral("KavelBorderColor")));
    palette.setColor(QPalette::Midlight, color(QStringLiteral("KavelBorderSoftColor")));
    palette.setColor(QPalette::Mid, color(QStringLiteral("KavelBorderColor")));
    palette.setColor(QPalette::Dark, color(QStringLiteral("KavelBorderSoftColor")));
    // Fixed black at alpha 102 of 255, or 40 percent, independent of the theme.
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0, 0x66));
    // The calls above without a group set the colour for all groups, so the disabled overrides
    // must follow them.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, faint);
    palette.setColor(QPalette::Disabled, QPalette::Text, faint);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, faint);
    return palette;
}

void Theme::applyToApplication() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        // Both steps need a QApplication; under a plain QCoreApplication, or with no application
        // object, only the signal is sent.
        QApplication::setPalette(buildPalette());
        app->setStyleSheet(renderStyleSheet());
    }
    // Emitted last, so listeners that react at once already find the new palette and style sheet
    // in place.
    emit changed();
}

} // namespace kavel::gui
