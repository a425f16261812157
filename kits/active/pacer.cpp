/*
 * Repeats coalesce deliveries to groups at fixed periods from one worker loop. A registration
 * builds a tick, and add stores it in a map keyed by group and nudges the worker. Each pass of the
 * worker walks that map, counts the enabled ticks down by the time elapsed, hands the due ones to
 * the scheduler through deliver and rearms them. Callers and the worker share the map and its
 * ticks, so both touch them under the pacer's lock. A pacer must have been initialised
 * successfully before groups are registered, because the operations use the internals unchecked.
 */
#include "active/pacer.h"

#include "active/countdown.h"
#include "active/scheduler_parts.h"
#include "active/teardown.h"
#include "active/timer.h"
#include "bux/dictionary.h"
#include "bux/lock.h"
#include "bux/object_map.h"

BUX_IMPLEMENT_CLASS(TUJCActivePacerTick);
BUX_IMPLEMENT_CLASS(TUJCActivePacerWorker);
BUX_IMPLEMENT_CLASS(TUJCActivePacer);

// mTicks: group -> its tick.
struct TUJTActivePacerInternals
    : TUJTActiveTickLoop<TUJCActivePacer, TUJCActivePacerWorker, TUJTActivePacerInternals> {};

namespace {

using PacerGuard = TUJTActivePacerInternals::Guard;

// Runs inside a pass, with the pacer's lock held, so it asks for asynchronous delivery in all
// three forms. The kind follows from which pointer is set: function first, then selector, and code
// when both are null.
void deliver(TUJCActiveScheduler* scheduler, TUJCActivePacerTick* tick) {
    // The workers that serve only these sleep at once after them (scheduler_parts.h).
    struct Marked {
        Marked() { TUJFMarkPacedDeliveries(true); }
        // Clearing the mark in a destructor covers each way out of deliver, so later work handed
        // over by this thread is not marked as paced.
        ~Marked() { TUJFMarkPacedDeliveries(false); }
    } marked;
    if (tick->iFunction) {
        scheduler->coalesce_withFunction_argument_sequentially_async_priority(
            tick->iGroup, tick->iFunction, tick->iArgument, tick->iSequentially, true, tick->iPriority);
    } else if (tick->iSelector) {
        scheduler->coalesce_withSelector_argument_sequentially_async_priority(
            tick->iGroup, tick->iSelector, tick->iArgument, tick->iSequentially, true, tick->iPriority);
    } else {
        scheduler->coalesce_withCode_argument_andAncillary_sequentially_async_priority(
            tick->iGroup, tick->iCode, tick->iArgument, tick->iAncillary, tick->iSequentially, true, tick->iPriority);
    }
}

}  // namespace

// --- TUJCActivePacerTick ---

TUJCActivePacerTick* TUJCActivePacerTick::setUp(BUXBObject* group, BUXBObject* argument, int64_t delay,
                                                uint8_t priority, bool sequentially, bool repeat) {
    if (!super::init()) return nullptr;
    iGroup.reset(group);
    iArgument.reset(argument);
    iDelay = delay;
    // iInterval keeps the period unchanged for rearming, while iDelay is the copy that the passes
    // count down.
    iInterval = delay;
    iPriority = priority;
    iSequentially = sequentially;
    iRepeat = repeat;
    iEnabled = true;
    // Lets the countdown tell time that passed before the tick existed. If the last pass was 80 ms
    // ago, charging those 80 ms to a new 100 ms tick would make it due after 20.
    iFresh = true;
    return this;
}

TUJCActivePacerTick* TUJCActivePacerTick::initWithGroup_function_argument_delay_priority_sequentially_repeat(
    BUXBObject* group, TUJTActiveFunction function, BUXBObject* argument, int64_t delay, uint8_t priority,
    bool sequentially, bool repeat) {
    if (!setUp(group, argument, delay, priority, sequentially, repeat)) return nullptr;
    iFunction = function;
    return this;
}

