#pragma once
// One path list of a diff result (changed, right-only or left-only paths), kept compact: a diff of
// a large tree lists a million paths, and a list of separate strings would take several times the
// size of the JSON text it came from. The paths are stored back to back as UTF-8 bytes with one end
// offset each, in list order, exactly as written (duplicates kept). Immutable and cheap to copy
// (the storage is shared); any thread may read it.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::gui {

struct DiffPathListData {
    std::string Bytes;
    std::vector<qsizetype> Ends;  // the end offset of each path in Bytes
};

class DiffPathList {
public:
    // Collects paths for one list; Build gives the list and leaves the builder empty.
    class Builder {
    public:
        void Append(std::string_view utf8);
        void Append(const QString& path);
        DiffPathList Build();

    private:
        std::shared_ptr<DiffPathListData> m_data;
    };

    DiffPathList() = default;
    static DiffPathList FromStrings(const QStringList& paths);

    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }
    // The path at index (0 <= index < size()).
    QString At(qsizetype index) const;
    QByteArrayView Utf8At(qsizetype index) const;
    // The number of UTF-8 bytes of all paths together.
    qsizetype TotalBytes() const;
    QStringList ToStringList() const;

    bool operator==(const DiffPathList& other) const;

private:
    explicit DiffPathList(std::shared_ptr<const DiffPathListData> data) : m_data(std::move(data)) {}
    std::shared_ptr<const DiffPathListData> m_data;
};

} // namespace kavel::gui
