// The console shell's program-wide state.
#include <mutex>

#include "app/shell.h"
#include "bux/release_pool.h"

// Keeps the shell's shared globals and passes the watcher and queued objects between threads under
// locks.
std::atomic<bool> gQuit{false};
std::atomic<bool> gRead{false};
BUXCString* gReadString = nullptr;
BUXCObjectQueue* gExecsQueue = nullptr;
BUXCObjectQueue* gRLoadQueue = nullptr;
BUXCFSWatcher* gFSWatcher = nullptr;
QORTShell gShell;

namespace {
std::mutex gWatcherLock;
}

BUXCFSWatcher* QORFWatcher() {
    std::lock_guard<std::mutex> guard(gWatcherLock);
    // Retained while still locked, or QORFSetWatcher could release the last reference first.
    if (gFSWatcher) gFSWatcher->retain();
    return gFSWatcher;
}

void QORFSetWatcher(BUXCFSWatcher* watcher) {
    BUXCFSWatcher* previous;
    {
        std::lock_guard<std::mutex> guard(gWatcherLock);
        if (watcher) watcher->retain();
        previous = gFSWatcher;
        gFSWatcher = watcher;
    }
    // Released after the new one was retained, so storing the same watcher twice is harmless, and
    // outside the lock, so teardown cannot deadlock on it.
    if (previous) previous->release();
}

bool QORFQueuePush(BUXCObjectQueue* queue, BUXBObject* object) {
    if (!queue || !object) return false;
    BUXTObjectLockGuard guard(queue);
    return queue->push(object) == kBUXStatusOK;
}

BUXBObject* QORFQueuePop(BUXCObjectQueue* queue) {
    // Tested before the guard, which locks the queue itself.
    if (!queue) return nullptr;
    BUXTObjectLockGuard guard(queue);
    return queue->pop();
}
