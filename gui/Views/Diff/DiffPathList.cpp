/*
 * Builds and reads the compact path list: a Builder fills one storage block, and Build hands it
 * over to a list that only reads it.
 */
#include "gui/Views/Diff/DiffPathList.h"

namespace kavel::gui {

void DiffPathList::Builder::Reserve(std::size_t bytes, std::size_t paths) {
    if (!m_data) m_data = std::make_shared<DiffPathListData>();
    m_data->Bytes.reserve(bytes);
    m_data->Ends.reserve(paths);
}

void DiffPathList::Builder::Append(std::string_view utf8) {
    if (!m_data) m_data = std::make_shared<DiffPathListData>();
    m_data->Bytes.append(utf8);
    // The end is taken after the append: "ab" then "c" gives the bytes "abc" and the ends 2 and 3.
    m_data->Ends.push_back(static_cast<qsizetype>(m_data->Bytes.size()));
}

void DiffPathList::Builder::Append(const QString& path) {
    const QByteArray utf8 = path.toUtf8();
    Append(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

DiffPathList DiffPathList::Builder::Build() {
    if (!m_data) return DiffPathList();
    // The exchange empties the builder, so a later Append starts a new block and cannot change the
    // finished list.
    return DiffPathList(std::exchange(m_data, nullptr));
}

DiffPathList DiffPathList::FromStrings(const QStringList& paths) {
    Builder builder;
    for (const QString& path : paths) builder.Append(path);
    return builder.Build();
}

qsizetype DiffPathList::size() const { return m_data ? static_cast<qsizetype>(m_data->Ends.size()) : 0; }

qsizetype DiffPathList::TotalBytes() const { return m_data ? static_cast<qsizetype>(m_data->Bytes.size()) : 0; }

std::string_view DiffPathList::AllBytes() const { return m_data ? std::string_view(m_data->Bytes) : std::string_view(); }

// The index must be in range, and the view is valid only while some list still shares the storage.
QByteArrayView DiffPathList::Utf8At(qsizetype index) const {
    const qsizetype start = Start(index);
    return QByteArrayView(m_data->Bytes.data() + start, End(index) - start);
}

QString DiffPathList::At(qsizetype index) const { return QString::fromUtf8(Utf8At(index)); }

QStringList DiffPathList::ToStringList() const {
    QStringList paths;
    paths.reserve(size());
    for (qsizetype i = 0; i < size(); ++i) paths.append(At(i));
    return paths;
}

bool DiffPathList::operator==(const DiffPathList& other) const {
    if (size() != other.size()) return false;
    // An empty list may have no storage at all, so this must come before the dereference below.
    if (isEmpty() || m_data == other.m_data) return true;
    // Equal bytes are not enough: "ab", "c" and "a", "bc" differ only in their ends.
    return m_data->Bytes == other.m_data->Bytes && m_data->Ends == other.m_data->Ends;
}

} // namespace kavel::gui
