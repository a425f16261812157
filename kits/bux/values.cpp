// The small value classes: the shared null, raw pointers and weak holders.
#include <atomic>

#include "bux/hash.h"
#include "bux/null.h"
#include "bux/pointer.h"
#include "bux/weak.h"

BUX_IMPLEMENT_CLASS(BUXCNull);
BUX_IMPLEMENT_CLASS(BUXCPointer, &BUXPComparable, &BUXPHashable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(BUXCWeak, &BUXPCopyable);

// --- BUXCNull ---

namespace {

std::atomic<BUXCNull*> gSharedNull{nullptr};

}  // namespace

BUXCNull* BUXCNull::null() {
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the finished object, and skips the class lock.
    BUXCNull* shared = gSharedNull.load(std::memory_order_acquire);
    if (shared) return shared;
    BUXTClass* cls = staticClass();
    cls->lock();
    // Tested again under the lock, because two threads may both have read null above; the second
    // must take the first one's object. If new_() gives null, the next call tries again.
    shared = gSharedNull.load(std::memory_order_relaxed);
    if (!shared) {
        shared = new_();
        gSharedNull.store(shared, std::memory_order_release);
    }
    cls->unlock();
    return shared;
}

void BUXCNull::exitHook() {
    // The exchange hands the pointer to one caller, so the reference is released once even if the
    // hook runs twice.
    BUXCNull* shared = gSharedNull.exchange(nullptr, std::memory_order_acq_rel);
    if (shared) shared->release();
}

// --- BUXCPointer ---

BUXCPointer* BUXCPointer::deepCopy() {
    BUXCPointer* fresh = static_cast<BUXCPointer*>(class_()->alloc());
    return fresh ? BUXFAutorelease(fresh->initWithCopy_deep(this, true)) : nullptr;
}

BUXCPointer* BUXCPointer::copy() {
    BUXCPointer* fresh = static_cast<BUXCPointer*>(class_()->alloc());
    return fresh ? BUXFAutorelease(fresh->initWithCopy_deep(this, false)) : nullptr;
}

// Compares the addresses as unsigned integers, since `<` on unrelated pointers guarantees no
// order. A null or foreign object sorts below any pointer holder, hence 1.
int32_t BUXCPointer::compareTo(BUXBObject* other) {
    if (!other || !other->isSubclassOfClass(staticClass())) return 1;
    uintptr_t a = reinterpret_cast<uintptr_t>(iValue);
    uintptr_t b = reinterpret_cast<uintptr_t>(static_cast<BUXCPointer*>(other)->iValue);
    return a < b ? -1 : (a > b ? 1 : 0);
}

uint32_t BUXCPointer::hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context) {
    return feed ? feed(context, &iValue, sizeof(iValue)) : 0;
}

uint32_t BUXCPointer::hashCode() { return BUXFComputeHashcode32(&iValue, sizeof(iValue)); }

// On a null or foreign source the receiver is released, so callers must continue with the returned
// pointer. The depth flag is ignored: a deep copy also shares the address, not a duplicate of what
// it points to.
BUXCPointer* BUXCPointer::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    iValue = static_cast<BUXCPointer*>(source)->iValue;
    return this;
}

BUXCPointer* BUXCPointer::initWithValue(void* value) {
    iValue = value;
    return this;
}

BUXCPointer* BUXCPointer::pointerWithValue(void* value) {
    BUXCPointer* p = alloc();
    return p ? BUXFAutorelease(p->initWithValue(value)) : nullptr;
}

// --- BUXCWeak ---

BUXCWeak* BUXCWeak::deepCopy() {
    BUXCWeak* fresh = static_cast<BUXCWeak*>(class_()->alloc());
    return fresh ? BUXFAutorelease(fresh->initWithCopy_deep(this, true)) : nullptr;
}

BUXCWeak* BUXCWeak::copy() {
    BUXCWeak* fresh = static_cast<BUXCWeak*>(class_()->alloc());
    return fresh ? BUXFAutorelease(fresh->initWithCopy_deep(this, false)) : nullptr;
}

BUXCWeak* BUXCWeak::initWithCopy_deep(BUXBObject* source, bool) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    // No retain here, even for a deep copy: the new holder does not prolong the object's life
    // either.
    iObject = static_cast<BUXCWeak*>(source)->iObject;
    return this;
}

BUXCWeak* BUXCWeak::initWithObject(BUXBObject* object) {
    iObject = object;
    return this;
}

BUXCWeak* BUXCWeak::weakWithObject(BUXBObject* object) {
    BUXCWeak* w = alloc();
    return w ? BUXFAutorelease(w->initWithObject(object)) : nullptr;
}
