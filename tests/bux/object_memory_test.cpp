// Small blocks for objects and records: sizes, alignment, resizing, and blocks that change threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "bux/object_memory.h"
#include "bux/release_pool.h"
#include "bux/string.h"

namespace {

struct Block {
    uint8_t* bytes;
    size_t size;
    uint8_t mark;
};

Block make(size_t size, uint8_t mark) {
    Block b{static_cast<uint8_t*>(BUXFSmallBlockAlloc(size)), size, mark};
    if (b.bytes) memset(b.bytes, mark, size);
    return b;
}

bool intact(const Block& b) {
    for (size_t i = 0; i < b.size; ++i)
        if (b.bytes[i] != b.mark) return false;
    return true;
}

// Blocks traded between threads: each makes blocks, hands them to the others through a shared
// pile and frees the ones it gets, counting those whose bytes changed, so that lists spill to
// the shared lists and refill from them while other threads do the same.
struct Trade {
    std::mutex lock;
    std::vector<Block> pile;
    std::atomic<int> damaged{0};

    // One thread's part: `steps` blocks at least, and on until `done` (when given) is set;
    // sizes from 1 to `largest`, at most about `keep` blocks left on the pile.
    void run(uint32_t seed, int steps, uint32_t largest, size_t keep, const std::atomic<bool>* done = nullptr) {
        uint32_t x = seed;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        for (int i = 0; i < steps || (done && !*done); ++i) {
            Block made = make(1 + next() % largest, uint8_t(next()));
            Block taken{nullptr, 0, 0};
            {
                std::lock_guard<std::mutex> guard(lock);
                pile.push_back(made);
                if (pile.size() > keep || next() % 2) {
                    size_t at = next() % pile.size();
                    taken = pile[at];
                    pile[at] = pile.back();
                    pile.pop_back();
                }
            }
            if (!taken.bytes) continue;
            if (!intact(taken)) ++damaged;
            BUXFSmallBlockFree(taken.bytes, taken.size);
        }
    }
    // Frees what is left on the pile, checking it.
    void end() {
        for (const Block& b : pile) {
            EXPECT_TRUE(intact(b));
            BUXFSmallBlockFree(b.bytes, b.size);
        }
        pile.clear();
    }
};

TEST(ObjectMemory, BlocksOfEverySizeAreDistinctAndKeepTheirBytes) {
    const size_t sizes[] = {0, 1, 8, 15, 16, 17, 48, 100, 255, 256, 257, 1000, 70000};
    std::vector<Block> blocks;
    for (int round = 0; round < 300; ++round) {
        for (size_t size : sizes) {
            Block b = make(size, uint8_t(blocks.size()));
            ASSERT_NE(b.bytes, nullptr);
            // Doubles and 64-bit integers in objects need 8 on 32-bit Arm as well.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.bytes) % alignof(std::max_align_t), 0u) << size;
            blocks.push_back(b);
        }
    }
    for (const Block& b : blocks) ASSERT_TRUE(intact(b));
    // Free every other block and make new ones: the new ones must not overlap the survivors.
    for (size_t i = 0; i < blocks.size(); i += 2) BUXFSmallBlockFree(blocks[i].bytes, blocks[i].size);
    for (size_t i = 0; i < blocks.size(); i += 2) blocks[i] = make(blocks[i].size, uint8_t(0xA5 ^ i));
    for (const Block& b : blocks) ASSERT_TRUE(intact(b));
    for (const Block& b : blocks) BUXFSmallBlockFree(b.bytes, b.size);
    BUXFSmallBlockFree(nullptr, 32);
}

TEST(ObjectMemory, ResizingKeepsTheCommonPrefix) {
    const size_t steps[][2] = {{16, 16}, {16, 40}, {40, 250}, {250, 600}, {600, 5000}, {5000, 200}, {200, 8}, {8, 0}};
    uint8_t* block = static_cast<uint8_t*>(BUXFSmallBlockRealloc(nullptr, 0, 16));
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < 16; ++i) block[i] = uint8_t(i);
    for (const auto& step : steps) {
        block = static_cast<uint8_t*>(BUXFSmallBlockRealloc(block, step[0], step[1]));
        ASSERT_NE(block, nullptr);
        size_t kept = std::min<size_t>({step[0], step[1], 16});
        for (size_t i = 0; i < kept; ++i) ASSERT_EQ(block[i], uint8_t(i)) << step[0] << "->" << step[1];
        for (size_t i = 16; i < step[1]; ++i) block[i] = uint8_t(i);
    }
    BUXFSmallBlockFree(block, 0);
}

