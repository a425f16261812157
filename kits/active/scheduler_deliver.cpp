// Deliveries: codes, selectors and functions to one object, every object, every member of a
// group or one member of a group. Each builds one work item under the scheduler lock and hands
// it to a dispatcher; priorities from callers are capped at 127.
#include <utility>

#include "active/scheduler_parts.h"
#include "bux/log.h"

namespace {

// One above the highest value capped() can return, so no priority passed in by a caller can equal
// it. The two forms that use it, sprinkle and coalesce with a function and an ancillary, have no
// priority parameter and assign it directly; sent through capped(), 128 would come out as 127.
constexpr uint8_t kSubstratePriority = 128;

// Values of 127 and below pass unchanged: 0 stays 0 and 127 stays 127, while 128 and 200 both
// become 127.
inline uint8_t capped(uint8_t priority) { return priority > 127 ? 127 : priority; }

// Picks the scheduler method that receives the finished item. It also decides two things earlier
// on: only kOne looks up a record, and only kCoalesce may be gathered into a bundle.
enum class Dispatch { kOne, kAll, kCoalesce, kSprinkle };

// The common frame of a delivery: under the scheduler lock, while running, find the target
// (for one object), build the item and dispatch it.
// Set on the pacer's thread while it delivers.
thread_local bool tPacedDeliveries = false;

// The parameters of one delivery, set by name so that each public method states only what it uses
// and leaves the rest at the defaults. It lives on the caller's stack for the length of run(). Its
// pointers are plain ones that it neither retains nor releases, so the caller's objects must stay
// alive until run() returns.
struct Delivery {
    // The default serves both the one-object and the every-object forms; the group forms overwrite
    // it. The dispatcher is chosen by the Dispatch value, not by this field.
    uint32_t type = kTUJHustleSchedule;
    // The methods below set either a selector alone, or a code, a function or both. No method
    // combines a selector with the other two.
    BUXTCode code{};
    TUJTActiveFunction function = nullptr;
    BUXTSelector selector = nullptr;
    BUXBObject* argument = nullptr;
    BUXCDictionary* ancillary = nullptr;
    // Used only to find the record for kOne. The item carries that record in iTarget and not this
    // pointer.
    BUXBObject* target = nullptr;
    // Left null by the one-object and every-object forms, in which case the item's iMident stays
    // empty.
    BUXBObject* group = nullptr;
    bool sequentially = false;
    bool async = true;
    uint8_t priority = 0;

    // Tries the bundle first, then the normal path under the lock. The conditions match what
    // gather can carry: it has no parameter for a selector, an ancillary or the sequential flag,
    // so a delivery with one of these would lose it there. If gather declines, the delivery goes
    // on below as if it had not been tried.
    bool run(TUJCActiveScheduler* scheduler, TUJTActiveSchedulerInternals* internals, Dispatch dispatch) const {
        // A worker serving an item gathers its asynchronous group deliveries of a function into
        // bundles.
        if (dispatch == Dispatch::kCoalesce && async && !sequentially && function && !selector && !ancillary &&
            TUJTDeliveryWindow::gather(internals, group, function, code, argument, priority)) {
            // Success is reported although this call built no work item, took no scheduler lock
            // and did not check mRunning.
            return true;
        }
        // Only asynchronous deliveries get the deferring scope. For a synchronous one nothing here
        // holds the wakes back while the call is still inside the dispatcher.
        if (async) {
            // The workers this delivery wakes are woken once the scheduler lock is let go.
            TUJTDeferredWakes wakes;
            // The result is computed before wakes is destroyed, so its destructor runs after
            // runLocked has unlocked. Moving the scope into runLocked, between lock and unlock,
            // would put the waking back under the lock.
            return runLocked(scheduler, internals, dispatch);
        }
        return runLocked(scheduler, internals, dispatch);
    }

private:
    // Lock and unlock are paired by hand around a single path. The early returns are kept in
    // dispatchLocked for that reason; a return added between the two calls here would leave the
    // scheduler locked.
    bool runLocked(TUJCActiveScheduler* scheduler, TUJTActiveSchedulerInternals* internals, Dispatch dispatch) const {
        internals->lock();
        bool result = false;
        // Checked after the lock is taken, so the answer belongs to the same locked section as the
        // dispatch. When the scheduler is not running, the result stays false and no item is made.
        if (internals->mRunning.load(std::memory_order_acquire)) result = dispatchLocked(scheduler, internals, dispatch);
        internals->unlock();
        return result;
    }

