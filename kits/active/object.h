// Active objects: the objects that live on a scheduler (active/scheduler.h). An attached
// object belongs to one worker thread of its scheduler and receives its attachment, every
// delivery and its detachment there, one item at a time. The scheduler calls the entry points
// (`when...`); the base class does its bookkeeping and then calls the matching hook (`on...`),
// which subclasses override.
//
// For every scheduler it is attached to, the object keeps a context: the identifier it is
// attached under, the coroutines it started and the coroutines that wait for a code. A code
// delivered to the object first resumes the coroutines that wait for it; the hook runs only when
// none waits. While the object is attached to one scheduler at a time its context sits in a
// single field; from the moment a second scheduler attaches it, every context sits in a shelf
// keyed by the scheduler.
#pragma once

#include "bux/code.h"
#include "bux/object.h"
#include "bux/object_map.h"
#include "bux/object_table.h"

class BUXCDictionary;
class BUXCString;
class TUJBActiveObject;
class TUJCActiveScheduler;

// A coroutine as its active object drives it. The active coroutine class implements this
// interface (besides deriving from the coroutine base) and answers `activeCoroutineObject` with
// itself; the object keeps that object in its tables and calls the operations below, always on
// the worker thread that owns it.
class TUJTActiveCoroutine {
public:
    // The coroutine as an object (retained by the tables that hold it).
    virtual BUXBObject* activeCoroutineObject() = 0;
    // Binds the coroutine to the scheduler, its label, the object and its identifier.
    virtual void onAttachedTo_as_withObject_andIdentifier(TUJCActiveScheduler* scheduler, BUXCString* label,
                                                          TUJBActiveObject* object, BUXBObject* identifier) = 0;
    // Unbinds it.
    virtual void onDetached() = 0;
    // First switch into the coroutine: its body runs to its first wait.
    virtual void boot() = 0;
    // Resumes a suspended coroutine so that its pending wait returns the quit state (3).
    virtual void quit() = 0;
    // Inside the body: suspends until resumed; fills the outs (each may be null) with what it
    // was resumed with and returns the state (1 call, 2 boot, 3 quit).
    virtual uint32_t awaitCode_argument_andAncillary(BUXTCode* code, BUXBObject** argument,
                                                     BUXCDictionary** ancillary) = 0;
    // Resumes a suspended coroutine with a code; returns when it suspends again or ends.
    // False when the coroutine is no longer alive.
    virtual bool callWithCode_argument_andAncillary(BUXTCode code, BUXBObject* argument,
                                                    BUXCDictionary* ancillary) = 0;
    // True while the coroutine runs on the calling thread (its body, or a coroutine it switched
    // into): it can then be neither told to quit nor let go.
    virtual bool isRunning() const { return false; }

protected:
    ~TUJTActiveCoroutine() = default;
};

// The state of an active object towards one scheduler.
class TUJCActiveObjectContext : public BUXBObject {
    BUX_CLASS(TUJCActiveObjectContext, BUXBObject)

public:
    // Takes the coroutine off the first waiting list that holds it (a list emptied by this
    // leaves the index), then out of the started coroutines.
    void forgetCoroutine(TUJTActiveCoroutine* coroutine);
    void dealloc() override;
    // Stores the scheduler (not retained) and the identifier (retained); makes the waiting
    // index (16) and the coroutine map (8).
    TUJCActiveObjectContext* initWithScheduler_andIdentifier(TUJCActiveScheduler* scheduler, BUXBObject* identifier);

    TUJCActiveScheduler* iScheduler = nullptr;
    BUXTRef<BUXBObject> iIdentifier;
    // Code to the list (BUXCObjectList) of the coroutines waiting for it, in the order in which
    // they began to wait; a list exists only while it holds a coroutine.
    BUXTRef<BUXCObjectIndex> iWaiting;
    // Label to coroutine, for every coroutine started under this context.
    BUXTRef<BUXCObjectMap> iCoroutines;
};

