// The active runtime: the four services that active objects share, made from one setup record
// and torn down together. The scheduler comes first, then the queue, the offloader and the
// timer, all on that scheduler. Destroying the runtime first detaches every object (each detach
// hook runs while the other services still exist), then releases the timer, the queue, the
// offloader and the scheduler, in that order.
#pragma once

#include "active/offloader.h"
#include "active/queue.h"
#include "active/scheduler.h"
#include "active/timer.h"

// Read at creation, not kept.
struct TUJTActiveRuntimeSetup {
    TUJTActiveSchedulerSetup mScheduler;
    TUJTActiveOffloaderSetup mOffloader;
};

class TUJBActiveRuntime : public BUXBObject {
    BUX_CLASS(TUJBActiveRuntime, BUXBObject)

public:
    // The runtime's own references; callers that keep them retain them.
    TUJCActiveQueue* queue() const { return iQueue.get(); }
    TUJCActiveTimer* timer() const { return iTimer.get(); }
    TUJCActiveOffloader* offloader() const { return iOffloader.get(); }
    TUJCActiveScheduler* scheduler() const { return iScheduler.get(); }
    void dealloc() override;
    // Null (after a log line) when any of the four services cannot be made.
    TUJBActiveRuntime* initWithSetup(const TUJTActiveRuntimeSetup* setup);

private:
    BUXTRef<TUJCActiveScheduler> iScheduler;
    BUXTRef<TUJCActiveOffloader> iOffloader;
    BUXTRef<TUJCActiveTimer> iTimer;
    BUXTRef<TUJCActiveQueue> iQueue;
};

class TUJCActiveRuntime : public TUJBActiveRuntime {
    BUX_CLASS(TUJCActiveRuntime, TUJBActiveRuntime)

public:
    static TUJCActiveRuntime* runtimeWithSetup(const TUJTActiveRuntimeSetup* setup);
};