    // Must be called with the scheduler lock held; runLocked is its only caller. False means that
    // the target could not be used, that no item could be made, or that the dispatcher itself
    // returned false.
    bool dispatchLocked(TUJCActiveScheduler* scheduler, TUJTActiveSchedulerInternals* internals,
                        Dispatch dispatch) const {
        // Declared outside the branch because the switch below moves it into the item. It stays
        // empty for every kind but kOne.
        BUXTRef<TUJCActiveSchedulerRecord> record;
        if (dispatch == Dispatch::kOne) {
            record = TUJFSchedulerFindRecord(internals, target);
            // An object without a record, or one whose record is already detaching, is refused
            // before an item is taken, so this failure has nothing to give back.
            if (!record || record->detaching()) return false;
        }
        // Comes from the calling thread's cache, or from a batch on the shared shelf, and only
        // then from alloc. Whichever it is, allocReused also sets the item's iTally for the
        // current work.
        TUJCActiveSchedulerHustle* made = TUJCActiveSchedulerHustle::allocReused();
        if (!made || !made->initWithType(type)) return false;
        // From here the reference belongs to hustle, so each return below lets go of it without an
        // explicit release.
        BUXTRef<TUJCActiveSchedulerHustle> hustle = BUXTRef<TUJCActiveSchedulerHustle>::adopt(made);
        // All fields are filled in before the item is handed over, since workers may serve it from
        // then on. Those left at a default are really empty even in a reused item, because its
        // dealloc cleared every trace of the previous delivery.
        hustle->iCode = code;
        hustle->iFunction = function;
        hustle->iSelector = selector;
        hustle->iArgument.reset(argument);
        hustle->iAncillary.reset(ancillary);
        if (group) hustle->iMident.reset(group);
        // Copied here because the flag is thread-local: a worker reading it later would see its
        // own thread's value, not that of the thread that made the delivery.
        hustle->iPaced = tPacedDeliveries;
        switch (dispatch) {
            case Dispatch::kOne:
                // Moving leaves record empty, which is fine as nothing reads it afterwards.
                hustle->iTarget = std::move(record);
                return scheduler->schedule_async_priority(hustle, async, priority);
            case Dispatch::kAll:
                return scheduler->scheduleAll_async_priority(hustle, async, priority);
            case Dispatch::kCoalesce:
                // The only dispatcher that is given the sequential flag, and it gets it as an
                // argument; this function does not write it into the item.
                return scheduler->coalesce_sequentially_async_priority(hustle, sequentially, async, priority);
            case Dispatch::kSprinkle:
                return scheduler->sprinkle_async_priority(hustle, async, priority);
        }
        // Every enumerator returns inside the switch, so this is reached only by a value outside
        // the enum.
        return false;
    }
};

}  // namespace

// Changes the calling thread only, and lasts until the same thread switches it off. It is a flag
// and not a count: after two calls with true, a single false ends the marking. A delivery taken by
// gather returns before dispatchLocked reads it.
void TUJFMarkPacedDeliveries(bool on) { tPacedDeliveries = on; }

// --- one member of a group ---

bool TUJCActiveScheduler::sprinkle_withFunction_argument_andAncillary_sequentially_async(
    BUXBObject* group, TUJTActiveFunction function, BUXBObject* argument, BUXCDictionary* ancillary, bool, bool async) {
    Delivery d;
    d.type = kTUJHustleSprinkle;
    d.function = function;
    d.argument = argument;
    d.ancillary = ancillary;
    d.group = group;
    d.async = async;
    // Set without capped(), which would lower it to 127.
    d.priority = kSubstratePriority;
    return d.run(this, iInternals, Dispatch::kSprinkle);
}

