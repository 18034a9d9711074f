/*
 * Fills a 16-byte stack buffer through posix::RandomBytes and hands it to TextUtil::ToHexLower,
 * which writes two digits per byte.
 */
#include "core/Common/Text/RandomHex.h"

#include <array>
#include <cstdint>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

std::string RandomHex::Create32() {
    std::array<std::uint8_t, 16> bytes{};
    posix::RandomBytes(bytes.data(), bytes.size());
    return TextUtil::ToHexLower(bytes);
}

} // namespace kavel
