/*
 * Builds the four services as one unit and undoes a partly built one through the same dealloc that
 * ends a complete one.
 */
#include "active/runtime.h"

#include <cinttypes>

#include "active/teardown.h"
#include "bux/log.h"

BUX_IMPLEMENT_CLASS(TUJBActiveRuntime);
BUX_IMPLEMENT_CLASS(TUJCActiveRuntime);

TUJBActiveRuntime* TUJBActiveRuntime::initWithSetup(const TUJTActiveRuntimeSetup* setup) {
    if (!super::init()) return nullptr;
    if (!setup) {
        release();
        return nullptr;
    }
    // Every service is attempted, also after one failed.
    TUJCActiveScheduler* scheduler = TUJCActiveScheduler::alloc();
    iScheduler = BUXTRef<TUJCActiveScheduler>::adopt(scheduler ? scheduler->initWithSetup(&setup->mScheduler) : nullptr);
    TUJCActiveQueue* queue = TUJCActiveQueue::alloc();
    iQueue = BUXTRef<TUJCActiveQueue>::adopt(queue ? queue->initWithScheduler(iScheduler) : nullptr);
    TUJCActiveOffloader* offloader = TUJCActiveOffloader::alloc();
    iOffloader = BUXTRef<TUJCActiveOffloader>::adopt(
        offloader ? offloader->initWithScheduler_andSetup(iScheduler, &setup->mOffloader) : nullptr);
    TUJCActiveTimer* timer = TUJCActiveTimer::alloc();
    iTimer = BUXTRef<TUJCActiveTimer>::adopt(timer ? timer->initWithScheduler(iScheduler) : nullptr);
    // One test after all four attempts: a failed scheduler also shows up here as a failed queue,
    // whose init refuses a null scheduler.
    if (!iScheduler || !iQueue || !iOffloader || !iTimer) {
        BUXFLog("some's wrong %" PRIxPTR, reinterpret_cast<uintptr_t>(iOffloader.get()));
        // Leads to dealloc with some services possibly null, which is why the scheduler is tested
        // there before detachAll.
        release();
        return nullptr;
    }
    return this;
}

void TUJBActiveRuntime::dealloc() {
    // When this returns true, nothing more may be torn down in this call.
    if (TUJFDeallocElsewhere(this)) return;
    // Detach hooks run while the timer, queue and offloader still exist.
    if (iScheduler) iScheduler->detachAll();
    iTimer = nullptr;
    iQueue = nullptr;
    iOffloader = nullptr;
    // Goes last because the other three were made on it.
    iScheduler = nullptr;
    super::dealloc();
}

TUJCActiveRuntime* TUJCActiveRuntime::runtimeWithSetup(const TUJTActiveRuntimeSetup* setup) {
    TUJCActiveRuntime* runtime = alloc();
    // The cast holds because initWithSetup returns the object it was called on, allocated here as
    // TUJCActiveRuntime.
    return BUXFAutorelease(runtime ? static_cast<TUJCActiveRuntime*>(runtime->initWithSetup(setup)) : nullptr);
}
