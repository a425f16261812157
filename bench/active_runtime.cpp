// The runtime services' own costs:
//
//   OffloaderRoundTrip/<pool>  empty actions submitted from one thread, each coming back as a
//                              selector notice on an attached object; actions/s
//   QueueDepositCollect        items deposited for one queue and collected in one go; items/s
//   TimerScheduleUnschedule    a one-hour tick scheduled and unscheduled per target; pairs/s
//
// Each iteration hands over a whole batch and waits until the last notice has been handled.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "active/object.h"
#include "active/runtime.h"
#include "bux/list.h"
#include "bux/number.h"
#include "bux/release_pool.h"
#include "bux/string.h"

namespace {

constexpr uint32_t kActions = 20000;
constexpr uint32_t kItems = 10000;
constexpr uint32_t kTargets = 1000;

// Counts the notices of a batch and lets the benchmark thread sleep until the last one is in. The
// order for each batch is arm(), then the submissions, then wait().
class Counter : public TUJBActiveObject {
    BUX_CLASS(Counter, TUJBActiveObject)

public:
    void done(BUXBObject*) {
        // The atomic increment gives every call its own count, so exactly one call, the 20,000th
        // for kActions, sees the target and wakes the waiter.
        if (++iCount == iTarget) {
            // Setting the flag under the mutex keeps the wake-up from falling between the waiter's
            // test of iDone and its going to sleep.
            std::lock_guard<std::mutex> guard(iMutex);
            iDone = true;
            iChanged.notify_one();
        }
    }
    static void buxRegisterMethods(BUXTClass* cls) { BUX_ADD_METHOD(cls, Counter, done); }

    // Must run before the first submission of a batch: a reset after that could wipe out notices
    // already counted, and wait() would then never return.
    void arm(uint32_t target) {
        iTarget = target;
        iCount = 0;
        std::lock_guard<std::mutex> guard(iMutex);
        iDone = false;
    }
    void wait() {
        std::unique_lock<std::mutex> guard(iMutex);
        // The predicate returns at once when the batch has already finished, and sends spurious
        // wake-ups back to sleep.
        iChanged.wait(guard, [this] { return iDone; });
    }

private:
    std::atomic<uint32_t> iCount{0};
    uint32_t iTarget = 0;
    std::mutex iMutex;
    std::condition_variable iChanged;
    bool iDone = false;
};

BUX_IMPLEMENT_CLASS(Counter);

TUJCActiveRuntime* makeRuntime(uint32_t pool) {
    TUJTActiveRuntimeSetup setup{};
    setup.mScheduler = {2, 0, 50, nullptr, nullptr, nullptr};
    setup.mOffloader = {pool, pool, 0, 0};
    return TUJCActiveRuntime::runtimeWithSetup(&setup);
}

void OffloaderRoundTrip(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    TUJCActiveRuntime* runtime = makeRuntime(static_cast<uint32_t>(state.range(0)));
    Counter* counter = BUXFAutorelease(Counter::new_());
    BUXCString* identifier = BUXCString::stringWithChars("counter");
    // The submissions below name this same identifier as the one to notify, which is how the
    // notices find the counter.
    runtime->scheduler()->attach_as_withAncillary(counter, identifier, nullptr);
    std::vector<TUJBActiveAction*> actions;
    // Made once, outside the timed loop, and submitted again in every iteration; the wait at the
    // end of each iteration keeps batches from overlapping.
    for (uint32_t i = 0; i < kActions; i++) actions.push_back(BUXFAutorelease(TUJBActiveAction::new_()));
    for (auto _ : state) {
        counter->arm(kActions);
        for (TUJBActiveAction* action : actions) {
            runtime->offloader()->submit_andNotify_withSelector(action, identifier, BUX_SEL(done));
        }
        counter->wait();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kActions);
    pool->release();
}
// Wall-clock time is needed because this thread sleeps in wait() while other threads work, which
// its own CPU time would not show.
BENCHMARK(OffloaderRoundTrip)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void QueueDepositCollect(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    TUJCActiveRuntime* runtime = makeRuntime(1);
    BUXCString* identifier = BUXCString::stringWithChars("inbox");
    BUXCNumber* item = BUXCNumber::numberWithUint(1);
    for (auto _ : state) {
        // A pool per iteration keeps autoreleased objects from piling up over the run; its
        // draining is part of the timed work. The item and identifier belong to the outer pool and
        // outlive it.
        BUXCAutoreleasePool* round = BUXCAutoreleasePool::new_();
        for (uint32_t i = 0; i < kItems; i++) runtime->queue()->deposit_for(item, identifier);
        benchmark::DoNotOptimize(runtime->queue()->collectAllFor(identifier));
        round->release();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
    pool->release();
}
BENCHMARK(QueueDepositCollect)->Unit(benchmark::kMillisecond);

void TimerScheduleUnschedule(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    TUJCActiveRuntime* runtime = makeRuntime(1);
    std::vector<BUXCString*> targets;
    for (uint32_t i = 0; i < kTargets; i++) targets.push_back(BUXCString::stringWithFormat("t%u", i));
    const BUXTCode code = BUXTCode::make(1, 0, 0);
    for (auto _ : state) {
        for (BUXCString* target : targets) {
            // 3600 * 1000 ms is one hour, so no tick should fall due while the pairs are being
            // timed.
            runtime->timer()->schedule_withCode_argument_ancillary_andPriority_every(target, code, nullptr, nullptr, 0,
                                                                                     3600 * 1000);
        }
        // Uses the same target and code as the scheduling above, so the next iteration starts
        // without these entries.
        for (BUXCString* target : targets) runtime->timer()->unschedule_withCode(target, code);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTargets);
    pool->release();
}
BENCHMARK(TimerScheduleUnschedule)->Unit(benchmark::kMillisecond);

}  // namespace