bool TUJCActiveScheduler::sprinkle_withFunction_argument_async_priority(BUXBObject* group, TUJTActiveFunction function,
                                                                        BUXBObject* argument, bool async,
                                                                        uint8_t priority) {
    // The code, selector and ancillary stay at their defaults, so the item carries just the
    // function and its argument.
    Delivery d;
    d.type = kTUJHustleSprinkle;
    d.function = function;
    d.argument = argument;
    d.group = group;
    d.async = async;
    d.priority = capped(priority);
    return d.run(this, iInternals, Dispatch::kSprinkle);
}

bool TUJCActiveScheduler::sprinkle_withFunction_argument_async(BUXBObject* group, TUJTActiveFunction function,
                                                               BUXBObject* argument, bool async) {
    // Zero is also the default of Delivery::priority. The other short forms below pass it in the
    // same way.
    return sprinkle_withFunction_argument_async_priority(group, function, argument, async, 0);
}

// --- every member of a group ---

bool TUJCActiveScheduler::coalesce_withFunction_argument_andAncillary_sequentially_async(
    BUXBObject* group, TUJTActiveFunction function, BUXBObject* argument, BUXCDictionary* ancillary,
    bool sequentially, bool async) {
    // The ancillary decides the path. With one, the delivery always goes through the lock; with a
    // null one, an asynchronous and non-sequential call with a function still qualifies for
    // gathering, and then hands over priority 128.
    Delivery d;
    d.type = kTUJHustleCoalesce;
    d.function = function;
    d.argument = argument;
    d.ancillary = ancillary;
    d.group = group;
    d.sequentially = sequentially;
    d.async = async;
    d.priority = kSubstratePriority;
    return d.run(this, iInternals, Dispatch::kCoalesce);
}

bool TUJCActiveScheduler::coalesce_withFunction_argument_sequentially_async_priority_after(
    BUXBObject*, TUJTActiveFunction, BUXBObject*, bool, bool, uint8_t, uint32_t) {
    // Refuses every call, whatever its async argument says. The parameters are unnamed because
    // none is read, the delay included.
    BUXFLog("TUJCActiveScheduler-coalesce:withFunction:argument:sequentially:async:priority:after: cannot be called "
            "synchronously from an active object");
    // Tells the caller that nothing was scheduled; no lock was taken and no item made.
    return false;
}

bool TUJCActiveScheduler::coalesce_withFunction_argument_sequentially_async_priority(
    BUXBObject* group, TUJTActiveFunction function, BUXBObject* argument, bool sequentially, bool async,
    uint8_t priority) {
    // The usual candidate for bundling, having neither selector nor ancillary. With async true,
    // sequentially false and priority 200, gather is offered the function with a default code and
    // priority 127; with sequentially true the same call goes straight to the lock.
    Delivery d;
    d.type = kTUJHustleCoalesce;
    d.function = function;
    d.argument = argument;
    d.group = group;
    d.sequentially = sequentially;
    d.async = async;
    d.priority = capped(priority);
    return d.run(this, iInternals, Dispatch::kCoalesce);
}

bool TUJCActiveScheduler::coalesce_withFunction_argument_sequentially_async(BUXBObject* group,
                                                                            TUJTActiveFunction function,
                                                                            BUXBObject* argument, bool sequentially,
                                                                            bool async) {
    return coalesce_withFunction_argument_sequentially_async_priority(group, function, argument, sequentially, async,
                                                                      0);
}

bool TUJCActiveScheduler::coalesce_withSelector_argument_sequentially_async_priority_after(BUXBObject*, BUXTSelector,
                                                                                           BUXBObject*, bool, bool,
                                                                                           uint8_t, uint32_t) {
    BUXFLog("<!> deprecated call to TUJCActiveScheduler-coalesce:withSelector:argument:sequentially:async:priority:"
            "after: cannot be called synchronously from an active object");
    return false;
}

bool TUJCActiveScheduler::coalesce_withSelector_argument_sequentially_async_priority(BUXBObject* group,
                                                                                     BUXTSelector selector,
                                                                                     BUXBObject* argument,
                                                                                     bool sequentially, bool async,
                                                                                     uint8_t priority) {
    // A selector rules out gathering, so even an asynchronous call builds its own item under the
    // lock.
    Delivery d;
    d.type = kTUJHustleCoalesce;
    d.selector = selector;
    d.argument = argument;
    d.group = group;
    d.sequentially = sequentially;
    d.async = async;
    d.priority = capped(priority);
    return d.run(this, iInternals, Dispatch::kCoalesce);
}

