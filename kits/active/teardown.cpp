/*
 * Moves an object's last `dealloc` from a marked thread to a detached one, and counts such
 * teardowns so that others can wait for them. The mark is kept per thread; the count, its mutex
 * and its condition are shared. A teardown is counted before its thread is made and uncounted when
 * it ends or could not start.
 */
#include "active/teardown.h"

#include <pthread.h>
#include <time.h>

#include <cstdlib>

#include "bux/log.h"
#include "bux/object.h"
#include "bux/release_pool.h"

namespace {

thread_local bool tRuntimeThread = false;

// Teardowns under way on threads of their own. Plain pthread objects: nothing to destroy at exit,
// when the wait below still uses them.
pthread_mutex_t gDeferredLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gDeferredDone = PTHREAD_COND_INITIALIZER;
uint32_t gDeferred = 0;
pthread_once_t gAtExitOnce = PTHREAD_ONCE_INIT;

// How long the process, on its way out, waits for teardowns still under way.
constexpr uint32_t kExitWaitMS = 30000;

void awaitAtExit() { TUJFAwaitDeferredDeallocs(kExitWaitMS); }
void registerAtExit() { atexit(awaitAtExit); }

// This new thread carries no mark, so the object's `dealloc` gets false from
// `TUJFDeallocElsewhere` this time and runs through.
void* deferredDealloc(void* argument) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    static_cast<BUXBObject*>(argument)->dealloc();
    // The pool empties before the count falls, so waiters also wait for what the teardown
    // autoreleased.
    if (pool) pool->release();
    pthread_mutex_lock(&gDeferredLock);
    gDeferred--;
    pthread_cond_broadcast(&gDeferredDone);
    pthread_mutex_unlock(&gDeferredLock);
    return nullptr;
}

}  // namespace

void TUJFMarkRuntimeThread() { tRuntimeThread = true; }

bool TUJFOnRuntimeThread() { return tRuntimeThread; }

bool TUJFDeallocElsewhere(BUXBObject* object) {
    if (!tRuntimeThread || !object) return false;
    pthread_once(&gAtExitOnce, registerAtExit);
    pthread_mutex_lock(&gDeferredLock);
    // Counted first: a quick thread could otherwise take 1 from 0 and wrap the unsigned count.
    gDeferred++;
    pthread_mutex_unlock(&gDeferredLock);
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        started = pthread_create(&thread, &attributes, &deferredDealloc, object) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        BUXFLog("0x%p %s kept: no thread to end it on", static_cast<void*>(object), object->className());
        pthread_mutex_lock(&gDeferredLock);
        gDeferred--;
        pthread_cond_broadcast(&gDeferredDone);
        pthread_mutex_unlock(&gDeferredLock);
    }
    return true;
}

bool TUJFAwaitDeferredDeallocs(uint32_t ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // With 700000000 ns on the clock, 1500 ms gives 1200000000, carried to 2 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&gDeferredLock);
    while (gDeferred != 0) {
        if (pthread_cond_timedwait(&gDeferredDone, &gDeferredLock, &deadline) != 0) break;
    }
    // Read again, since the last teardown may end just as the wait times out.
    const bool none = gDeferred == 0;
    pthread_mutex_unlock(&gDeferredLock);
    return none;
}
