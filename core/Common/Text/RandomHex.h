#pragma once
// Random lower-case hexadecimal names for temporary files and folders.

#include <string>

namespace kavel {

class RandomHex {
public:
    // 32 hexadecimal digits of 16 random bytes from the system's generator.
    static std::string Create32();
};

} // namespace kavel
