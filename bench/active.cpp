// The scheduler's delivery throughput, beside the same three programs written against the C++
// Actor Framework when the build found it (QUOR_BENCH_CAF):
//
//   PingPong   two objects on different workers hand a code to each other; deliveries/s
//   FanOut     one producer thread delivers to 1000 objects over all workers; deliveries/s
//   Coalesce   deliveries to a group of 1000 members; members reached/s
//
// Both sides run with the same number of worker threads. Each iteration sends a whole batch and
// waits until the last delivery has been handled, so the figures include the hand-over.
//
// The two ping-pongs do not measure the same thing. Ours keeps each object on its own worker,
// so every delivery crosses from one thread to the other. The framework's work-stealing
// scheduler puts an actor that a worker's actor sends to at the front of that same worker's
// queue, so its two actors take turns on one thread and the second worker finds nothing to
// steal: no delivery crosses threads. Two more programs compare like with like:
//
//   PingPongOneWorker   both objects on one worker, as the framework's actors end up
//   CAF_PingPongDetached each actor on a thread of its own, so every message crosses threads
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "active/object.h"
#include "active/scheduler.h"
#include "bux/deque.h"
#include "bux/number.h"
#include "bux/release_pool.h"
#include "bux/string.h"

#ifdef QUOR_BENCH_CAF
#include "caf/all.hpp"
#endif

namespace {

constexpr uint32_t kWorkers = 4;
constexpr uint32_t kPingPongRounds = 100000;
constexpr uint32_t kFanOutObjects = 1000;
constexpr uint32_t kFanOutDeliveries = 200000;
constexpr uint32_t kGroupMembers = 1000;
constexpr uint32_t kCoalesces = 200;

// Signals the benchmark thread when a count is reached.
class Finish {
public:
    void arm(uint64_t target) {
        iTarget = target;
        iCount.store(0, std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(iMutex);
        iDone = false;
    }
    void add(uint64_t n = 1) {
        if (iCount.fetch_add(n, std::memory_order_acq_rel) + n == iTarget) {
            std::lock_guard<std::mutex> guard(iMutex);
            iDone = true;
            iChanged.notify_one();
        }
    }
    void wait() {
        std::unique_lock<std::mutex> guard(iMutex);
        iChanged.wait(guard, [this] { return iDone; });
    }

private:
    std::atomic<uint64_t> iCount{0};
    uint64_t iTarget = 0;
    std::mutex iMutex;
    std::condition_variable iChanged;
    bool iDone = false;
};

Finish gFinish;

// --- the scheduler's side ---

class Player : public TUJBActiveObject {
    BUX_CLASS(Player, TUJBActiveObject)

public:
    void onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler* scheduler, BUXBObject*, BUXTCode code,
                                                         BUXBObject*, BUXCDictionary*) override {
        if (code.mCtx >= kPingPongRounds) {
            gFinish.add();
            return;
        }
        code.mCtx++;
        scheduler->schedule_withCode_argument_andAncillary_async(mPeer, code, nullptr, nullptr, true);
    }
    BUXTRef<BUXBObject> mPeer;
};

class Counter : public TUJBActiveObject {
    BUX_CLASS(Counter, TUJBActiveObject)

public:
    void onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler*, BUXBObject*, BUXTCode, BUXBObject*,
                                                         BUXCDictionary*) override {
        mCount++;
        gFinish.add();
    }
    void onScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler*, BUXBObject*, BUXTCode, BUXBObject*,
                                                            BUXCDictionary*, BUXBObject*) override {
        mCount++;
        gFinish.add();
    }
    uint64_t mCount = 0;
};

BUX_IMPLEMENT_CLASS(Player);
BUX_IMPLEMENT_CLASS(Counter);

class PoolScope {
public:
    PoolScope() : iPool(BUXCAutoreleasePool::new_()) {}
    ~PoolScope() {
        if (iPool) iPool->release();
    }

private:
    BUXCAutoreleasePool* iPool;
};

// The argument of each of the scheduler's benchmarks is its workers' spin window (µs).
TUJCActiveScheduler* newScheduler(uint32_t workers, const benchmark::State& state) {
    TUJTActiveSchedulerSetup setup = {workers, 0, static_cast<uint32_t>(state.range(0)), nullptr, nullptr, nullptr};
    return TUJCActiveScheduler::alloc()->initWithSetup(&setup);
}

