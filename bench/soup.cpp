// Soup throughput on a real file: asserting statements of 3 terms into a soup with an index on
// the first term, then indexed look-ups of the first term's values. Beside it, when SQLite is
// there, the same work as one table (a TEXT, b INTEGER, c TEXT) with an index on a: inserts, then
// selects by a.
//
// Each soup assert is written through to the file before it returns (no journal, no fsync), so
// SQLite runs the same way: every insert its own transaction, synchronous OFF, write-ahead log.
// A second SQLite figure puts all inserts in one transaction.
//
// The statement count is QUOR_BENCH_SOUP_STATEMENTS (default 1,000,000) and the look-up count a
// tenth of it; the first term takes count / 10 values, so each look-up answers 10 statements.
// Each benchmark is one timed run (they build files of their own): items per second is the figure.
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bux/deque.h"
#include "bux/release_pool.h"
#include "bux/string.h"
#include "reasoning/soup/soup.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/terms.h"

#if QUOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

uint32_t statementCount() {
    const char* text = getenv("QUOR_BENCH_SOUP_STATEMENTS");
    const long n = text ? strtol(text, nullptr, 10) : 0;
    return n >= 100 ? static_cast<uint32_t>(n) : 1000000;
}

class Folder {
public:
    Folder() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quor_bench_XXXXXX";
        if (mkdtemp(pattern.data())) iPath = pattern;
    }
    ~Folder() {
        if (!iPath.empty())
            nftw(iPath.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
                 FTW_DEPTH | FTW_PHYS);
    }
    std::string file(const char* name) const { return iPath + "/" + name; }

private:
    std::string iPath;
};

std::string keyOf(uint32_t i, uint32_t values) { return "key" + std::to_string(i % values); }

DUVCStatement* statementOf(uint32_t i, uint32_t values) {
    DUVBTerm* terms[] = {DUVCSymbol::symbolWithChars(keyOf(i, values).c_str()), DUVCNumber::numberWithSint(i),
                         DUVCString::stringWithChars("some text")};
    return DUVCStatement::statementWithLabel_terms_andValue(BUXCString::stringWithChars("p"),
                                                            DUVCList::listWithTerms_length(terms, 3), 0.75f);
}

// Asserts every statement (timed), then runs the look-ups (timed apart); reports both rates.
void BM_SoupAssertThenLookUp(benchmark::State& state) {
    const uint32_t n = statementCount();
    const uint32_t values = n / 10;
    const uint32_t lookups = n / 10;
    for (auto _ : state) {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        Folder folder;
        DUVCSoup* soup = DUVCSoup::alloc()->initWithPath(BUXCString::stringWithChars(folder.file("b.soup").c_str()));
        if (!soup || !soup->createIndexWith(0)) {
            state.SkipWithError("cannot make the soup");
            break;
        }
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < n; ++i) {
            BUXCAutoreleasePool* step = BUXCAutoreleasePool::new_();
            if (!soup->assert_(statementOf(i, values))) state.SkipWithError("assert failed");
            step->release();
        }
        const double assertSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::mt19937 random(5);
        uint64_t answers = 0;
        start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < lookups; ++i) {
            BUXCAutoreleasePool* step = BUXCAutoreleasePool::new_();
            DUVBTerm* terms[] = {
                DUVCSymbol::symbolWithChars(keyOf(random() % values, values).c_str()),
                DUVCVariable::variableWithLabel(BUXCString::stringWithChars("n")),
                DUVCVariable::variableWithLabel(BUXCString::stringWithChars("t"))};
            DUVCPredicate* goal = DUVCPredicate::predicateWithLabel_terms(BUXCString::stringWithChars("p"),
                                                                          DUVCList::listWithTerms_length(terms, 3));
            BUXCObjectDeque* found = BUXCObjectDeque::deque();
            soup->collect_withSubstrate_into(goal, nullptr, found);
            answers += found->count();
            step->release();
        }
        const double lookupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(assertSeconds + lookupSeconds);
        state.counters["asserts/s"] = n / assertSeconds;
        state.counters["lookups/s"] = lookups / lookupSeconds;
        state.counters["answers"] = static_cast<double>(answers);
        soup->release();
        pool->release();
    }
}
BENCHMARK(BM_SoupAssertThenLookUp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

#if QUOR_HAVE_SQLITE
void sqliteRun(benchmark::State& state, bool oneTransaction) {
    const uint32_t n = statementCount();
    const uint32_t values = n / 10;
    const uint32_t lookups = n / 10;
    for (auto _ : state) {
        Folder folder;
        sqlite3* db = nullptr;
        if (sqlite3_open(folder.file("b.db").c_str(), &db) != SQLITE_OK) {
            state.SkipWithError("cannot open SQLite");
            break;
        }
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE TABLE t (a TEXT, b INTEGER, c TEXT); CREATE INDEX ta ON t (a);", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
        auto start = std::chrono::steady_clock::now();
        if (oneTransaction) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (uint32_t i = 0; i < n; ++i) {
            const std::string key = keyOf(i, values);
            sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 2, i);
            sqlite3_bind_text(insert, 3, "some text", -1, SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
            sqlite3_reset(insert);
        }
        if (oneTransaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        const double insertSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT a, b, c FROM t WHERE a = ?", -1, &select, nullptr);
        std::mt19937 random(5);
        uint64_t answers = 0;
        start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < lookups; ++i) {
            const std::string key = keyOf(random() % values, values);
            sqlite3_bind_text(select, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(select) == SQLITE_ROW) {
                benchmark::DoNotOptimize(sqlite3_column_text(select, 2));
                ++answers;
            }
            sqlite3_reset(select);
        }
        const double lookupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(insertSeconds + lookupSeconds);
        state.counters["asserts/s"] = n / insertSeconds;
        state.counters["lookups/s"] = lookups / lookupSeconds;
        state.counters["answers"] = static_cast<double>(answers);
        sqlite3_finalize(insert);
        sqlite3_finalize(select);
        sqlite3_close(db);
    }
}

void BM_SqliteInsertThenSelect(benchmark::State& state) { sqliteRun(state, false); }
void BM_SqliteOneTransactionInsertThenSelect(benchmark::State& state) { sqliteRun(state, true); }
BENCHMARK(BM_SqliteInsertThenSelect)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SqliteOneTransactionInsertThenSelect)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
#endif

}  // namespace
