/*
 * Turns hash texts into the bytes repair.db stores and back, and group keys into digests.
 * HexToBlob and BlobToHex undo each other except for letter case: "ab" is stored as the byte 0xAB
 * and reads back as "AB". GroupKeyToBlob has no way back, so stored keys can only be compared by
 * digest. Each function works on its arguments alone and shares no state.
 */
#include "core/Features/Repair/RepairDbHashCodec.h"

// SHA-256 by OpenSSL's own functions of it, which need no memory and no library context: the
// one-shot SHA256() of OpenSSL 3 fetches an implementation first, which crashes where the library's
// start found no memory.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {
namespace {

// Gives 0 to 15, or -1 for anything else, so that HexToBlob can test both digits before it
// combines them; 'b' gives 1 + 10 = 11.
int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

std::vector<std::uint8_t> RepairDbHashCodec::HexToBlob(std::string_view hex, const std::string& paramName) {
    if (TextUtil::IsBlank(hex)) throw ArgumentError("Hash must not be null or empty.", paramName);
    if (hex.size() % 2 != 0) throw ArgumentError("Hash must be hex: " + paramName, paramName);
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) throw ArgumentError("Hash must be hex: " + paramName, paramName);
        // "3F" gives 3 * 16 + 15 = 63; two valid digits reach at most 255, so the cast loses
        // nothing.
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::vector<std::uint8_t> RepairDbHashCodec::GroupKeyToBlob(std::string_view groupKey) {
    if (TextUtil::IsBlank(groupKey)) throw ArgumentError("Group key must not be null or empty.", "groupKey");
    std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, groupKey.data(), groupKey.size());
    SHA256_Final(digest.data(), &context);
    return digest;
}

std::string RepairDbHashCodec::BlobToHex(const SqliteStatement& reader, int column) {
    const auto blob = reader.GetBlobView(column);
    return BytesToHex(blob.data(), blob.size());
}

std::string RepairDbHashCodec::BytesToHex(const std::uint8_t* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(length * 2, '0');
    for (std::size_t i = 0; i < length; ++i) {
        // For the byte 0xA7 the shift leaves 10, written 'A', and the mask leaves 7.
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace kavel
