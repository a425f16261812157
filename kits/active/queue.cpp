/*
 * Keeps one entry per queue identifier, pairing the items that wait with the registrations to
 * notify, and runs the queue and the mailbox on the same private record. Public methods of both
 * classes mostly forward to that record; the two differ in the entry and target classes they hand
 * to it at creation. Depositing and registering make a missing entry, while collecting, depleting
 * and recalling only look one up. A successful initWithScheduler must come before any other call,
 * because the forwarding methods use the record without testing it for null.
 */
#include "active/queue.h"

#include <new>

#include "active/message.h"
#include "active/scheduler.h"
#include "bux/list.h"
#include "bux/lock.h"
#include "bux/object_map.h"

BUX_IMPLEMENT_CLASS(TUJCActiveQueueTarget);
BUX_IMPLEMENT_CLASS(TUJCActiveQueueEntry);
BUX_IMPLEMENT_CLASS(TUJCActiveMailboxTarget);
BUX_IMPLEMENT_CLASS(TUJCActiveMailboxEntry);
BUX_IMPLEMENT_CLASS(TUJCActiveQueue);
BUX_IMPLEMENT_CLASS(TUJCActiveMailbox);

// The private record of a queue or a mailbox, and the operations both share. The entry and
// target classes tell the two apart.
struct TUJTActiveQueueInternals {
    // A plain back pointer, not a counted reference: the owner deletes this record in its dealloc,
    // and a counted reference would keep that dealloc from ever running.
    BUXBObject* mOwner = nullptr;
    BUXTRef<TUJCActiveScheduler> mScheduler;
    BUXTRef<BUXCLock> mLock;
    BUXTRef<BUXCObjectMap> mEntries;  // queue identifier -> entry
    BUXTClass* mEntryClass = nullptr;
    BUXTClass* mTargetClass = nullptr;

    // Holds the lock for one scope, so that each early return in the operations below unlocks. It
    // keeps only a raw pointer to the lock, so the record must outlive the guard.
    class Guard {
    public:
        explicit Guard(TUJTActiveQueueInternals* internals) : iLock(internals->mLock.get()) { iLock->lock(); }
        ~Guard() { iLock->unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        BUXCLock* iLock;
    };

    static TUJTActiveQueueInternals* make(BUXBObject* owner, TUJCActiveScheduler* scheduler, BUXTClass* entryClass,
                                          BUXTClass* targetClass) {
        auto* internals = new (std::nothrow) TUJTActiveQueueInternals();
        if (!internals) return nullptr;
        internals->mOwner = owner;
        internals->mScheduler.reset(scheduler);
        internals->mEntryClass = entryClass;
        internals->mTargetClass = targetClass;
        BUXCLock* lock = BUXCLock::alloc();
        internals->mLock = BUXTRef<BUXCLock>::adopt(lock ? lock->init() : nullptr);
        // The map is attempted only when the lock exists, so the single test of mEntries below
        // covers both failures.
        BUXCObjectMap* entries = internals->mLock ? BUXCObjectMap::alloc() : nullptr;
        internals->mEntries = BUXTRef<BUXCObjectMap>::adopt(entries ? entries->initWithCapacity(32) : nullptr);
        if (!internals->mEntries) {
            delete internals;
            return nullptr;
        }
        return internals;
    }

    // Call with the lock held. The entry is returned without a reference of its own; it stays
    // valid because nothing here takes an entry out of the map before the record is deleted.
    TUJCActiveQueueEntry* entryFor(BUXBObject* identifier) {
        return static_cast<TUJCActiveQueueEntry*>(mEntries->fetchForKey(identifier));
    }

    // The identifier's entry, made and stored on first use; null when that fails.
    TUJCActiveQueueEntry* entryMadeFor(BUXBObject* identifier) {
        // Call with the lock held, from the lookup to the store; otherwise two threads could both
        // miss the identifier and each store an entry, and what went into one of them would be
        // lost.
        TUJCActiveQueueEntry* entry = entryFor(identifier);
        if (entry) return entry;
        // The class handed to make decides whether a queue or a mailbox entry is made. It must
        // derive from TUJCActiveQueueEntry for the cast to hold.
        entry = static_cast<TUJCActiveQueueEntry*>(mEntryClass->alloc());
        entry = entry ? entry->init() : nullptr;
        if (!entry) return nullptr;
        uint32_t status = mEntries->store_forKey(entry, identifier);
        entry->release();  // the map holds it now, or nobody does
        return status == kBUXStatusOK ? entry : nullptr;
    }

