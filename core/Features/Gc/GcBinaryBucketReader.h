#pragma once
// The chunk records of a garbage collection run's binary bucket files (GcSpillFormat.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Features/Gc/GcFileReader.h"
#include "core/Features/Gc/GcSpillFolder.h"

namespace kavel {

// Reads the chunk records of one cas_<B>.bin or garbage_<B>.bin file.
class GcBinaryBucketReader {
public:
    GcBinaryBucketReader(const GcSpillFolder& folder, const std::string& name);
    // The next record's id and size; false at the end of the file. The path bytes stay unread
    // until ReadPath or SkipPath. InvalidDataError for a malformed or truncated record.
    bool TryReadRecordHeader(std::string_view& id, std::int64_t& size, std::int32_t& pathLength);
    std::string_view ReadPath(std::int32_t pathLength);
    void SkipPath(std::int32_t pathLength);

private:
    GcFileReader m_reader;
    std::string m_id;
    std::string m_path;
};

} // namespace kavel