class TUJBActiveObject : public BUXBObject {
    BUX_CLASS(TUJBActiveObject, BUXBObject)

public:
    // --- hooks for subclasses; empty here ---
    // A code delivered to a group the object belongs to.
    virtual void onScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler* scheduler,
                                                                     BUXBObject* identifier, BUXTCode code,
                                                                     BUXBObject* argument, BUXCDictionary* ancillary,
                                                                     BUXBObject* group);
    // A code delivered to the object itself or to every object.
    virtual void onScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler* scheduler,
                                                                  BUXBObject* identifier, BUXTCode code,
                                                                  BUXBObject* argument, BUXCDictionary* ancillary);
    // After the object was detached.
    virtual void onDetachedOf_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                               BUXCDictionary* ancillary);
    // After the object was attached.
    virtual void onAttachedTo_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                               BUXCDictionary* ancillary);

    template <class D>
    static void buxRegisterHooks(BUXTClass* cls) {
        BUX_ADD_HOOK(cls, D, TUJBActiveObject, onScheduledBy_as_withCode_argument_andAncillary_in);
        BUX_ADD_HOOK(cls, D, TUJBActiveObject, onScheduledBy_as_withCode_argument_andAncillary);
        BUX_ADD_HOOK(cls, D, TUJBActiveObject, onDetachedOf_as_withAncillary);
        BUX_ADD_HOOK(cls, D, TUJBActiveObject, onAttachedTo_as_withAncillary);
    }

    // --- entry points, called by the scheduler on the owning worker ---
    // A group delivery: resumes the coroutines waiting for the code, else the group hook.
    virtual void whenScheduledBy_as_withCode_argument_andAncillary_in(TUJCActiveScheduler* scheduler,
                                                                       BUXBObject* identifier, BUXTCode code,
                                                                       BUXBObject* argument, BUXCDictionary* ancillary,
                                                                       BUXBObject* group);
    // A direct delivery: resumes the coroutines waiting for the code, else the hook.
    virtual void whenScheduledBy_as_withCode_argument_andAncillary(TUJCActiveScheduler* scheduler,
                                                                    BUXBObject* identifier, BUXTCode code,
                                                                    BUXBObject* argument, BUXCDictionary* ancillary);
    // Takes the scheduler's context out, tells its waiting coroutines to quit, then the hook.
    virtual void whenDetachedOf_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                 BUXCDictionary* ancillary);
    // Records a context for the scheduler, then the hook.
    virtual void whenAttachedTo_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                                 BUXCDictionary* ancillary);

    // --- coroutines; called on the owning worker by the object or its coroutines ---
    // The coroutine waits for any of `count` codes; the delivered code goes to `code`. False
    // when it was told to quit or could not be registered.
    bool coroutine_await_in_count_argument_andAncillary(TUJTActiveCoroutine* coroutine, BUXTCode* code,
                                                        const BUXTCode* codes, uint64_t count,
                                                        BUXBObject** argument, BUXCDictionary** ancillary);
    // The coroutine waits for one code. False when it was told to quit or could not be
    // registered.
    bool coroutine_await_argument_andAncillary(TUJTActiveCoroutine* coroutine, BUXTCode code,
                                               BUXBObject** argument, BUXCDictionary** ancillary);
    // Tells every waiting coroutine to quit and unbinds it; started coroutines keep their labels.
    void ceaseAllCoroutines();
    // Tells a started coroutine to quit and forgets it (its label is free again). False when
    // there is no such coroutine, or when it is the one running (a body ends by returning).
    bool ceaseCoroutineWithLabel(BUXCString* label);
    bool ceaseCoroutine(TUJTActiveCoroutine* coroutine);
    // Stores the coroutine under the label, binds it and boots it. False when the label or the
    // coroutine is already in use.
    bool startCoroutine_withLabel(TUJTActiveCoroutine* coroutine, BUXCString* label);

    void dealloc() override;
    TUJBActiveObject* init() override;

    // The context kept for the scheduler, retained for the caller, or null.
    BUXTRef<TUJCActiveObjectContext> contextForScheduler(TUJCActiveScheduler* scheduler);

private:
    struct Private;
    // The context for the coroutine operations: the single one, else the one of the scheduler
    // whose worker calls.
    BUXTRef<TUJCActiveObjectContext> currentContext();
    // Resumes the coroutines waiting for the code; true when any was resumed.
    bool resumeWaiting(TUJCActiveScheduler* scheduler, BUXTCode code, BUXBObject* argument,
                       BUXCDictionary* ancillary);

    Private* iPrivate = nullptr;
};