bool TUJCActiveScheduler::coalesce_withSelector_argument_sequentially_async(BUXBObject* group, BUXTSelector selector,
                                                                            BUXBObject* argument, bool sequentially,
                                                                            bool async) {
    return coalesce_withSelector_argument_sequentially_async_priority(group, selector, argument, sequentially, async,
                                                                      0);
}

bool TUJCActiveScheduler::coalesce_withCode_argument_andAncillary_sequentially_async_priority_after(
    BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*, bool, bool, uint8_t, uint32_t) {
    BUXFLog("<!> deprecated call to TUJCActiveScheduler-coalesce:withCode:argument:andAcillary:sequentially:async:"
            "priority:after: cannot be called synchronously from an active object");
    return false;
}

bool TUJCActiveScheduler::coalesce_withCode_argument_andAncillary_sequentially_async_priority(
    BUXBObject* group, BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, bool sequentially, bool async,
    uint8_t priority) {
    // Without a function this is never gathered either, even when the ancillary is null.
    Delivery d;
    d.type = kTUJHustleCoalesce;
    d.code = code;
    d.argument = argument;
    d.ancillary = ancillary;
    d.group = group;
    d.sequentially = sequentially;
    d.async = async;
    d.priority = capped(priority);
    return d.run(this, iInternals, Dispatch::kCoalesce);
}

bool TUJCActiveScheduler::coalesce_withCode_argument_andAncillary_sequentially_async(BUXBObject* group, BUXTCode code,
                                                                                     BUXBObject* argument,
                                                                                     BUXCDictionary* ancillary,
                                                                                     bool sequentially, bool async) {
    return coalesce_withCode_argument_andAncillary_sequentially_async_priority(group, code, argument, ancillary,
                                                                               sequentially, async, 0);
}

// --- every object ---

bool TUJCActiveScheduler::scheduleAllWithCode_function_argument_async_priority(BUXTCode code,
                                                                               TUJTActiveFunction function,
                                                                               BUXBObject* argument, bool async,
                                                                               uint8_t priority) {
    // No target is set and none is needed: kAll skips the record lookup, so an unknown object
    // cannot make this fail. The type stays kTUJHustleSchedule.
    Delivery d;
    d.code = code;
    d.function = function;
    d.argument = argument;
    d.async = async;
    d.priority = capped(priority);
    return d.run(this, iInternals, Dispatch::kAll);
}

bool TUJCActiveScheduler::scheduleAllWithCode_function_argument_async(BUXTCode code, TUJTActiveFunction function,
                                                                      BUXBObject* argument, bool async) {
    return scheduleAllWithCode_function_argument_async_priority(code, function, argument, async, 0);
}

bool TUJCActiveScheduler::scheduleAllWithSelector_argument_async_priority(BUXTSelector selector, BUXBObject* argument,
                                                                          bool async, uint8_t priority) {
    Delivery d;
    d.selector = selector;
    d.argument = argument;
    d.async = async;
    d.priority = capped(priority);
    return d.run(this, iInternals, Dispatch::kAll);
}

bool TUJCActiveScheduler::scheduleAllWithSelector_argument_async(BUXTSelector selector, BUXBObject* argument,
                                                                 bool async) {
    return scheduleAllWithSelector_argument_async_priority(selector, argument, async, 0);
}

bool TUJCActiveScheduler::scheduleAllWithCode_argument_andAncillary_async_priority(BUXTCode code,
                                                                                   BUXBObject* argument,
                                                                                   BUXCDictionary* ancillary,
                                                                                   bool async, uint8_t priority) {
    // The code travels with an ancillary here instead of a function; the item's iFunction stays
    // null.
    Delivery d;
    d.code = code;
    d.argument = argument;
    d.ancillary = ancillary;
    d.async = async;
    d.priority = capped(priority);
    return d.run(this, iInternals, Dispatch::kAll);
}

