// Chunk store throughput on a real file: allotting and storing 100-byte chunks, and fetching
// them back, per second. Beside it, when SQLite is there, the same work as inserts and selects of
// 100-byte blobs by integer key inside one transaction.
//
// Churn erases a chunk and allots and stores a new one in its place, taking the blocks back from
// the free list, as a store that has run for a while does.
//
// The chunk store runs with payload 32 (a 100-byte chunk takes four blocks, as in the knowledge
// soup) and with payload 128 (one block per chunk).
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bux/chunk_store.h"
#include "bux/release_pool.h"
#include "bux/string.h"

#if QUOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

const uint32_t kChunkLength = 100;
const int kFetchChunks = 20000;

// A fresh folder in the system's temporary folder for the benchmark's files.
class Folder {
public:
    Folder() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quor_bench_XXXXXX";
        if (mkdtemp(pattern.data())) iPath = pattern;
    }
    ~Folder() {
        if (!iPath.empty()) nftw(iPath.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8, FTW_DEPTH | FTW_PHYS);
    }
    std::string file(const char* name) const { return iPath + "/" + name; }
    bool ok() const { return !iPath.empty(); }

private:
    std::string iPath;
};

std::vector<uint8_t> chunkBytes() {
    std::vector<uint8_t> bytes(kChunkLength);
    for (uint32_t i = 0; i < kChunkLength; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}

BUXCChunkStore* openStore(const std::string& path, uint32_t payload) {
    unlink(path.c_str());
    BUXCChunkStore* s = BUXCChunkStore::alloc();
    return s ? s->initWithPath_andBlockSize(BUXCString::stringWithChars(path.c_str()), payload) : nullptr;
}

// Runs `body` over a fresh store in a folder of its own, with the payload size of the benchmark's
// argument; the body reports its own errors.
template <class Body>
void withStore(benchmark::State& state, const char* name, Body body) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    Folder folder;
    BUXCChunkStore* store = folder.ok() ? openStore(folder.file(name), static_cast<uint32_t>(state.range(0))) : nullptr;
    if (!store) {
        state.SkipWithError("cannot open the store");
    } else {
        body(store, chunkBytes());
        state.SetItemsProcessed(state.iterations());
        store->release();
    }
    pool->release();
}

// kFetchChunks chunks, each stored in full.
std::vector<uint32_t> fill(BUXCChunkStore* store, const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < kFetchChunks; ++i) {
        ids.push_back(store->allotWithCapacity(kChunkLength));
        store->store_bytes_length(ids.back(), bytes.data(), kChunkLength);
    }
    return ids;
}

void BM_ChunkStoreAllotStore(benchmark::State& state) {
    withStore(state, "allot.skbp", [&](BUXCChunkStore* store, const std::vector<uint8_t>& bytes) {
        for (auto _ : state) {
            const uint32_t id = store->allotWithCapacity(kChunkLength);
            if (store->store_bytes_length(id, bytes.data(), kChunkLength) != kChunkLength) {
                state.SkipWithError("a store came up short");
                break;
            }
        }
    });
}
BENCHMARK(BM_ChunkStoreAllotStore)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_ChunkStoreFetch(benchmark::State& state) {
    withStore(state, "fetch.skbp", [&](BUXCChunkStore* store, const std::vector<uint8_t>& bytes) {
        const std::vector<uint32_t> ids = fill(store, bytes);
        std::vector<uint8_t> out(kChunkLength);
        size_t next = 0;
        for (auto _ : state) {
            // A fixed stride visits the chunks out of file order.
            next = (next + 7919) % ids.size();
            if (store->fetch_bytes_length(ids[next], out.data(), kChunkLength) != kChunkLength) {
                state.SkipWithError("a fetch came up short");
                break;
            }
        }
    });
}
BENCHMARK(BM_ChunkStoreFetch)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_ChunkStoreChurn(benchmark::State& state) {
    withStore(state, "churn.skbp", [&](BUXCChunkStore* store, const std::vector<uint8_t>& bytes) {
        std::vector<uint32_t> ids = fill(store, bytes);
        size_t next = 0;
        for (auto _ : state) {
            next = (next + 7919) % ids.size();
            store->erase(ids[next]);
            ids[next] = store->allotWithCapacity(kChunkLength);
            if (store->store_bytes_length(ids[next], bytes.data(), kChunkLength) != kChunkLength) {
                state.SkipWithError("a store came up short");
                break;
            }
        }
    });
}
BENCHMARK(BM_ChunkStoreChurn)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

#if QUOR_HAVE_SQLITE

sqlite3* openDatabase(const std::string& path) {
    unlink(path.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "CREATE TABLE chunks (id INTEGER PRIMARY KEY, bytes BLOB)", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

void BM_SqliteInsert(benchmark::State& state) {
    Folder folder;
    sqlite3* db = folder.ok() ? openDatabase(folder.file("insert.db")) : nullptr;
    sqlite3_stmt* insert = nullptr;
    if (!db || sqlite3_prepare_v2(db, "INSERT INTO chunks (id, bytes) VALUES (?, ?)", -1, &insert, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the database");
    } else {
        const std::vector<uint8_t> bytes = chunkBytes();
        sqlite3_int64 key = 0;
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (auto _ : state) {
            sqlite3_bind_int64(insert, 1, ++key);
            sqlite3_bind_blob(insert, 2, bytes.data(), kChunkLength, SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) {
                state.SkipWithError("an insert failed");
                break;
            }
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.SetItemsProcessed(state.iterations());
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMicrosecond);

void BM_SqliteSelect(benchmark::State& state) {
    Folder folder;
    sqlite3* db = folder.ok() ? openDatabase(folder.file("select.db")) : nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    if (!db || sqlite3_prepare_v2(db, "INSERT INTO chunks (id, bytes) VALUES (?, ?)", -1, &insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT bytes FROM chunks WHERE id = ?", -1, &select, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the database");
    } else {
        const std::vector<uint8_t> bytes = chunkBytes();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 1; i <= kFetchChunks; ++i) {
            sqlite3_bind_int64(insert, 1, i);
            sqlite3_bind_blob(insert, 2, bytes.data(), kChunkLength, SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        std::vector<uint8_t> out(kChunkLength);
        int next = 0;
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (auto _ : state) {
            next = (next + 7919) % kFetchChunks;
            sqlite3_bind_int64(select, 1, next + 1);
            if (sqlite3_step(select) != SQLITE_ROW || sqlite3_column_bytes(select, 0) != static_cast<int>(kChunkLength)) {
                state.SkipWithError("a select failed");
                break;
            }
            memcpy(out.data(), sqlite3_column_blob(select, 0), kChunkLength);
            sqlite3_reset(select);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.SetItemsProcessed(state.iterations());
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteSelect)->Unit(benchmark::kMicrosecond);

#endif

}  // namespace
