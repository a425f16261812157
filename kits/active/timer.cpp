/*
 * Holds ticks that each send a call to the scheduler once their delay has run out, one time or
 * repeatedly. The schedule operations build a tick and pass it to `add`, which files it in
 * `mTicks` under its target and nudges the worker. The worker's pass counts the delays down,
 * delivers the ticks that are due, and then rearms or removes them. The restart, suspend and
 * unschedule operations find a tick by target and by selector or code, and work on it under the
 * lock. A target's list leaves the map together with its last tick, so an entry in the map means
 * at least one tick.
 */
#include "active/timer.h"

#include "active/countdown.h"
#include "active/teardown.h"
#include "bux/dictionary.h"
#include "bux/list.h"
#include "bux/lock.h"
#include "bux/object_map.h"

BUX_IMPLEMENT_CLASS(TUJCActiveTimerTick);
BUX_IMPLEMENT_CLASS(TUJCActiveTimerWorker);
BUX_IMPLEMENT_CLASS(TUJCActiveTimer);

// mTicks: target -> BUXCObjectList of its ticks.
struct TUJTActiveTimerInternals
    : TUJTActiveTickLoop<TUJCActiveTimer, TUJCActiveTimerWorker, TUJTActiveTimerInternals> {};

namespace {

using TimerGuard = TUJTActiveTimerInternals::Guard;

// Identity is tried first, which also makes two null targets equal; `compareTo` runs only when
// both are there. Distinct objects that compare as equal therefore count as one target.
bool sameTarget(BUXBObject* a, BUXBObject* b) { return a == b || (a && b && a->compareTo(b) == 0); }

// Hands a due tick to the scheduler; the result is not looked at.
void deliver(TUJCActiveScheduler* scheduler, TUJCActiveTimerTick* tick) {
    // The form of the call follows from which field is set, tested in this order: selector,
    // function, then plain code with its ancillary. A tick made with a null function thus goes out
    // in the last form.
    if (tick->iSelector) {
        scheduler->schedule_withSelector_argument_async_priority(tick->iTarget, tick->iSelector, tick->iArgument,
                                                                 true, tick->iPriority);
    } else if (tick->iFunction) {
        scheduler->schedule_withCode_function_argument_async_priority(tick->iTarget, tick->iCode, tick->iFunction,
                                                                      tick->iArgument, true, tick->iPriority);
    } else {
        scheduler->schedule_withCode_argument_andAncillary_async_priority(tick->iTarget, tick->iCode, tick->iArgument,
                                                                          tick->iAncillary, true, tick->iPriority);
    }
}

}  // namespace

// --- lookups ---

TUJCActiveTimerTick* TUJFActiveTimerLocate(BUXCObjectList* list, BUXBObject* target, BUXTCode code) {
    // A target without ticks has no list in the map, so null is an ordinary input here and means
    // that nothing was found.
    if (!list) return nullptr;
    for (uint64_t i = 0, n = list->count(); i < n; i++) {
        auto* tick = static_cast<TUJCActiveTimerTick*>(list->atIndex(i));
        // Selector ticks are passed over because their initializers set no code, and an unset code
        // must not match the one asked for. Function and ancillary ticks are not told apart: on
        // one target, a function tick with code 7 is found by the same search as an ancillary tick
        // with code 7.
        if (!tick->iSelector && tick->iCode == code && sameTarget(tick->iTarget, target)) return tick;
    }
    return nullptr;
}

TUJCActiveTimerTick* TUJFActiveTimerLocateWithSelector(BUXCObjectList* list, BUXBObject* target,
                                                       BUXTSelector selector) {
    // A null selector has to be refused, as it would otherwise match the ticks that go by code.
    if (!list || !selector) return nullptr;
    for (uint64_t i = 0, n = list->count(); i < n; i++) {
        auto* tick = static_cast<TUJCActiveTimerTick*>(list->atIndex(i));
        if (tick->iSelector == selector && sameTarget(tick->iTarget, target)) return tick;
    }
    return nullptr;
}