    // An unknown identifier is left without an entry. After clearing, the next deposit counts as
    // the first again and sends the notices.
    void deplete(BUXBObject* identifier) {
        Guard guard(this);
        TUJCActiveQueueEntry* entry = entryFor(identifier);
        if (entry) entry->iMails->clear();
    }

    BUXCObjectList* collectAllFor(BUXBObject* identifier) {
        Guard guard(this);
        TUJCActiveQueueEntry* entry = entryFor(identifier);
        if (!entry) return nullptr;
        // An entry whose queue is empty gives an empty list, not null. When the list cannot be
        // made, nothing has been popped yet and the queue is unchanged.
        BUXCObjectList* list = BUXCObjectList::listWithCapacity(entry->iMails->count());
        if (!list) return nullptr;
        while (entry->iMails->count() > 0) {
            // Peek, append, then pop: an item leaves the queue only once the list has accepted it.
            // With three items and a failing third append, the list returns two and one stays
            // queued.
            BUXBObject* item = entry->iMails->peek();
            if (list->append(item) != kBUXStatusOK) break;  // what could not be moved stays queued
            entry->iMails->pop();
        }
        return list;
    }

    bool collect_for(BUXBObject** item, BUXBObject* identifier) {
        // Cleared before the lookup, so the caller reads null and not an old value when there is
        // no entry.
        if (item) *item = nullptr;
        Guard guard(this);
        TUJCActiveQueueEntry* entry = entryFor(identifier);
        if (!entry) return false;
        // The pop happens even when the caller passes no place for the item, which discards the
        // oldest one.
        BUXBObject* oldest = entry->iMails->pop();
        if (item) *item = oldest;
        // True says that the entry exists, not that an item came out. With one item queued, the
        // first call gives it, and the second also returns true but with a null item, so a loop
        // that empties the queue must test the item.
        return true;
    }

    bool deposit_for(BUXBObject* item, BUXBObject* identifier) {
        if (!identifier || !item) return false;
        // Held from the push to the last notice, so the count tested below is the one this push
        // produced and the registrations cannot change during the loop.
        Guard guard(this);
        TUJCActiveQueueEntry* entry = entryMadeFor(identifier);
        if (!entry || entry->iMails->push(item) != kBUXStatusOK) return false;
        // Only the step from 0 to 1 notifies. Depositing A, B and C into an empty queue gives
        // counts 1, 2 and 3, so A alone sends notices; after the queue is emptied, the next
        // deposit gives 1 and notifies again.
        if (entry->iMails->count() != 1) return true;
        BUXCObjectMap* targets = entry->iTargets.get();
        for (uint64_t i = 0, n = targets->count(); i < n; i++) {
            auto* target = static_cast<TUJCActiveQueueTarget*>(targets->fetchAtIndex(i));
            if (target->iSelector) {
                // Must stay asynchronous: a synchronous call would wait for the notified object
                // with the lock held, and that object needs the same lock to collect. The result
                // is ignored, so a refused notice changes neither the deposit's result nor the
                // remaining notices.
                mScheduler->schedule_withSelector_argument_async_priority(target->iIdentifier, target->iSelector,
                                                                          target->iArgument, true, target->iPriority);
            } else {
                mScheduler->schedule_withCode_argument_andAncillary_async_priority(
                    target->iIdentifier, target->iCode, target->iArgument, nullptr, true, target->iPriority);
            }
        }
        return true;
    }

    // Takes away the registration for this one queue only. A notice already handed to the
    // scheduler is not withdrawn and may still arrive afterwards.
    bool recall_for(BUXBObject* notified, BUXBObject* identifier) {
        Guard guard(this);
        TUJCActiveQueueEntry* entry = entryFor(identifier);
        return entry && entry->iTargets->removeForKey(notified) == kBUXStatusOK;
    }

    // Stores a registration made by `make` (which gets an allocated target of the right class).
    template <class Make>
    bool notify_for(BUXBObject* notified, BUXBObject* identifier, Make make) {
        if (!notified) return false;
        // Registering sends nothing by itself, even when items already wait; the notice goes out
        // at the next deposit into an empty queue. An entry made here stays even if a later step
        // fails.
        Guard guard(this);
        TUJCActiveQueueEntry* entry = entryMadeFor(identifier);
        if (!entry) return false;
        auto* target = static_cast<TUJCActiveQueueTarget*>(mTargetClass->alloc());
        target = target ? make(target) : nullptr;
        if (!target) return false;
        // Keyed by the notified object within this entry, so an object has one registration per
        // queue, and registrations for different queues do not affect each other.
        uint32_t status = entry->iTargets->store_forKey(target, notified);
        target->release();
        return status == kBUXStatusOK;
    }

