// A deferred call: either a plain function called with an object and a context pointer, or a
// selector sent to a target, optionally with one object. Loops and work registries keep
// invocations and run them later, on another thread; invoking does not consume an invocation.
#pragma once

#include "bux/object.h"

// The function form of an invocation: function(object, context).
typedef void (*BUXTInvocationFunction)(BUXBObject* object, void* context);

class BUXCInvocation : public BUXBObject {
    BUX_CLASS(BUXCInvocation, BUXBObject)

public:
    // Not retained for the caller; fixed when the invocation is made.
    BUXBObject* target() const { return iTarget.get(); }
    BUXTSelector selector() const { return iSelector; }
    BUXTInvocationFunction function() const { return iFunction; }
    void* context() const { return iContext; }
    // Retains the new object and releases the old one in one step.
    void setObject(BUXBObject* object);
    // The object, retained and handed to the current release pool.
    BUXBObject* object();
    // Whether an object is set, without touching any release pool.
    bool hasObject() const;
    BUXCInvocation* deepCopy() override;
    BUXCInvocation* copy() override;
    // Stores the object (as setObject), then invokes; the object stays stored.
    void invokeWithObject(BUXBObject* object);
    // Invokes with the given receiver in place of the stored target.
    void invokeWithTarget(BUXBObject* target);
    // A function is called alone; otherwise a target that adopts BUXPInvocable is handed the
    // whole invocation, and any other target performs the selector (with the object when one
    // is set). Without a function and a target nothing happens.
    void invoke();
    // Values are copied, the target shared; with deep, a copyable object is replaced by its copy.
    BUXCInvocation* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCInvocation* initWithFunction_context_andObject(BUXTInvocationFunction function, void* context,
                                                       BUXBObject* object);
    BUXCInvocation* initWithFunction_andContext(BUXTInvocationFunction function, void* context);
    BUXCInvocation* initWithFunction(BUXTInvocationFunction function);
    BUXCInvocation* initWithSelector_target_andObject(BUXTSelector selector, BUXBObject* target, BUXBObject* object);
    BUXCInvocation* initWithSelector_target(BUXTSelector selector, BUXBObject* target);
    BUXCInvocation* initWithSelector_andObject(BUXTSelector selector, BUXBObject* object);
    BUXCInvocation* initWithSelector(BUXTSelector selector);

    static BUXCInvocation* invocationWithFunction_context_andObject(BUXTInvocationFunction function, void* context,
                                                                    BUXBObject* object);
    static BUXCInvocation* invocationWithFunction_andContext(BUXTInvocationFunction function, void* context);
    static BUXCInvocation* invocationWithFunction(BUXTInvocationFunction function);
    static BUXCInvocation* invocationWithSelector_target_andObject(BUXTSelector selector, BUXBObject* target,
                                                                   BUXBObject* object);
    static BUXCInvocation* invocationWithSelector_target(BUXTSelector selector, BUXBObject* target);
    static BUXCInvocation* invocationWithSelector_andObject(BUXTSelector selector, BUXBObject* object);
    static BUXCInvocation* invocationWithSelector(BUXTSelector selector);

private:
    void invokeOn(BUXBObject* receiver);

    BUXTRef<BUXBObject> iTarget;
    BUXTSelector iSelector = nullptr;
    BUXTRef<BUXBObject> iObject;  // guarded by the object lock
    BUXTInvocationFunction iFunction = nullptr;
    void* iContext = nullptr;
};
