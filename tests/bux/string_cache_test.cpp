// The string cache: one string object per distinct text, texts that share a hash kept apart,
// and nothing found after a clear.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bux/hash.h"
#include "bux/release_pool.h"
#include "bux/string.h"
#include "bux/string_cache.h"

namespace {

// Two different short texts with the same hash, found by trying numbered texts.
std::pair<std::string, std::string> Colliding() {
    std::unordered_map<uint32_t, std::string> seen;
    char text[32];
    for (uint32_t i = 0;; ++i) {
        snprintf(text, sizeof text, "t%u", i);
        uint32_t hash = BUXFComputeHashcode32(text, strlen(text));
        auto [at, added] = seen.emplace(hash, text);
        if (!added) return {at->second, text};
    }
}

TEST(StringCache, OneStringPerTextAcrossGrowthAndSharedHashes) {
    BUXCStringCache* cache = BUXCStringCache::cache();
    auto [a, b] = Colliding();
    BUXCString* sa = cache->store(a.c_str());
    EXPECT_EQ(cache->fetch(b.c_str()), nullptr);
    BUXCString* sb = cache->store(b.c_str());
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    EXPECT_NE(sa, sb);
    EXPECT_STREQ(sb->chars(), b.c_str());
    // Enough texts to make the cache grow several times; each comes back as the same object.
    std::vector<BUXCString*> stored;
    char text[32];
    for (int i = 0; i < 5000; ++i) {
        snprintf(text, sizeof text, "text-%d", i);
        stored.push_back(cache->store(text));
    }
    EXPECT_EQ(cache->store(a.c_str()), sa);
    EXPECT_EQ(cache->fetch(b.c_str()), sb);
    BUXCString* empty = cache->store("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(cache->fetch(""), empty);
    for (int i = 0; i < 5000; ++i) {
        snprintf(text, sizeof text, "text-%d", i);
        ASSERT_EQ(cache->fetch(text), stored[size_t(i)]) << text;
        ASSERT_EQ(cache->store(text), stored[size_t(i)]) << text;
        EXPECT_STREQ(stored[size_t(i)]->chars(), text);
    }
    EXPECT_EQ(cache->fetch("text-5000"), nullptr);
    // A cleared cache forgets every text; a string the caller retained lives on.
    sa->retain();
    cache->clear();
    EXPECT_EQ(cache->fetch(a.c_str()), nullptr);
    EXPECT_EQ(cache->fetch("text-7"), nullptr);
    BUXCString* again = cache->store(a.c_str());
    EXPECT_NE(again, sa);
    EXPECT_STREQ(sa->chars(), a.c_str());
    EXPECT_EQ(cache->store(a.c_str()), again);
    sa->release();
}

}  // namespace