    bool notifySelector(BUXBObject* notified, BUXBObject* identifier, BUXTSelector selector, BUXBObject* argument,
                        uint8_t priority) {
        // A null selector is refused because deposit_for reads it as the mark of a code notice and
        // would deliver an empty code instead.
        if (!selector) return false;
        // Capturing by reference is enough, since notify_for calls the lambda before it returns
        // and does not keep it.
        return notify_for(notified, identifier, [&](TUJCActiveQueueTarget* target) {
            return target->initWithIdentifier_selector_argument_priority(notified, selector, argument, priority);
        });
    }

    bool notifyCode(BUXBObject* notified, BUXBObject* identifier, BUXTCode code, BUXBObject* argument,
                    uint8_t priority) {
        return notify_for(notified, identifier, [&](TUJCActiveQueueTarget* target) {
            return target->initWithIdentifier_code_argument_priority(notified, code, argument, priority);
        });
    }
};

// --- TUJCActiveQueueTarget ---

TUJCActiveQueueTarget* TUJCActiveQueueTarget::initWithIdentifier_selector_argument_priority(BUXBObject* identifier,
                                                                                            BUXTSelector selector,
                                                                                            BUXBObject* argument,
                                                                                            uint8_t priority) {
    if (!super::init()) return nullptr;
    iIdentifier.reset(identifier);
    // The non-null selector makes deposit_for take the selector path; iCode keeps its empty
    // default.
    iSelector = selector;
    iArgument.reset(argument);
    iPriority = priority;
    return this;
}

// Leaves iSelector at its null default, which is how deposit_for recognises a code notice.
TUJCActiveQueueTarget* TUJCActiveQueueTarget::initWithIdentifier_code_argument_priority(BUXBObject* identifier,
                                                                                        BUXTCode code,
                                                                                        BUXBObject* argument,
                                                                                        uint8_t priority) {
    if (!super::init()) return nullptr;
    iIdentifier.reset(identifier);
    iCode = code;
    iArgument.reset(argument);
    iPriority = priority;
    return this;
}

// --- TUJCActiveQueueEntry ---

TUJCActiveQueueEntry* TUJCActiveQueueEntry::init() {
    if (!super::init()) return nullptr;
    BUXCObjectMap* targets = BUXCObjectMap::alloc();
    iTargets = BUXTRef<BUXCObjectMap>::adopt(targets ? targets->initWithCapacity(8) : nullptr);
    BUXCObjectQueue* mails = iTargets ? BUXCObjectQueue::alloc() : nullptr;
    iMails = BUXTRef<BUXCObjectQueue>::adopt(mails ? mails->initWithCapacity(16) : nullptr);
    // Covers the targets map too, because the item queue is attempted only when that map exists.
    // Methods of the record can therefore use both members of a stored entry without null tests.
    if (!iMails) {
        release();
        return nullptr;
    }
    return this;
}

// --- TUJCActiveQueue ---

TUJCActiveQueue* TUJCActiveQueue::initWithScheduler(TUJCActiveScheduler* scheduler) {
    if (!super::init()) return nullptr;
    iInternals = scheduler ? TUJTActiveQueueInternals::make(this, scheduler, TUJCActiveQueueEntry::staticClass(),
                                                            TUJCActiveQueueTarget::staticClass())
                           : nullptr;
    // A null scheduler and a record that could not be made end the same way: the new object is
    // released and the caller gets null.
    if (!iInternals) {
        release();
        return nullptr;
    }
    return this;
}

// The result belongs to the current release pool, so a caller that keeps the queue must retain it.
TUJCActiveQueue* TUJCActiveQueue::queueWithScheduler(TUJCActiveScheduler* scheduler) {
    TUJCActiveQueue* queue = alloc();
    return BUXFAutorelease(queue ? queue->initWithScheduler(scheduler) : nullptr);
}

void TUJCActiveQueue::dealloc() {
    // Also runs after a failed init, when the pointer is null and the delete does nothing. The
    // lock is not taken, so no other thread may still be inside an operation.
    delete iInternals;
    iInternals = nullptr;
    super::dealloc();
}

void TUJCActiveQueue::deplete(BUXBObject* identifier) { iInternals->deplete(identifier); }

BUXCObjectList* TUJCActiveQueue::collectAllFor(BUXBObject* identifier) { return iInternals->collectAllFor(identifier); }

bool TUJCActiveQueue::collect_for(BUXBObject** item, BUXBObject* identifier) {
    return iInternals->collect_for(item, identifier);
}

bool TUJCActiveQueue::deposit_for(BUXBObject* item, BUXBObject* identifier) {
    return iInternals->deposit_for(item, identifier);
}

bool TUJCActiveQueue::recall_for(BUXBObject* notified, BUXBObject* identifier) {
    return iInternals->recall_for(notified, identifier);
}

bool TUJCActiveQueue::notify_for_withSelector_argument_andPriority(BUXBObject* notified, BUXBObject* identifier,
                                                                   BUXTSelector selector, BUXBObject* argument,
                                                                   uint8_t priority) {
    return iInternals->notifySelector(notified, identifier, selector, argument, priority);
}

bool TUJCActiveQueue::notify_for_withSelector_argument(BUXBObject* notified, BUXBObject* identifier,
                                                       BUXTSelector selector, BUXBObject* argument) {
    // Priority 0 is the default for registrations that name none.
    return notify_for_withSelector_argument_andPriority(notified, identifier, selector, argument, 0);
}

bool TUJCActiveQueue::notify_for_withCode_argument_andPriority(BUXBObject* notified, BUXBObject* identifier,
                                                               BUXTCode code, BUXBObject* argument,
                                                               uint8_t priority) {
    return iInternals->notifyCode(notified, identifier, code, argument, priority);
}

bool TUJCActiveQueue::notify_for_withCode_argument(BUXBObject* notified, BUXBObject* identifier, BUXTCode code,
                                                   BUXBObject* argument) {
    return notify_for_withCode_argument_andPriority(notified, identifier, code, argument, 0);
}

// --- TUJCActiveMailbox ---

TUJCActiveMailbox* TUJCActiveMailbox::initWithScheduler(TUJCActiveScheduler* scheduler) {
    if (!super::init()) return nullptr;
    // The mailbox classes derive from the queue's entry and target classes, which keeps the casts
    // in the shared record valid.
    iInternals = scheduler ? TUJTActiveQueueInternals::make(this, scheduler, TUJCActiveMailboxEntry::staticClass(),
                                                            TUJCActiveMailboxTarget::staticClass())
                           : nullptr;
    if (!iInternals) {
        release();
        return nullptr;
    }
    return this;
}

TUJCActiveMailbox* TUJCActiveMailbox::mailboxWithScheduler(TUJCActiveScheduler* scheduler) {
    TUJCActiveMailbox* mailbox = alloc();
    return BUXFAutorelease(mailbox ? mailbox->initWithScheduler(scheduler) : nullptr);
}

void TUJCActiveMailbox::dealloc() {
    delete iInternals;
    iInternals = nullptr;
    super::dealloc();
}

bool TUJCActiveMailbox::deposit(TUJCActiveMail* mail) {
    // A mail without a target passes a null identifier, which the record's deposit_for refuses
    // before it takes the lock.
    return mail && iInternals->deposit_for(mail, mail->target());
}

void TUJCActiveMailbox::deplete(BUXBObject* identifier) { iInternals->deplete(identifier); }

BUXCObjectList* TUJCActiveMailbox::collectAllFor(BUXBObject* identifier) {
    return iInternals->collectAllFor(identifier);
}

bool TUJCActiveMailbox::collect_for(BUXBObject** item, BUXBObject* identifier) {
    return iInternals->collect_for(item, identifier);
}

// Queues under the identifier given here and does not look at a mail's own target, so the two may
// differ.
bool TUJCActiveMailbox::deposit_for(BUXBObject* item, BUXBObject* identifier) {
    return iInternals->deposit_for(item, identifier);
}

bool TUJCActiveMailbox::recall_for(BUXBObject* notified, BUXBObject* identifier) {
    return iInternals->recall_for(notified, identifier);
}

bool TUJCActiveMailbox::notify_for_withSelector_argument_andPriority(BUXBObject* notified, BUXBObject* identifier,
                                                                     BUXTSelector selector, BUXBObject* argument,
                                                                     uint8_t priority) {
    return iInternals->notifySelector(notified, identifier, selector, argument, priority);
}

bool TUJCActiveMailbox::notify_for_withCode_argument_andPriority(BUXBObject* notified, BUXBObject* identifier,
                                                                 BUXTCode code, BUXBObject* argument,
                                                                 uint8_t priority) {
    return iInternals->notifyCode(notified, identifier, code, argument, priority);
}
