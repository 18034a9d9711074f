#pragma once
// Helpers shared by the repair tests.

#include <cstdint>
#include <span>
#include <string>

#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Cas/ZstdCodec.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {

// The message of the error call throws, or "(no error)".
template <typename F>
std::string MessageOfCall(F&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

inline std::span<const std::uint8_t> AsBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A chunk store in a folder of its own, with helpers to damage its files.
class RepairTestChunkStore {
public:
    explicit RepairTestChunkStore(const std::string& casRoot) : m_store(casRoot, 4) {}

    // Stores raw and returns its chunk id.
    std::string Put(const std::string& raw) { return m_store.StoreChunk(AsBytes(raw)).Ref.ChunkId; }
    // Replaces the chunk file of id with a valid frame of other bytes.
    void Overwrite(const std::string& id, const std::string& raw) {
        auto frame = ZstdCodec::CompressFrame(AsBytes(raw), 4);
        WriteFile(m_store.GetChunkPath(id), std::string(frame.begin(), frame.end()));
    }
    std::string PathOf(const std::string& id) const { return m_store.GetChunkPath(id); }

private:
    ZstdCasChunkStore m_store;
};

} // namespace kavel::test