bool TUJCActiveScheduler::scheduleAllWithCode_argument_andAncillary_async(BUXTCode code, BUXBObject* argument,
                                                                          BUXCDictionary* ancillary, bool async) {
    return scheduleAllWithCode_argument_andAncillary_async_priority(code, argument, ancillary, async, 0);
}

// --- one object ---

bool TUJCActiveScheduler::schedule_withCode_function_argument_async_priority_after(BUXBObject*, BUXTCode,
                                                                                   TUJTActiveFunction, BUXBObject*,
                                                                                   bool, uint8_t, uint32_t) {
    // Only logs; the target is not looked up, so the result is false even for an object the
    // scheduler knows.
    BUXFLog("<!> deprecated call to TUJCActiveScheduler-schedule:withCode:function:argument:andAcillary:async:after:");
    return false;
}

bool TUJCActiveScheduler::schedule_withCode_function_argument_async_priority(BUXBObject* target, BUXTCode code,
                                                                             TUJTActiveFunction function,
                                                                             BUXBObject* argument, bool async,
                                                                             uint8_t priority) {
    // Besides a stopped scheduler, a target that has no record or is detaching gives false, so a
    // caller can meet it while the object is being taken down.
    Delivery d;
    d.code = code;
    d.function = function;
    d.argument = argument;
    d.target = target;
    d.async = async;
    d.priority = capped(priority);
    return d.run(this, iInternals, Dispatch::kOne);
}

bool TUJCActiveScheduler::schedule_withCode_function_argument_async(BUXBObject* target, BUXTCode code,
                                                                    TUJTActiveFunction function, BUXBObject* argument,
                                                                    bool async) {
    return schedule_withCode_function_argument_async_priority(target, code, function, argument, async, 0);
}

bool TUJCActiveScheduler::schedule_withSelector_argument_async_priority_after(BUXBObject*, BUXTSelector, BUXBObject*,
                                                                              bool, uint8_t, uint32_t) {
    BUXFLog("<!> deprecated call to TUJCActiveScheduler-schedule:withSelector:argument:andAcillary:async:after:");
    return false;
}

bool TUJCActiveScheduler::schedule_withSelector_argument_async_priority(BUXBObject* target, BUXTSelector selector,
                                                                        BUXBObject* argument, bool async,
                                                                        uint8_t priority) {
    // Code and function keep their defaults, leaving the selector as the only thing to call.
    Delivery d;
    d.selector = selector;
    d.argument = argument;
    d.target = target;
    d.async = async;
    d.priority = capped(priority);
    return d.run(this, iInternals, Dispatch::kOne);
}

bool TUJCActiveScheduler::schedule_withSelector_argument_async(BUXBObject* target, BUXTSelector selector,
                                                               BUXBObject* argument, bool async) {
    return schedule_withSelector_argument_async_priority(target, selector, argument, async, 0);
}

bool TUJCActiveScheduler::schedule_withCode_argument_andAncillary_async_priority_after(BUXBObject*, BUXTCode,
                                                                                       BUXBObject*, BUXCDictionary*,
                                                                                       bool, uint8_t, uint32_t) {
    BUXFLog("<!> deprecated call to TUJCActiveScheduler-schedule:withCode:argument:andAcillary:async:priority:after:");
    return false;
}

bool TUJCActiveScheduler::schedule_withCode_argument_andAncillary_async_priority(BUXBObject* target, BUXTCode code,
                                                                                 BUXBObject* argument,
                                                                                 BUXCDictionary* ancillary,
                                                                                 bool async, uint8_t priority) {
    // A null ancillary is accepted and simply leaves the item's iAncillary empty.
    Delivery d;
    d.code = code;
    d.argument = argument;
    d.ancillary = ancillary;
    d.target = target;
    d.async = async;
    d.priority = capped(priority);
    return d.run(this, iInternals, Dispatch::kOne);
}

bool TUJCActiveScheduler::schedule_withCode_argument_andAncillary_async(BUXBObject* target, BUXTCode code,
                                                                        BUXBObject* argument,
                                                                        BUXCDictionary* ancillary, bool async) {
    return schedule_withCode_argument_andAncillary_async_priority(target, code, argument, ancillary, async, 0);
}
