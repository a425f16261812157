// A child process allots, stores, rewrites and erases chunks at random and is killed at a random
// moment; the parent reopens the file and checks it, then lets the next child go on with the
// same file. The child reports each operation through a pipe before it starts and after it has
// returned, so the parent knows every finished operation and the one that was cut short.
//
// What a kill can leave (each operation writes block headers one by one and flushes at its end;
// a kill keeps every write already made): a block taken for a new chunk that never got linked
// (a stray head of length 0), a half-linked chain whose last link leads nowhere, a half-erased
// chain (erasing frees the tail first) whose head still records its former length, free blocks
// missing from the free list, torn bytes in the chunk being written, and an incomplete last block
// (the kernel copies a write a page at a time, and the kill may land between two copies). All of
// it stays with the chunk that was being worked on. Reopening cuts an incomplete last block off;
// that is checked here, together with what a kill must never leave: a free list that meets a
// block in use or loops, a block of unknown kind, or any change to a chunk whose operations had
// all finished. Reopening and checking must never crash or hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bux/chunk_store.h"
#include "bux/string.h"
#include "temp_folder.h"

namespace {

enum : uint8_t { kAllot = 'A', kErase = 'E', kRewrite = 'W' };

struct Record {
    uint8_t phase;  // 'B' before the operation, 'D' once it returned
    uint8_t op;
    uint16_t pad;
    uint32_t id, seed, length;
};
static_assert(sizeof(Record) == 16, "one pipe write per record");

struct Content {
    uint32_t seed, length;
};

std::vector<uint8_t> contentOf(uint32_t seed, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// Payload 32: blocks of 48 bytes, so that blocks straddle the file's pages.
constexpr uint64_t kBlockSize = 48;

BUXCChunkStore* openStore(const std::string& path) {
    BUXCChunkStore* s = BUXCChunkStore::alloc();
    return s ? s->initWithPath_andBlockSize(BUXCString::stringWithChars(path.c_str()), 32) : nullptr;
}

uint64_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void send(int fd, uint8_t phase, uint8_t op, uint32_t id, uint32_t seed, uint32_t length) {
    const Record r{phase, op, 0, id, seed, length};
    if (write(fd, &r, sizeof r) != sizeof r) _exit(10);
}

// The child: works on the store until it is killed. Exits on its own only when something fails.
// With `held`, each operation's writes are held and go out together when it ends.
[[noreturn]] void work(const std::string& path, std::map<uint32_t, Content> chunks, uint32_t seed, int fd, bool held) {
    BUXCChunkStore* store = openStore(path);
    if (!store) _exit(2);
    std::mt19937 random(seed);
    std::vector<uint32_t> ids;
    for (const auto& entry : chunks) ids.push_back(entry.first);
    for (;;) {
        const uint32_t dice = random() % 10;
        if (held) store->holdWrites();
        if (dice < 5 || ids.size() < 4) {
            const uint32_t length = 1 + random() % 200, contentSeed = random();
            send(fd, 'B', kAllot, 0, contentSeed, length);
            const uint32_t id = store->allotWithCapacity(length);
            if (id == 0) _exit(3);
            const std::vector<uint8_t> bytes = contentOf(contentSeed, length);
            if (store->store_bytes_length(id, bytes.data(), length) != length) _exit(4);
            if (!store->writeHeld()) _exit(8);
            send(fd, 'D', kAllot, id, contentSeed, length);
            ids.push_back(id);
        } else if (dice < 8) {
            const size_t at = random() % ids.size();
            const uint32_t id = ids[at];
            send(fd, 'B', kErase, id, 0, 0);
            if (!store->erase(id) || !store->writeHeld()) _exit(5);
            send(fd, 'D', kErase, id, 0, 0);
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            const uint32_t id = ids[random() % ids.size()];
            uint32_t capacity = 0;
            if (!store->query_forLength_andCapacity(id, nullptr, &capacity) || capacity == 0) _exit(6);
            const uint32_t length = 1 + random() % capacity, contentSeed = random();
            send(fd, 'B', kRewrite, id, contentSeed, length);
            const std::vector<uint8_t> bytes = contentOf(contentSeed, length);
            if (store->store_bytes_length(id, bytes.data(), length) != length || !store->writeHeld()) _exit(7);
            send(fd, 'D', kRewrite, id, contentSeed, length);
        }
    }
}

// Reads whole records into `out`; with `wait` until the other end closes.
void drain(int fd, std::vector<Record>* out, std::vector<uint8_t>* partial, bool wait) {
    uint8_t buffer[4096];
    for (;;) {
        if (!wait) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        partial->insert(partial->end(), buffer, buffer + n);
        size_t whole = partial->size() / sizeof(Record) * sizeof(Record);
        for (size_t at = 0; at < whole; at += sizeof(Record)) {
            Record r;
            memcpy(&r, partial->data() + at, sizeof r);
            out->push_back(r);
        }
        partial->erase(partial->begin(), partial->begin() + static_cast<std::ptrdiff_t>(whole));
    }
}

void killRounds(bool held) {
    TempFolder folder;
    const std::string path = folder / "killed.skbp";
    {
        BUXTRef<BUXCChunkStore> made = BUXTRef<BUXCChunkStore>::adopt(openStore(path));
        ASSERT_TRUE(made);
    }
    std::mt19937 random(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const uint32_t testSeed = random();
    SCOPED_TRACE("seed " + std::to_string(testSeed));
    random.seed(testSeed);

    std::map<uint32_t, Content> chunks;  // every chunk whose last operation finished
    uint64_t finished = 0, cutShort = 0, tornTails = 0;
    BUXTChunkStoreReport damage;  // as the last kill left it: nothing repairs it between kills
    size_t strayHeads = 0;
    const int kRounds = 24;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            work(path, chunks, random(), fds[1], held);
        }
        close(fds[1]);
        // Let it run for a random while, reading its reports, then kill it wherever it is.
        std::vector<Record> records;
        std::vector<uint8_t> partial;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2000 + random() % 40000);
        while (std::chrono::steady_clock::now() < until) {
            drain(fds[0], &records, &partial, false);
            usleep(200);
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        drain(fds[0], &records, &partial, true);
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with " << WEXITSTATUS(status);

        // Every finished operation goes into the model; a begun one names the chunk that may be torn.
        uint32_t inFlight = 0;
        bool cut = false;
        for (const Record& r : records) {
            cut = r.phase == 'B';
            if (cut) {
                inFlight = r.id;
                continue;
            }
            ++finished;
            if (r.op == kErase) {
                chunks.erase(r.id);
            } else {
                chunks[r.id] = Content{r.seed, r.length};
            }
        }
        if (cut) ++cutShort;
        if (cut && inFlight) chunks.erase(inFlight);  // its bytes or its very existence are uncertain now

        // An incomplete last block left by the kill is recognised and cut off by opening.
        const uint64_t killedSize = sizeOf(path);
        if ((killedSize - kBUXChunkStoreHeaderSize) % kBlockSize != 0) ++tornTails;
        BUXTRef<BUXCChunkStore> store = BUXTRef<BUXCChunkStore>::adopt(openStore(path));
        ASSERT_TRUE(store);
        EXPECT_EQ((sizeOf(path) - kBUXChunkStoreHeaderSize) % kBlockSize, 0u) << killedSize;
        EXPECT_LE(sizeOf(path), killedSize);
        BUXTChunkStoreReport report;
        store->check(&report);
        EXPECT_FALSE(report.mFreeListBroken);
        EXPECT_FALSE(report.mUnreadable);
        EXPECT_EQ(report.mTailBytes, 0u);
        EXPECT_EQ(report.mBadKinds, 0u);
        damage = report;
        strayHeads = report.mChunks > chunks.size() ? report.mChunks - chunks.size() : 0;
        for (const auto& [id, content] : chunks) {
            uint32_t length = 0;
            ASSERT_TRUE(store->query_forLength_andCapacity(id, &length, nullptr)) << "chunk " << id;
            ASSERT_EQ(length, content.length) << "chunk " << id;
            std::vector<uint8_t> out(content.length + 1);
            ASSERT_EQ(store->fetch_bytes_length(id, out.data(), content.length + 1), content.length);
            out.pop_back();
            ASSERT_EQ(out, contentOf(content.seed, content.length)) << "chunk " << id;
        }
        if (::testing::Test::HasFatalFailure()) return;
    }

    // The damage is cleared by erasing what is left and compacting.
    BUXTRef<BUXCChunkStore> store = BUXTRef<BUXCChunkStore>::adopt(openStore(path));
    ASSERT_TRUE(store);
    store->eraseAll();
    store->compact();
    BUXTChunkStoreReport report;
    store->check(&report);
    EXPECT_FALSE(report.mFreeListBroken);
    EXPECT_EQ(report.mUnlisted, 0u);
    EXPECT_EQ(report.mChunks, 0u);
    EXPECT_NE(store->allotWithCapacity(100), 0u);
    printf("kill test%s: %d kills, %llu finished operations, %llu cut short, %llu incomplete last blocks cut off; "
           "damage they left in %u blocks: %u broken links, %u heads longer than their chains, %u unlisted free "
           "blocks, %zu stray heads, %u orphans\n",
           held ? " (held writes)" : "", kRounds, static_cast<unsigned long long>(finished), static_cast<unsigned long long>(cutShort),
           static_cast<unsigned long long>(tornTails), damage.mBlocks, damage.mBrokenLinks, damage.mBadLengths,
           damage.mUnlisted, strayHeads, damage.mOrphans);
}

TEST(ChunkStoreKill, FinishedOperationsSurviveAKillAndTheFileStaysSound) { killRounds(false); }

// The same with every operation's writes held and sent out at its end.
TEST(ChunkStoreKill, HeldWritesSurviveAKillAndTheFileStaysSound) { killRounds(true); }

}  // namespace
