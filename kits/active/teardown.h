// Teardown kept off the runtime's own threads.
//
// The scheduler, the runtime, the offloader and the substrate end by waiting for the runtime's
// threads: detaching every object waits for each worker to serve its part, and stopping a
// worker joins its thread. Run on one of those threads, that wait never ends (a worker waits
// for itself) or, where the thread cannot join itself, frees a worker that is still running.
// Their last reference may still be let go there: a message, a work item or a tick that
// retained one of them is released by the thread that served it. Such an object's `dealloc`
// begins by asking `TUJFDeallocElsewhere`, which sends it `dealloc` again on a thread of its
// own and tells the caller to return at once.
#pragma once

#include <cstdint>

class BUXBObject;

// Marks the calling thread as one of the runtime's own (scheduler, offloader, timer and pacer
// workers and the substrate's operative call it as they start) for the rest of its life.
void TUJFMarkRuntimeThread();
// True on a thread marked by TUJFMarkRuntimeThread.
bool TUJFOnRuntimeThread();

// On one of the runtime's threads, hands the object (whose count has reached 0) to a new
// thread that sends it `dealloc` inside a release pool, and answers true: the caller returns
// without touching the object again. Elsewhere it answers false and the caller goes on. When no
// thread can be made the object is kept for good (logged): a leak is harmless, a teardown on the
// thread it waits for is not.
bool TUJFDeallocElsewhere(BUXBObject* object);

// Waits at most `ms` until every teardown handed off so far has ended; true when none is left.
// The process waits for them (up to a bound) on its way out as well.
bool TUJFAwaitDeferredDeallocs(uint32_t ms);