// Files a tick under its target, making the list when this is the target's first tick. The caller
// holds the lock, as `add` does. False means a duplicate or a failure to store.
bool TUJFActiveTimerAppend(TUJTActiveTimerInternals* internals, TUJCActiveTimerTick* tick) {
    BUXBObject* target = tick->iTarget;
    auto* list = static_cast<BUXCObjectList*>(internals->mTicks->fetchForKey(target));
    if (list) {
        // A target has at most one tick for each selector and one for each code, which is why the
        // lookups can stop at the first match. Delay and repeat play no part: with code 3 running
        // every 1000 ms, code 3 after 50 ms is refused and the running tick stays as it was.
        bool duplicate = tick->iSelector ? TUJFActiveTimerLocateWithSelector(list, target, tick->iSelector) != nullptr
                                         : TUJFActiveTimerLocate(list, target, tick->iCode) != nullptr;
        return !duplicate && list->append(tick) == kBUXStatusOK;
    }
    list = BUXCObjectList::alloc();
    list = list ? list->initWithCapacity(8) : nullptr;
    if (!list) return false;
    // The tick goes in before the list is stored, so a failure at either step leaves no empty list
    // in the map.
    bool stored = list->append(tick) == kBUXStatusOK && internals->mTicks->store_forKey(list, target) == kBUXStatusOK;
    // Gives up the reference from `alloc`. A stored list lives on through the map; one that was
    // not stored ends here and lets go of its tick.
    list->release();
    return stored;
}

// --- TUJCActiveTimerTick ---

TUJCActiveTimerTick* TUJCActiveTimerTick::setUp(BUXBObject* target, BUXBObject* group, BUXBObject* argument,
                                                int64_t delay, uint8_t priority, bool repeat) {
    if (!super::init()) return nullptr;
    iTarget.reset(target);
    iGroup.reset(group);
    iArgument.reset(argument);
    // `iDelay` is what remains and is counted down by the worker, while `iInterval` keeps the full
    // length for rearming a repeating tick.
    iDelay = delay;
    iInterval = delay;
    iPriority = priority;
    iRepeat = repeat;
    iEnabled = true;
    iFresh = true;
    return this;
}

// A group tick has no target, so `sameTarget` matches it only against null.
TUJCActiveTimerTick* TUJCActiveTimerTick::initWithGroup_selector_argument_delay_priority_repeat(
    BUXBObject* group, BUXTSelector selector, BUXBObject* argument, int64_t delay, uint8_t priority, bool repeat) {
    if (!setUp(nullptr, group, argument, delay, priority, repeat)) return nullptr;
    iSelector = selector;
    return this;
}

TUJCActiveTimerTick* TUJCActiveTimerTick::initWithGroup_code_argument_ancillary_delay_priority_repeat(
    BUXBObject* group, BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, int64_t delay,
    uint8_t priority, bool repeat) {
    if (!setUp(nullptr, group, argument, delay, priority, repeat)) return nullptr;
    iCode = code;
    iAncillary.reset(ancillary);
    return this;
}

TUJCActiveTimerTick* TUJCActiveTimerTick::initWithTarget_selector_argument_delay_priority_repeat(
    BUXBObject* target, BUXTSelector selector, BUXBObject* argument, int64_t delay, uint8_t priority, bool repeat) {
    if (!setUp(target, nullptr, argument, delay, priority, repeat)) return nullptr;
    iSelector = selector;
    return this;
}

TUJCActiveTimerTick* TUJCActiveTimerTick::initWithTarget_code_function_argument_delay_priority_repeat(
    BUXBObject* target, BUXTCode code, TUJTActiveFunction function, BUXBObject* argument, int64_t delay,
    uint8_t priority, bool repeat) {
    if (!setUp(target, nullptr, argument, delay, priority, repeat)) return nullptr;
    iCode = code;
    iFunction = function;
    return this;
}

TUJCActiveTimerTick* TUJCActiveTimerTick::initWithTarget_code_argument_ancillary_delay_priority_repeat(
    BUXBObject* target, BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, int64_t delay,
    uint8_t priority, bool repeat) {
    if (!setUp(target, nullptr, argument, delay, priority, repeat)) return nullptr;
    iCode = code;
    iAncillary.reset(ancillary);
    return this;
}

// --- TUJCActiveTimerWorker ---

TUJCActiveTimerWorker* TUJCActiveTimerWorker::initWithPrivate(TUJTActiveTimerInternals* internals) {
    if (!init()) return nullptr;
    iInternals = internals;
    return this;
}

