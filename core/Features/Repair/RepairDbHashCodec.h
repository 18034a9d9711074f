#pragma once
// How repair.db stores hashes and group keys (stored on disk): a hash text of hexadecimal digits is
// kept as the BLOB of the bytes it denotes (a 64-digit chunk id becomes 32 bytes) and read back as
// upper-case hexadecimal; a group key text is kept as the 32-byte SHA-256 digest of its UTF-8 bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

class RepairDbHashCodec {
public:
    // The bytes of a hexadecimal text (digits of either case). Errors: a blank text -> ArgumentError
    // "Hash must not be null or empty." naming paramName; an odd number of digits or a character that
    // is no hexadecimal digit -> ArgumentError "Hash must be hex: <paramName>" naming paramName.
    static std::vector<std::uint8_t> HexToBlob(std::string_view hex, const std::string& paramName);

    // The SHA-256 digest of the key's UTF-8 bytes. A blank key: ArgumentError "Group key must not be
    // null or empty." naming groupKey.
    static std::vector<std::uint8_t> GroupKeyToBlob(std::string_view groupKey);

    // The upper-case hexadecimal text of a BLOB column ("" for an empty BLOB). The column must not be
    // NULL; readers of nullable columns test for NULL first.
    static std::string BlobToHex(const SqliteStatement& reader, int column);
    static std::string BytesToHex(const std::uint8_t* bytes, std::size_t length);
};

} // namespace kavel
