/*
 * Loads the bundled TTF files into Qt's font database and collects their family names.
 * Registration goes through EnsureEmbeddedFontResources first, so the resource is initialised
 * before its folders are listed.
 */
#include "gui/Assets/Fonts/EmbeddedFonts.h"

#include <QDirIterator>
#include <QFontDatabase>

#ifdef KAVEL_HAVE_GEIST_FONTS
// The resource initialiser lives in the global namespace.
static void InitGeistFontsResource() { Q_INIT_RESOURCE(GeistFonts); }
#endif

namespace kavel::gui {

bool EnsureEmbeddedFontResources() {
#ifdef KAVEL_HAVE_GEIST_FONTS
    // The initialiser of a local static runs once, even when first calls coincide.
    static const bool initialised = [] {
        InitGeistFontsResource();
        return true;
    }();
    return initialised;
#else
    return false;
#endif
}

QStringList RegisterEmbeddedFonts() {
    QStringList families;
    if (!EnsureEmbeddedFontResources()) return families;
    for (const char* folder : {":/Assets/Fonts/Geist", ":/Assets/Fonts/Geist_Mono"}) {
        QDirIterator files(QString::fromLatin1(folder), {QStringLiteral("*.ttf")}, QDir::Files);
        while (files.hasNext()) {
            // A file Qt can't load gives -1, which has no families, so it adds nothing to the
            // result.
            const int id = QFontDatabase::addApplicationFont(files.next());
            for (const QString& family : QFontDatabase::applicationFontFamilies(id)) {
                if (!families.contains(family)) families.append(family);
            }
        }
    }
    return families;
}

} // namespace kavel::gui
