#include "bux/coroutine.h"

#include <cstdlib>

#include "bux/coroutine_context.h"
#include "bux/dictionary.h"
#include "bux/log.h"
#include "bux/release_pool.h"
#include "bux/thread.h"

BUX_IMPLEMENT_CLASS(BUXBCoroutine);

// One per coroutine, and one per thread that takes part (owner null, no stack).
struct BUXTCoroutineRecord {
    uint32_t entryCount;          // a thread's record: `enter` calls not yet left
    BUXBCoroutine* owner;         // null on a thread's record
    bool alive;                   // the body is between its start and its end
    coro_context context;         // where the record's code was last suspended
    coro_stack stack;             // none on a thread's record
    BUXTCode code;                // code of the last call
    BUXBObject* argument;         // argument of the last call, retained during the call
    BUXCDictionary* ancillary;    // ancillary of the last call, retained during the call
    uint32_t state;               // the state word of the last switch in
    BUXCAutoreleasePool* releasePool;  // the coroutine's current pool while it is suspended
    BUXTCoroutineRecord* caller;  // who switched in, while the coroutine runs
};

namespace {

// The thread slot: the record of whatever runs on the thread right now.
BUXTThreadKey gCoroutineKey = nullptr;
uint32_t gCoroutineErr = kBUXStatusFailure;

BUXTCoroutineRecord* currentRecord() {
    return static_cast<BUXTCoroutineRecord*>(BUXFThreadKeyFetch(gCoroutineKey));
}

// A thread's record is freed when the thread ends (the slot then holds the thread's own record:
// every coroutine has switched back before its thread can end).
void threadRecordEnded(void* value) {
    auto* record = static_cast<BUXTCoroutineRecord*>(value);
    if (record && !record->owner) {
        coro_destroy(&record->context);
        free(record);
    }
}

BUXTCoroutineRecord* makeThreadRecord() {
    auto* record = static_cast<BUXTCoroutineRecord*>(calloc(1, sizeof(BUXTCoroutineRecord)));
    if (!record) return nullptr;
    BUXTClass* cls = BUXBCoroutine::staticClass();
    cls->lock();
    coro_create(&record->context, nullptr, nullptr, nullptr, 0);
    cls->unlock();
    BUXFThreadKeyStore(gCoroutineKey, record);
    return record;
}

// The thread's own record below whatever runs now.
BUXTCoroutineRecord* threadRecordOf(BUXTCoroutineRecord* record) {
    while (record && record->owner && record->caller) record = record->caller;
    return record && !record->owner ? record : nullptr;
}

// The body of every coroutine, on its own stack, with its record as argument.
void BUXBCoroutineFunc(void* argument) {
    auto* record = static_cast<BUXTCoroutineRecord*>(argument);
    record->alive = true;
    for (;;) {
        if (record->owner->main()) {
            record->state = kBUXCoroutineQuit;
            break;
        }
        if (record->state == kBUXCoroutineQuit) break;
    }
    record->alive = false;
    // Ended: every later switch in returns at once.
    for (;;) coro_switch(&record->context, &record->caller->context);
}

// After the thread priority bounds (103): the coroutine key.
__attribute__((constructor(104))) void buxCoroutineStartup() { initCoroutine(); }
__attribute__((destructor(104))) void buxCoroutineExit() { exitCoroutine(); }

}  // namespace

void initCoroutine() {
    gCoroutineKey = BUXFThreadKeyCreate(&threadRecordEnded);
    gCoroutineErr = gCoroutineKey ? kBUXStatusOK : kBUXStatusFailure;
}

void exitCoroutine() {
    if (gCoroutineErr != kBUXStatusOK) return;
    BUXFThreadKeyDelete(gCoroutineKey);
    gCoroutineKey = nullptr;
    gCoroutineErr = kBUXStatusFailure;
}

// --- life cycle ---

BUXBCoroutine* BUXBCoroutine::initWithStackSize(uint64_t bytes) {
    if (gCoroutineErr != kBUXStatusOK) {
        BUXFLog("0x%p BUXBCoroutine runtime cannot be created!", static_cast<void*>(this));
        release();
        return nullptr;
    }
    if (!super::init()) return nullptr;
    auto* record = static_cast<BUXTCoroutineRecord*>(calloc(1, sizeof(BUXTCoroutineRecord)));
    if (!record) {
        release();
        return nullptr;
    }
    record->owner = this;
    record->state = kBUXCoroutineQuit;
    iRecord = record;
    uint64_t words = bytes / sizeof(void*);
    if (words > SIZE_MAX || !coro_stack_alloc(&record->stack, static_cast<size_t>(words))) {
        release();
        return nullptr;
    }
    BUXTClass* cls = staticClass();
    cls->lock();
    coro_create(&record->context, &BUXBCoroutineFunc, record, record->stack.sptr, record->stack.ssze);
    cls->unlock();
    return this;
}

BUXBCoroutine* BUXBCoroutine::init() { return initWithStackSize(1024); }

