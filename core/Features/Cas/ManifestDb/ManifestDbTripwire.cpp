#include "core/Features/Cas/ManifestDb/ManifestDbTripwire.h"

#include <vector>

namespace kavel {

namespace {

constexpr std::size_t kFeedBufferBytes = 65536;

} // namespace

ManifestDbTripwire::HashResult ManifestDbTripwire::ComputeNewFileContentHash(SqliteConnection& connection,
                                                                             IIncrementalHasher& hasher,
                                                                             std::int64_t seq) {
    return ComputeNewFileContentHash(connection, seq, hasher, CancellationToken{});
}

ManifestDbTripwire::HashResult ManifestDbTripwire::ComputeNewFileContentHash(SqliteConnection& connection,
                                                                             std::int64_t seq,
                                                                             IIncrementalHasher& hasher,
                                                                             const CancellationToken& token) {
    auto select = connection.Prepare(
        "SELECT content_hash, bytes FROM contents WHERE first_seen_seq=$seq ORDER BY content_hash;");
    select.Bind("$seq", seq);
    // Rows are gathered into one buffer and handed to the hasher in large pieces.
    std::vector<std::uint8_t> buffer;
    buffer.reserve(kFeedBufferBytes + 256);
    while (select.Step()) {
        token.ThrowIfCancellationRequested();
        const std::string hash = select.GetText(0);
        const auto bytes = static_cast<std::uint64_t>(select.GetInt64(1));
        buffer.insert(buffer.end(), hash.begin(), hash.end());
        for (int i = 0; i < 8; ++i) buffer.push_back(static_cast<std::uint8_t>(bytes >> (8 * i)));
        if (buffer.size() >= kFeedBufferBytes) {
            hasher.Append(buffer);
            buffer.clear();
        }
    }
    hasher.Append(buffer);
    return HashResult{kAlgorithm, hasher.FinalizeHexAndReset()};
}

ManifestDbTripwire::StatsResult ManifestDbTripwire::ComputeNewFileContentStats(SqliteConnection& connection,
                                                                               std::int64_t seq,
                                                                               const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    auto select = connection.Prepare(
        "SELECT COUNT(*), COALESCE(SUM(bytes),0) FROM contents WHERE first_seen_seq=$seq;");
    select.Bind("$seq", seq);
    if (!select.Step()) return {};
    return StatsResult{select.GetInt64(0), select.GetInt64(1)};
}

} // namespace kavel
