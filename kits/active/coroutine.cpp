#include "active/coroutine.h"

#include <new>

#include "bux/string.h"

BUX_IMPLEMENT_CLASS(TUJBActiveCoroutine);

// The binding. Scheduler and object are not retained (the object holds the coroutine while it
// is started, and the scheduler outlives its attachments); the label and the identifier are.
struct TUJBActiveCoroutine::Private {
    TUJCActiveScheduler* mScheduler = nullptr;
    BUXTRef<BUXCString> mLabel;
    TUJBActiveObject* mObject = nullptr;
    BUXTRef<BUXBObject> mIdentifier;
    bool mEnding = false;  // being destroyed: no more waits
};

TUJBActiveCoroutine* TUJBActiveCoroutine::initWithStackSize(uint64_t bytes) {
    if (!super::initWithStackSize(bytes)) return nullptr;
    iPrivate = new (std::nothrow) Private();
    if (!iPrivate) {
        release();
        return nullptr;
    }
    return this;
}

void TUJBActiveCoroutine::dealloc() {
    // The body ends while its binding is still intact, then the binding goes. A wait it begins
    // meanwhile is refused: it would leave a coroutine about to go on its object's lists.
    if (iPrivate) iPrivate->mEnding = true;
    if (isAlive()) BUXBCoroutine::quit();
    delete iPrivate;
    iPrivate = nullptr;
    super::dealloc();
}

void TUJBActiveCoroutine::onAttachedTo_as_withObject_andIdentifier(TUJCActiveScheduler* scheduler, BUXCString* label,
                                                                   TUJBActiveObject* object, BUXBObject* identifier) {
    if (!iPrivate) return;
    iPrivate->mScheduler = scheduler;
    iPrivate->mLabel.reset(label);
    iPrivate->mObject = object;
    iPrivate->mIdentifier.reset(identifier);
}

void TUJBActiveCoroutine::onDetached() {
    if (!iPrivate) return;
    iPrivate->mScheduler = nullptr;
    iPrivate->mLabel = nullptr;
    iPrivate->mObject = nullptr;
    iPrivate->mIdentifier = nullptr;
}

bool TUJBActiveCoroutine::await_in_count_argument_andAncillary(BUXTCode* code, const BUXTCode* codes, uint64_t count,
                                                               BUXBObject** argument, BUXCDictionary** ancillary) {
    TUJBActiveObject* bound = object();
    if (!bound || iPrivate->mEnding) return false;
    return bound->coroutine_await_in_count_argument_andAncillary(this, code, codes, count, argument, ancillary);
}

bool TUJBActiveCoroutine::await_argument_andAncillary(BUXTCode code, BUXBObject** argument,
                                                      BUXCDictionary** ancillary) {
    TUJBActiveObject* bound = object();
    if (!bound || iPrivate->mEnding) return false;
    return bound->coroutine_await_argument_andAncillary(this, code, argument, ancillary);
}

BUXBObject* TUJBActiveCoroutine::identifier() const { return iPrivate ? iPrivate->mIdentifier.get() : nullptr; }

TUJCActiveScheduler* TUJBActiveCoroutine::scheduler() const { return iPrivate ? iPrivate->mScheduler : nullptr; }

BUXCString* TUJBActiveCoroutine::label() const { return iPrivate ? iPrivate->mLabel.get() : nullptr; }

TUJBActiveObject* TUJBActiveCoroutine::object() const { return iPrivate ? iPrivate->mObject : nullptr; }