void BUXBCoroutine::dealloc() {
    if (BUXTCoroutineRecord* record = iRecord) {
        if (record->alive) quit();
        // Pools the body left behind (it did not end, or ended without draining them).
        if (record->releasePool) {
            BUXCAutoreleasePool* saved = BUXCAutoreleasePool::swapWith(record->releasePool);
            while (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->release();
            BUXCAutoreleasePool::swapWith(saved);
            record->releasePool = nullptr;
        }
        coro_destroy(&record->context);
        coro_stack_free(&record->stack);
        free(record);
        iRecord = nullptr;
    }
    super::dealloc();
}

bool BUXBCoroutine::main() { return true; }

// --- switching in ---

bool BUXBCoroutine::switchIn(uint32_t state, BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary) {
    BUXTCoroutineRecord* record = iRecord;
    if (!record) return false;
    if (state != kBUXCoroutineBoot && !record->alive) return false;
    // Never into a coroutine that is running already (itself, or one down the caller chain).
    if (isRunning()) return false;
    BUXTCoroutineRecord* current = currentRecord();
    if (!current) {
        if (state == kBUXCoroutineQuit) return false;
        current = makeThreadRecord();
        if (!current) return false;
    }
    BUXCAutoreleasePool* callerPool = BUXCAutoreleasePool::swapWith(record->releasePool);
    record->caller = current;
    if (state == kBUXCoroutineCall) {
        if (argument) argument->retain();
        if (ancillary) ancillary->retain();
        record->argument = argument;
        record->ancillary = ancillary;
        record->code = code;
    }
    record->state = state;
    BUXFThreadKeyStore(gCoroutineKey, record);

    coro_switch(&current->context, &record->context);

    BUXFThreadKeyStore(gCoroutineKey, current);
    record->releasePool = BUXCAutoreleasePool::swapWith(callerPool);
    record->caller = nullptr;
    if (state == kBUXCoroutineCall) {
        BUXBObject* oldArgument = record->argument;
        BUXCDictionary* oldAncillary = record->ancillary;
        record->argument = nullptr;
        record->ancillary = nullptr;
        if (oldArgument) oldArgument->release();
        if (oldAncillary) oldAncillary->release();
    }
    record->state = kBUXCoroutineIdle;
    return true;
}

void BUXBCoroutine::boot() { switchIn(kBUXCoroutineBoot, BUXTCode{}, nullptr, nullptr); }

void BUXBCoroutine::quit() { switchIn(kBUXCoroutineQuit, BUXTCode{}, nullptr, nullptr); }

bool BUXBCoroutine::callWithCode_argument_andAncillary(BUXTCode code, BUXBObject* argument,
                                                       BUXCDictionary* ancillary) {
    return switchIn(kBUXCoroutineCall, code, argument, ancillary);
}

bool BUXBCoroutine::callWithCode_andArgument(BUXTCode code, BUXBObject* argument) {
    return callWithCode_argument_andAncillary(code, argument, nullptr);
}

bool BUXBCoroutine::callWithCode(BUXTCode code) { return callWithCode_argument_andAncillary(code, nullptr, nullptr); }

bool BUXBCoroutine::call() { return callWithCode_argument_andAncillary(BUXTCode{}, nullptr, nullptr); }

// --- inside the body ---

uint32_t BUXBCoroutine::awaitCode_argument_andAncillary(BUXTCode* code, BUXBObject** argument,
                                                        BUXCDictionary** ancillary) {
    BUXTCoroutineRecord* record = iRecord;
    if (!record || !record->caller || currentRecord() != record) return kBUXCoroutineQuit;
    coro_switch(&record->context, &record->caller->context);
    if (code) *code = record->code;
    if (argument) *argument = record->argument;
    if (ancillary) *ancillary = record->ancillary;
    return record->state;
}

uint32_t BUXBCoroutine::yield() {
    BUXTCoroutineRecord* record = iRecord;
    if (!record || !record->caller || currentRecord() != record) return kBUXCoroutineQuit;
    coro_switch(&record->context, &record->caller->context);
    return record->state;
}

bool BUXBCoroutine::isAlive() const { return iRecord && iRecord->alive; }

bool BUXBCoroutine::isRunning() const {
    if (!iRecord || gCoroutineErr != kBUXStatusOK) return false;
    for (BUXTCoroutineRecord* r = currentRecord(); r; r = r->caller) {
        if (r == iRecord) return true;
    }
    return false;
}

void* BUXBCoroutine::stackBase() const { return iRecord ? iRecord->stack.sptr : nullptr; }

size_t BUXBCoroutine::stackSize() const { return iRecord ? iRecord->stack.ssze : 0; }

// --- the thread slot ---

BUXBCoroutine* BUXBCoroutine::caller() {
    BUXTCoroutineRecord* record = currentRecord();
    return record ? record->owner : nullptr;
}

bool BUXBCoroutine::enter() {
    BUXTCoroutineRecord* current = currentRecord();
    if (!current) {
        current = makeThreadRecord();
        if (!current) return false;
        current->entryCount = 1;
        return true;
    }
    if (BUXTCoroutineRecord* thread = threadRecordOf(current)) thread->entryCount++;
    return true;
}

void BUXBCoroutine::leave() {
    BUXTCoroutineRecord* current = currentRecord();
    if (!current) return;
    BUXTCoroutineRecord* thread = threadRecordOf(current);
    if (!thread) return;
    if (thread->entryCount > 0) thread->entryCount--;
    if (thread->entryCount == 0 && current == thread) {
        BUXFThreadKeyStore(gCoroutineKey, nullptr);
        coro_destroy(&thread->context);
        free(thread);
    }
}
