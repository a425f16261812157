/*
 * Stores a call and runs it on demand, as a plain function or as a selector sent to a receiver.
 * The invocationWith factories allocate through madeWith and run one of the initializers, which
 * fix function, context, selector and target. Only the object can change afterwards, so it alone
 * is read and swapped under the object lock. The invoke methods all end in invokeOn, which picks
 * the form of the call and leaves the stored values in place, so an invocation can run again.
 */
#include "bux/invocation.h"

#include <type_traits>

#include "bux/container.h"

BUX_IMPLEMENT_CLASS(BUXCInvocation, &BUXPCopyable);

// After the swap, incoming holds the old object. It is declared outside the locked block, so the
// old object is released only once the lock is gone; a dealloc set off by that release can then
// use this invocation without meeting its held lock.
void BUXCInvocation::setObject(BUXBObject* object) {
    BUXTRef<BUXBObject> incoming = BUXTRef<BUXBObject>::retain(object);
    {
        BUXTObjectLockGuard guard(this);
        std::swap(iObject, incoming);
    }
}

BUXBObject* BUXCInvocation::object() {
    BUXBObject* object;
    {
        BUXTObjectLockGuard guard(this);
        object = iObject.get();
        // The retain has to happen under the lock: once it is dropped, another thread's setObject
        // may release the stored reference. The autorelease below balances this retain.
        if (object) object->retain();
    }
    return BUXFAutorelease(object);
}

bool BUXCInvocation::hasObject() const {
    BUXTObjectLockGuard guard(this);
    return iObject.get() != nullptr;
}

BUXCInvocation* BUXCInvocation::deepCopy() {
    BUXCInvocation* invocation = alloc();
    return invocation ? BUXFAutorelease(invocation->initWithCopy_deep(this, true)) : nullptr;
}

BUXCInvocation* BUXCInvocation::copy() {
    BUXCInvocation* invocation = alloc();
    return invocation ? BUXFAutorelease(invocation->initWithCopy_deep(this, false)) : nullptr;
}

// The object is stored first because invokeOn takes it from iObject, not from an argument.
void BUXCInvocation::invokeWithObject(BUXBObject* object) {
    setObject(object);
    invoke();
}

void BUXCInvocation::invokeWithTarget(BUXBObject* target) { invokeOn(target); }

// The target is read without the lock because only the initializers write it.
void BUXCInvocation::invoke() { invokeOn(iTarget.get()); }

void BUXCInvocation::invokeOn(BUXBObject* receiver) {
    // The object is held for the call, so that a concurrent setObject cannot free it under us.
    BUXTRef<BUXBObject> object;
    {
        BUXTObjectLockGuard guard(this);
        object = iObject;
    }
    // A function wins over any receiver, even one given to invokeWithTarget, and gets a null
    // object when none is set.
    if (iFunction) {
        iFunction(object.get(), iContext);
        return;
    }
    if (!receiver) return;
    if (receiver->conformsToProtocol(&BUXPInvocable)) {
        // The receiver gets the invocation itself, not the object held above, and so can read the
        // selector and context too.
        receiver->invokeInvocation(this);
    } else if (object) {
        receiver->performSelector_withObject(iSelector, object.get());
    } else {
        receiver->performSelector(iSelector);
    }
}

// Like the other initializers, this consumes the allocated instance on failure: it releases itself
// and returns null, so a caller must use only the returned pointer.
BUXCInvocation* BUXCInvocation::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<BUXCInvocation*>(source);
    iTarget = other->iTarget;
    iSelector = other->iSelector;
    iFunction = other->iFunction;
    iContext = other->iContext;
    // Only the reference is taken under the source's lock. The element is copied after unlocking,
    // since copying may run the object's own code. The new invocation needs no lock, as no other
    // thread has it yet.
    BUXTRef<BUXBObject> object;
    {
        BUXTObjectLockGuard guard(other);
        object = other->iObject;
    }
    if (object) {
        // The copied element arrives already owned, so it is adopted without a further retain. A
        // null result here means the copy failed, as a source without an object skips this block.
        iObject = BUXTRef<BUXBObject>::adopt(BUXFContainerCopiedElement(object, deep, true));
        if (!iObject) {
            release();
            return nullptr;
        }
    }
    return this;
}

