#pragma once
// The garbage bucket files of a garbage collection run (GcSpillFormat.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/Features/Gc/GcFileWriter.h"
#include "core/Features/Gc/GcSpillFolder.h"

namespace kavel {

// Appends chunk records to garbage_<B>.bin files, keeping at most maxOpen files open (least
// recently used closed first).
class GcBucketBinaryWriter {
public:
    GcBucketBinaryWriter(GcSpillFolder folder, std::string namePrefix, std::int32_t prefixLength, std::size_t maxOpen);
    void WriteRecord(std::int32_t bucket, std::string_view id, std::int64_t size, std::string_view path);
    // "<namePrefix>_<B>.bin".
    std::string GetName(std::int32_t bucket) const;
    // Flushes and closes every file; throws when a flush fails.
    void Close();

private:
    GcSpillFolder m_folder;
    std::string m_prefix;
    std::int32_t m_prefixLength;
    std::size_t m_maxOpen;
    std::uint64_t m_clock = 0;
    struct Open {
        std::unique_ptr<GcFileWriter> writer;
        std::uint64_t lastUse = 0;
    };
    std::unordered_map<std::int32_t, Open> m_open;
};

} // namespace kavel
