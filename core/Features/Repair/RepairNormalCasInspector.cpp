/*
 * Loads each listed chunk from the normal chunk store, compares its length and BLAKE3 hash with
 * the recorded ones, and collects one verdict per entry. Inspect walks the list in order with a
 * single store and keeps the progress counters; InspectOne turns one chunk into a verdict. Damage
 * comes back as a value, so the loop carries on, while an exception that leaves InspectOne ends
 * the whole run.
 */
#include "core/Features/Repair/RepairNormalCasInspector.h"

#include "core/Common/Base/CheckErrors.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Repair/RepairHashText.h"

namespace kavel {

namespace {

constexpr std::int64_t kReportEvery = 256;

std::string LengthMismatch(unsigned long long actual, std::int32_t expected) {
    return "normal CAS chunk length mismatch: actual=" + std::to_string(actual) + ", expected=" + std::to_string(expected);
}

RepairNormalCasChunkCheck InspectOne(ZstdCasChunkStore& store, const RepairSourceChunk& chunk,
                                     const CancellationToken& token) {
    // The chunk is copied into each verdict, so the results do not depend on the caller's list
    // staying alive.
    auto damaged = [&](const char* state, std::string reason) {
        return RepairNormalCasChunkCheck{chunk, state, std::move(reason)};
    };
    const std::string& id = chunk.SourceChunkHash;
    if (!RepairHashText::IsValid(id)) return damaged("missing", "normal CAS chunk missing");
    // A negative recorded length becomes 0 here; cast directly to unsigned it would turn into a
    // huge load cap.
    const auto expected = static_cast<std::uint64_t>(std::max(chunk.SourceChunkLength, 0));
    std::vector<std::uint8_t> raw;
    try {
        // Chunk files are named in upper case; an id recorded in lower case names the same file.
        raw = store.LoadChunk(TextUtil::ToUpperAscii(id), expected, ChunkCheck::LengthCap, token);
    } catch (const FileNotFoundError&) {
        return damaged("missing", "normal CAS chunk missing");
    } catch (const DirectoryNotFoundError&) {
        return damaged("missing", "normal CAS chunk missing");
    } catch (const OperationCanceledError& error) {
        // Cancellation ends the run only when this token asked for it; the same error from
        // elsewhere counts as an unreadable chunk.
        if (token.IsCancellationRequested()) throw;
        return damaged("corrupted", std::string("normal CAS chunk unreadable: ") + error.what());
    } catch (const ChunkLengthExceededError& error) {
        return damaged("corrupted", LengthMismatch(error.ActualLength(), chunk.SourceChunkLength));
    } catch (const std::exception& error) {
        // Only a chunk read and found wrong is damaged: a machine that ran out of something, or a
        // read that permissions refuse, ends the inspection with its cause.
        CheckErrors::RethrowUnlessFinding(token, "inspecting the chunk", id);
        return damaged("corrupted", std::string("normal CAS chunk unreadable: ") + error.what());
    }
    // The load cap deals with chunks that are too long, so this catches the short ones: 90 bytes
    // loaded for a recorded 100 gives "actual=90, expected=100", and the hash is not computed.
    if (raw.size() != expected) return damaged("corrupted", LengthMismatch(raw.size(), chunk.SourceChunkLength));
    Blake3HashCalculator::Blake3IncrementalHasher hasher;
    hasher.Append(std::span<const std::uint8_t>(raw));
    const std::string actual = hasher.FinalizeHexAndReset();
    hasher.Dispose();
    if (!TextUtil::EqualsOrdinalIgnoreCase(actual, id)) {
        return damaged("corrupted", "normal CAS chunk hash mismatch: actual=" + actual);
    }
    return RepairNormalCasChunkCheck{chunk, "ok", std::nullopt};
}

} // namespace

RepairNormalCasInspector::RepairNormalCasInspector(std::string casRoot) : m_casRoot(std::move(casRoot)) {
    if (TextUtil::IsBlank(m_casRoot)) throw ArgumentError("CAS root must not be null or empty.", "casRoot");
}

std::vector<RepairNormalCasChunkCheck> RepairNormalCasInspector::Inspect(const std::vector<RepairSourceChunk>& sourceChunks,
                                                                         const RepairProgressSink& progress,
                                                                         const CancellationToken& token) const {
    ZstdCasChunkStore store(m_casRoot, 4);
    std::vector<RepairNormalCasChunkCheck> checks;
    checks.reserve(sourceChunks.size());
    const auto total = static_cast<std::int64_t>(sourceChunks.size());
    std::int64_t totalBytes = 0;
    // Summed before the loop because every report carries the total, the first one included.
    for (const auto& chunk : sourceChunks) totalBytes += chunk.SourceChunkLength;
    std::int64_t processed = 0;
    std::int64_t processedBytes = 0;
    auto report = [&](const char* message, std::int64_t current, std::int64_t currentBytes) {
        if (progress) {
            progress(RepairProgress{RepairProgressStage::InspectingNormalCas, current, total, currentBytes, totalBytes,
                                    std::string(message), false});
        }
    };
    // Counted and reported whatever the outcome, an error leaving the entry included.
    auto countEntry = [&](const RepairSourceChunk& chunk) {
        ++processed;
        processedBytes += chunk.SourceChunkLength;
        // With 600 chunks this reports after 256, 512 and 600. The second test covers a last chunk
        // that is not on a multiple of 256.
        if (processed % kReportEvery == 0 || processed == total) report("inspecting normal CAS", processed, processedBytes);
    };

    // An empty list still gives this report and the closing one, both with zero counts, and
    // returns no checks.
    report("inspecting normal CAS", 0, 0);
    for (const auto& chunk : sourceChunks) {
        token.ThrowIfCancellationRequested();
        try {
            checks.push_back(InspectOne(store, chunk, token));
        } catch (...) {
            // The failing entry is counted before the error goes on, so if it is the 256th or the
            // last one its report is still sent.
            countEntry(chunk);
            throw;
        }
        countEntry(chunk);
    }
    report("normal CAS inspected", processed, processedBytes);
    return checks;
}

} // namespace kavel
