// Helpers of the tests of the runtime services (offloader, timer, pacer, queue, runtime): an
// active object that records everything that reaches it, with the time it arrived, and actions
// that block until the test lets them go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "active/action.h"
#include "active/object.h"
#include "active/scheduler.h"
#include "active_support.h"

// Milliseconds on the monotonic clock since the first call.
double nowMS();

// What reached a recorder.
struct Arrival {
    char mKind;       // 'c' code, 'g' group code, 'd' done, 't' late, 's' ping, 'q' items waiting, 'f' function
    uint32_t mUid;    // the code's uid ('c', 'g', 'f')
    BUXBObject* mArgument;  // not retained: compare identities only
    bool mAncillary;  // an ancillary dictionary came with it
    double mAt;       // nowMS() on arrival
};

// An active object that records its deliveries. Selectors: done:, late:, ping:, itemsWaiting:.
class ActiveRecorder : public TUJBActiveObject {
    BUX_CLASS(ActiveRecorder, TUJBActiveObject)

public:
    void onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                         BUXTCode code, BUXBObject* argument,
                                                         BUXCDictionary* ancillary) override;
    void onScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                            BUXTCode code, BUXBObject* argument,
                                                            BUXCDictionary* ancillary, BUXBObject* group) override;
    void onDetachedOf_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                       BUXCDictionary* ancillary) override;
    void done(BUXBObject* argument);
    void late(BUXBObject* argument);
    void ping(BUXBObject* argument);
    void itemsWaiting(BUXBObject* argument);
    static void buxRegisterMethods(BUXTClass* cls);

    // A function delivery that records 'f' with the code's uid.
    static bool record(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                       BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group);

    void add(char kind, uint32_t uid, BUXBObject* argument, bool ancillary);
    std::vector<Arrival> arrivals();
    size_t count(char kind);
    // Waits (at most `seconds`) until `count(kind)` reaches n.
    bool waitFor(char kind, size_t n, double seconds = 10.0);

    static ActiveRecorder* recorder() { return BUXFAutorelease(ActiveRecorder::new_()); }

    // Called on the worker from the detach hook, when set.
    std::function<void()> mOnDetached;
    std::atomic<uint32_t> mDetached{0};

private:
    std::mutex iMutex;
    std::condition_variable iChanged;
    std::vector<Arrival> iArrivals;
};

// A gate that actions wait at until the test opens it (at most 10 s). Going out of scope opens
// it and waits until every action has left, so no worker touches a gate that is gone.
class ActionGate {
public:
    ActionGate() = default;
    ActionGate(const ActionGate&) = delete;
    ActionGate& operator=(const ActionGate&) = delete;
    ~ActionGate() {
        std::unique_lock<std::mutex> guard(iMutex);
        iOpen = true;
        iChanged.notify_all();
        iChanged.wait_for(guard, std::chrono::seconds(10), [this] { return iWaiting == 0; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(iMutex);
        iOpen = true;
        iChanged.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> guard(iMutex);
        iWaiting++;
        iChanged.notify_all();
        iChanged.wait_for(guard, std::chrono::seconds(10), [this] { return iOpen; });
        iWaiting--;
        iChanged.notify_all();
    }
    // Waits until n actions wait at the gate.
    bool waitWaiting(uint32_t n) {
        std::unique_lock<std::mutex> guard(iMutex);
        return iChanged.wait_for(guard, std::chrono::seconds(10), [&] { return iWaiting >= n; });
    }

private:
    std::mutex iMutex;
    std::condition_variable iChanged;
    uint32_t iWaiting = 0;
    bool iOpen = false;
};

// An action that records the order in which actions ran, optionally waits at a gate or sleeps,
// and returns its outcome.
class TestAction : public TUJBActiveAction {
    BUX_CLASS(TestAction, TUJBActiveAction)

public:
    int32_t onExecutedBy_withAncillary(TUJCActiveScheduler* scheduler, BUXCDictionary* ancillary) override;
    void onPreparedBy(TUJCActiveScheduler* scheduler) override;
    void onDisposedBy(TUJCActiveScheduler* scheduler) override;

    static TestAction* action(int32_t outcome, ActionGate* gate = nullptr, uint32_t sleepMS = 0,
                              std::vector<int32_t>* order = nullptr, std::mutex* orderMutex = nullptr);

    int32_t mOutcome = 0;
    ActionGate* mGate = nullptr;
    uint32_t mSleepMS = 0;
    std::vector<int32_t>* mOrder = nullptr;  // the outcome is appended when the work runs
    std::mutex* mOrderMutex = nullptr;
    std::atomic<bool> mRan{false};
    std::atomic<bool> mSawAncillary{false};
    // Hook order as seen by the action: 'p' prepared, 'e' executed, 'x' disposed (flag cleared).
    std::string mHooks;
};

inline BUXTCode codeOf(uint32_t uid) { return BUXTCode::make(uid, 0, 0); }