// Containers and plain structures on small blocks: what they hold stays intact as they grow past
// a small block (1 KiB) and shrink, and each block they give back returns to the list of its own
// size, from which the next block of that size is taken on the same thread.
struct SmallBlockRecord : BUXTSmallBlockNew {
    uint64_t mWords[25] = {};
};

TEST(ObjectMemory, ContainersAndStructuresGiveBackBlocksOfTheirOwnSize) {
    std::vector<uint64_t, BUXTSmallBlockAllocator<uint64_t>> words;
    for (uint64_t i = 0; i < 1000; ++i) words.push_back(i * 7);
    std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                       BUXTSmallBlockAllocator<std::pair<const uint64_t, uint64_t>>>
        table;
    std::deque<uint64_t, BUXTSmallBlockAllocator<uint64_t>> queue;
    for (uint64_t round = 0; round < 3; ++round) {
        for (uint64_t i = 0; i < 2000; ++i) {
            table[i] = i + round;
            queue.push_back(i);
        }
        for (uint64_t i = 0; i < 2000; i += 2) table.erase(i);
        for (uint64_t i = 0; i < 1500; ++i) {
            ASSERT_EQ(queue.front(), i);
            queue.pop_front();
        }
        queue.clear();
    }
    for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(words[i], i * 7);
    ASSERT_EQ(table.size(), 1000u);
    for (uint64_t i = 1; i < 2000; i += 2) ASSERT_EQ(table.at(i), i + 2);
#if !BUX_SMALL_BLOCKS_DIRECT
    const void* gone = nullptr;
    {
        std::vector<uint64_t, BUXTSmallBlockAllocator<uint64_t>> few(5, 1);
        gone = few.data();
    }
    void* again = BUXFSmallBlockAlloc(5 * sizeof(uint64_t));
    EXPECT_EQ(again, gone);
    BUXFSmallBlockFree(again, 5 * sizeof(uint64_t));
    auto* record = new SmallBlockRecord;
    record->mWords[24] = 9;
    void* block = record;
    delete record;
    void* next = BUXFSmallBlockAlloc(sizeof(SmallBlockRecord));
    EXPECT_EQ(next, block);
    BUXFSmallBlockFree(next, sizeof(SmallBlockRecord));
#endif
}

// Blocks made on one thread and freed on others (and the other way round), across the point
// where a thread hands blocks to the shared lists, and after the making threads have ended.
TEST(ObjectMemory, BlocksMayChangeThreads) {
    const size_t kCount = 5000;
    std::vector<Block> made(kCount);
    std::thread maker([&] {
        for (size_t i = 0; i < kCount; ++i) made[i] = make(16 + i % 96, uint8_t(i));
    });
    maker.join();
    std::thread freer([&] {
        for (size_t i = 0; i < kCount; i += 2) BUXFSmallBlockFree(made[i].bytes, made[i].size);
    });
    freer.join();
    std::vector<Block> again;
    std::thread reuser([&] {
        for (size_t i = 0; i < kCount; ++i) again.push_back(make(16 + i % 96, uint8_t(~i)));
    });
    reuser.join();
    for (size_t i = 1; i < kCount; i += 2) ASSERT_TRUE(intact(made[i]));
    for (const Block& b : again) ASSERT_TRUE(intact(b));
    for (size_t i = 1; i < kCount; i += 2) BUXFSmallBlockFree(made[i].bytes, made[i].size);
    for (const Block& b : again) BUXFSmallBlockFree(b.bytes, b.size);

    // Objects made on a worker and released on this thread after the worker ended.
    std::vector<BUXCString*> strings;
    std::thread worker([&] {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        for (int i = 0; i < 3000; ++i) strings.push_back(BUXCString::alloc()->initWithChars("text"));
        pool->release();
    });
    worker.join();
    for (BUXCString* s : strings) {
        EXPECT_STREQ(s->chars(), "text");
        s->release();
    }
}

