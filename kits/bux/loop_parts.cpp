/*
 * Hands work from other threads to a loop thread through a shared container and one pipe record. A
 * sender or poster adds its object and writes a command only when the count has become one; later
 * entries rely on that record, because the loop drains the container until it is empty. A send
 * then blocks until its message is resolved or its time runs out, while a post returns at once.
 */
#include "bux/loop_parts.h"

#include "bux/release_pool.h"

void BUXFLoopDrainPool() {
    if (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->sink();
}

bool BUXFLoopWriteCommand(BUXCPipe* pipe, uint32_t command, uint64_t argument) {
    BUXTLoopCommand record;
    memset(&record, 0, sizeof(record));
    record.mCommand = command;
    record.mArgument = argument;
    return pipe && pipe->send_bytesFrom(sizeof(record), &record) == sizeof(record);
}

BUXBObject* BUXFLoopNextWorksItem(BUXCObjectWorks* works) {
    for (;;) {
        // A null here may stand for a dropped entry rather than an empty queue, so pending()
        // decides whether to go on.
        if (BUXBObject* object = works->dequeue()) return object;
        if (works->pending() == 0 || !works->isEnabled()) return nullptr;
    }
}

bool BUXFLoopSendMessage(BUXCObjectWorks* sendWorks, BUXCPipe* pipe, uint32_t command, BUXCMessage* message,
                         bool timed, uint32_t ms) {
    BUXTRef<BUXCObjectWorks> works = BUXTRef<BUXCObjectWorks>::retain(sendWorks);  // held while waiting
    {
        BUXTObjectLockGuard guard(works);
        if (!works->submit(message)) return false;
        // Of two senders, the first sees a count of 1 and writes, the second sees 2 and relies on
        // that record. If the write fails the message is cancelled, since nothing would tell the
        // loop of it.
        if (works->count() == 1 && !BUXFLoopWriteCommand(pipe, command, 0)) {
            works->cancel(message);
            return false;
        }
    }
    if (timed ? works->await_withTimeout(message, ms) : works->await(message)) return true;
    BUXTObjectLockGuard guard(works);
    // Resolved between the end of the wait and now: it was delivered.
    if (!works->submitted(message)) return true;
    // Withdrawn while still queued; one already taken is delivered all the same.
    works->cancel(message);
    return false;
}

bool BUXFLoopPost(BUXBObject* owner, BUXCObjectList* posts, BUXCPipe* pipe, uint32_t command, BUXBObject* entry) {
    if (!entry) return false;
    BUXTObjectLockGuard guard(owner);
    if (posts->append(entry) != kBUXStatusOK) return false;
    if (posts->count() == 1 && !BUXFLoopWriteCommand(pipe, command, 0)) {
        // Unannounced, the entry would wait for a command no later poster writes.
        posts->removeTail();
        return false;
    }
    return true;
}

BUXTRef<BUXBObject> BUXFLoopTakePost(BUXBObject* owner, BUXCObjectList* posts) {
    BUXTObjectLockGuard guard(owner);
    // Retained before the removal, which may drop the last other reference.
    BUXTRef<BUXBObject> entry = BUXTRef<BUXBObject>::retain(posts->head());
    if (entry) posts->removeHead();
    return entry;
}

BUXTRef<BUXBObject> BUXFLoopPostEntry(BUXCMessage* message, BUXBObject* second) {
    BUXCObjectTuple* fresh = BUXCObjectTuple::alloc();
    return BUXTRef<BUXBObject>::adopt(fresh ? fresh->initWithObjects(message, second, nullptr) : nullptr);
}