// With the mark set, a timer whose last reference is let go on this thread is torn down on another
// one, since closing the timer ends this worker.
void TUJCActiveTimerWorker::onStarting() { TUJFMarkRuntimeThread(); }

void TUJCActiveTimerWorker::onTimedOutAt(int64_t now) { onNudgedOrTimedoutAt(now); }

void TUJCActiveTimerWorker::onNudgedAt(int64_t now) { onNudgedOrTimedoutAt(now); }

// Timeouts and nudges run the same pass, because time has gone by in both cases and has to be
// taken off the delays. The pass goes through each target's list, and both indexes move on only
// when the entry at that place stays.
void TUJCActiveTimerWorker::onNudgedOrTimedoutAt(int64_t now) {
    TUJTActiveTimerInternals* internals = iInternals;
    internals->pass(this, now, [internals](TUJTActiveCountdown& countdown, int64_t elapsed) {
        BUXCObjectMap* ticks = internals->mTicks;
        uint64_t t = 0;
        while (t < ticks->count()) {
            auto* list = static_cast<BUXCObjectList*>(ticks->fetchAtIndex(t));
            uint64_t i = 0;
            while (i < list->count()) {
                auto* tick = static_cast<TUJCActiveTimerTick*>(list->atIndex(i));
                int64_t overshoot = 0;
                // A suspended tick never reaches `step`, so its remaining delay stands still and
                // it takes no part in the countdown.
                if (!tick->iEnabled || !countdown.step(&tick->iDelay, &tick->iFresh, elapsed, &overshoot)) {
                    i++;
                    continue;
                }
                // Delivery reads the tick's fields and so comes before any removal: `add` gave up
                // its own reference, and the list's may be the last.
                deliver(internals->mScheduler, tick);
                if (tick->iRepeat) {
                    // The overshoot is passed along with the interval, so that rearming can allow
                    // for how late this pass came.
                    tick->iDelay = countdown.rearm(tick->iInterval, overshoot);
                    i++;
                } else {
                    // The index stays, because the next tick moves into this place. With ticks A,
                    // B and C, removing B at 1 puts C at 1, and stepping on would leave C out of
                    // this pass.
                    list->removeAtIndex(i);
                }
            }
            // Dropping the emptied list moves the next target's list to `t`, so `t` advances only
            // when the list is kept.
            if (list->count() == 0) {
                ticks->removeAtIndex(t);
            } else {
                t++;
            }
        }
    });
}

// --- TUJCActiveTimer ---

TUJCActiveTimer* TUJCActiveTimer::initWithScheduler(TUJCActiveScheduler* scheduler) {
    if (!super::init()) return nullptr;
    // On failure `release` leads to `dealloc`, so `close` is also called for internals that did
    // not open fully.
    if (!TUJTActiveTimerInternals::open(iInternals, this, scheduler)) {
        release();
        return nullptr;
    }
    return this;
}

// The timer comes back autoreleased: a caller that wants it beyond the current pool has to retain
// it.
TUJCActiveTimer* TUJCActiveTimer::timerWithScheduler(TUJCActiveScheduler* scheduler) {
    TUJCActiveTimer* timer = alloc();
    return BUXFAutorelease(timer ? timer->initWithScheduler(scheduler) : nullptr);
}

void TUJCActiveTimer::dealloc() {
    // This must come first. After true, the object belongs to the other thread; there `dealloc`
    // runs again, gets false and closes the internals.
    if (TUJFDeallocElsewhere(this)) return;
    TUJTActiveTimerInternals::close(iInternals);
    super::dealloc();
}

// Uses up the caller's reference to the tick, whether it is added or refused. Null gives false,
// which is how the schedule operations report a tick that could not be made.
bool TUJCActiveTimer::add(TUJCActiveTimerTick* tick) {
    if (!tick) return false;
    bool added;
    {
        TimerGuard guard(iInternals);
        added = TUJFActiveTimerAppend(iInternals, tick);
        // The worker may be waiting out a longer delay: asleep towards a tick 5000 ms away, it
        // would be late for a new one of 100 ms.
        if (added) iInternals->mWorker->nudge();
    }
    // Released after the guard's scope, so a refused tick, along with anything it was the last to
    // hold, ends outside the lock.
    tick->release();
    return added;
}

