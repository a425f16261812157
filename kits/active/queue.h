// The active queue: for any number of queue identifiers, a first-in first-out queue of items
// that active objects deposit and later collect, and registrations of objects that want to be
// told when a queue stops being empty.
//
// A deposit that makes a queue go from empty to one item sends every registered notice for that
// queue, asynchronously, through the scheduler: a selector performed on the registered object
// with the registration's argument, or a code delivered with that argument. A notified object
// learns only that items wait; it collects them itself and hears again only after the queue was
// emptied and refilled. A notice the scheduler refuses (the object is not attached) is dropped;
// the item stays queued.
//
// The mailbox is the same service for mail (active/message.h), with `deposit` addressing a
// mail to its own target. Entries are made on first use and never removed. Every operation runs
// under the queue's lock, and notices are handed to the scheduler with it held (the queue's
// lock comes before the scheduler lock).
#pragma once

#include "bux/code.h"
#include "bux/object.h"
#include "bux/object_map.h"
#include "bux/stack_queue.h"

class BUXCObjectList;
class TUJCActiveMail;
class TUJCActiveScheduler;
struct TUJTActiveQueueInternals;

// One registration: whom to notify and how.
class TUJCActiveQueueTarget : public BUXBObject {
    BUX_CLASS(TUJCActiveQueueTarget, BUXBObject)

public:
    TUJCActiveQueueTarget* initWithIdentifier_selector_argument_priority(BUXBObject* identifier,
                                                                         BUXTSelector selector,
                                                                         BUXBObject* argument, uint8_t priority);
    TUJCActiveQueueTarget* initWithIdentifier_code_argument_priority(BUXBObject* identifier, BUXTCode code,
                                                                     BUXBObject* argument, uint8_t priority);

    BUXTRef<BUXBObject> iIdentifier;  // identifier or alias of an attached object
    BUXTCode iCode{};
    BUXTSelector iSelector = nullptr;  // null for a code notice
    BUXTRef<BUXBObject> iArgument;
    uint8_t iPriority = 0;
};

// One queue identifier's state.
class TUJCActiveQueueEntry : public BUXBObject {
    BUX_CLASS(TUJCActiveQueueEntry, BUXBObject)

public:
    TUJCActiveQueueEntry* init() override;

    BUXTRef<BUXCObjectMap> iTargets;  // identifier to notify -> its registration
    BUXTRef<BUXCObjectQueue> iMails;  // deposited items, oldest first
};

class TUJCActiveMailboxTarget : public TUJCActiveQueueTarget {
    BUX_CLASS(TUJCActiveMailboxTarget, TUJCActiveQueueTarget)
};

class TUJCActiveMailboxEntry : public TUJCActiveQueueEntry {
    BUX_CLASS(TUJCActiveMailboxEntry, TUJCActiveQueueEntry)
};

class TUJCActiveQueue : public BUXBObject {
    BUX_CLASS(TUJCActiveQueue, BUXBObject)

public:
    // Empties the identifier's queue; its registrations stay.
    void deplete(BUXBObject* identifier);
    // Every item, oldest first, in a new list handed to the current release pool; null when the
    // identifier has no entry.
    BUXCObjectList* collectAllFor(BUXBObject* identifier);
    // The oldest item into `item` (null when the queue is empty; the caller's reference, handed
    // to the current release pool); false when the identifier has no entry.
    bool collect_for(BUXBObject** item, BUXBObject* identifier);
    // Queues the item; the first item of an empty queue sends the notices. False for a null
    // identifier or when the item cannot be queued.
    bool deposit_for(BUXBObject* item, BUXBObject* identifier);
    // Removes the registration of `notified` for the queue; true when it existed.
    bool recall_for(BUXBObject* notified, BUXBObject* identifier);
    // Registers (or replaces) `notified`'s notice for the queue.
    bool notify_for_withSelector_argument_andPriority(BUXBObject* notified, BUXBObject* identifier,
                                                      BUXTSelector selector, BUXBObject* argument, uint8_t priority);
    bool notify_for_withSelector_argument(BUXBObject* notified, BUXBObject* identifier, BUXTSelector selector,
                                          BUXBObject* argument);
    bool notify_for_withCode_argument_andPriority(BUXBObject* notified, BUXBObject* identifier, BUXTCode code,
                                                  BUXBObject* argument, uint8_t priority);
    bool notify_for_withCode_argument(BUXBObject* notified, BUXBObject* identifier, BUXTCode code,
                                      BUXBObject* argument);
    void dealloc() override;
    TUJCActiveQueue* initWithScheduler(TUJCActiveScheduler* scheduler);

    static TUJCActiveQueue* queueWithScheduler(TUJCActiveScheduler* scheduler);

private:
    TUJTActiveQueueInternals* iInternals = nullptr;
};

class TUJCActiveMailbox : public BUXBObject {
    BUX_CLASS(TUJCActiveMailbox, BUXBObject)

public:
    // Deposits the mail for its own target; false for a mail without target.
    bool deposit(TUJCActiveMail* mail);
    void deplete(BUXBObject* identifier);
    BUXCObjectList* collectAllFor(BUXBObject* identifier);
    bool collect_for(BUXBObject** item, BUXBObject* identifier);
    bool deposit_for(BUXBObject* item, BUXBObject* identifier);
    bool recall_for(BUXBObject* notified, BUXBObject* identifier);
    bool notify_for_withSelector_argument_andPriority(BUXBObject* notified, BUXBObject* identifier,
                                                      BUXTSelector selector, BUXBObject* argument, uint8_t priority);
    bool notify_for_withCode_argument_andPriority(BUXBObject* notified, BUXBObject* identifier, BUXTCode code,
                                                  BUXBObject* argument, uint8_t priority);
    void dealloc() override;
    TUJCActiveMailbox* initWithScheduler(TUJCActiveScheduler* scheduler);

    static TUJCActiveMailbox* mailboxWithScheduler(TUJCActiveScheduler* scheduler);

private:
    TUJTActiveQueueInternals* iInternals = nullptr;
};
