// Active coroutines: coroutines that belong to one active object and run on its scheduler
// worker. The body (the subclass's `main`) waits for codes; when the scheduler delivers an
// awaited code to the object, the object resumes the coroutine with that delivery instead of
// running its own hook. A conversation (ask, wait for the answer, go on) is so written as
// straight-line code.
//
// The object starts (`TUJBActiveObject::startCoroutine_withLabel`), ceases and resumes its
// coroutines; this class keeps the binding to the object and forwards its waits there.
//
//     bool main() override {
//         BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();  // the body's own pool
//         BUXBObject* answer = nullptr;
//         if (await_argument_andAncillary(kAnswer, &answer, nullptr)) use(answer);
//         pool->release();
//         return true;
//     }
#pragma once

#include "active/object.h"
#include "bux/coroutine.h"

class TUJBActiveCoroutine : public BUXBCoroutine, public TUJTActiveCoroutine {
    BUX_CLASS(TUJBActiveCoroutine, BUXBCoroutine)

public:
    // Clears scheduler, label and object; releases and clears the identifier.
    void onDetached() override;
    // Binds the coroutine: the scheduler, the label it was started under, the object and the
    // object's identifier under that scheduler.
    void onAttachedTo_as_withObject_andIdentifier(TUJCActiveScheduler* scheduler, BUXCString* label,
                                                  TUJBActiveObject* object, BUXBObject* identifier) override;
    // Inside the body: waits for any of `count` codes. True when a delivery of one of them
    // resumed it (the delivered code, argument and ancillary in the outs, each may be null);
    // false when it was told to quit, the object refused the wait, or it is not attached.
    bool await_in_count_argument_andAncillary(BUXTCode* code, const BUXTCode* codes, uint64_t count,
                                              BUXBObject** argument, BUXCDictionary** ancillary);
    // Inside the body: waits for one code; the same results.
    bool await_argument_andAncillary(BUXTCode code, BUXBObject** argument, BUXCDictionary** ancillary);

    // The binding; all null while the coroutine is not attached.
    BUXBObject* identifier() const;
    TUJCActiveScheduler* scheduler() const;
    BUXCString* label() const;
    TUJBActiveObject* object() const;

    void dealloc() override;
    TUJBActiveCoroutine* initWithStackSize(uint64_t bytes) override;

    // --- as its object drives it ---
    BUXBObject* activeCoroutineObject() override { return this; }
    void boot() override { BUXBCoroutine::boot(); }
    void quit() override { BUXBCoroutine::quit(); }
    uint32_t awaitCode_argument_andAncillary(BUXTCode* code, BUXBObject** argument,
                                             BUXCDictionary** ancillary) override {
        return BUXBCoroutine::awaitCode_argument_andAncillary(code, argument, ancillary);
    }
    bool callWithCode_argument_andAncillary(BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary) override {
        return BUXBCoroutine::callWithCode_argument_andAncillary(code, argument, ancillary);
    }
    bool isRunning() const override { return BUXBCoroutine::isRunning(); }

private:
    struct Private;
    Private* iPrivate = nullptr;
};