// Two objects bouncing a code between them; with two workers attachment puts one on each (the
// first goes to worker 0, the second to worker 1), with one worker both share it.
void pingPong(benchmark::State& state, uint32_t workers) {
    PoolScope pool;
    TUJCActiveScheduler* scheduler = newScheduler(workers, state);
    Player* ping = Player::new_();
    Player* pong = Player::new_();
    BUXCNumber* pingKey = BUXCNumber::numberWithUint(1);
    BUXCNumber* pongKey = BUXCNumber::numberWithUint(2);
    ping->mPeer.reset(pongKey);
    pong->mPeer.reset(pingKey);
    scheduler->attach_as_withAncillary(ping, pingKey, nullptr);
    scheduler->attach_as_withAncillary(pong, pongKey, nullptr);
    for (auto _ : state) {
        gFinish.arm(1);
        scheduler->schedule_withCode_argument_andAncillary_async(pingKey, BUXTCode::make(1, 0, 0), nullptr, nullptr,
                                                                 true);
        gFinish.wait();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPingPongRounds);
    scheduler->release();
    ping->release();
    pong->release();
}

void Quor_PingPong(benchmark::State& state) { pingPong(state, 2); }

void Quor_PingPongOneWorker(benchmark::State& state) { pingPong(state, 1); }

void Quor_FanOut(benchmark::State& state) {
    PoolScope pool;
    TUJCActiveScheduler* scheduler = newScheduler(kWorkers, state);
    std::vector<BUXBObject*> keys;
    for (uint32_t i = 0; i < kFanOutObjects; i++) {
        Counter* counter = Counter::new_();
        BUXCNumber* key = BUXCNumber::numberWithUint(i);
        key->retain();
        keys.push_back(key);
        scheduler->attach_as_withAncillary(counter, key, nullptr);
        counter->release();
    }
    for (auto _ : state) {
        gFinish.arm(kFanOutDeliveries);
        const BUXTCode code = BUXTCode::make(2, 0, 0);
        for (uint32_t i = 0; i < kFanOutDeliveries; i++) {
            scheduler->schedule_withCode_argument_andAncillary_async(keys[i % kFanOutObjects], code, nullptr, nullptr,
                                                                     true);
        }
        gFinish.wait();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFanOutDeliveries);
    scheduler->release();
    for (BUXBObject* key : keys) key->release();
}

void Quor_Coalesce(benchmark::State& state) {
    PoolScope pool;
    TUJCActiveScheduler* scheduler = newScheduler(kWorkers, state);
    BUXCObjectDeque* keys = BUXCObjectDeque::dequeWithCapacity(kGroupMembers);
    BUXCObjectDeque* objects = BUXCObjectDeque::dequeWithCapacity(kGroupMembers);
    for (uint32_t i = 0; i < kGroupMembers; i++) {
        Counter* counter = Counter::new_();
        objects->append(counter);
        counter->release();
        keys->append(BUXCNumber::numberWithUint(i));
    }
    scheduler->attachAll_as_withAncillary_async(objects, keys, nullptr, false);
    BUXCString* group = BUXCString::stringWithChars("members");
    scheduler->joinAll_into(keys, group);
    for (auto _ : state) {
        gFinish.arm(static_cast<uint64_t>(kCoalesces) * kGroupMembers);
        for (uint32_t i = 0; i < kCoalesces; i++) {
            scheduler->coalesce_withCode_argument_andAncillary_sequentially_async(group, BUXTCode::make(3, 0, 0),
                                                                                 nullptr, nullptr, false, true);
        }
        gFinish.wait();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCoalesces * kGroupMembers);
    scheduler->release();
}

BENCHMARK(Quor_PingPong)->Arg(0)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Quor_PingPongOneWorker)->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Quor_FanOut)->Arg(0)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Quor_Coalesce)->Arg(0)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QUOR_BENCH_CAF

// --- the same programs with the C++ Actor Framework ---

