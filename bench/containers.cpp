// The hot container operations against the standard containers holding the same pointers:
// a deque used as a FIFO (append, removeHead), a list used as a FIFO and with inserts in the
// middle, and a priority queue (push at mixed priorities, pop). The standard containers hold raw
// pointers; the "retaining" variants also retain and release, as the object containers do, to
// show what the reference counts cost.
#include <benchmark/benchmark.h>

#include <deque>
#include <list>
#include <queue>
#include <vector>

#include "bux/deque.h"
#include "bux/list.h"
#include "bux/priority_queue.h"
#include "bux/release_pool.h"

namespace {

// Objects to store, kept alive for the whole run.
std::vector<BUXBObject*>& objects() {
    static std::vector<BUXBObject*> pool = [] {
        std::vector<BUXBObject*> made;
        for (int i = 0; i < 4096; ++i) made.push_back(BUXBObject::new_());
        return made;
    }();
    return pool;
}

// Priorities drawn once, so every run sees the same sequence.
const std::vector<uint8_t>& priorities() {
    static std::vector<uint8_t> drawn = [] {
        std::vector<uint8_t> p;
        uint32_t x = 12345;
        for (int i = 0; i < 4096; ++i) {
            x = x * 1103515245u + 12345u;
            p.push_back(static_cast<uint8_t>((x >> 16) % 8 * 16));  // 8 levels in use
        }
        return p;
    }();
    return drawn;
}

// The depths of the standing queues every benchmark runs at.
void Depths(benchmark::internal::Benchmark* b) { b->Arg(4)->Arg(64)->Arg(1024); }

// A new object container holding `depth` objects: a standing queue to start with.
template <class C>
C* NewStanding(int64_t depth) {
    std::vector<BUXBObject*>& objs = objects();
    C* container = C::new_();
    for (int64_t i = 0; i < depth; ++i) container->append(objs[i % objs.size()]);
    return container;
}

// `depth` objects to start a standard container's standing queue with, retained when asked.
template <class C>
void FillStandard(C* container, int64_t depth, bool retaining) {
    std::vector<BUXBObject*>& objs = objects();
    for (int64_t i = 0; i < depth; ++i) {
        BUXBObject* object = objs[i % objs.size()];
        container->push_back(retaining ? object->retain() : object);
    }
}

// --- FIFOs: a standing queue of `depth` objects; each iteration appends one and removes the
// head. The object deque and list, and the standard deque and list.

template <class C>
void ObjectFifo(benchmark::State& state) {
    std::vector<BUXBObject*>& objs = objects();
    C* container = NewStanding<C>(state.range(0));
    size_t next = 0;
    for (auto _ : state) {
        container->append(objs[next++ & 4095]);
        container->removeHead();
    }
    container->release();
}
BENCHMARK_TEMPLATE(ObjectFifo, BUXCObjectDeque)->Name("DequeFifo")->Apply(Depths);
BENCHMARK_TEMPLATE(ObjectFifo, BUXCObjectList)->Name("ListFifo")->Apply(Depths);

template <class C>
void StdFifo(benchmark::State& state) {
    std::vector<BUXBObject*>& objs = objects();
    C container;
    FillStandard(&container, state.range(0), false);
    size_t next = 0;
    for (auto _ : state) {
        container.push_back(objs[next++ & 4095]);
        benchmark::DoNotOptimize(container.front());
        container.pop_front();
    }
}
BENCHMARK_TEMPLATE(StdFifo, std::deque<BUXBObject*>)->Name("StdDequeFifo")->Apply(Depths);
BENCHMARK_TEMPLATE(StdFifo, std::list<BUXBObject*>)->Name("StdListFifo")->Apply(Depths);

template <class C>
void StdFifoRetaining(benchmark::State& state) {
    std::vector<BUXBObject*>& objs = objects();
    C container;
    FillStandard(&container, state.range(0), true);
    size_t next = 0;
    for (auto _ : state) {
        container.push_back(objs[next++ & 4095]->retain());
        container.front()->release();
        container.pop_front();
    }
    for (BUXBObject* o : container) o->release();
}
BENCHMARK_TEMPLATE(StdFifoRetaining, std::deque<BUXBObject*>)->Name("StdDequeFifoRetaining")->Apply(Depths);
BENCHMARK_TEMPLATE(StdFifoRetaining, std::list<BUXBObject*>)->Name("StdListFifoRetaining")->Apply(Depths);

// --- list: inserts and removals in the middle ---

// Insert in the middle and remove it again; the list finds the place by index through its
// cursor, the standard list by walking from the head.
void ListMiddle(benchmark::State& state) {
    const int64_t depth = state.range(0);
    std::vector<BUXBObject*>& objs = objects();
    BUXCObjectList* list = NewStanding<BUXCObjectList>(depth);
    size_t next = 0;
    for (auto _ : state) {
        list->insert_atIndex(objs[next++ & 4095], static_cast<uint64_t>(depth / 2));
        list->removeAtIndex(static_cast<uint64_t>(depth / 2));
    }
    list->release();
}
BENCHMARK(ListMiddle)->Apply(Depths);

void StdListMiddle(benchmark::State& state) {
    const int64_t depth = state.range(0);
    std::vector<BUXBObject*>& objs = objects();
    std::list<BUXBObject*> list;
    FillStandard(&list, depth, false);
    size_t next = 0;
    for (auto _ : state) {
        auto at = std::next(list.begin(), depth / 2);
        auto inserted = list.insert(at, objs[next++ & 4095]);
        list.erase(inserted);
    }
}
BENCHMARK(StdListMiddle)->Apply(Depths);

// --- priority queue: a standing queue of `depth` objects at mixed priorities; each iteration
// pushes one and pops the highest. The standard queue orders by (priority, arrival) to serve
// the oldest first within a priority, as the object queue does.

void PriorityQueuePushPop(benchmark::State& state) {
    const int64_t depth = state.range(0);
    std::vector<BUXBObject*>& objs = objects();
    const std::vector<uint8_t>& prio = priorities();
    BUXCObjectPriorityQueue* queue = BUXCObjectPriorityQueue::new_();
    for (int64_t i = 0; i < depth; ++i) queue->push_withPriority(objs[i % objs.size()], prio[i % prio.size()]);
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    size_t next = 0;
    for (auto _ : state) {
        size_t k = next++ & 4095;
        queue->push_withPriority(objs[k], prio[k]);
        benchmark::DoNotOptimize(queue->pop());
        if ((next & 63) == 0) pool->sink();  // popped objects come back through the pool
    }
    pool->release();
    queue->release();
}
BENCHMARK(PriorityQueuePushPop)->Apply(Depths);

struct Entry {
    uint8_t priority;
    uint64_t arrival;
    BUXBObject* object;
    bool operator<(const Entry& other) const {
        if (priority != other.priority) return priority < other.priority;
        return arrival > other.arrival;
    }
};

void StdPriorityQueuePushPop(benchmark::State& state) {
    const int64_t depth = state.range(0);
    std::vector<BUXBObject*>& objs = objects();
    const std::vector<uint8_t>& prio = priorities();
    std::priority_queue<Entry> queue;
    uint64_t arrival = 0;
    for (int64_t i = 0; i < depth; ++i) queue.push({prio[i % prio.size()], arrival++, objs[i % objs.size()]});
    size_t next = 0;
    for (auto _ : state) {
        size_t k = next++ & 4095;
        queue.push({prio[k], arrival++, objs[k]});
        benchmark::DoNotOptimize(queue.top().object);
        queue.pop();
    }
}
BENCHMARK(StdPriorityQueuePushPop)->Apply(Depths);

}  // namespace
