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
#include <span>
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
        // Room for about this much, taken from the allocator at once: pages never written stay
        // untouched, and the list is never copied to grow or to shrink.
        void Reserve(std::size_t bytes, std::size_t paths);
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
    // All paths back to back, and where path index starts and ends in them.
    std::string_view AllBytes() const;
    qsizetype Start(qsizetype index) const { return index == 0 ? 0 : m_data->Ends[static_cast<std::size_t>(index - 1)]; }
    qsizetype End(qsizetype index) const { return m_data->Ends[static_cast<std::size_t>(index)]; }
    // The end offsets of all paths, in order.
    std::span<const qsizetype> Ends() const {
        return m_data ? std::span<const qsizetype>(m_data->Ends) : std::span<const qsizetype>();
    }
    QStringList ToStringList() const;

    bool operator==(const DiffPathList& other) const;

private:
    explicit DiffPathList(std::shared_ptr<const DiffPathListData> data) : m_data(std::move(data)) {}
    std::shared_ptr<const DiffPathListData> m_data;
};

} // namespace kavel::gui
