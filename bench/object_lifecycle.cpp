// The cost of an object's life: create, retain, release, autorelease and drain, beside new and
// delete of a plain object of the same size; a retain and release pair beside a plain atomic
// increment and decrement. A retain that is not the last holder's release needs one locked
// instruction each, so new and delete of a plain object whose own atomic count is raised and
// lowered once is the baseline of create, retain, release, release with the same work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "bux/object.h"
#include "bux/release_pool.h"

namespace {

struct Plain {
    alignas(BUXBObject) unsigned char bytes[sizeof(BUXBObject)];
};

void BM_NewDelete(benchmark::State& state) {
    for (auto _ : state) {
        Plain* p = new Plain();
        benchmark::DoNotOptimize(p);
        delete p;
    }
}

// A plain object with an atomic count of its own: new, the count raised and lowered (the retain
// and the release that is not the last), delete.
struct PlainCounted {
    std::atomic<uint32_t> count{1};
    unsigned char rest[sizeof(BUXBObject) - sizeof(std::atomic<uint32_t>)];
};

void BM_NewAtomicPairDelete(benchmark::State& state) {
    for (auto _ : state) {
        PlainCounted* p = new PlainCounted();
        benchmark::DoNotOptimize(p);
        p->count.fetch_add(1, std::memory_order_relaxed);
        p->count.fetch_sub(1, std::memory_order_acq_rel);
        delete p;
    }
}

// new_, retain, release, release: the object dies in the last release.
void BM_CreateRetainRelease(benchmark::State& state) {
    for (auto _ : state) {
        BUXBObject* o = BUXBObject::new_();
        benchmark::DoNotOptimize(o);
        o->retain();
        o->release();
        o->release();
    }
}

// retain and release on an object that stays alive: the reference count alone.
void BM_RetainReleasePair(benchmark::State& state) {
    BUXBObject* o = BUXBObject::new_();
    for (auto _ : state) {
        o->retain();
        benchmark::DoNotOptimize(o);
        o->release();
    }
    o->release();
}

// The baseline of the pair: an atomic counter raised and lowered.
void BM_AtomicAddSubPair(benchmark::State& state) {
    std::atomic<uint32_t> count{1};
    for (auto _ : state) {
        count.fetch_add(1, std::memory_order_relaxed);
        benchmark::DoNotOptimize(count);
        count.fetch_sub(1, std::memory_order_acq_rel);
    }
}

// new_, autorelease; the pool is drained every `range(0)` objects.
void BM_CreateAutoreleaseDrain(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    const int64_t batch = state.range(0);
    int64_t pending = 0;
    for (auto _ : state) {
        BUXBObject* o = BUXBObject::new_();
        benchmark::DoNotOptimize(o->autorelease());
        if (++pending == batch) {
            pool->sink();
            pending = 0;
        }
    }
    pool->release();
}

// The same batches made with new and deleted together.
void BM_NewDeleteBatch(benchmark::State& state) {
    const int64_t batch = state.range(0);
    std::vector<Plain*> held;
    held.reserve(static_cast<size_t>(batch));
    for (auto _ : state) {
        Plain* p = new Plain();
        benchmark::DoNotOptimize(p);
        held.push_back(p);
        if (static_cast<int64_t>(held.size()) == batch) {
            for (Plain* q : held) delete q;
            held.clear();
        }
    }
    for (Plain* q : held) delete q;
}

}  // namespace

BENCHMARK(BM_NewDelete);
BENCHMARK(BM_NewAtomicPairDelete);
BENCHMARK(BM_CreateRetainRelease);
BENCHMARK(BM_RetainReleasePair);
BENCHMARK(BM_AtomicAddSubPair);
BENCHMARK(BM_CreateAutoreleaseDrain)->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_NewDeleteBatch)->Arg(1)->Arg(64)->Arg(1024);
