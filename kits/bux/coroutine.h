// Stackful coroutines. A BUXBCoroutine runs its body (the subclass's `main`) on a stack of its
// own and passes control back and forth with whoever switches into it, on the caller's thread.
//
// - `boot` switches in for the first time; the body runs until it awaits (or yields or ends).
// - `callWithCode_argument_andAncillary` resumes a waiting body with a code, an argument and an
//   ancillary dictionary (retained for the duration of the call); `quit` resumes it with the
//   state kBUXCoroutineQuit, which asks the body to end.
// - Inside the body, `awaitCode_argument_andAncillary` and `yield` switch back to the caller and
//   tell, once resumed, the state they were switched in with.
//
// The body runs `main` over and over: a pass that returns true ends the body, and so does a pass
// that returns false while the state is kBUXCoroutineQuit. An ended coroutine is no longer
// alive; calls and quits on it do nothing.
//
// Each thread that takes part has a record in a thread slot that names what runs on the thread
// right now (its own record, or the running coroutine's), so coroutines may call coroutines. The
// coroutine's current release pool travels with it: while the body runs, the thread's current
// pool is the coroutine's (none until the body makes one), and the caller's comes back on return.
#pragma once

#include "bux/code.h"
#include "bux/object.h"

class BUXCDictionary;
struct BUXTCoroutineRecord;

// The state word a switch carries into the coroutine.
enum : uint32_t {
    kBUXCoroutineIdle = 0,
    kBUXCoroutineCall = 1,
    kBUXCoroutineBoot = 2,
    kBUXCoroutineQuit = 3,
};

class BUXBCoroutine : public BUXBObject {
    BUX_CLASS(BUXBCoroutine, BUXBObject)

public:
    // One pass of the body; true when the body has finished. The base has nothing to do.
    virtual bool main();

    // Inside the body: switches back to the caller; when switched in again, copies the code,
    // argument and ancillary of the switch to the outs (each may be null) and returns the state.
    // The argument and ancillary stay valid until the body switches out again. Called anywhere
    // else (not from this coroutine's own body) it does not switch and returns kBUXCoroutineQuit.
    uint32_t awaitCode_argument_andAncillary(BUXTCode* code, BUXBObject** argument, BUXCDictionary** ancillary);
    // Inside the body: switches back to the caller and returns the state it is resumed with.
    uint32_t yield();
    bool isAlive() const;
    // True while the coroutine is switched in on the calling thread: its body runs now, or a
    // coroutine it switched into does. Such a coroutine cannot be switched into, nor freed.
    bool isRunning() const;
    // Resumes the body with kBUXCoroutineQuit; nothing when it is not alive.
    void quit();
    // The first switch into the coroutine, with kBUXCoroutineBoot.
    void boot();
    // Resumes the body with kBUXCoroutineCall; false (and no switch) when it is not alive.
    bool callWithCode_argument_andAncillary(BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary);
    bool callWithCode_andArgument(BUXTCode code, BUXBObject* argument);
    bool callWithCode(BUXTCode code);
    bool call();
    // Quits an alive coroutine first; frees the stack and the record.
    void dealloc() override;
    // The designated initializer: a stack of at least `bytes` (whole pages; a size below one
    // pointer gives the default of 262144 pointer-sized words). Null when the coroutine runtime
    // did not start, or the record or the stack cannot be made.
    virtual BUXBCoroutine* initWithStackSize(uint64_t bytes);
    // A stack of one page.
    BUXBCoroutine* init() override;

    // The lowest usable address and the usable size of the stack (the guard pages lie below).
    void* stackBase() const;
    size_t stackSize() const;

    // The coroutine running on the calling thread, or nothing.
    static BUXBCoroutine* caller();
    // Makes the calling thread's record (entry count 1), or counts one more entry; false when
    // the record cannot be allocated.
    static bool enter();
    // Counts one entry less; at zero, while no coroutine runs on the thread, frees the thread's
    // record and clears the slot.
    static void leave();

private:
    // Switches into the coroutine with a state; false when it is not done (see the callers).
    bool switchIn(uint32_t state, BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary);

    BUXTCoroutineRecord* iRecord = nullptr;
};

// Start-up and exit hooks of the coroutine runtime: make and delete the thread key of the slot.
void initCoroutine();
void exitCoroutine();