TUJCActivePacerTick* TUJCActivePacerTick::initWithGroup_selector_argument_delay_priority_sequentially_repeat(
    BUXBObject* group, BUXTSelector selector, BUXBObject* argument, int64_t delay, uint8_t priority,
    bool sequentially, bool repeat) {
    if (!setUp(group, argument, delay, priority, sequentially, repeat)) return nullptr;
    iSelector = selector;
    return this;
}

// Leaves iFunction and iSelector null, which is how deliver recognises a code tick.
TUJCActivePacerTick* TUJCActivePacerTick::initWithGroup_code_argument_ancillary_delay_priority_sequentially_repeat(
    BUXBObject* group, BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, int64_t delay,
    uint8_t priority, bool sequentially, bool repeat) {
    if (!setUp(group, argument, delay, priority, sequentially, repeat)) return nullptr;
    iCode = code;
    iAncillary.reset(ancillary);
    return this;
}

// --- TUJCActivePacerWorker ---

TUJCActivePacerWorker* TUJCActivePacerWorker::initWithPrivate(TUJTActivePacerInternals* internals) {
    if (!init()) return nullptr;
    iInternals = internals;
    return this;
}

void TUJCActivePacerWorker::onStarting() { TUJFMarkRuntimeThread(); }

void TUJCActivePacerWorker::onTimedOutAt(int64_t now) { onNudgedOrTimedoutAt(now); }

// A nudge can come in the middle of a wait, so it runs the same full pass: the time elapsed so far
// is charged to the ticks and the next wait takes the changed map into account.
void TUJCActivePacerWorker::onNudgedAt(int64_t now) { onNudgedOrTimedoutAt(now); }

void TUJCActivePacerWorker::onNudgedOrTimedoutAt(int64_t now) {
    TUJTActivePacerInternals* internals = iInternals;
    internals->pass(this, now, [internals](TUJTActiveCountdown& countdown, int64_t elapsed) {
        BUXCObjectMap* ticks = internals->mTicks;
        for (uint64_t i = 0, n = ticks->count(); i < n; i++) {
            auto* tick = static_cast<TUJCActivePacerTick*>(ticks->fetchAtIndex(i));
            int64_t overshoot = 0;
            // The order of the tests matters: a suspended tick never reaches step, so its
            // remaining delay and fresh flag stay as they were.
            if (!tick->iEnabled || !countdown.step(&tick->iDelay, &tick->iFresh, elapsed, &overshoot)) continue;
            deliver(internals->mScheduler, tick);
            // Taking the lateness off the next delay keeps the rhythm from drifting. With a period
            // of 100 ms and a delivery 30 ms late, the next one is due in 70 ms.
            tick->iDelay = countdown.rearm(tick->iInterval, overshoot);
        }
    });
}

// --- TUJCActivePacer ---

TUJCActivePacer* TUJCActivePacer::initWithScheduler(TUJCActiveScheduler* scheduler) {
    if (!super::init()) return nullptr;
    if (!TUJTActivePacerInternals::open(iInternals, this, scheduler)) {
        // On failure the object gives up its own reference, so the caller must not release it
        // again and has only the null result to go by.
        release();
        return nullptr;
    }
    return this;
}

TUJCActivePacer* TUJCActivePacer::pacerWithScheduler(TUJCActiveScheduler* scheduler) {
    TUJCActivePacer* pacer = alloc();
    return BUXFAutorelease(pacer ? pacer->initWithScheduler(scheduler) : nullptr);
}

void TUJCActivePacer::dealloc() {
    // When this returns true, this call must leave the internals and the base class alone, as the
    // teardown is not its to finish.
    if (TUJFDeallocElsewhere(this)) return;
    TUJTActivePacerInternals::close(iInternals);
    super::dealloc();
}