BUXCInvocation* BUXCInvocation::initWithFunction_context_andObject(BUXTInvocationFunction function, void* context,
                                                                   BUXBObject* object) {
    if (!BUXBObject::init()) return nullptr;
    iFunction = function;
    iContext = context;
    iObject.reset(object);
    return this;
}

BUXCInvocation* BUXCInvocation::initWithFunction_andContext(BUXTInvocationFunction function, void* context) {
    return initWithFunction_context_andObject(function, context, nullptr);
}

BUXCInvocation* BUXCInvocation::initWithFunction(BUXTInvocationFunction function) {
    return initWithFunction_context_andObject(function, nullptr, nullptr);
}

BUXCInvocation* BUXCInvocation::initWithSelector_target_andObject(BUXTSelector selector, BUXBObject* target,
                                                                  BUXBObject* object) {
    if (!BUXBObject::init()) return nullptr;
    iSelector = selector;
    iTarget.reset(target);
    iObject.reset(object);
    return this;
}

BUXCInvocation* BUXCInvocation::initWithSelector_target(BUXTSelector selector, BUXBObject* target) {
    return initWithSelector_target_andObject(selector, target, nullptr);
}

// With no target stored, invoke() does nothing; such an invocation runs through invokeWithTarget,
// which supplies the receiver.
BUXCInvocation* BUXCInvocation::initWithSelector_andObject(BUXTSelector selector, BUXBObject* object) {
    return initWithSelector_target_andObject(selector, nullptr, object);
}

BUXCInvocation* BUXCInvocation::initWithSelector(BUXTSelector selector) {
    return initWithSelector_target_andObject(selector, nullptr, nullptr);
}

namespace {

// Allocates, runs the given initializer and autoreleases the result. The type_identity_t wrapper
// keeps the arguments out of deduction, so A comes from the initializer's signature alone and the
// arguments convert to it as in a direct call.
template <class... A>
BUXCInvocation* madeWith(BUXCInvocation* (BUXCInvocation::*initializer)(A...), std::type_identity_t<A>... arguments) {
    BUXCInvocation* invocation = BUXCInvocation::alloc();
    return invocation ? BUXFAutorelease((invocation->*initializer)(arguments...)) : nullptr;
}

}  // namespace

BUXCInvocation* BUXCInvocation::invocationWithFunction_context_andObject(BUXTInvocationFunction function,
                                                                         void* context, BUXBObject* object) {
    return madeWith(&BUXCInvocation::initWithFunction_context_andObject, function, context, object);
}

BUXCInvocation* BUXCInvocation::invocationWithFunction_andContext(BUXTInvocationFunction function, void* context) {
    return madeWith(&BUXCInvocation::initWithFunction_andContext, function, context);
}

BUXCInvocation* BUXCInvocation::invocationWithFunction(BUXTInvocationFunction function) {
    return madeWith(&BUXCInvocation::initWithFunction, function);
}

BUXCInvocation* BUXCInvocation::invocationWithSelector_target_andObject(BUXTSelector selector, BUXBObject* target,
                                                                        BUXBObject* object) {
    return madeWith(&BUXCInvocation::initWithSelector_target_andObject, selector, target, object);
}

BUXCInvocation* BUXCInvocation::invocationWithSelector_target(BUXTSelector selector, BUXBObject* target) {
    return madeWith(&BUXCInvocation::initWithSelector_target, selector, target);
}

BUXCInvocation* BUXCInvocation::invocationWithSelector_andObject(BUXTSelector selector, BUXBObject* object) {
    return madeWith(&BUXCInvocation::initWithSelector_andObject, selector, object);
}

BUXCInvocation* BUXCInvocation::invocationWithSelector(BUXTSelector selector) {
    return madeWith(&BUXCInvocation::initWithSelector, selector);
}
