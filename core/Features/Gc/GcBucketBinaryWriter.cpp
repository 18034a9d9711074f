/*
 * Spreads length-prefixed records over one append file per bucket through a bounded pool of
 * writers. WriteRecord finds or opens the bucket's writer, stamps it from a shared clock and
 * passes it the fields. The writers buffer, so Close must run before the files are read.
 */
#include "core/Features/Gc/GcBucketBinaryWriter.h"

#include <algorithm>

#include "core/Features/Gc/GcBufferedFiles.h"
#include "core/Features/Gc/GcSpillFormat.h"

namespace kavel {

// The pool holds at least 4 writers, even where the descriptor share falls to 2.
GcBucketBinaryWriter::GcBucketBinaryWriter(GcSpillFolder folder, std::string namePrefix, std::int32_t prefixLength,
                                           std::size_t maxOpen)
    : m_folder(std::move(folder)), m_prefix(std::move(namePrefix)), m_prefixLength(prefixLength),
      m_maxOpen(std::max<std::size_t>(GcOpenFilesShare(maxOpen), 4)) {}

std::string GcBucketBinaryWriter::GetName(std::int32_t bucket) const {
    return m_prefix + "_" + GcFormatBucket(bucket, m_prefixLength) + ".bin";
}

void GcBucketBinaryWriter::WriteRecord(std::int32_t bucket, std::string_view id, std::int64_t size, std::string_view path) {
    auto it = m_open.find(bucket);
    if (it == m_open.end()) {
        if (m_open.size() >= m_maxOpen) {
            auto oldest = std::min_element(m_open.begin(), m_open.end(),
                                           [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
            // Closed explicitly because the writer's destructor drops unflushed bytes. Append mode
            // lets the bucket be reopened later and continue its file.
            oldest->second.writer->Close();
            m_open.erase(oldest);
        }
        it = m_open.emplace(bucket, Open{std::make_unique<GcFileWriter>(m_folder, GetName(bucket),
                                                                         GcFileWriter::Mode::Append, kGcBucketBufferSize),
                                         0})
                 .first;
    }
    it->second.lastUse = ++m_clock;
    GcFileWriter& w = *it->second.writer;
    // Both lengths precede their bytes: a 64-byte id with a 20-byte path takes 4 + 64 + 8 + 4 + 20
    // = 100 bytes.
    w.WriteInt32(static_cast<std::int32_t>(id.size()));
    w.Write(id.data(), id.size());
    w.WriteInt64(size);
    w.WriteInt32(static_cast<std::int32_t>(path.size()));
    w.Write(path.data(), path.size());
}

void GcBucketBinaryWriter::Close() {
    for (auto& [bucket, open] : m_open) open.writer->Close();
    m_open.clear();
}

} // namespace kavel
