#pragma once
// The allocator under every JSON document and reader of the system. RapidJSON's own returns null
// where memory runs out and then writes through it; this one throws std::bad_alloc instead, as
// operator new does, so that running out of memory while reading a small JSON file ends the run
// with that cause.

#include <cstddef>
#include <cstdlib>
#include <new>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

namespace kavel {

class JsonAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(std::size_t size) {
        if (size == 0) return nullptr;
        void* block = std::malloc(size);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }
    void* Realloc(void* original, std::size_t, std::size_t newSize) {
        if (newSize == 0) {
            std::free(original);
            return nullptr;
        }
        void* block = std::realloc(original, newSize);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }
    static void Free(void* block) { std::free(block); }
};

using JsonDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<JsonAllocator>, JsonAllocator>;
using JsonValue = JsonDocument::ValueType;
// The event reader (the handler gets each token), its stack on the same allocator.
using JsonEventReader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAllocator>;

} // namespace kavel
