// Helpers of the active-object tests: a probe object that records what reaches it and checks
// that it is only ever entered on its own worker, one item at a time; a gate that holds a
// worker until the test opens it; and small waits with generous limits.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "active/object.h"
#include "active/scheduler.h"
#include "bux/dictionary.h"
#include "bux/release_pool.h"
#include "bux/string.h"

// A release pool for the scope (test threads other than main have none).
class ScopedPool {
public:
    ScopedPool() : iPool(BUXCAutoreleasePool::new_()) {}
    ~ScopedPool() {
        if (iPool) iPool->release();
    }
    ScopedPool(const ScopedPool&) = delete;
    ScopedPool& operator=(const ScopedPool&) = delete;

private:
    BUXCAutoreleasePool* iPool;
};

// Polls the condition every millisecond for at most `seconds`; true when it held.
template <class F>
bool eventually(F condition, double seconds = 10.0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An active object that records every entry point and hook call, and checks on each that it
// runs on the worker that attached it and that no other entry is under way.
class Probe : public TUJBActiveObject {
    BUX_CLASS(Probe, TUJBActiveObject)

public:
    void onAttachedTo_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                       BUXCDictionary* ancillary) override;
    void onDetachedOf_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                       BUXCDictionary* ancillary) override;
    void onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                         BUXTCode code, BUXBObject* argument,
                                                         BUXCDictionary* ancillary) override;
    void onScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                            BUXTCode code, BUXBObject* argument,
                                                            BUXCDictionary* ancillary, BUXBObject* group) override;
    // Performed by selector: counts.
    void touch();
    void touchWith(BUXBObject* argument);
    static void buxRegisterMethods(BUXTClass* cls);

    // Marks entry; records a fault when the object is entered twice at once or off its worker.
    void enter();
    void leave();

    static Probe* probe() { return BUXFAutorelease(Probe::new_()); }

    std::atomic<uint32_t> mAttached{0};
    std::atomic<uint32_t> mDetached{0};
    std::atomic<uint32_t> mDirect{0};
    std::atomic<uint32_t> mGrouped{0};
    std::atomic<uint32_t> mTouched{0};
    std::atomic<uint32_t> mFaults{0};
    std::atomic<bool> mInside{false};
    std::atomic<pthread_t> mWorkerThread{};
    std::atomic<TUJCActiveScheduler*> mCurrent{nullptr};

    // Written and read on the worker only.
    std::vector<uint32_t> mCodes;  // uid of every direct code, in order
    std::string mIdentifier;       // the identifier given to the last hook
    std::string mLastAncillaryKey;
};

// A function delivery that blocks its worker until the gate opens (at most 10 s).
class Gate {
public:
    // Blocks the worker that runs it; pass `this` as the argument of a function delivery.
    static bool hold(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject* argument,
                     BUXCDictionary*, BUXBObject*);
    void open() {
        std::lock_guard<std::mutex> guard(iMutex);
        iOpen = true;
        iChanged.notify_all();
    }
    // Waits until a worker is held.
    bool waitHeld() {
        std::unique_lock<std::mutex> guard(iMutex);
        return iChanged.wait_for(guard, std::chrono::seconds(10), [this] { return iHeld; });
    }
    void block() {
        std::unique_lock<std::mutex> guard(iMutex);
        iHeld = true;
        iChanged.notify_all();
        iChanged.wait_for(guard, std::chrono::seconds(10), [this] { return iOpen; });
    }

private:
    std::mutex iMutex;
    std::condition_variable iChanged;
    bool iHeld = false;
    bool iOpen = false;
};

// Carries a gate through a delivery's argument.
class GateBox : public BUXBObject {
    BUX_CLASS(GateBox, BUXBObject)

public:
    Gate* mGate = nullptr;
    static GateBox* with(Gate* gate) {
        GateBox* box = BUXFAutorelease(GateBox::new_());
        box->mGate = gate;
        return box;
    }
};

inline TUJCActiveScheduler* makeScheduler(uint32_t threads, uint32_t spins = 0, uint32_t mask = 0) {
    TUJTActiveSchedulerSetup setup = {threads, mask, spins, nullptr, nullptr, nullptr};
    return TUJCActiveScheduler::schedulerWithSetup(&setup);
}

inline BUXCString* str(const char* text) { return BUXCString::stringWithChars(text); }
inline BUXCString* strf(const char* prefix, uint32_t n) {
    return BUXCString::stringWithFormat("%s%u", prefix, n);
}
