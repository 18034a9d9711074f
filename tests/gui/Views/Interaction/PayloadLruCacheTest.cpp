/*
 * Checks a cache of byte arrays that is bounded both by entry count and by total bytes: what is
 * evicted, how the byte total follows each change, and which limits are refused. A successful
 * lookup renews its entry, so lookups are part of the setup and cannot be reordered without
 * changing what is evicted next.
 */
#include "gui/Views/Interaction/PayloadLruCache.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui::test {
namespace {

QString Key(int i) { return QStringLiteral("k%1").arg(i); }
QByteArray Bytes(int size, char fill = 'x') { return QByteArray(size, fill); }

TEST(PayloadLruCacheTest, TheEntryLimitEvictsTheLeastRecentlyUsedAndAHitCountsAsAUse) {
    PayloadLruCache cache(FilesTabPresenter::kPayloadCacheEntries, FilesTabPresenter::kPayloadCacheBytes);
    // Fills the cache to exactly its entry limit with k0 to k511, k0 being the oldest.
    for (int i = 0; i < 512; ++i) cache.Put(Key(i), Bytes(8));
    EXPECT_EQ(cache.Count(), 512);  // the limit is inclusive
    QByteArray payload;
    ASSERT_TRUE(cache.TryGet(Key(0), payload));  // k0 becomes the most recent; k1 the oldest
    cache.Put(Key(512), Bytes(8));
    EXPECT_EQ(cache.Count(), 512);
    EXPECT_TRUE(cache.TryGet(Key(0), payload));
    EXPECT_FALSE(cache.TryGet(Key(1), payload));
    // The buffer still held k0's bytes from the lookup before, so this shows that a miss empties
    // the output.
    EXPECT_TRUE(payload.isEmpty());
    EXPECT_TRUE(cache.TryGet(Key(2), payload));
    // 513 puts of 8 bytes less one evicted entry leave 4096.
    EXPECT_EQ(cache.CurrentBytes(), 512 * 8);
}

TEST(PayloadLruCacheTest, BytesAreCountedIncrementallyAndTheByteLimitIsInclusive) {
    PayloadLruCache cache(10, 100);
    cache.Put("a", Bytes(40));
    cache.Put("b", Bytes(60));
    EXPECT_EQ(cache.Count(), 2);
    // 40 + 60 reaches the limit of 100 exactly and evicts nothing.
    EXPECT_EQ(cache.CurrentBytes(), 100);
    // Replacing counts only the new size and makes the key the most recent.
    cache.Put("a", Bytes(30, 'y'));
    // 100 - 40 + 30 = 90.
    EXPECT_EQ(cache.CurrentBytes(), 90);
    cache.Put("c", Bytes(20));  // 110: the oldest, b, goes
    QByteArray payload;
    EXPECT_FALSE(cache.TryGet("b", payload));
    ASSERT_TRUE(cache.TryGet("a", payload));
    EXPECT_EQ(payload, Bytes(30, 'y'));
    // 90 + 20 - 60 = 50, with a and c left.
    EXPECT_EQ(cache.CurrentBytes(), 50);

    // Empty payloads and keys are never stored.
    cache.Put("empty", QByteArray());
    cache.Put("", Bytes(1));
    EXPECT_FALSE(cache.TryGet("empty", payload));
    EXPECT_FALSE(cache.TryGet("", payload));
    EXPECT_EQ(cache.Count(), 2);

    cache.Clear();
    EXPECT_EQ(cache.Count(), 0);
    EXPECT_EQ(cache.CurrentBytes(), 0);
}

TEST(PayloadLruCacheTest, APayloadOverTheByteLimitLeavesTheCacheEmpty) {
    PayloadLruCache cache(FilesTabPresenter::kPayloadCacheEntries, FilesTabPresenter::kPayloadCacheBytes);
    cache.Put("small", Bytes(1024));
    // The content is never looked at, so filling 200 MiB is spared.
    cache.Put("huge", QByteArray(200 * 1024 * 1024, Qt::Uninitialized));
    EXPECT_EQ(cache.Count(), 0);
    EXPECT_EQ(cache.CurrentBytes(), 0);
    QByteArray payload;
    EXPECT_FALSE(cache.TryGet("small", payload));
    EXPECT_FALSE(cache.TryGet("huge", payload));
}

TEST(PayloadLruCacheTest, LimitsOutOfRangeNameTheirArgument) {
    struct Case {
        std::int32_t entries;
        std::int64_t bytes;
        const char* param;
    };
    // Where both limits are out of range, as in -1 and 0, maxEntries is the one named.
    for (const Case& c : {Case{0, 1, "maxEntries"}, Case{-1, 0, "maxEntries"}, Case{1, 0, "maxBytes"},
                          Case{1, -5, "maxBytes"}}) {
        try {
            PayloadLruCache cache(c.entries, c.bytes);
            // Reached only when the constructor accepted the limits.
            ADD_FAILURE() << c.entries << " " << c.bytes;
        } catch (const ArgumentOutOfRangeError& e) {
            EXPECT_EQ(e.ParamName(), c.param);
        }
    }
}

} // namespace
} // namespace kavel::gui::test