namespace {

// The new ticks of the schedule operations (+1), or nothing when the target (or the selector) is
// missing or memory runs out; `add` refuses nothing.

TUJCActiveTimerTick* selectorTick(BUXBObject* target, BUXTSelector selector, BUXBObject* argument, uint8_t priority,
                                  uint32_t ms, bool repeat) {
    // Without a selector the tick would pass for a code tick, both in the lookups and in
    // `deliver`.
    if (!target || !selector) return nullptr;
    TUJCActiveTimerTick* tick = TUJCActiveTimerTick::alloc();
    // `ms` widens from 32 unsigned bits to the signed 64 of the delay, so even 4294967295 stays
    // positive.
    return tick ? tick->initWithTarget_selector_argument_delay_priority_repeat(target, selector, argument, ms,
                                                                               priority, repeat)
                : nullptr;
}

TUJCActiveTimerTick* functionTick(BUXBObject* target, BUXTCode code, TUJTActiveFunction function,
                                  BUXBObject* argument, uint8_t priority, uint32_t ms, bool repeat) {
    if (!target) return nullptr;
    TUJCActiveTimerTick* tick = TUJCActiveTimerTick::alloc();
    return tick ? tick->initWithTarget_code_function_argument_delay_priority_repeat(target, code, function, argument,
                                                                                    ms, priority, repeat)
                : nullptr;
}

TUJCActiveTimerTick* ancillaryTick(BUXBObject* target, BUXTCode code, BUXBObject* argument,
                                   BUXCDictionary* ancillary, uint8_t priority, uint32_t ms, bool repeat) {
    if (!target) return nullptr;
    TUJCActiveTimerTick* tick = TUJCActiveTimerTick::alloc();
    return tick ? tick->initWithTarget_code_argument_ancillary_delay_priority_repeat(target, code, argument,
                                                                                     ancillary, ms, priority, repeat)
                : nullptr;
}

}  // namespace

// The first call also waits `ms`, as the delay starts at the full interval. False covers a missing
// target or selector, a duplicate and a lack of memory alike.
bool TUJCActiveTimer::schedule_withSelector_argument_andPriority_every(BUXBObject* target, BUXTSelector selector,
                                                                       BUXBObject* argument, uint8_t priority,
                                                                       uint32_t ms) {
    return add(selectorTick(target, selector, argument, priority, ms, true));
}

// Once delivered, the tick is gone from the list, and the same selector can be scheduled on the
// target again.
bool TUJCActiveTimer::schedule_withSelector_argument_andPriority_after(BUXBObject* target, BUXTSelector selector,
                                                                       BUXBObject* argument, uint8_t priority,
                                                                       uint32_t ms) {
    return add(selectorTick(target, selector, argument, priority, ms, false));
}

bool TUJCActiveTimer::schedule_withCode_function_argument_andPriority_every(BUXBObject* target, BUXTCode code,
                                                                            TUJTActiveFunction function,
                                                                            BUXBObject* argument, uint8_t priority,
                                                                            uint32_t ms) {
    return add(functionTick(target, code, function, argument, priority, ms, true));
}

bool TUJCActiveTimer::schedule_withCode_function_argument_andPriority_after(BUXBObject* target, BUXTCode code,
                                                                            TUJTActiveFunction function,
                                                                            BUXBObject* argument, uint8_t priority,
                                                                            uint32_t ms) {
    return add(functionTick(target, code, function, argument, priority, ms, false));
}

// The code must be free among the target's function ticks too, since both kinds share one search.
bool TUJCActiveTimer::schedule_withCode_argument_ancillary_andPriority_every(BUXBObject* target, BUXTCode code,
                                                                             BUXBObject* argument,
                                                                             BUXCDictionary* ancillary,
                                                                             uint8_t priority, uint32_t ms) {
    return add(ancillaryTick(target, code, argument, ancillary, priority, ms, true));
}

bool TUJCActiveTimer::schedule_withCode_argument_ancillary_andPriority_after(BUXBObject* target, BUXTCode code,
                                                                             BUXBObject* argument,
                                                                             BUXCDictionary* ancillary,
                                                                             uint8_t priority, uint32_t ms) {
    return add(ancillaryTick(target, code, argument, ancillary, priority, ms, false));
}