// Threads at once trading blocks (see Trade).
TEST(ObjectMemory, ThreadsTradingBlocksKeepThemIntact) {
    const int kThreads = 4;
    const int kSteps = 20000;
    Trade trade;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { trade.run(2463534242u + uint32_t(t), kSteps, 300, 64); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(trade.damaged.load(), 0);
    trade.end();
}

// A thread that ends hands its blocks back: another thread made later gets the same blocks
// instead of new memory.
TEST(ObjectMemory, BlocksOfAnEndedThreadAreReused) {
#if BUX_SMALL_BLOCKS_DIRECT
    GTEST_SKIP() << "blocks come straight from malloc in this build";
#endif
    // A size class that nothing else in the tests uses much.
    const size_t kSize = 232;
    const size_t kCount = 200;
    std::vector<void*> first;
    std::thread ending([&] {
        for (size_t i = 0; i < kCount; ++i) first.push_back(BUXFSmallBlockAlloc(kSize));
        for (void* block : first) BUXFSmallBlockFree(block, kSize);
    });
    ending.join();
    std::sort(first.begin(), first.end());
    size_t reused = 0;
    std::thread later([&] {
        std::vector<void*> blocks;
        for (size_t i = 0; i < kCount; ++i) blocks.push_back(BUXFSmallBlockAlloc(kSize));
        for (void* block : blocks) reused += std::binary_search(first.begin(), first.end(), block);
        for (void* block : blocks) BUXFSmallBlockFree(block, kSize);
    });
    later.join();
    // Other threads of the program may take some of them first.
    EXPECT_GE(reused, kCount / 2);
}

// A producer makes blocks that a consumer frees while both live on: the freed blocks flow back
// to the producer, which reuses them rather than taking new memory.
TEST(ObjectMemory, BlocksFreedOnAnotherThreadFlowBackToTheMaker) {
#if BUX_SMALL_BLOCKS_DIRECT
    GTEST_SKIP() << "blocks come straight from malloc in this build";
#endif
    const size_t kSize = 200;  // a class the rest of the program uses little
    const size_t kCount = 50000;
    std::vector<void*> first;
    std::vector<void*> second;
    std::mutex lock;
    std::condition_variable changed;
    int stage = 0;  // 1: first batch made, 2: freed, 3: second batch made
    auto await = [&](int wanted) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return stage >= wanted; });
    };
    auto advance = [&](int to) {
        std::lock_guard<std::mutex> guard(lock);
        stage = to;
        changed.notify_all();
    };
    std::thread maker([&] {
        for (size_t i = 0; i < kCount; ++i) first.push_back(make(kSize, 0x5A).bytes);
        advance(1);
        await(2);
        for (size_t i = 0; i < kCount; ++i) second.push_back(make(kSize, 0xA5).bytes);
        advance(3);
        await(4);
        for (void* block : second) BUXFSmallBlockFree(block, kSize);
    });
    std::thread freer([&] {
        await(1);
        for (void* block : first) BUXFSmallBlockFree(block, kSize);
        advance(2);
        await(3);  // the freer lives on while the maker makes its second batch
    });
    await(3);
    std::vector<void*> earlier = first;
    std::sort(earlier.begin(), earlier.end());
    size_t reused = 0;
    for (void* block : second) reused += std::binary_search(earlier.begin(), earlier.end(), block);
    advance(4);
    maker.join();
    freer.join();
    // All but what the freer still holds in its own list (less than a list's worth) come back.
    EXPECT_GE(reused, kCount - 2048);
}

// The pages of a fresh 2 MiB span in memory past the blocks a new thread carved from it, once it
// has carved 640 KiB there: blocks of the largest class never used before (zero past the link a
// list keeps in them), in address order from the span's aligned start, a run longer than a smaller
// span can hold past such an address. Blocks freed before and rests of spans come first; where
// other threads have used the span's pages before (a run of pages handed back, carved anew),
// the thread carves on to the next such span, up to 64 MiB. The least count seen.
size_t pagesPresentPastCarving() {
    constexpr uintptr_t kSpan = 2 << 20;
    constexpr size_t kCarved = 640;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    size_t least = SIZE_MAX;
    std::thread worker([&] {
        std::vector<uint8_t*> blocks;
        size_t start = SIZE_MAX;
        while (least != 0 && blocks.size() < 65536) {
            uint8_t* block = static_cast<uint8_t*>(BUXFSmallBlockAlloc(kBUXSmallBlockMax));
            if (!block) break;
            blocks.push_back(block);
            size_t last = blocks.size() - 1;
            bool fresh = std::all_of(block + sizeof(void*), block + kBUXSmallBlockMax, [](uint8_t b) { return b == 0; });
            memset(block, 0xA5, kBUXSmallBlockMax);  // not fresh when it is made again
            if (start != SIZE_MAX && (!fresh || block != blocks[start] + (last - start) * kBUXSmallBlockMax))
                start = SIZE_MAX;
            if (start == SIZE_MAX && fresh && reinterpret_cast<uintptr_t>(block) % kSpan == 0) start = last;
            if (start == SIZE_MAX || last - start + 1 < kCarved) continue;
            uintptr_t from = (reinterpret_cast<uintptr_t>(block) + (512 << 10)) & ~(page - 1);
            uintptr_t to = reinterpret_cast<uintptr_t>(blocks[start]) + kSpan;
            std::vector<unsigned char> pages((to - from) / page);
            if (mincore(reinterpret_cast<void*>(from), to - from, pages.data()) == 0)
                least = std::min(least, size_t(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; })));
            start = SIZE_MAX;
        }
        for (uint8_t* block : blocks) BUXFSmallBlockFree(block, kBUXSmallBlockMax);
    });
    worker.join();
    return least;
}

