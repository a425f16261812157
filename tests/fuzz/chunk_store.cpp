// Fuzz target of the chunk store's reading of a file it did not write.
//
// Input: byte 0 chooses the payload to open with (0 adopts the file's block size), bytes 1 to 8
// are eight operations, and the rest is the file. The store opens the file, walks it (check,
// statistics, iteration, queries and fetches of every id), runs the operations, then erases
// everything and compacts; the operations run a second time with the writes held, then sent.
// Properties checked besides the sanitizers' (no crash, no read or write
// outside memory, no endless walk): reading operations leave the file as it was, erasing and
// storing never make it longer, fetches never give more than asked or recorded, and after
// compact the free list holds exactly the free blocks and the file ends on a whole block.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bux/chunk_store.h"
#include "bux/release_pool.h"
#include "bux/string.h"

namespace {

std::string gPath;

void removeFile() { unlink(gPath.c_str()); }

uint64_t fileLength() {
    struct stat st;
    return stat(gPath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "chunk_store: %s\n", what);
    abort();
}

// Runs a step that must leave the file's length as it was (or, with mayShrink, no longer).
bool gHeld = false;  // writes are held: the file's length says nothing of a step

template <class F>
void unchanged(const char* what, bool mayShrink, F step) {
    if (gHeld) {
        step();
        return;
    }
    const uint64_t before = fileLength();
    step();
    const uint64_t after = fileLength();
    if (after > before || (!mayShrink && after != before)) fail(what);
}

bool visit(BUXCChunkStore* store, const BUXTChunkInfo* info, void* context) {
    uint32_t tag = 0, length = 0, capacity = 0;
    if (!store->query_forTag(info->mId, &tag) || tag != info->mTag) fail("an iterated chunk does not query");
    if (!store->query_forLength_andCapacity(info->mId, &length, &capacity) || length != info->mLength)
        fail("an iterated chunk's length differs");
    ++*static_cast<uint32_t*>(context);
    return true;
}

void fetchAll(BUXCChunkStore* store, uint32_t blocks) {
    static uint8_t buffer[1 << 16];
    for (uint32_t id = 0; id <= blocks + 1; ++id) {
        uint32_t length = 0;
        const bool head = store->query_forLength_andCapacity(id, &length, nullptr);
        const uint32_t asked = id % 3 == 0 ? sizeof buffer : id * 5 % 97;
        const uint32_t got = store->fetch_bytes_length(id, buffer, asked);
        if (got > asked || (head && got > length) || (!head && got != 0)) fail("a fetch gave more than it could");
    }
}

void walk(BUXCChunkStore* store) {
    unchanged("a reading walk changed the file", false, [&] {
        BUXTChunkStoreReport report;
        store->check(&report);
        BUXTChunkStoreStats stats;
        store->getStats(&stats);
        if (stats.mBlocks > report.mBlocks) fail("statistics walked more blocks than the file has");
        uint32_t visited = 0;
        store->iterateAllWithFunction_context(visit, &visited);
        if (visited != report.mChunks) fail("iteration and check disagree on the chunks");
        fetchAll(store, report.mBlocks);
    });
}

void run(BUXCChunkStore* store, const uint8_t* ops) {
    static const uint8_t bytes[256] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 8; ++i) {
        const uint32_t arg = ops[i] >> 3;
        switch (ops[i] & 7) {
        case 0:
            walk(store);
            break;
        case 1:
            unchanged("a store made the file longer", true,
                      [&] { store->store_bytes_length(arg % 8 + 1, bytes, arg * 7); });
            break;
        case 2:
            unchanged("an erase made the file longer", true, [&] { store->erase(arg % 8 + 1); });
            break;
        case 3:
            store->allotWithCapacity(arg * 5);
            break;
        case 4:
            store->tweak_capacity(arg % 4 + 1, (arg >> 2) * 9);
            break;
        case 5:
            unchanged("compact made the file longer", true, [&] { store->compact(); });
            break;
        case 6:
            unchanged("erasing all made the file longer", true, [&] { store->eraseAll(); });
            break;
        case 7:
            store->tweak_tag(arg % 8 + 1, arg);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    gPath = std::string(folder) + "/quor_fuzz_chunk_store_" + std::to_string(getpid());
    atexit(removeFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9 || size > (1 << 16)) return 0;
    FILE* f = fopen(gPath.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 9, 1, size - 9, f);
    fclose(f);

    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    {
        BUXCChunkStore* store = BUXCChunkStore::alloc();
        store = store ? store->initWithPath_andBlockSize(BUXCString::stringWithChars(gPath.c_str()), data[0]) : nullptr;
        if (store) {
            walk(store);
            run(store, data + 1);
            walk(store);
            // The same operations again with their writes held (reads see them), then sent.
            const uint64_t before = fileLength();
            store->holdWrites(data[1] & 3);
            gHeld = true;
            run(store, data + 1);
            walk(store);
            gHeld = false;
            bool compacted = false;  // a compact sends what is held before it cuts the file
            for (int i = 1; i <= 8; ++i) compacted = compacted || (data[i] & 7) == 5;
            if (!compacted && fileLength() != before) fail("held writes reached the file");
            store->writeHeld();
            walk(store);
            store->eraseAll();
            BUXTChunkStoreReport report;
            store->check(&report);
            if (report.mChunks != 0) fail("chunks left after erasing all");
            store->compact();
            store->check(&report);
            if (report.mFreeListBroken || report.mUnlisted != 0 || report.mTailBytes != 0)
                fail("compact left the free list or the file's end out of order");
            walk(store);
            store->release();
        }
    }
    if (pool) pool->release();
    return 0;
}