// --- finding, restarting, suspending and removing ticks ---

namespace {

// Runs `body` on the target's list and the tick found in it (null when none), under the lock.
template <class Find, class Body>
bool withTick(TUJTActiveTimerInternals* internals, BUXBObject* target, Find find, Body body) {
    // `find` gets a null list when the target has no entry, and the lookups accept that. Finding
    // and acting happen under one hold of the lock, so no other caller can remove the tick in
    // between.
    if (!target) return false;
    TimerGuard guard(internals);
    auto* list = static_cast<BUXCObjectList*>(internals->mTicks->fetchForKey(target));
    TUJCActiveTimerTick* tick = find(list);
    if (!tick) return false;
    body(list, tick);
    return true;
}

// Runs as a `withTick` body, with the lock held. The tick is not touched after `remove`, nor the
// list after `removeForKey`, as each call may let go of the last reference.
void unscheduleTick(TUJTActiveTimerInternals* internals, BUXBObject* target, BUXCObjectList* list,
                    TUJCActiveTimerTick* tick) {
    list->remove(tick);
    if (list->count() == 0) internals->mTicks->removeForKey(target);
    // Lets the worker work out its wait anew without this tick.
    internals->mWorker->nudge();
}

}  // namespace

// True says only that a matching tick was found; the restart itself is done by the shared tick
// loop.
bool TUJCActiveTimer::restart_withSelector(BUXBObject* target, BUXTSelector selector) {
    return withTick(
        iInternals, target, [&](BUXCObjectList* list) { return TUJFActiveTimerLocateWithSelector(list, target, selector); },
        [&](BUXCObjectList*, TUJCActiveTimerTick* tick) { iInternals->restart(tick); });
}

bool TUJCActiveTimer::restart_withCode(BUXBObject* target, BUXTCode code) {
    return withTick(
        iInternals, target, [&](BUXCObjectList* list) { return TUJFActiveTimerLocate(list, target, code); },
        [&](BUXCObjectList*, TUJCActiveTimerTick* tick) { iInternals->restart(tick); });
}

// Only the flag changes, so the tick keeps its place and scheduling the same selector again is
// still refused as a duplicate. No nudge is needed: a worker that wakes for this tick skips it.
bool TUJCActiveTimer::suspend_withSelector(BUXBObject* target, BUXTSelector selector) {
    return withTick(
        iInternals, target, [&](BUXCObjectList* list) { return TUJFActiveTimerLocateWithSelector(list, target, selector); },
        [&](BUXCObjectList*, TUJCActiveTimerTick* tick) { tick->iEnabled = false; });
}

bool TUJCActiveTimer::suspend_withCode(BUXBObject* target, BUXTCode code) {
    return withTick(
        iInternals, target, [&](BUXCObjectList* list) { return TUJFActiveTimerLocate(list, target, code); },
        [&](BUXCObjectList*, TUJCActiveTimerTick* tick) { tick->iEnabled = false; });
}

// Stops later deliveries only; a call already handed to the scheduler is not taken back.
bool TUJCActiveTimer::unschedule_withSelector(BUXBObject* target, BUXTSelector selector) {
    return withTick(
        iInternals, target, [&](BUXCObjectList* list) { return TUJFActiveTimerLocateWithSelector(list, target, selector); },
        [&](BUXCObjectList* list, TUJCActiveTimerTick* tick) { unscheduleTick(iInternals, target, list, tick); });
}

bool TUJCActiveTimer::unschedule_withCode(BUXBObject* target, BUXTCode code) {
    return withTick(
        iInternals, target, [&](BUXCObjectList* list) { return TUJFActiveTimerLocate(list, target, code); },
        [&](BUXCObjectList* list, TUJCActiveTimerTick* tick) { unscheduleTick(iInternals, target, list, tick); });
}

// Drops the target's whole list in one step: selector and code ticks, suspended ones included. As
// no empty list stays in the map, true means that at least one tick was removed.
bool TUJCActiveTimer::unschedule(BUXBObject* target) {
    if (!target) return false;
    TimerGuard guard(iInternals);
    if (iInternals->mTicks->removeForKey(target) != kBUXStatusOK) return false;
    iInternals->mWorker->nudge();
    return true;
}