// A span's pages come into memory as the thread carves it (a step ahead), not all at once: a
// thread that has carved the first 640 KiB of its first 2 MiB span keeps its last 896 KiB out of
// the resident size. (A busy thread's later spans lie on huge pages, whole: see below.)
TEST(ObjectMemory, ASpansPagesComeInAsItIsCarved) {
#if BUX_SMALL_BLOCKS_DIRECT
    GTEST_SKIP() << "blocks come straight from malloc in this build";
#endif
    EXPECT_EQ(pagesPresentPastCarving(), 0u);
}

// Whether the system may put the mapping that holds `at` on huge pages ("THPeligible" in
// /proc/self/smaps): 1 or 0, or -1 when that cannot be read (an older system, an emulator).
int hugePagesEligible(const void* at) {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    const unsigned long long address = reinterpret_cast<uintptr_t>(at);
    bool inside = false;
    while (std::getline(in, line)) {
        unsigned long long from = 0;
        unsigned long long to = 0;
        if (sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) {
            if (inside) return -1;  // the mapping ended without saying
            inside = from <= address && address < to;
        } else if (inside && line.rfind("THPeligible:", 0) == 0) {
            return std::stoi(line.substr(12));
        }
    }
    return -1;
}

// Whether the system puts a mapping on huge pages on request and says so in /proc/self/smaps
// (an emulator may ignore the request, or report every mapping as not eligible): tried on a
// mapping of its own.
bool systemGivesHugePages() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string setting;
    std::getline(in, setting);
    if (setting.find("[always]") == std::string::npos && setting.find("[madvise]") == std::string::npos) return false;
    const size_t bytes = 4 << 20;
    void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return false;
    bool told = false;
#ifdef MADV_HUGEPAGE
    told = madvise(region, bytes, MADV_HUGEPAGE) == 0 && hugePagesEligible(region) == 1;
#endif
    munmap(region, bytes);
    return told;
}

// A thread that keeps making blocks has its later spans on huge pages, where the system gives
// them: one page fault brings a whole 2 MiB span in rather than 512 (a fault costs tens of
// microseconds on some virtual machines).
TEST(ObjectMemory, ABusyThreadsLaterSpansLieOnHugePages) {
#if BUX_SMALL_BLOCKS_DIRECT
    GTEST_SKIP() << "blocks come straight from malloc in this build";
#endif
    if (!systemGivesHugePages()) GTEST_SKIP() << "the system gives no huge pages, or does not say so";
    int eligible = -1;
    std::thread worker([&] {
        std::vector<void*> blocks;
        // Up to 64 MiB of blocks: spans of 2 MiB start at aligned addresses, where the blocks of
        // a fresh span start.
        while (eligible != 1 && blocks.size() < 65536) {
            void* block = BUXFSmallBlockAlloc(kBUXSmallBlockMax);
            if (!block) break;
            blocks.push_back(block);
            if (reinterpret_cast<uintptr_t>(block) % (2 << 20) == 0) {
                int now = hugePagesEligible(block);
                if (now != -1) eligible = now;
            }
        }
        for (void* block : blocks) BUXFSmallBlockFree(block, kBUXSmallBlockMax);
    });
    worker.join();
    if (eligible == -1) GTEST_SKIP() << "the mappings' huge page eligibility cannot be read here";
    EXPECT_EQ(eligible, 1);
}

