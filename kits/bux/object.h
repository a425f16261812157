// The root object: reference counting, the per-object lock, class queries, textual forms and
// performing operations by selector. Every class of the program derives from BUXBObject.
//
// Creation is two-phase: `X::alloc()` gives a zero-initialised instance with count 1 (or nothing),
// and an initializer (`init`, `initWithCapacity`, ...) returns the object or nothing; an
// initializer that fails releases its instance itself. Class factories hand their result to the
// current release pool. Teardown is `dealloc`, which ends with the superclass's `dealloc`; the
// root's `dealloc` deletes the object. Constructors and destructors stay trivial: fields are held
// in members that release themselves (BUXTRef).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "bux/object_memory.h"
#include "bux/runtime.h"
#include "bux/status.h"

class BUXCString;
class BUXCStringBuilder;
class BUXBEncoder;
class BUXBDecoder;
class BUXCGuid;
class BUXCInvocation;

// A hash feed function: (context, bytes, count) → the running hash held in the context.
typedef uint32_t (*BUXTHashFeedFunction)(void* context, const void* bytes, uint64_t count);

// Declares the class-related members of a class. Put it first in the class body.
#define BUX_CLASS(Class_, Super_)                                                        \
public:                                                                                  \
    typedef Super_ super;                                                                \
    static BUXTClass* staticClass();                                                     \
    BUXTClass* class_() const override { return staticClass(); }                         \
    static Class_* alloc() {                                                             \
        return static_cast<Class_*>(BUXBObject::buxAllocated(new (std::nothrow) Class_())); \
    }                                                                                    \
    static Class_* new_() {                                                              \
        Class_* bux_obj_ = alloc();                                                      \
        return bux_obj_ ? static_cast<Class_*>(bux_obj_->init()) : nullptr;              \
    }                                                                                    \
    static BUXBObject* buxAllocAny() { return alloc(); }                                 \
                                                                                         \
private:

// The same for a class that cannot be instantiated (it has pure virtual operations).
#define BUX_ABSTRACT_CLASS(Class_, Super_)                                               \
public:                                                                                  \
    typedef Super_ super;                                                                \
    static BUXTClass* staticClass();                                                     \
    BUXTClass* class_() const override { return staticClass(); }                         \
    static BUXBObject* buxAllocAny() { return nullptr; }                                 \
                                                                                         \
private:

// Defines the class descriptor and registers the class under its name before main runs.
// The variadic arguments are the protocols the class adopts (`&BUXPEncodable`, ...).
#define BUX_IMPLEMENT_CLASS(Class_, ...)                                                 \
    BUXTClass* Class_::staticClass() {                                                   \
        static BUXTClass* bux_cls_ = BUXBObject::buxMakeClass<Class_>(#Class_, {__VA_ARGS__}); \
        return bux_cls_;                                                                 \
    }                                                                                    \
    static BUXTClass* const bux_registered_##Class_ = Class_::staticClass()

// Instance memory comes from the small per-thread blocks (BUXTSmallBlockNew); `delete` passes the
// size of the instance's own class back.
class BUXBObject : public BUXTSmallBlockNew {
public:
    typedef BUXBObject super;

    // --- class operations (the type-independent ones live on BUXTClass) ---
    static BUXTClass* staticClass();
    static BUXBObject* alloc() { return buxAllocated(new (std::nothrow) BUXBObject()); }
    static BUXBObject* new_() {
        BUXBObject* o = alloc();
        return o ? o->init() : nullptr;
    }
    static BUXBObject* buxAllocAny() { return alloc(); }

    // --- instance operations of the root ---
    BUXCString* description();
    virtual uint32_t toStringBuilder(BUXCStringBuilder* builder);
    virtual BUXCStringBuilder* toStringBuilder();
    const char* toChars();
    virtual BUXCString* toString();

    BUXBObject* performSelector_withObject_withObject(BUXTSelector sel, BUXBObject* a, BUXBObject* b);
    BUXBObject* performSelector_withObject(BUXTSelector sel, BUXBObject* a);
    BUXBObject* performSelector(BUXTSelector sel);
    BUXTImplementation methodForSelector(BUXTSelector sel) const;
    bool respondsToSelector(BUXTSelector sel) const;
    bool conformsToProtocol(const BUXTProtocol* protocol) const;
    // The receiver when its class is exactly the given class, else nothing.
    BUXBObject* isOfClass(const BUXTClass* cls);
    bool isSubclassOfClass(const BUXTClass* cls) const;
    virtual const char* className() const;
    // Reference counting is inline and not virtual. Only a holder of a reference retains or
    // releases an object, so while a thread retains, the count it reads cannot reach 0 under it:
    // retain is one atomic increment, release one atomic decrement, and the release of the last
    // reference (the count reads 1: nobody else holds the object) needs no atomic
    // read-modify-write at all. A class whose instances answer differently (literal strings,
    // release pools) marks them with kBUXCountCustom and overrides the custom* operations, which
    // are then called instead. So does a class whose instances may be retained by a thread that
    // holds no reference, one that finds them in a table that does not retain them (tickers, open
    // store files): the default custom operations are compare-and-swap loops, so such a retain
    // gives nothing once the count has reached 0, whatever thread released it.
    uint32_t retainCount() const {
        uint32_t count = iRetainCount.load(std::memory_order_acquire);
        return (count & kBUXCountCustom) ? customRetainCount() : count;
    }
    virtual BUXBObject* autorelease();
    // Drops one reference; the object is sent `dealloc` when the count drops from 1. A count
    // already at 0 (the object is being deallocated) stays 0, so `dealloc` never runs twice.
    void release() {
        uint32_t count = iRetainCount.load(std::memory_order_acquire);
        if (count == 1) {
            // The caller's is the only reference: no other thread can change the count.
            iRetainCount.store(0, std::memory_order_relaxed);
            dealloc();
            return;
        }
        if (count == 0) return;
        if (count & kBUXCountCustom) {
            customRelease();
            return;
        }
        if (iRetainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) dealloc();
    }
    // Adds a reference and gives the receiver; gives nothing when the count has reached 0 (the
    // object is being deallocated).
    BUXBObject* retain() {
        uint32_t count = iRetainCount.load(std::memory_order_relaxed);
        if (count == 0) return nullptr;
        if (count & kBUXCountCustom) return customRetain();
        iRetainCount.fetch_add(1, std::memory_order_relaxed);
        return this;
    }
    virtual BUXBObject* init() { return this; }
    virtual void dealloc();
    virtual BUXTClass* class_() const { return staticClass(); }

    // --- protocol operations, answered by the classes that adopt the protocol ---
    // BUXPCopyable
    virtual BUXBObject* deepCopy() { return nullptr; }
    virtual BUXBObject* copy() { return nullptr; }
    virtual BUXBObject* initWithCopy_deep(BUXBObject* source, bool deep);
    // BUXPHashable; the root hashes its identity.
    virtual uint32_t hashCodeWithFunction_andContext(BUXTHashFeedFunction feed, void* context);
    virtual uint32_t hashCode();
    // BUXPComparable; the root compares identities.
    virtual int32_t compareTo(BUXBObject* other);
    // BUXPEncodable
    virtual bool encodeWithCoder(BUXBEncoder* coder);
    virtual BUXBObject* initWithCoder(BUXBDecoder* coder);
    // BUXPDisposable
    virtual bool recycle() { return false; }
    virtual bool dispose() { return false; }
    virtual bool isDisposed() { return false; }
    // BUXPInvocable
    virtual bool invokeInvocation(BUXCInvocation* invocation);
    virtual bool invokeSelector_withObject(BUXTSelector sel, BUXBObject* object);
    virtual bool invokeSelector(BUXTSelector sel);
    // BUXPUniqueable
    virtual BUXCGuid* guid() { return nullptr; }
    virtual void setName(BUXCString*) {}
    virtual BUXCString* name() { return nullptr; }

    // --- the per-object lock: recursive, tied to the object, made on first use ---
    void objectLock() const;
    void objectUnlock() const;
    bool objectTryLock() const;

    // --- runtime plumbing used by the class macros ---
    // The count starts at 1 (member initialiser): nothing else to do but pass the instance on.
    static BUXBObject* buxAllocated(BUXBObject* fresh) { return fresh; }
    template <class D>
    static BUXTClass* buxMakeClass(const char* name, std::initializer_list<const BUXTProtocol*> protocols);
    // Hooks a subclass family may introduce: see BUX_ADD_HOOK.
    template <class D>
    static void buxRegisterHooks(BUXTClass*) {}
    // Operations a class makes performable by selector: see BUX_ADD_METHOD.
    static void buxRegisterMethods(BUXTClass*) {}

protected:
    // The count bit of objects whose counting is their class's own (see retain).
    static constexpr uint32_t kBUXCountCustom = 0x80000000u;
    struct BUXTCustomCount {};

    BUXBObject() = default;
    // For instances made at compile time that count their own way (literal strings).
    constexpr explicit BUXBObject(BUXTCustomCount) : iRetainCount(kBUXCountCustom | 1) {}
    virtual ~BUXBObject();
    BUXBObject(const BUXBObject&) = delete;
    BUXBObject& operator=(const BUXBObject&) = delete;

    // Count access for classes that manage their own lifetime (reused objects); the custom mark
    // stays as it is.
    void buxSetRetainCount(uint32_t count) {
        uint32_t mark = iRetainCount.load(std::memory_order_relaxed) & kBUXCountCustom;
        iRetainCount.store(mark | count, std::memory_order_relaxed);
    }
    // Marks the receiver as counting its own way: from now on retain, release and retainCount
    // call the custom operations. Done once, before the object is shared.
    void buxMarkCustomCount() { iRetainCount.fetch_or(kBUXCountCustom, std::memory_order_relaxed); }
    // What a marked object answers; the defaults count as unmarked objects do, but with
    // compare-and-swap loops that never raise a count of 0, for objects found without a reference.
    virtual BUXBObject* customRetain();
    virtual void customRelease();
    virtual uint32_t customRetainCount() const {
        return iRetainCount.load(std::memory_order_acquire) & ~kBUXCountCustom;
    }

private:
    std::recursive_mutex* lockInstance() const;

    // The lock before the count: on 64-bit processors the count then ends the root's data four
    // bytes short of its size, and a subclass whose first field is a 32-bit word places it in that
    // room (tail padding) instead of after it, which keeps many small objects a size class lower.
    mutable std::atomic<std::recursive_mutex*> iLock{nullptr};
    std::atomic<uint32_t> iRetainCount{1};
};

template <class D>
BUXTClass* BUXBObject::buxMakeClass(const char* name, std::initializer_list<const BUXTProtocol*> protocols) {
    BUXTClass* cls = new BUXTClass(name, D::super::staticClass(), &D::buxAllocAny, protocols);
    if (&D::buxRegisterMethods != &D::super::buxRegisterMethods) D::buxRegisterMethods(cls);
    D::template buxRegisterHooks<D>(cls);
    return cls;
}

// Locks an object's own lock for the guard's lifetime.
class BUXTObjectLockGuard {
public:
    explicit BUXTObjectLockGuard(const BUXBObject* object) : iObject(object) { iObject->objectLock(); }
    ~BUXTObjectLockGuard() { iObject->objectUnlock(); }
    BUXTObjectLockGuard(const BUXTObjectLockGuard&) = delete;
    BUXTObjectLockGuard& operator=(const BUXTObjectLockGuard&) = delete;

private:
    const BUXBObject* iObject;
};

// An owning reference: retains on copy, releases on destruction. It never changes a count that
// the object model makes visible beyond what the equivalent manual retain/release would.
template <class T>
class BUXTRef {
public:
    BUXTRef() = default;
    BUXTRef(std::nullptr_t) {}
    BUXTRef(const BUXTRef& other) : iPtr(other.iPtr) { if (iPtr) iPtr->retain(); }
    BUXTRef(BUXTRef&& other) noexcept : iPtr(other.iPtr) { other.iPtr = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    BUXTRef(const BUXTRef<U>& other) : iPtr(other.get()) { if (iPtr) iPtr->retain(); }
    ~BUXTRef() { if (iPtr) iPtr->release(); }

    // Takes over a reference the caller owns (count already raised for it).
    static BUXTRef adopt(T* p) { BUXTRef r; r.iPtr = p; return r; }
    // Retains the object and holds it.
    static BUXTRef retain(T* p) { BUXTRef r; r.iPtr = p; if (p) p->retain(); return r; }

    BUXTRef& operator=(const BUXTRef& other) { reset(other.iPtr, true); return *this; }
    BUXTRef& operator=(BUXTRef&& other) noexcept {
        if (this != &other) { T* old = iPtr; iPtr = other.iPtr; other.iPtr = nullptr; if (old) old->release(); }
        return *this;
    }
    BUXTRef& operator=(std::nullptr_t) { reset(nullptr, false); return *this; }

    // Replaces the held object; `retainNew` says whether to retain the new one.
    void reset(T* p = nullptr, bool retainNew = true) {
        if (p && retainNew) p->retain();
        T* old = iPtr;
        iPtr = p;
        if (old) old->release();
    }
    // Gives up the reference without releasing it.
    T* detach() { T* p = iPtr; iPtr = nullptr; return p; }

    T* get() const { return iPtr; }
    T* operator->() const { return iPtr; }
    T& operator*() const { return *iPtr; }
    explicit operator bool() const { return iPtr != nullptr; }
    operator T*() const { return iPtr; }

private:
    T* iPtr = nullptr;
};

// Hands an owned object to the current release pool, keeping its static type.
template <class T>
inline T* BUXFAutorelease(T* object) {
    return object ? static_cast<T*>(object->autorelease()) : nullptr;
}