// Consumes the caller's reference to the tick whether or not it is stored. A null tick, from a
// failed allocation or init, gives false.
bool TUJCActivePacer::add(TUJCActivePacerTick* tick) {
    if (!tick) return false;
    bool added = false;
    {
        PacerGuard guard(iInternals);
        // Checking the key first keeps an existing tick and its countdown from being replaced by a
        // second registration. Check and store share one hold of the lock, so two threads
        // registering the same group cannot both succeed.
        if (!iInternals->mTicks->containsKey(tick->iGroup) &&
            iInternals->mTicks->store_forKey(tick, tick->iGroup) == kBUXStatusOK) {
            added = true;
            // The loop may be waiting for a later tick, or for none, so it has to wake and work
            // out its wait again with the new one.
            iInternals->mWorker->nudge();
        }
    }
    // Done after the lock is dropped, so a refused tick, with the references it holds, is not
    // destroyed under the lock.
    tick->release();
    return added;
}

bool TUJCActivePacer::coalesce_withFunction_argument_sequentially_priority_every(BUXBObject* group,
                                                                                 TUJTActiveFunction function,
                                                                                 BUXBObject* argument,
                                                                                 bool sequentially, uint8_t priority,
                                                                                 uint32_t ms) {
    // A null function must be refused here, because deliver would take such a tick for a code tick
    // and send an empty code.
    if (!group || !function) return false;
    TUJCActivePacerTick* tick = TUJCActivePacerTick::alloc();
    return add(tick ? tick->initWithGroup_function_argument_delay_priority_sequentially_repeat(
                          group, function, argument, ms, priority, sequentially, true)
                    : nullptr);
}

bool TUJCActivePacer::coalesce_withSelector_argument_sequentially_priority_every(BUXBObject* group,
                                                                                 BUXTSelector selector,
                                                                                 BUXBObject* argument,
                                                                                 bool sequentially, uint8_t priority,
                                                                                 uint32_t ms) {
    if (!group || !selector) return false;
    TUJCActivePacerTick* tick = TUJCActivePacerTick::alloc();
    return add(tick ? tick->initWithGroup_selector_argument_delay_priority_sequentially_repeat(
                          group, selector, argument, ms, priority, sequentially, true)
                    : nullptr);
}

bool TUJCActivePacer::coalesce_withCode_argument_andAncillary_sequentially_priority_every(
    BUXBObject* group, BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, bool sequentially,
    uint8_t priority, uint32_t ms) {
    // The code itself is not checked, so an empty one is accepted and delivered like any other.
    if (!group) return false;
    TUJCActivePacerTick* tick = TUJCActivePacerTick::alloc();
    return add(tick ? tick->initWithGroup_code_argument_ancillary_delay_priority_sequentially_repeat(
                          group, code, argument, ancillary, ms, priority, sequentially, true)
                    : nullptr);
}

bool TUJCActivePacer::restart(BUXBObject* group) {
    if (!group) return false;
    PacerGuard guard(iInternals);
    auto* tick = static_cast<TUJCActivePacerTick*>(iInternals->mTicks->fetchForKey(group));
    if (!tick) return false;
    iInternals->restart(tick);
    return true;
}

bool TUJCActivePacer::suspend(BUXBObject* group) {
    if (!group) return false;
    PacerGuard guard(iInternals);
    auto* tick = static_cast<TUJCActivePacerTick*>(iInternals->mTicks->fetchForKey(group));
    if (!tick) return false;
    // The delay is frozen as the last pass left it: if that was 60 ms and suspend comes 25 ms
    // later, 60 remain. No nudge is needed, since a wake-up at the old due time merely skips the
    // tick.
    tick->iEnabled = false;
    return true;
}

bool TUJCActivePacer::uncoalesce(BUXBObject* group) {
    if (!group) return false;
    PacerGuard guard(iInternals);
    if (iInternals->mTicks->removeForKey(group) != kBUXStatusOK) return false;
    // Makes the loop drop a wait that was set for the removed tick. Deliveries already handed to
    // the scheduler are not recalled here.
    iInternals->mWorker->nudge();
    return true;
}