caf::actor_system_config* cafConfig(uint32_t workers) {
    auto* config = new caf::actor_system_config();
    config->set("scheduler.max-threads", static_cast<size_t>(workers));
    return config;
}

caf::behavior cafPlayer(caf::event_based_actor* self, caf::actor* peer) {
    return {[=](uint32_t n) {
        if (n >= kPingPongRounds) {
            gFinish.add();
            return;
        }
        self->send(*peer, n + 1);
    }};
}

void CAF_PingPong(benchmark::State& state) {
    caf::actor_system_config* config = cafConfig(2);
    {
        caf::actor_system system{*config};
        caf::actor pingPeer;
        caf::actor pongPeer;
        caf::actor ping = system.spawn(cafPlayer, &pingPeer);
        caf::actor pong = system.spawn(cafPlayer, &pongPeer);
        pingPeer = pong;
        pongPeer = ping;
        for (auto _ : state) {
            gFinish.arm(1);
            caf::anon_send(ping, uint32_t{0});
            gFinish.wait();
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPingPongRounds);
        caf::anon_send_exit(ping, caf::exit_reason::user_shutdown);
        caf::anon_send_exit(pong, caf::exit_reason::user_shutdown);
    }
    delete config;
}

// The same with each actor on a thread of its own.
void CAF_PingPongDetached(benchmark::State& state) {
    caf::actor_system_config* config = cafConfig(2);
    {
        caf::actor_system system{*config};
        caf::actor pingPeer;
        caf::actor pongPeer;
        caf::actor ping = system.spawn<caf::detached>(cafPlayer, &pingPeer);
        caf::actor pong = system.spawn<caf::detached>(cafPlayer, &pongPeer);
        pingPeer = pong;
        pongPeer = ping;
        for (auto _ : state) {
            gFinish.arm(1);
            caf::anon_send(ping, uint32_t{0});
            gFinish.wait();
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPingPongRounds);
        caf::anon_send_exit(ping, caf::exit_reason::user_shutdown);
        caf::anon_send_exit(pong, caf::exit_reason::user_shutdown);
    }
    delete config;
}

caf::behavior cafCounter(caf::event_based_actor*) {
    return {[](uint32_t) { gFinish.add(); }};
}

void CAF_FanOut(benchmark::State& state) {
    caf::actor_system_config* config = cafConfig(kWorkers);
    {
        caf::actor_system system{*config};
        std::vector<caf::actor> actors;
        for (uint32_t i = 0; i < kFanOutObjects; i++) actors.push_back(system.spawn(cafCounter));
        for (auto _ : state) {
            gFinish.arm(kFanOutDeliveries);
            for (uint32_t i = 0; i < kFanOutDeliveries; i++) caf::anon_send(actors[i % kFanOutObjects], uint32_t{2});
            gFinish.wait();
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFanOutDeliveries);
        for (caf::actor& a : actors) caf::anon_send_exit(a, caf::exit_reason::user_shutdown);
    }
    delete config;
}

caf::behavior cafMember(caf::event_based_actor* self, caf::group group) {
    self->join(group);
    return {[](uint32_t) { gFinish.add(); }};
}

void CAF_Coalesce(benchmark::State& state) {
    caf::actor_system_config* config = cafConfig(kWorkers);
    {
        caf::actor_system system{*config};
        caf::group group = system.groups().anonymous();
        std::vector<caf::actor> actors;
        for (uint32_t i = 0; i < kGroupMembers; i++) actors.push_back(system.spawn(cafMember, group));
        // Let every member join before the first delivery.
        gFinish.arm(kGroupMembers);
        for (caf::actor& a : actors) caf::anon_send(a, uint32_t{0});
        gFinish.wait();
        for (auto _ : state) {
            gFinish.arm(static_cast<uint64_t>(kCoalesces) * kGroupMembers);
            for (uint32_t i = 0; i < kCoalesces; i++) caf::anon_send(group, uint32_t{3});
            gFinish.wait();
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCoalesces * kGroupMembers);
        for (caf::actor& a : actors) caf::anon_send_exit(a, caf::exit_reason::user_shutdown);
    }
    delete config;
}

BENCHMARK(CAF_PingPong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CAF_PingPongDetached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CAF_FanOut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CAF_Coalesce)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

}  // namespace
