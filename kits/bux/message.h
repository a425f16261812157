// Messages and routines: the small values that carry work from one thread to a loop.
//
// BUXCMessage is posted (or sent) to a loop: a code, an optional payload and the time it was
// made. BUXCRoutine is a request that a service works on and resolves: a code, an input, an
// output and a status filled in by whoever serves it, a reference object the submitter wants
// back, and the time it was made. Both are immutable apart from the routine's output, status
// and reference, which the serving thread and the submitter may touch at the same time.
//
// Coder forms, unkeyed: the code as three 32-bit words (uid, tag, ctx), the stamp as a 64-bit
// real, then each object as a bool (true when present and encodable) followed by the object.
// A routine's status is neither written nor copied: a decoded or copied routine has status 0.
#pragma once

#include <atomic>

#include "bux/code.h"

class BUXCMessage : public BUXBObject {
    BUX_CLASS(BUXCMessage, BUXBObject)

public:
    BUXTCode code() const { return iCode; }
    // Not retained for the caller.
    BUXBObject* payload() const { return iPayload.get(); }
    // Seconds since the epoch when the message was made.
    double stamp() const { return iStamp; }
    BUXCMessage* deepCopy() override;
    BUXCMessage* copy() override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    uint32_t ctx() const { return iCode.mCtx; }
    uint32_t tag() const { return iCode.mTag; }
    uint32_t uid() const { return iCode.mUid; }
    BUXCMessage* initWithCoder(BUXBDecoder* coder) override;
    // Code and stamp are copied; with deep, a copyable payload is replaced by its copy.
    BUXCMessage* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCMessage* initWithCode_andPayload(BUXTCode code, BUXBObject* payload);

    static BUXCMessage* messageWithCode_andPayload(BUXTCode code, BUXBObject* payload);
    static BUXCMessage* messageWithCode(BUXTCode code);

private:
    BUXTCode iCode{};
    BUXTRef<BUXBObject> iPayload;
    double iStamp = 0.0;
};

class BUXCRoutine : public BUXBObject {
    BUX_CLASS(BUXCRoutine, BUXBObject)

public:
    BUXTCode code() const { return iCode; }
    // Retains the new reference object and releases the old one in one step.
    void setRef(BUXBObject* reference);
    // The reference object, retained and handed to the current release pool.
    BUXBObject* ref();
    // Not retained for the caller.
    BUXBObject* input() const { return iInput.get(); }
    double stamp() const { return iStamp; }
    void setStatus(int32_t status) { iStatus.store(status, std::memory_order_release); }
    int32_t status() const { return iStatus.load(std::memory_order_acquire); }
    BUXCRoutine* deepCopy() override;
    BUXCRoutine* copy() override;
    bool encodeWithCoder(BUXBEncoder* coder) override;
    // Replaced under the routine's own lock: the serving thread sets it while the submitter
    // may read it.
    void setOutput(BUXBObject* output);
    // Not retained for the caller: a reader on another thread than the one that sets it holds
    // the routine's lock around the call and its use, or retains what it keeps.
    BUXBObject* output();
    uint32_t ctx() const { return iCode.mCtx; }
    uint32_t tag() const { return iCode.mTag; }
    uint32_t uid() const { return iCode.mUid; }
    BUXCRoutine* initWithCoder(BUXBDecoder* coder) override;
    // Code and stamp copied, reference shared; with deep, copyable input and output are
    // replaced by their copies. The status starts again at 0.
    BUXCRoutine* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCRoutine* initWithCode_andInput(BUXTCode code, BUXBObject* input);

    // The null code.
    static BUXCRoutine* routineWithInput(BUXBObject* input);
    static BUXCRoutine* routineWithCode_andInput(BUXTCode code, BUXBObject* input);
    static BUXCRoutine* routineWithCode(BUXTCode code);

private:
    BUXTCode iCode{};
    BUXTRef<BUXBObject> iReference;  // guarded by the object lock
    BUXTRef<BUXBObject> iInput;
    BUXTRef<BUXBObject> iOutput;  // guarded by the object lock
    std::atomic<int32_t> iStatus{0};
    double iStamp = 0.0;
};
