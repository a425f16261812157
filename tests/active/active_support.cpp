/*
 * Records what a scheduler delivers to a test's probe and counts a fault whenever a delivery
 * breaks the rules of entry. The attach hook stores the worker's thread first; each later hook or
 * touch then goes through enter(), which compares threads and claims mInside, and leave() gives it
 * back. Faults are only counted, so a test must read mFaults itself to fail on them. Gate::hold,
 * separately, is a delivered function that parks its worker on the gate carried by the argument.
 */
#include "active_support.h"

BUX_IMPLEMENT_CLASS(Probe);
BUX_IMPLEMENT_CLASS(GateBox);

void Probe::buxRegisterMethods(BUXTClass* cls) {
    BUX_ADD_METHOD(cls, Probe, touch);
    BUX_ADD_METHOD(cls, Probe, touchWith);
}

void Probe::enter() {
    bool expected = false;
    if (!mInside.compare_exchange_strong(expected, true)) mFaults++;
    if (!pthread_equal(mWorkerThread.load(), pthread_self())) mFaults++;
}

void Probe::leave() { mInside.store(false); }

void Probe::onAttachedTo_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                          BUXCDictionary*) {
    // Must come before enter(), which compares the calling thread with this value; a later
    // attachment replaces it, so re-attaching on another worker is no fault.
    mWorkerThread.store(pthread_self());
    enter();
    mCurrent.store(TUJCActiveScheduler::current());
    if (TUJCActiveScheduler::current() != scheduler) mFaults++;
    mIdentifier = identifier ? identifier->toChars() : "";
    mAttached++;
    leave();
}

void Probe::onDetachedOf_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                          BUXCDictionary* ancillary) {
    enter();
    if (TUJCActiveScheduler::current() != scheduler) mFaults++;
    mIdentifier = identifier ? identifier->toChars() : "";
    mLastAncillaryKey = ancillary ? "ancillary" : "";
    mDetached++;
    leave();
}

void Probe::onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                            BUXTCode code, BUXBObject*, BUXCDictionary*) {
    enter();
    if (TUJCActiveScheduler::current() != scheduler) mFaults++;
    mIdentifier = identifier ? identifier->toChars() : "";
    mCodes.push_back(code.mUid);
    mDirect++;
    leave();
}

void Probe::onScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler* scheduler, BUXBObject*,
                                                               BUXTCode, BUXBObject*, BUXCDictionary*,
                                                               BUXBObject* group) {
    enter();
    if (TUJCActiveScheduler::current() != scheduler || !group) mFaults++;
    mGrouped++;
    leave();
}

void Probe::touch() {
    enter();
    mTouched++;
    leave();
}

void Probe::touchWith(BUXBObject* argument) {
    enter();
    if (argument) mTouched += 10;
    leave();
}

bool Gate::hold(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject* argument,
                BUXCDictionary*, BUXBObject*) {
    // The cast is unchecked, so the argument has to be a GateBox whose mGate is set.
    static_cast<GateBox*>(argument)->mGate->block();
    return true;
}