// Much freed at once: the pages that only free blocks fill go back to the system, while blocks
// still in use keep their bytes, and the blocks made afterwards (from the pages kept and those
// handed back) are distinct from them and from each other. The free blocks left on pages that
// stay are rebuilt into lists from what the give-back noted, sizes side by side: one rebuilt
// with a wrong size would overlap its neighbour.
TEST(ObjectMemory, FreePagesGoBackAndBlocksStayDistinct) {
#if BUX_SMALL_BLOCKS_DIRECT
    GTEST_SKIP() << "blocks come straight from malloc in this build";
#endif
    const size_t kBytes = 48 << 20;  // well past a thread's first spans
    struct Case {
        const char* name;
        bool (*keeps)(size_t i, size_t count);
        size_t leastGiven;
    } cases[] = {
        // One block in 500 stays in use: the pages that hold one stay.
        {"one in 500 kept", [](size_t i, size_t) { return i % 500 == 0; }, kBytes / 2},
        // Every third block of the first half: that half's free blocks stay, between blocks in use.
        {"every third of the first half kept", [](size_t i, size_t count) { return i < count / 2 && i % 3 == 0; },
         kBytes / 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Block> kept;
        // The blocks are made and freed on a thread that then ends: its lists go to the shared ones.
        std::thread worker([&] {
            std::vector<Block> blocks;
            for (size_t made = 0, i = 0; made < kBytes; ++i) {
                size_t size = 16 + (i * 48) % kBUXSmallBlockMax;
                blocks.push_back(make(size, uint8_t(i)));
                made += size;
            }
            for (size_t i = 0; i < blocks.size(); ++i) {
                if (c.keeps(i, blocks.size())) {
                    kept.push_back(blocks[i]);
                } else {
                    BUXFSmallBlockFree(blocks[i].bytes, blocks[i].size);
                }
            }
        });
        worker.join();
        size_t given = BUXFSmallBlockGiveBack();
        EXPECT_GT(given, c.leastGiven);
        for (const Block& b : kept) ASSERT_TRUE(intact(b));
        // The pages beside the blocks kept went back, and the system must not gather the rest of
        // their spans into huge pages again (which would bring the pages back whole).
        if (c.leastGiven == kBytes / 2)
            for (size_t i = 0; i < kept.size(); ++i) EXPECT_NE(hugePagesEligible(kept[i].bytes), 1) << "block " << i;
        std::thread later([&] {
            std::vector<Block> blocks;
            for (size_t made = 0, i = 0; made < kBytes; ++i) {
                size_t size = 16 + (i * 80) % kBUXSmallBlockMax;
                blocks.push_back(make(size, uint8_t(0x3C ^ i)));
                made += size;
            }
            for (const Block& b : blocks) ASSERT_TRUE(intact(b));
            for (const Block& b : blocks) BUXFSmallBlockFree(b.bytes, b.size);
        });
        later.join();
        for (const Block& b : kept) {
            EXPECT_TRUE(intact(b));
            BUXFSmallBlockFree(b.bytes, b.size);
        }
    }
}

// Free pages handed back while threads go on making, trading and freeing blocks: the blocks
// freed, taken and made meanwhile are never among those handed back, and every block in use
// keeps its bytes, through several rounds.
TEST(ObjectMemory, BlocksStayIntactWhileFreePagesGoBack) {
#if BUX_SMALL_BLOCKS_DIRECT
    GTEST_SKIP() << "blocks come straight from malloc in this build";
#endif
    const size_t kBytes = 32 << 20;
    const int kThreads = 3;
    const int kSteps = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> damaged{0};
    std::atomic<size_t> given{0};
    // Rounds of a large piece of work made and dropped, each dropped piece given back while the
    // traders below work.
    std::thread dropper([&] {
        for (int round = 0; round < 3; ++round) {
            std::vector<Block> blocks;
            for (size_t made = 0, i = 0; made < kBytes; ++i) {
                size_t size = 16 + (i * 48 + round * 16) % kBUXSmallBlockMax;
                blocks.push_back(make(size, uint8_t(i + round)));
                made += size;
            }
            for (const Block& b : blocks) {
                if (!intact(b)) ++damaged;
                BUXFSmallBlockFree(b.bytes, b.size);
            }
            given += BUXFSmallBlockGiveBack();
        }
        done = true;
    });
    std::vector<std::thread> traders;
    Trade trade;
    for (int t = 0; t < kThreads; ++t)
        traders.emplace_back([&, t] { trade.run(88675123u + uint32_t(t), kSteps, 600, 256, &done); });
    dropper.join();
    for (std::thread& thread : traders) thread.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_GT(given.load(), kBytes / 2);
    EXPECT_EQ(trade.damaged.load(), 0);
    trade.end();
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build must still catch an object used after its last release.
TEST(ObjectMemoryDeathTest, UseAfterReleaseIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            BUXCString* string = BUXCString::alloc()->initWithChars("gone");
            string->release();
            volatile const char* bytes = reinterpret_cast<volatile const char*>(string);
            (void)bytes[sizeof(void*)];
        },
        "heap-use-after-free");
}
#endif

}  // namespace
