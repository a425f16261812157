/*
 * Turns what a scheduler does into data a test can check. Recorder hooks, selectors and the
 * function delivery all end in one timestamped list, filled on worker threads and read by the test
 * thread under the same mutex; each addition wakes a waiting test. Actions keep a trace of their
 * own hooks and can block or sleep while they execute, so a test can hold a worker at a known
 * point.
 */
#include "runtime_support.h"

#include <thread>

BUX_IMPLEMENT_CLASS(ActiveRecorder);
BUX_IMPLEMENT_CLASS(TestAction);

double nowMS() {
    // Initialized by the first call, before the second clock reading, so that call returns a value
    // close to 0 and later ones count up from it.
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// --- ActiveRecorder ---

void ActiveRecorder::buxRegisterMethods(BUXTClass* cls) {
    BUX_ADD_METHOD(cls, ActiveRecorder, done);
    BUX_ADD_METHOD(cls, ActiveRecorder, late);
    BUX_ADD_METHOD(cls, ActiveRecorder, ping);
    BUX_ADD_METHOD(cls, ActiveRecorder, itemsWaiting);
}

void ActiveRecorder::add(char kind, uint32_t uid, BUXBObject* argument, bool ancillary) {
    std::lock_guard<std::mutex> guard(iMutex);
    iArrivals.push_back({kind, uid, argument, ancillary, nowMS()});
    iChanged.notify_all();
}

std::vector<Arrival> ActiveRecorder::arrivals() {
    std::lock_guard<std::mutex> guard(iMutex);
    return iArrivals;
}

size_t ActiveRecorder::count(char kind) {
    std::lock_guard<std::mutex> guard(iMutex);
    size_t n = 0;
    for (const Arrival& arrival : iArrivals) n += arrival.mKind == kind;
    return n;
}

bool ActiveRecorder::waitFor(char kind, size_t n, double seconds) {
    std::unique_lock<std::mutex> guard(iMutex);
    // The count is repeated here instead of calling count(), which would lock iMutex a second time
    // while this wait holds it. The result is false if the time runs out first.
    return iChanged.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
        size_t seen = 0;
        for (const Arrival& arrival : iArrivals) seen += arrival.mKind == kind;
        return seen >= n;
    });
}

void ActiveRecorder::onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler*, BUXBObject*,
                                                                     BUXTCode code, BUXBObject* argument,
                                                                     BUXCDictionary* ancillary) {
    add('c', code.mUid, argument, ancillary != nullptr);
}

void ActiveRecorder::onScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler*, BUXBObject*,
                                                                        BUXTCode code, BUXBObject* argument,
                                                                        BUXCDictionary* ancillary, BUXBObject*) {
    add('g', code.mUid, argument, ancillary != nullptr);
}

void ActiveRecorder::onDetachedOf_as_withAncillary(TUJCActiveScheduler*, BUXBObject*, BUXCDictionary*) {
    // The callback runs before the counter rises, so whoever sees mDetached at 1 knows that the
    // callback has finished.
    if (mOnDetached) mOnDetached();
    mDetached++;
}

void ActiveRecorder::done(BUXBObject* argument) { add('d', 0, argument, false); }
void ActiveRecorder::late(BUXBObject* argument) { add('t', 0, argument, false); }
void ActiveRecorder::ping(BUXBObject* argument) { add('s', 0, argument, false); }
void ActiveRecorder::itemsWaiting(BUXBObject* argument) { add('q', 0, argument, false); }

bool ActiveRecorder::record(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode code,
                            BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject*) {
    // A null object, as in the closing call of a sequential relay, records nothing but still
    // returns true.
    if (object) static_cast<ActiveRecorder*>(object)->add('f', code.mUid, argument, ancillary != nullptr);
    return true;
}

// --- TestAction ---

TestAction* TestAction::action(int32_t outcome, ActionGate* gate, uint32_t sleepMS, std::vector<int32_t>* order,
                               std::mutex* orderMutex) {
    TestAction* action = BUXFAutorelease(TestAction::new_());
    action->mOutcome = outcome;
    action->mGate = gate;
    action->mSleepMS = sleepMS;
    action->mOrder = order;
    action->mOrderMutex = orderMutex;
    return action;
}

void TestAction::onPreparedBy(TUJCActiveScheduler*) { mHooks += 'p'; }

int32_t TestAction::onExecutedBy_withAncillary(TUJCActiveScheduler*, BUXCDictionary* ancillary) {
    // A '!' in the trace marks a hook that met the wrong state: here, an action not flagged as
    // ongoing while it executes.
    mHooks += ongoing() ? 'e' : '!';
    mSawAncillary = ancillary != nullptr;
    if (mOrder) {
        // An order list needs its mutex too, because actions on several workers may append to the
        // same vector.
        std::lock_guard<std::mutex> guard(*mOrderMutex);
        mOrder->push_back(mOutcome);
    }
    if (mGate) mGate->pass();
    if (mSleepMS) std::this_thread::sleep_for(std::chrono::milliseconds(mSleepMS));
    mRan = true;
    return mOutcome;
}

void TestAction::onDisposedBy(TUJCActiveScheduler*) {
    // Both must hold for an 'x': the ongoing flag is cleared and the stored outcome equals the
    // value that execution returned.
    mHooks += (!ongoing() && outcome() == mOutcome) ? 'x' : '!';
}
