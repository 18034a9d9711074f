#pragma once
// Tolerant reading of the small JSON files of a workspace (config.json, kavelignore.json and the
// like), over RapidJSON. The reader skips line and block comments, accepts trailing commas, stops
// after the first complete top-level value (whatever follows is not read), rejects ill-formed
// UTF-8 and refuses nesting deeper than 64 levels. Member names are matched ignoring case
// (.NET OrdinalIgnoreCase) by the lookup helpers; a member that occurs twice is kept twice in the
// document, and FindMemberIgnoreCase returns the later one.
//
// Stateless; every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace kavel {

// RapidJSON's allocator of the C library (CrtAllocator), but that an allocation the system refuses
// throws std::bad_alloc instead of handing RapidJSON a null pointer, which it would write through.
class JsonAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(std::size_t size) {
        if (size == 0) return nullptr;
        void* memory = std::malloc(size);
        if (memory == nullptr) throw std::bad_alloc();
        return memory;
    }
    void* Realloc(void* original, std::size_t, std::size_t newSize) {
        if (newSize == 0) {
            std::free(original);
            return nullptr;
        }
        void* memory = std::realloc(original, newSize);
        if (memory == nullptr) throw std::bad_alloc();
        return memory;
    }
    static void Free(void* memory) { std::free(memory); }
};

// The document and value types every reader of JSON uses (with JsonAllocator).
using JsonDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<JsonAllocator>, JsonAllocator>;
using JsonValue = JsonDocument::ValueType;

enum class JsonParseStatus {
    Ok,         // Document holds the value
    NotObject,  // the first value is not an object (only with JsonRootKind::ObjectOnly)
    Malformed,  // syntax, encoding or depth error; ErrorMessage describes it
};

enum class JsonRootKind {
    Any,         // any value may stand at the top
    ObjectOnly,  // stop at once with NotObject when the first token does not start an object
};

struct JsonParseResult {
    JsonParseStatus Status = JsonParseStatus::Malformed;
    JsonDocument Document;
    // For Malformed: the reader's description of the fault, with its position, such as
    // "Missing a closing quotation mark in string. LineNumber: 2 | BytePositionInLine: 14."
    std::string ErrorMessage;

    bool Ok() const noexcept { return Status == JsonParseStatus::Ok; }
};

class JsonReader {
public:
    static constexpr int kMaxDepth = 64;

    // Parses text (UTF-8) with the tolerant settings above. Never throws for bad content.
    static JsonParseResult Parse(std::string_view text, JsonRootKind rootKind = JsonRootKind::Any);

    // The last member of object whose name equals name ignoring case; nullptr when there is none
    // or object is not an object.
    static const JsonValue* FindMemberIgnoreCase(const JsonValue& object, std::string_view name);
    // The member name / string value as a view (RapidJSON strings may hold NUL bytes).
    static std::string_view StringView(const JsonValue& value);
    // The value when it is a number token written without fraction or exponent that fits a
    // signed 32-/64-bit integer; nothing otherwise.
    static std::optional<std::int32_t> TryGetInt32(const JsonValue& value);
    static std::optional<std::int64_t> TryGetInt64(const JsonValue& value);
};

} // namespace kavel
