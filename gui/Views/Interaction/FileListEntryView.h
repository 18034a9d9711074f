#pragma once
// One row of the Files tab's file list: a file or a symbolic link of the listed folder. Immutable
// once built by one of its two factories.

#include <QMetaType>
#include <QString>
#include <cstdint>

namespace kavel::gui {

class FileListEntryView {
public:
    FileListEntryView() = default;

    // A file row: glyph "IconFile", size as FormatBytes.
    static FileListEntryView FromFile(const QString& relativePath, std::int64_t sizeBytes);
    // A symbolic link row: glyph "IconLink", no size text.
    static FileListEntryView FromSymlink(const QString& relativePath);

    // The part after the last '/' (the whole path without one); an empty path is given back as is.
    // '\' is a name character: snapshots taken on this system may hold it in names.
    static QString GetNameFromRelPath(const QString& relativePath);
    // "1,023 B", "1.5 KB", ... up to "PB" (no larger unit), in the invariant culture; a negative
    // count is the number alone ("-1").
    static QString FormatBytes(std::int64_t bytes);
    // n with ',' between groups of three digits ("N0" in the invariant culture).
    static QString FormatCount(std::int64_t n);

    const QString& RelativePath() const { return m_relativePath; }
    const QString& Glyph() const { return m_glyph; }
    const QString& Name() const { return m_name; }
    const QString& SizeText() const { return m_sizeText; }

    bool operator==(const FileListEntryView&) const = default;

private:
    FileListEntryView(QString relativePath, QString glyph, QString sizeText);

    QString m_relativePath;
    QString m_glyph;
    QString m_name;
    QString m_sizeText;
};

} // namespace kavel::gui

// Four implicitly shared texts: moved in memory when a list grows, not copied.
Q_DECLARE_TYPEINFO(kavel::gui::FileListEntryView, Q_RELOCATABLE_TYPE);
Q_DECLARE_METATYPE(kavel::gui::FileListEntryView)
