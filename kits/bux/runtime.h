// The object runtime: selectors, protocols, class descriptors and the class registry.
//
// Every class registers itself under its name before main runs (BUX_IMPLEMENT_CLASS in its
// source file). The registry is read-only after start-up and read without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <new>
#include <type_traits>

class BUXBObject;
class BUXTClass;

// A selector is an interned operation name; two selectors are equal when their pointers are.
struct BUXTSelectorRecord {
    const char* name;
};
typedef const BUXTSelectorRecord* BUXTSelector;

// Interns a name (thread-safe). Never returns nothing for a non-null name.
BUXTSelector BUXFSelectorNamed(const char* name);
inline const char* BUXFSelectorName(BUXTSelector sel) { return sel ? sel->name : nullptr; }

// The selector of an operation name, interned once per call site.
#define BUX_SEL(name_)                                                    \
    ([]() -> BUXTSelector {                                               \
        static const BUXTSelector bux_sel_ = BUXFSelectorNamed(#name_);   \
        return bux_sel_;                                                  \
    }())

// Implementation of an operation that can be performed by selector.
typedef BUXBObject* (*BUXTImplementation)(BUXBObject* self, BUXBObject* a, BUXBObject* b);

// A protocol: a name and the protocols it adopts.
class BUXTProtocol {
public:
    BUXTProtocol(const char* name, std::initializer_list<const BUXTProtocol*> adopts);
    const char* name() const { return iName; }
    // True when this protocol is the given one or adopts it, directly or through its adoptions.
    bool includes(const BUXTProtocol* other) const;

private:
    const char* iName;
    const BUXTProtocol* iAdopts[4];
    unsigned iAdoptCount;
};

#define BUX_DECLARE_PROTOCOL(name_) extern const BUXTProtocol name_
#define BUX_DEFINE_PROTOCOL(name_, ...) const BUXTProtocol name_(#name_, {__VA_ARGS__})

BUX_DECLARE_PROTOCOL(BUXPObject);
BUX_DECLARE_PROTOCOL(BUXPCopyable);
BUX_DECLARE_PROTOCOL(BUXPHashable);
BUX_DECLARE_PROTOCOL(BUXPComparable);
BUX_DECLARE_PROTOCOL(BUXPEncodable);
BUX_DECLARE_PROTOCOL(BUXPDisposable);
BUX_DECLARE_PROTOCOL(BUXPInvocable);
BUX_DECLARE_PROTOCOL(BUXPUniqueable);
BUX_DECLARE_PROTOCOL(BUXPKeyable);

// A class descriptor. Its operations are the class operations of the object model that do not
// depend on the C++ type (the typed `alloc` and `new_` are static members of each class).
class BUXTClass {
public:
    typedef BUXBObject* (*AllocFunction)();

    BUXTClass(const char* name, BUXTClass* superclass, AllocFunction allocFn,
              std::initializer_list<const BUXTProtocol*> protocols);

    const char* className() const { return iName; }
    BUXTClass* superclass() const { return iSuperclass; }
    const BUXTClass* class_() const { return this; }

    // True when this class is the given one or inherits from it.
    bool isSubclassOfClass(const BUXTClass* other) const;
    // Walks this class and its superclasses; true at the first that adopts the protocol.
    bool conformsToProtocol(const BUXTProtocol* protocol) const;
    // True when instances implement the selector (this class or a superclass registered it).
    bool respondsToSelector(BUXTSelector sel) const;
    // The implementation of an instance operation, or nothing.
    BUXTImplementation instanceMethodForSelector(BUXTSelector sel) const;

    // A zero-filled instance with count 1, or nothing (out of memory, or an abstract class).
    BUXBObject* alloc() const { return iAlloc ? iAlloc() : nullptr; }
    // `alloc` then `init`; the caller owns the result.
    BUXBObject* new_() const;

    // Registers an operation of instances. A null implementation marks an optional hook that
    // the class implements but that cannot be performed by selector.
    void addMethod(BUXTSelector sel, BUXTImplementation imp);

    // The class's own recursive lock.
    void lock() const { iLock.lock(); }
    void unlock() const { iLock.unlock(); }

    // The class registered under the name, or nothing.
    static BUXTClass* classNamed(const char* name);
    // Calls the function with every registered class, in no particular order.
    static void eachClass(void (*function)(BUXTClass* cls, void* context), void* context);

private:
    struct Method {
        BUXTSelector sel;
        BUXTImplementation imp;
    };
    bool findMethod(BUXTSelector sel, BUXTImplementation* imp) const;

    const char* iName;
    BUXTClass* iSuperclass;
    AllocFunction iAlloc;
    const BUXTProtocol* iProtocols[8];
    unsigned iProtocolCount;
    Method* iMethods = nullptr;
    unsigned iMethodCount = 0;
    unsigned iMethodCapacity = 0;
    mutable std::recursive_mutex iLock;
};

// Turns a member function with up to two object-pointer arguments, returning an object
// pointer or nothing, into an implementation that can be performed by selector.
template <auto M>
struct BUXTMethodThunk;

template <class C, class R, class... A, R (C::*M)(A...)>
struct BUXTMethodThunk<M> {
    static_assert(sizeof...(A) <= 2, "at most two object arguments");
    static BUXBObject* call(BUXBObject* self, BUXBObject* a, BUXBObject* b) {
        C* target = static_cast<C*>(self);
        BUXBObject* args[2] = {a, b};
        return invoke(target, args, std::index_sequence_for<A...>{});
    }

private:
    template <size_t... I>
    static BUXBObject* invoke(C* target, BUXBObject** args, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            (target->*M)(static_cast<A>(args[I])...);
            return nullptr;
        } else {
            return (target->*M)(static_cast<A>(args[I])...);
        }
    }
};

// Registers an operation of a class that can be performed by selector; use inside a class's
// `buxRegisterMethods(BUXTClass* cls)` (see object.h).
#define BUX_ADD_METHOD(cls_, Class_, name_) \
    (cls_)->addMethod(BUX_SEL(name_), &BUXTMethodThunk<&Class_::name_>::call)

// Marks an optional hook as implemented when the class D overrides the hook that the class
// Base introduced. Use inside a `template <class D> static void buxRegisterHooks(BUXTClass*)`.
#define BUX_ADD_HOOK(cls_, D_, Base_, name_)                                              \
    do {                                                                                  \
        if constexpr (!std::is_same_v<decltype(&D_::name_), decltype(&Base_::name_)>)     \
            (cls_)->addMethod(BUX_SEL(name_), nullptr);                                   \
    } while (0)
