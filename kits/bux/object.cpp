/*
 * Supplies the behaviour an object has until its class overrides it: counting for marked objects,
 * a lock made on demand, class queries and identity-based hashing and ordering. Queries go through
 * the virtual class_(), so they answer for the instance's actual class even though the code sits
 * in the root. Protocol operations default to a refusal, and the initializers among them also
 * release the receiver.
 */
#include "bux/object.h"

#include "bux/release_pool.h"

// Built on the first call, so a subclass can ask for its superclass's descriptor during static
// initialization in whatever order that runs. The descriptor is never deleted and outlives static
// destruction.
BUXTClass* BUXBObject::staticClass() {
    static BUXTClass* cls = new BUXTClass("BUXBObject", nullptr, &BUXBObject::buxAllocAny, {&BUXPObject});
    return cls;
}
static BUXTClass* const bux_registered_BUXBObject = BUXBObject::staticClass();

BUXBObject::~BUXBObject() {
    delete iLock.load(std::memory_order_acquire);
}

// --- reference counting ---

// The default custom counting: the count without its mark, changed as for unmarked objects.
BUXBObject* BUXBObject::customRetain() {
    uint32_t count = iRetainCount.load(std::memory_order_relaxed);
    // A failed exchange reloads count, so the test for 0 is repeated on the fresh value before
    // each attempt. The mark is masked out of the test but kept by the addition: 0x80000001
    // becomes 0x80000002.
    do {
        if ((count & ~kBUXCountCustom) == 0) return nullptr;
    } while (!iRetainCount.compare_exchange_weak(count, count + 1, std::memory_order_relaxed,
                                                 std::memory_order_relaxed));
    return this;
}

void BUXBObject::customRelease() {
    uint32_t count = iRetainCount.load(std::memory_order_relaxed);
    do {
        if ((count & ~kBUXCountCustom) == 0) return;
    } while (!iRetainCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed));
    // count still holds the value from before the exchange, so a masked 1 means this call dropped
    // the last reference. The acquire-release exchange makes other threads' earlier releases
    // visible before teardown.
    if ((count & ~kBUXCountCustom) == 1) dealloc();
}

BUXBObject* BUXBObject::autorelease() {
    return BUXCAutoreleasePool::staticPush(this);
}

// The object is gone when this returns, so an override calls it last and touches no field
// afterwards.
void BUXBObject::dealloc() {
    delete this;
}

// --- the per-object lock ---

std::recursive_mutex* BUXBObject::lockInstance() const {
    std::recursive_mutex* lock = iLock.load(std::memory_order_acquire);
    if (lock) return lock;
    auto* fresh = new std::recursive_mutex();
    // Threads racing on first use may each build a mutex, but only one is installed. The strong
    // form matters: a spurious failure would leave lock null, while a real one loads the winner's
    // mutex into it.
    if (iLock.compare_exchange_strong(lock, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return fresh;
    }
    delete fresh;  // another thread installed one first
    return lock;
}

// The mutex is recursive, so a thread may lock again while holding it and must unlock as many
// times.
void BUXBObject::objectLock() const { lockInstance()->lock(); }
void BUXBObject::objectUnlock() const { lockInstance()->unlock(); }
bool BUXBObject::objectTryLock() const { return lockInstance()->try_lock(); }

// --- class queries and selectors ---

const char* BUXBObject::className() const { return class_()->className(); }

bool BUXBObject::respondsToSelector(BUXTSelector sel) const {
    return class_()->respondsToSelector(sel);
}

BUXTImplementation BUXBObject::methodForSelector(BUXTSelector sel) const {
    return class_()->instanceMethodForSelector(sel);
}

bool BUXBObject::conformsToProtocol(const BUXTProtocol* protocol) const {
    return class_()->conformsToProtocol(protocol);
}

BUXBObject* BUXBObject::isOfClass(const BUXTClass* cls) {
    return class_() == cls ? this : nullptr;
}

bool BUXBObject::isSubclassOfClass(const BUXTClass* cls) const {
    return class_()->isSubclassOfClass(cls);
}

// Null can mean that no operation was found or that the operation itself returned null;
// respondsToSelector tells them apart. The shorter forms pass null for the arguments they lack.
BUXBObject* BUXBObject::performSelector_withObject_withObject(BUXTSelector sel, BUXBObject* a, BUXBObject* b) {
    BUXTImplementation imp = methodForSelector(sel);
    return imp ? imp(this, a, b) : nullptr;
}

BUXBObject* BUXBObject::performSelector_withObject(BUXTSelector sel, BUXBObject* a) {
    return performSelector_withObject_withObject(sel, a, nullptr);
}

BUXBObject* BUXBObject::performSelector(BUXTSelector sel) {
    return performSelector_withObject_withObject(sel, nullptr, nullptr);
}

// --- protocol defaults ---

BUXCString* BUXBObject::toString() { return nullptr; }

// Consumes the receiver as a failed initializer does, so a class that adopts copying replaces this
// without calling it.
BUXBObject* BUXBObject::initWithCopy_deep(BUXBObject*, bool) {
    release();
    return nullptr;
}

uint32_t BUXBObject::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    const BUXBObject* self = this;
    return feed ? feed(context, &self, sizeof(self)) : 0;
}

// Folds the address into 32 bits, dropping the low four: 0x1000 and 0x1010 give 0x100 and 0x101.
// Multiplying by an odd number then spreads the bits and keeps distinct folded values distinct.
uint32_t BUXBObject::hashCode() {
    uint64_t bits = reinterpret_cast<uintptr_t>(this);
    return static_cast<uint32_t>((bits >> 4) ^ (bits >> 32)) * 2654435761u;
}

// Compares addresses as integers, because ordering unrelated pointers directly is unspecified. The
// order holds only while both objects live, and a null argument gives 1.
int32_t BUXBObject::compareTo(BUXBObject* other) {
    if (this == other) return 0;
    return reinterpret_cast<uintptr_t>(this) < reinterpret_cast<uintptr_t>(other) ? -1 : 1;
}

bool BUXBObject::encodeWithCoder(BUXBEncoder*) { return false; }

BUXBObject* BUXBObject::initWithCoder(BUXBDecoder*) {
    release();
    return nullptr;
}

bool BUXBObject::invokeInvocation(BUXCInvocation*) { return false; }
bool BUXBObject::invokeSelector_withObject(BUXTSelector, BUXBObject*) { return false; }
bool BUXBObject::invokeSelector(BUXTSelector) { return false; }
