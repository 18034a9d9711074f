// Decoding one KTREE payload of N file entries (default 100,000): the desktop program's
// KTreeCodec enumerator beside the engine's TreePayloadCodec enumerator over the same bytes.
// Prints the best of 7 runs of each and the ratio.
// Usage: gui_ktree_decode [entries]
#include <QByteArray>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/Services/KTreeCodec.h"

using kavel::TreePayloadCodec;

namespace {

// The callable runs seven times, so it must reset whatever it counts. The smallest time is kept,
// since other load on the machine can only lengthen a round.
template <typename Work>
double BestMs(Work work) {
    double best = 1e18;
    for (int round = 0; round < 7; ++round) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::vector<TreePayloadCodec::TreeEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    const std::string hash(64, 'A');
    for (int i = 0; i < count; ++i) {
        // Entry 3 becomes folder-entry-name-3.txt with the numbers 30 and 638000000000000003; only
        // the hash is shared by all entries.
        entries.push_back(TreePayloadCodec::TreeEntry::File("folder-entry-name-" + std::to_string(i) + ".txt", hash,
                                                            i * 10, 638000000000000000 + i));
    }
    const auto bytes = TreePayloadCodec::EncodePayload(entries, true);
    // QByteArray copies the bytes here, before any timing, so neither measurement includes the
    // conversion.
    const QByteArray payload(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));

    long guiCount = 0;
    const double guiMs = BestMs([&] {
        // Without this reset the seven rounds would add up to 7 * count and the check at the end
        // would fail.
        guiCount = 0;
        // An enumerator is used up by one pass, so each round builds its own and the time includes
        // that construction.
        kavel::gui::KTreeCodec::TreeEntryEnumerator enumerator(payload);
        kavel::gui::KTreeCodec::TreeEntry entry;
        while (enumerator.MoveNext(entry)) ++guiCount;
    });
    long engineCount = 0;
    const double engineMs = BestMs([&] {
        engineCount = 0;
        TreePayloadCodec::TreeEntryEnumerator enumerator(bytes);
        TreePayloadCodec::TreeEntry entry;
        while (enumerator.MoveNext(entry)) ++engineCount;
    });
    std::printf("entries=%d payload_bytes=%zu desktop_ms=%.2f engine_ms=%.2f ratio=%.2f\n", count, bytes.size(), guiMs,
                engineMs, guiMs / engineMs);
    // A decoder that stops early or yields extra entries fails the run, so a fast but incomplete
    // pass is not reported as success.
    return guiCount == count && engineCount == count ? 0 : 1;
}
