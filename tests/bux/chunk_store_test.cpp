#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bux/chunk_store.h"
#include "bux/string.h"
#include "temp_folder.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes counting(size_t n, uint8_t from = 0) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i * 7);
    return v;
}

uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void putLe32(Bytes* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets in a file of 48-byte blocks.
uint32_t blockAt(uint32_t id) { return 28 + (id - 1) * 48; }
size_t fieldAt(uint32_t id, uint32_t field) { return blockAt(id) + field; }

// A block header as it stands in the file.
struct RawBlock {
    uint8_t kind;
    uint32_t length, tag, previous, next;
    bool operator==(const RawBlock& o) const {
        return kind == o.kind && length == o.length && tag == o.tag && previous == o.previous && next == o.next;
    }
};

std::ostream& operator<<(std::ostream& os, const RawBlock& b) {
    return os << "{kind " << int(b.kind) << ", length " << b.length << ", tag " << b.tag << ", previous " << b.previous
              << ", next " << b.next << "}";
}

class ChunkStoreTest : public ::testing::Test {
protected:
    std::string path() const { return iFolder / "store.skbp"; }

    // Opens the store at path(), closing the one open before.
    BUXCChunkStore* open(uint32_t payload) {
        iStore = nullptr;
        BUXCChunkStore* s = BUXCChunkStore::alloc();
        iStore = BUXTRef<BUXCChunkStore>::adopt(
            s ? s->initWithPath_andBlockSize(BUXCString::stringWithChars(path().c_str()), payload) : nullptr);
        return iStore.get();
    }
    void close() { iStore = nullptr; }

    Bytes file() const {
        std::ifstream in(path(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void setFile(const Bytes& bytes) const {
        std::ofstream out(path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static uint32_t offsetOf(uint32_t id, uint32_t blockSize) { return 28 + (id - 1) * blockSize; }
    // Bytes of the file at an offset, read without the store.
    Bytes bytesAt(uint64_t offset, size_t count) const {
        Bytes b(count, 0);
        std::ifstream in(path(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(count));
        return b;
    }
    uint64_t fileSize() const {
        struct stat st;
        return stat(path().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    RawBlock block(uint32_t id, uint32_t blockSize = 48) const {
        Bytes h = bytesAt(offsetOf(id, blockSize), 16);
        return {h[0], le32(h, 0) >> 8, le32(h, 4), le32(h, 8), le32(h, 12)};
    }
    uint32_t freeHead() const { return le32(bytesAt(0, 4 + 4), 4); }
    // The free list as block ids, at most `limit` of them.
    std::vector<uint32_t> freeList(uint32_t blockSize = 48, size_t limit = 64) const {
        std::vector<uint32_t> ids;
        for (uint32_t at = freeHead(); at && ids.size() < limit; at = le32(bytesAt(at + 12, 4), 0))
            ids.push_back((at - 28) / blockSize + 1);
        return ids;
    }

    TempFolder iFolder;
    BUXTRef<BUXCChunkStore> iStore;
};

TEST_F(ChunkStoreTest, FreshFileIsTheBareHeader) {
    BUXCChunkStore* s = open(32);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->blockSize(), 48u);
    EXPECT_EQ(s->payload(), 32u);
    close();
    const Bytes want = {0x53, 0x6B, 0x42, 0x50, 0, 0, 0, 0, 48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(file(), want);

    s = open(32);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->allotWithCapacity(10), 1u);
    Bytes f = file();
    ASSERT_EQ(f.size(), 76u);
    EXPECT_EQ(block(1), (RawBlock{1, 0, 0, 0, 0}));
}

TEST_F(ChunkStoreTest, OpeningChecksTheHeader) {
    const Bytes header24 = {'S', 'k', 'B', 'P', 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes wrongMagic = header24;
    wrongMagic[3] = 'Q';
    Bytes tinyBlocks = header24;
    tinyBlocks[8] = 16;  // no payload at all
    Bytes hugeBlocks = header24;
    putLe32(&hugeBlocks, 8, 0xFFFFFFFF);
    struct Case {
        const char* what;
        bool exists;
        Bytes contents;
        uint32_t payload;
        bool opens;
        uint32_t blockSize;
    } cases[] = {
        {"missing file, payload 7 made even", false, {}, 7, true, 24},
        {"missing file, payload 0", false, {}, 0, false, 0},
        {"empty file, payload 0", true, {}, 0, false, 0},
        {"header adopted with payload 0", true, header24, 0, true, 24},
        {"same block size", true, header24, 8, true, 24},
        {"other block size", true, header24, 32, false, 0},
        {"wrong magic", true, wrongMagic, 8, false, 0},
        {"short file gets a fresh header", true, Bytes(20, 0xEE), 8, true, 24},
        {"short file with payload 0", true, Bytes(20, 0xEE), 0, false, 0},
        {"block size without payload", true, tinyBlocks, 0, false, 0},
        {"block size beyond the 24-bit lengths", true, hugeBlocks, 0, false, 0},
        {"payload beyond the 24-bit lengths", false, {}, 0x1000000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path().c_str());
        if (c.exists) setFile(c.contents);
        BUXCChunkStore* s = open(c.payload);
        EXPECT_EQ(s != nullptr, c.opens);
        if (s) {
            EXPECT_EQ(s->blockSize(), c.blockSize);
        }
        close();
        // A refused file keeps its bytes.
        if (!c.opens && c.exists) {
            EXPECT_EQ(file(), c.contents);
        }
    }
}

TEST_F(ChunkStoreTest, AllotTakesWholeBlocks) {
    struct Case {
        uint32_t capacity, blocks;
    } cases[] = {{0, 1}, {1, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}, {1000, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        unlink(path().c_str());
        BUXCChunkStore* s = open(32);
        ASSERT_NE(s, nullptr);
        const uint32_t id = s->allotWithCapacity(c.capacity);
        EXPECT_EQ(id, 1u);
        uint32_t length = 99, capacity = 0;
        EXPECT_TRUE(s->query_forLength_andCapacity(id, &length, &capacity));
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(capacity, c.blocks * 32);
        close();
        EXPECT_EQ(file().size(), 28u + 48u * c.blocks);
        // The chain is linked forwards and backwards by offset.
        for (uint32_t n = 1; n <= c.blocks; ++n) {
            const uint32_t previous = n == 1 ? 0 : offsetOf(n - 1, 48);
            const uint32_t next = n == c.blocks ? 0 : offsetOf(n + 1, 48);
            EXPECT_EQ(block(n), (RawBlock{uint8_t(n == 1 ? 1 : 2), 0, 0, previous, next}));
        }
    }
}

TEST_F(ChunkStoreTest, ErasedBlocksAreReusedLastFreedFirst) {
    BUXCChunkStore* s = open(32);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->allot(), 1u);
    const uint32_t three = s->allotWithCapacity(96);
    ASSERT_EQ(three, 2u);
    EXPECT_EQ(s->allot(), 5u);
    EXPECT_TRUE(s->tweak_tag(three, 0xABCD));
    EXPECT_TRUE(s->erase(three));
    // Head first, then its continuations, in the list.
    EXPECT_EQ(freeList(), (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(block(2).kind, 0);
    EXPECT_EQ(block(2).tag, 0u);
    EXPECT_FALSE(s->query_forTag(three, nullptr));
    EXPECT_EQ(s->allotWithCapacity(1), 2u);
    EXPECT_EQ(s->allotWithCapacity(1), 3u);
    EXPECT_EQ(s->allotWithCapacity(1), 4u);
    EXPECT_EQ(freeHead(), 0u);
    EXPECT_EQ(s->allotWithCapacity(1), 6u);
    // A reused block is a clean head.
    EXPECT_EQ(block(3), (RawBlock{1, 0, 0, 0, 0}));
}

TEST_F(ChunkStoreTest, StoreAndFetchAlongTheChain) {
    BUXCChunkStore* s = open(32);
    ASSERT_NE(s, nullptr);
    const uint32_t id = s->allotWithCapacity(128);
    const Bytes bytes = counting(100, 3);
    EXPECT_EQ(s->store_bytes_length(id, bytes.data(), 100), 100u);
    EXPECT_EQ(block(1).length, 100u);
    EXPECT_EQ(block(2).length, 32u);
    EXPECT_EQ(block(3).length, 32u);
    EXPECT_EQ(block(4).length, 4u);
    Bytes f = file();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 32, f.begin() + 28 + 16));
    EXPECT_TRUE(std::equal(bytes.begin() + 96, bytes.end(), f.begin() + 28 + 3 * 48 + 16));

    Bytes out(200, 0);
    EXPECT_EQ(s->fetch_bytes_length(id, out.data(), 100), 100u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin()));
    EXPECT_EQ(s->fetch_bytes_length(id, out.data(), 200), 100u);
    EXPECT_EQ(s->fetch_bytes_length(id, out.data(), 40), 40u);

    // A short store in one block leaves the continuations as they were.
    EXPECT_EQ(s->store_bytes_length(id, bytes.data(), 5), 5u);
    EXPECT_EQ(block(1).length, 5u);
    EXPECT_EQ(block(4).length, 4u);
    EXPECT_EQ(s->fetch_bytes_length(id, out.data(), 200), 5u);
    EXPECT_EQ(s->store_bytes_length(id, bytes.data(), 0), 0u);
    EXPECT_EQ(block(1).length, 0u);

    // A chain too short for the bytes takes what it can and records it.
    const uint32_t small = s->allotWithCapacity(64);
    EXPECT_EQ(s->store_bytes_length(small, bytes.data(), 100), 64u);
    uint32_t length = 0;
    EXPECT_TRUE(s->query_forLength_andCapacity(small, &length, nullptr));
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(s->fetch_bytes_length(small, out.data(), 200), 64u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 64, out.begin()));
}

// More blocks than the header cache holds, chains laid out in one piece and chains scattered
// over reused blocks, chunks longer than one combined write: what is fetched, in this store and
// after reopening, is what was stored, and the file stays in order.
TEST_F(ChunkStoreTest, ManyChunksThroughTheCache) {
    BUXCChunkStore* s = open(32);
    ASSERT_NE(s, nullptr);
    std::vector<uint32_t> ids;
    std::vector<Bytes> contents;
    auto put = [&](size_t i, uint32_t length) {
        contents[i] = counting(length, static_cast<uint8_t>(i * 13 + length));
        ASSERT_EQ(s->store_bytes_length(ids[i], contents[i].data(), length), length) << "chunk " << i;
    };
    for (size_t i = 0; i < 3000; ++i) {
        const uint32_t length = i % 97 == 0 ? 9000 : static_cast<uint32_t>(i * 37 % 200 + 1);
        ids.push_back(s->allotWithCapacity(length));
        ASSERT_NE(ids.back(), 0u);
        contents.emplace_back();
        put(i, length);
    }
    // Erased chains are taken up again by new ones, block by block from the free list.
    for (size_t i = 0; i < ids.size(); i += 3) ASSERT_TRUE(s->erase(ids[i]));
    for (size_t i = 0; i < ids.size(); i += 3) {
        const uint32_t length = i % 5 == 0 ? 5000 : static_cast<uint32_t>(i * 11 % 150 + 1);
        ids[i] = s->allotWithCapacity(length);
        ASSERT_NE(ids[i], 0u);
        put(i, length);
    }
    // Rewrites, shorter and as long as the chain, each fetched before and after: nothing read
    // before a write may be served after it.
    Bytes out(10000);
    for (size_t i = 1; i < ids.size(); i += 7) {
        uint32_t capacity = 0;
        ASSERT_TRUE(s->query_forLength_andCapacity(ids[i], nullptr, &capacity));
        ASSERT_EQ(s->fetch_bytes_length(ids[i], out.data(), 10000), contents[i].size());
        put(i, i % 2 ? capacity : capacity / 3 + 1);
        ASSERT_EQ(s->fetch_bytes_length(ids[i], out.data(), 10000), contents[i].size()) << "chunk " << i;
        ASSERT_TRUE(std::equal(contents[i].begin(), contents[i].end(), out.begin())) << "chunk " << i;
    }
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "reopened" : "as written");
        for (size_t i = 0; i < ids.size(); ++i) {
            ASSERT_EQ(s->fetch_bytes_length(ids[i], out.data(), 10000), contents[i].size()) << "chunk " << i;
            ASSERT_TRUE(std::equal(contents[i].begin(), contents[i].end(), out.begin())) << "chunk " << i;
        }
        EXPECT_TRUE(s->check(nullptr));
        s = open(0);
        ASSERT_NE(s, nullptr);
    }
}

TEST_F(ChunkStoreTest, IdsThatNameNoChunkHeadAreRefused) {
    BUXCChunkStore* s = open(32);
    ASSERT_NE(s, nullptr);
    const uint32_t id = s->allotWithCapacity(64);  // blocks 1 and 2
    const uint32_t gone = s->allot();              // block 3, erased below
    ASSERT_TRUE(s->erase(gone));
    const Bytes before = file();
    const uint8_t byte = 7;
    uint8_t out[8];
    for (uint32_t bad : {0u, 2u /* continuation */, 3u /* free */, 4u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(s->erase(bad));
        EXPECT_FALSE(s->query_forTag(bad, nullptr));
        EXPECT_FALSE(s->query_forLength_andCapacity(bad, nullptr, nullptr));
        EXPECT_FALSE(s->tweak_tag(bad, 1));
        EXPECT_FALSE(s->tweak_capacity(bad, 500));
        EXPECT_EQ(s->store_bytes_length(bad, &byte, 1), 0u);
        EXPECT_EQ(s->fetch_bytes_length(bad, out, 1), 0u);
    }
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(s->query_forTag(id, nullptr));
}

TEST_F(ChunkStoreTest, TweakCapacityGrowsAndShrinksByWholeBlocks) {
    struct Case {
        uint32_t capacity;
        bool ok;
        uint32_t wantCapacity, wantLength;
    } cases[] = {
        {128, true, 128, 100},
        {96, true, 128, 100},  // excess of one payload: nothing changes
        {95, true, 96, 95},
        {1, true, 32, 1},
        {0, false, 32, 100},  // the head cannot go: three freed, then refused
        {129, true, 160, 100},
        {500, true, 512, 100},
        {0x1000000, false, 128, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        unlink(path().c_str());
        BUXCChunkStore* s = open(32);
        ASSERT_NE(s, nullptr);
        const uint32_t id = s->allotWithCapacity(128);
        const Bytes bytes = counting(100);
        ASSERT_EQ(s->store_bytes_length(id, bytes.data(), 100), 100u);
        EXPECT_EQ(s->tweak_capacity(id, c.capacity), c.ok);
        uint32_t length = 0, capacity = 0;
        ASSERT_TRUE(s->query_forLength_andCapacity(id, &length, &capacity));
        EXPECT_EQ(capacity, c.wantCapacity);
        EXPECT_EQ(length, c.wantLength);
        BUXTChunkStoreReport report;
        // A refused shrink leaves the head recording more than its chain holds.
        const bool overlong = c.wantLength > c.wantCapacity;
        EXPECT_EQ(s->check(&report), !overlong);
        EXPECT_EQ(report.mBadLengths, overlong ? 1u : 0u);
        EXPECT_EQ(report.mFreeBlocks, report.mBlocks - capacity / 32);
    }
}

TEST_F(ChunkStoreTest, CompactCutsTheFreeTailAndSortsTheFreeList) {
    BUXCChunkStore* s = open(32);
    ASSERT_NE(s, nullptr);
    uint32_t ids[9];
    for (uint32_t& id : ids) id = s->allot();  // blocks 1..9
    for (uint32_t i : {1, 3, 6, 8, 7}) ASSERT_TRUE(s->erase(ids[i]));
    EXPECT_EQ(freeList(), (std::vector<uint32_t>{8, 9, 7, 4, 2}));
    s->compact();
    // Blocks 7..9 were free at the end and are gone; 2 and 4 are listed lowest first.
    EXPECT_EQ(file().size(), 28u + 6 * 48);
    EXPECT_EQ(freeList(), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(s->allot(), 2u);
    EXPECT_TRUE(s->check(nullptr));

    // Block 1 always stays.
    s->eraseAll();
    s->compact();
    EXPECT_EQ(file().size(), 28u + 48);
    EXPECT_EQ(freeList(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(s->allot(), 1u);
}

TEST_F(ChunkStoreTest, WipeoutLeavesTheHeader) {
    BUXCChunkStore* s = open(32);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 5; ++i) s->allotWithCapacity(70);
    s->eraseAll();
    EXPECT_EQ(freeList().size(), 15u);
    s->wipeout();
    EXPECT_EQ(file().size(), 28u);
    EXPECT_EQ(freeHead(), 0u);
    EXPECT_EQ(le32(file(), 8), 48u);
    EXPECT_EQ(s->allot(), 1u);
}

TEST_F(ChunkStoreTest, StatsCountBlocksUsageAndScatter) {
    BUXCChunkStore* s = open(32);
    ASSERT_NE(s, nullptr);
    BUXTChunkStoreStats stats;
    s->getStats(&stats);
    EXPECT_EQ(stats.mBlocks, 0u);
    EXPECT_EQ(stats.mUsage, 0.0f);
    EXPECT_EQ(stats.mContiguity, 0.0f);

    const uint32_t id = s->allotWithCapacity(96);
    s->getStats(&stats);
    EXPECT_EQ(stats.mBlocks, 3u);
    EXPECT_FLOAT_EQ(stats.mUsage, 1.0f);
    EXPECT_FLOAT_EQ(stats.mContiguity, static_cast<float>(1.0 - 2.0 / 3.0));

    s->allot();
    s->allot();
    s->erase(id);
    s->getStats(&stats);
    EXPECT_EQ(stats.mBlocks, 5u);
    EXPECT_FLOAT_EQ(stats.mUsage, static_cast<float>(1.0 - 3.0 / 5.0));
    EXPECT_FLOAT_EQ(stats.mContiguity, 0.0f);  // single-block chunks only
}

TEST_F(ChunkStoreTest, IterationVisitsHeadsInFileOrder) {
    BUXCChunkStore* s = open(8);
    ASSERT_NE(s, nullptr);
    const uint32_t a = s->allotWithCapacity(20);
    const uint32_t b = s->allot();
    const uint32_t c = s->allotWithCapacity(9);
    s->tweak_tag(a, 10);
    s->tweak_tag(b, 20);
    s->tweak_tag(c, 30);
    const Bytes bytes = counting(17);
    s->store_bytes_length(a, bytes.data(), 17);

    struct Seen {
        std::vector<BUXTChunkInfo> infos;
        size_t stopAfter;
    } seen{{}, 99};
    auto record = [](BUXCChunkStore*, const BUXTChunkInfo* info, void* context) {
        Seen* s = static_cast<Seen*>(context);
        s->infos.push_back(*info);
        return s->infos.size() < s->stopAfter;
    };
    s->iterateAllWithFunction_context(record, &seen);
    ASSERT_EQ(seen.infos.size(), 3u);
    EXPECT_EQ(seen.infos[0].mId, a);
    EXPECT_EQ(seen.infos[0].mTag, 10u);
    EXPECT_EQ(seen.infos[0].mLength, 17u);
    EXPECT_EQ(seen.infos[1].mId, b);
    EXPECT_EQ(seen.infos[2].mId, c);
    EXPECT_EQ(seen.infos[2].mTag, 30u);

    seen = {{}, 2};
    s->iterateAllWithFunction_context(record, &seen);
    EXPECT_EQ(seen.infos.size(), 2u);

    // Erasing during a walk: chunks met later are already free and passed over.
    auto eraseEach = [](BUXCChunkStore* store, const BUXTChunkInfo* info, void* context) {
        ++*static_cast<int*>(context);
        return store->erase(info->mId);
    };
    int calls = 0;
    s->iterateAllWithFunction_context(eraseEach, &calls);
    EXPECT_EQ(calls, 3);
    s->eraseAll();
    BUXTChunkStoreReport report;
    EXPECT_TRUE(s->check(&report));
    EXPECT_EQ(report.mChunks, 0u);
    EXPECT_EQ(report.mListedBlocks, report.mBlocks);
}

TEST_F(ChunkStoreTest, ChunksSurviveReopeningAndCompacting) {
    BUXCChunkStore* s = open(32);
    ASSERT_NE(s, nullptr);
    std::vector<uint32_t> ids;
    std::vector<Bytes> contents;
    for (uint32_t i = 0; i < 20; ++i) {
        contents.push_back(counting(i * 13 % 150 + 1, static_cast<uint8_t>(i)));
        ids.push_back(s->allotWithCapacity(static_cast<uint32_t>(contents.back().size())));
        ASSERT_EQ(s->store_bytes_length(ids.back(), contents.back().data(), static_cast<uint32_t>(contents.back().size())),
                  contents.back().size());
    }
    for (size_t i = 0; i < ids.size(); i += 3) ASSERT_TRUE(s->erase(ids[i]));
    s->compact();
    s = open(0);  // adopts the block size
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->payload(), 32u);
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes out(200);
        const uint32_t n = s->fetch_bytes_length(ids[i], out.data(), 200);
        if (i % 3 == 0) {
            EXPECT_EQ(n, 0u);
        } else {
            ASSERT_EQ(n, contents[i].size());
            EXPECT_TRUE(std::equal(contents[i].begin(), contents[i].end(), out.begin()));
        }
    }
    EXPECT_TRUE(s->check(nullptr));
}

// Allotting with the bytes leaves the file exactly as allotting and then storing them does: on a
// file without free blocks (one write), from the free list, for chains longer than one write and
// for an empty chunk.
TEST_F(ChunkStoreTest, AllottingWithBytesLeavesWhatAllotAndStoreLeave) {
    TempFolder other;
    const std::string twin = other / "twin.skbp";
    BUXCChunkStore* made = BUXCChunkStore::alloc();
    BUXTRef<BUXCChunkStore> separate = BUXTRef<BUXCChunkStore>::adopt(
        made ? made->initWithPath_andBlockSize(BUXCString::stringWithChars(twin.c_str()), 32) : nullptr);
    BUXCChunkStore* s = open(32);
    ASSERT_TRUE(s && separate);
    const uint32_t lengths[] = {1, 32, 33, 0, 200, 2000, 9000, 64, 7};
    std::vector<uint32_t> ids;
    for (int round = 0; round < 2; ++round) {
        const size_t begin = ids.size();
        for (uint32_t length : lengths) {
            SCOPED_TRACE(length);
            Bytes bytes = counting(length, static_cast<uint8_t>(length + round));
            const uint32_t id = s->allotWithBytes_length(bytes.data(), length);
            const uint32_t expected = separate->allotWithCapacity(length);
            ASSERT_NE(id, 0u);
            ASSERT_EQ(id, expected);
            if (length) {
                ASSERT_EQ(separate->store_bytes_length(expected, bytes.data(), length), length);
            }
            Bytes out(length + 1);
            ASSERT_EQ(s->fetch_bytes_length(id, out.data(), length + 1), length);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin()));
            ids.push_back(id);
        }
        // The second round takes its blocks from the free list.
        for (size_t i = begin; i < ids.size(); i += 2) {
            ASSERT_TRUE(s->erase(ids[i]));
            ASSERT_TRUE(separate->erase(ids[i]));
        }
    }
    std::ifstream in(twin, std::ios::binary);
    EXPECT_EQ(file(), Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    EXPECT_TRUE(s->check(nullptr));
}

// Held writes: while held, the file does not change and reads see the held bytes; once written,
// the file is byte for byte what the same operations written through leave. Each step is one
// hold: chunks allotted (at the end and from the free list), rewritten, grown and erased.
TEST_F(ChunkStoreTest, HeldWritesLeaveWhatWritingThroughLeaves) {
    TempFolder other;
    const std::string twin = other / "twin.skbp";
    BUXCChunkStore* made = BUXCChunkStore::alloc();
    BUXTRef<BUXCChunkStore> through = BUXTRef<BUXCChunkStore>::adopt(
        made ? made->initWithPath_andBlockSize(BUXCString::stringWithChars(twin.c_str()), 32) : nullptr);
    BUXCChunkStore* s = open(32);
    ASSERT_TRUE(s && through);
    std::vector<uint32_t> ids;
    auto step = [&](BUXCChunkStore* store, int round, std::vector<uint32_t>* own) {
        const uint32_t lengths[] = {5, 40, 300, 0, 5000};
        for (uint32_t length : lengths) {
            const Bytes bytes = counting(length, static_cast<uint8_t>(length + round));
            const uint32_t id = store->allotWithBytes_length(bytes.data(), length);
            if (!id) return false;
            own->push_back(id);
        }
        // Rewrite one, grow one, erase two (their blocks feed the next round's allotments).
        const Bytes other = counting(90, static_cast<uint8_t>(round));
        const size_t n = own->size();
        return store->store_bytes_length((*own)[n - 3], other.data(), 90) == 90 &&
               store->tweak_capacity((*own)[n - 4], 200) && store->erase((*own)[n - 5]) &&
               store->erase((*own)[n - 2]);
    };
    std::vector<uint32_t> twinIds;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const Bytes before = file();
        s->holdWrites(round % 2);
        ASSERT_TRUE(s->isHoldingWrites());
        ASSERT_TRUE(step(s, round, &ids));
        ASSERT_TRUE(step(through.get(), round, &twinIds));
        EXPECT_EQ(ids, twinIds);
        // Nothing reached the file, yet the store reads what it holds.
        EXPECT_EQ(file(), before);
        const Bytes expect = counting(90, static_cast<uint8_t>(round));
        Bytes out(91);
        EXPECT_EQ(s->fetch_bytes_length(ids[ids.size() - 3], out.data(), 91), 90u);
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out.begin()));
        EXPECT_TRUE(s->check(nullptr));
        ASSERT_TRUE(s->writeHeld());
        EXPECT_FALSE(s->isHoldingWrites());
        std::ifstream in(twin, std::ios::binary);
        ASSERT_EQ(file(), Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    // A hold larger than the store keeps in memory goes out early, and still adds up.
    s->holdWrites();
    const Bytes big = counting(3000000, 3);
    const uint32_t id = s->allotWithBytes_length(big.data(), static_cast<uint32_t>(big.size()));
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(s->writeHeld());
    close();
    ASSERT_TRUE(open(32));
    Bytes out(big.size());
    EXPECT_EQ(iStore->fetch_bytes_length(id, out.data(), static_cast<uint32_t>(out.size())), big.size());
    EXPECT_EQ(out, big);
    EXPECT_TRUE(iStore->check(nullptr));
}

// Peeking shows a one-block chunk where it lies in the file's mapping (64-bit processes map the
// file), never bytes that are not the chunk's as it stands.
TEST_F(ChunkStoreTest, PeekShowsOneBlockChunksAsTheyStand) {
    BUXCChunkStore* s = open(32);
    ASSERT_TRUE(s);
    const bool mapped = sizeof(void*) >= 8;
    const Bytes small = counting(20, 1), other = counting(30, 9), long_ = counting(100, 5);
    const uint32_t one = s->allotWithBytes_length(small.data(), 20);
    const uint32_t chain = s->allotWithBytes_length(long_.data(), 100);
    const uint32_t gone = s->allotWithBytes_length(small.data(), 20);
    ASSERT_TRUE(one && chain && gone && s->erase(gone));
    uint32_t length = 0;
    const uint8_t* at = s->peek(one, &length);
    ASSERT_EQ(at != nullptr, mapped);
    if (at) {
        EXPECT_EQ(length, 20u);
        EXPECT_EQ(Bytes(at, at + length), small);
    }
    EXPECT_EQ(s->peek(chain, &length), nullptr);  // more than a block: fetched instead
    EXPECT_EQ(s->peek(gone, &length), nullptr);
    EXPECT_EQ(s->peek(0, &length), nullptr);
    EXPECT_EQ(s->peek(99, &length), nullptr);
    // Held bytes over it: not shown until they are in the file.
    s->holdWrites();
    ASSERT_EQ(s->store_bytes_length(one, other.data(), 30), 30u);
    EXPECT_EQ(s->peek(one, &length), nullptr);
    ASSERT_TRUE(s->writeHeld());
    at = s->peek(one, &length);
    ASSERT_EQ(at != nullptr, mapped);
    if (at) {
        EXPECT_EQ(Bytes(at, at + length), other);
    }
}

// Lengths beyond 24 bits are refused instead of being cut.
TEST_F(ChunkStoreTest, LengthsBeyondTheFieldAreRefused) {
    BUXCChunkStore* s = open(4096);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->allotWithCapacity(0x1000000), 0u);
    EXPECT_EQ(fileSize(), 28u);
    const uint32_t id = s->allotWithCapacity(0xFFFFFF);
    ASSERT_NE(id, 0u);
    uint32_t capacity = 0;
    s->query_forLength_andCapacity(id, nullptr, &capacity);
    EXPECT_GE(capacity, 0xFFFFFFu);
    Bytes big(0x1000000, 0x5A);
    EXPECT_EQ(s->store_bytes_length(id, big.data(), 0x1000000), 0u);
    EXPECT_EQ(block(1, s->blockSize()).length, 0u);
    EXPECT_EQ(s->store_bytes_length(id, big.data(), 0xFFFFFF), 0xFFFFFFu);
    EXPECT_EQ(block(1, s->blockSize()).length, 0xFFFFFFu);
    Bytes out(0xFFFFFF);
    EXPECT_EQ(s->fetch_bytes_length(id, out.data(), 0xFFFFFFFF), 0xFFFFFFu);
    EXPECT_EQ(out[0xFFFFFE], 0x5A);
}

// Growth that would put a block past 4 GiB is refused, and the store stays sound. The file is
// made sparse, so this takes no real space.
TEST_F(ChunkStoreTest, TheFileStaysBelowFourGiB) {
    BUXCChunkStore* s = open(32);
    ASSERT_NE(s, nullptr);
    const uint32_t first = s->allot();
    close();
    const uint64_t lastWholeEnd = 28 + (0xFFFFFFFFull - 28) / 48 * 48;
    // Room for exactly two more blocks below the limit.
    ASSERT_EQ(truncate(path().c_str(), static_cast<off_t>(lastWholeEnd - 2 * 48)), 0);
    s = open(32);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->allotWithCapacity(96), 0u);  // needs three
    // The two blocks it got went back to the free list.
    EXPECT_EQ(freeList().size(), 2u);
    const uint32_t two = s->allotWithCapacity(64);
    EXPECT_NE(two, 0u);
    EXPECT_EQ(s->allot(), 0u);
    EXPECT_FALSE(s->tweak_capacity(first, 64));
    EXPECT_EQ(fileSize(), lastWholeEnd);
    EXPECT_TRUE(s->erase(two));
    s->wipeout();
    EXPECT_EQ(fileSize(), 28u);
}

// Hand-made damage: every operation ends, nothing is written outside the blocks, and check
// reports what is wrong.
TEST_F(ChunkStoreTest, DamagedFilesAreWalkedSafely) {
    // A sound file to damage: chunk 1 of three blocks, chunk 4 of two, block 6 free.
    auto build = [this]() {
        unlink(path().c_str());
        BUXCChunkStore* s = open(32);
        s->allotWithCapacity(96);
        s->allotWithCapacity(64);
        s->erase(s->allot());
        close();
        return file();
    };
    const Bytes sound = build();
    struct Case {
        const char* what;
        void (*damage)(Bytes*);
        bool freeListBroken;
        uint32_t brokenLinks, orphans, unlisted, badLengths, tailBytes;
    };
    const Case cases[] = {
        {"chain looping back to its head", [](Bytes* f) { putLe32(f, fieldAt(3, 12), 28); }, false, 1, 0, 0, 0, 0},
        {"continuation looping on itself", [](Bytes* f) { putLe32(f, fieldAt(2, 12), blockAt(2)); }, false, 1, 1, 0, 0, 0},
        {"next past the end", [](Bytes* f) { putLe32(f, fieldAt(2, 12), 0x7FFFFFF0); }, false, 1, 1, 0, 0, 0},
        {"next into another chain", [](Bytes* f) { putLe32(f, fieldAt(1, 12), blockAt(5)); }, false, 1, 2, 0, 0, 0},
        {"next between blocks", [](Bytes* f) { putLe32(f, fieldAt(1, 12), 30); }, false, 1, 2, 0, 0, 0},
        {"free list looping", [](Bytes* f) { putLe32(f, fieldAt(6, 12), blockAt(6)); }, true, 0, 0, 0, 0, 0},
        {"free list head on a chunk head", [](Bytes* f) { putLe32(f, 4, 28); }, true, 0, 0, 1, 0, 0},
        {"free list head past the end", [](Bytes* f) { putLe32(f, 4, 0xFFFFFFF0); }, true, 0, 0, 1, 0, 0},
        {"head longer than its chain", [](Bytes* f) { (*f)[fieldAt(4, 1)] = 0xFF, (*f)[fieldAt(4, 2)] = 0xFF; }, false,
         0, 0, 0, 1, 0},
        {"continuation longer than a payload", [](Bytes* f) { (*f)[fieldAt(2, 3)] = 0x70; }, false, 0, 0, 0, 1, 0},
        // The free block 6 is cut short: opening cuts off what is left of it, and the list head
        // names no block any more.
        {"torn last block", [](Bytes* f) { f->erase(f->end() - 20, f->end()); }, true, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = sound;
        c.damage(&damaged);
        setFile(damaged);
        BUXCChunkStore* s = open(32);
        ASSERT_NE(s, nullptr);
        // An open store's file holds whole blocks only.
        EXPECT_EQ((file().size() - 28) % 48, 0u);
        BUXTChunkStoreReport report;
        EXPECT_FALSE(s->check(&report));
        EXPECT_EQ(report.mFreeListBroken, c.freeListBroken);
        EXPECT_EQ(report.mBrokenLinks, c.brokenLinks);
        EXPECT_EQ(report.mOrphans, c.orphans);
        EXPECT_EQ(report.mUnlisted, c.unlisted);
        EXPECT_EQ(report.mBadLengths, c.badLengths);
        EXPECT_EQ(report.mTailBytes, c.tailBytes);

        // Every operation ends and stays inside the blocks it walks.
        Bytes out(400);
        const Bytes in = counting(200);
        uint32_t capacity = 0;
        for (uint32_t id = 1; id <= 7; ++id) {
            s->query_forLength_andCapacity(id, nullptr, &capacity);
            EXPECT_LE(capacity, 6u * 32);
            EXPECT_LE(s->fetch_bytes_length(id, out.data(), 400), 200u);
            EXPECT_LE(s->store_bytes_length(id, in.data(), 200), 96u);
        }
        BUXTChunkStoreStats stats;
        s->getStats(&stats);
        EXPECT_LE(stats.mBlocks, 6u);
        EXPECT_LE(file().size(), sound.size());
        // New blocks never come from a block in use, whatever the free list said.
        const uint32_t fresh = s->allotWithCapacity(64);
        EXPECT_NE(fresh, 0u);
        for (uint32_t id : {1u, 4u, 5u}) EXPECT_NE(fresh, id);
        s->eraseAll();
        s->compact();
        s->check(&report);
        EXPECT_FALSE(report.mFreeListBroken);
        EXPECT_EQ(report.mUnlisted, 0u);
        EXPECT_EQ(report.mTailBytes, 0u);
        EXPECT_EQ(report.mChunks, 0u);
        close();
    }
}

}  // namespace
