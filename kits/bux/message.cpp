/*
 * Builds, copies and codes two kinds of object that carry a code, a time stamp and optional
 * objects. The factories allocate, run an init method and return an autoreleased object; copy and
 * deepCopy share initWithCopy_deep and differ in its flag. Both classes use the same file-local
 * helpers, so a change to one helper alters the coder form or copy rule of both. A refused stream
 * or copy source releases the half-built object and gives null. A routine's reference and output
 * can change after construction, so they are swapped or read under the object lock, and encoding
 * and copying work from a snapshot.
 */
#include "bux/message.h"

#include "bux/coder.h"
#include "bux/container.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(BUXCMessage, &BUXPEncodable, &BUXPCopyable);
BUX_IMPLEMENT_CLASS(BUXCRoutine, &BUXPEncodable, &BUXPCopyable);

namespace {

bool encodeCode(BUXBEncoder* coder, const BUXTCode& code) {
    return coder->encodeUint32(code.mUid) && coder->encodeUint32(code.mTag) && coder->encodeUint32(code.mCtx);
}

bool decodeCode(BUXBDecoder* coder, BUXTCode* code) {
    uint32_t uid, tag, ctx;
    // The three words are read into locals first, so a stream that fails midway leaves the
    // caller's code untouched.
    if (!coder->decodeUint32(&uid) || !coder->decodeUint32(&tag) || !coder->decodeUint32(&ctx)) return false;
    *code = BUXTCode::make(uid, tag, ctx);
    return true;
}

// An optional object: present only when it exists and can be encoded.
bool encodeOptional(BUXBEncoder* coder, BUXBObject* object) {
    // An object that cannot be encoded is written as absent, exactly like null. Encoding still
    // succeeds, and the decoded copy simply lacks the object.
    bool present = object && object->conformsToProtocol(&BUXPEncodable);
    if (!coder->encodeBool(present)) return false;
    return !present || coder->encodeObject(object);
}

bool decodeOptional(BUXBDecoder* coder, BUXTRef<BUXBObject>* place) {
    bool present;
    if (!coder->decodeBool(&present)) return false;
    // Absence is a success and leaves the place as it was, which is empty in an object under
    // construction.
    if (!present) return true;
    BUXBObject* object = nullptr;
    if (!coder->decodeObject(&object)) return false;
    place->reset(object);
    return true;
}

// What a copy holds in place of a field: the same object, or with deep a copy of a copyable one.
bool copyField(BUXTRef<BUXBObject>* place, BUXBObject* object, bool deep) {
    // A null field copies to an empty place and counts as success. The null test at the end
    // therefore fails only where there was an object and no copy or shared reference came back.
    if (!object) return true;
    *place = BUXTRef<BUXBObject>::adopt(BUXFContainerCopiedElement(object, deep, true));
    return place->get() != nullptr;
}

}  // namespace

// --- BUXCMessage ---

BUXCMessage* BUXCMessage::deepCopy() {
    BUXCMessage* message = alloc();
    return message ? BUXFAutorelease(message->initWithCopy_deep(this, true)) : nullptr;
}

BUXCMessage* BUXCMessage::copy() {
    BUXCMessage* message = alloc();
    return message ? BUXFAutorelease(message->initWithCopy_deep(this, false)) : nullptr;
}

bool BUXCMessage::encodeWithCoder(BUXBEncoder* coder) {
    // This order is the format: initWithCoder reads code, stamp and payload in the same sequence,
    // without keys, so both must change together.
    return encodeCode(coder, iCode) && coder->encodeReal64(iStamp) && encodeOptional(coder, iPayload);
}

BUXCMessage* BUXCMessage::initWithCoder(BUXBDecoder* coder) {
    // The chain stops at the first value that cannot be read, and the message is then released.
    // Callers must go on with the returned pointer, not the one they called this on.
    if (!BUXBObject::init() || !decodeCode(coder, &iCode) || !coder->decodeReal64(&iStamp) ||
        !decodeOptional(coder, &iPayload)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCMessage* BUXCMessage::initWithCopy_deep(BUXBObject* source, bool deep) {
    // The source must be a message or of a class derived from it, as the static cast below relies
    // on that.
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<BUXCMessage*>(source);
    iCode = other->iCode;
    iStamp = other->iStamp;
    if (!copyField(&iPayload, other->iPayload, deep)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCMessage* BUXCMessage::initWithCode_andPayload(BUXTCode code, BUXBObject* payload) {
    if (!BUXBObject::init()) return nullptr;
    iCode = code;
    iPayload.reset(payload);
    // The stamp is taken here, at construction. Copies and decoded messages keep the stamp of
    // their source instead.
    iStamp = BUXFNowInS();
    return this;
}

BUXCMessage* BUXCMessage::messageWithCode_andPayload(BUXTCode code, BUXBObject* payload) {
    BUXCMessage* message = alloc();
    return message ? BUXFAutorelease(message->initWithCode_andPayload(code, payload)) : nullptr;
}

BUXCMessage* BUXCMessage::messageWithCode(BUXTCode code) { return messageWithCode_andPayload(code, nullptr); }

// --- BUXCRoutine ---

void BUXCRoutine::setRef(BUXBObject* reference) {
    // The new reference is retained before the swap, so setting the object that is already held
    // cannot drop its last reference on the way.
    BUXTRef<BUXBObject> incoming = BUXTRef<BUXBObject>::retain(reference);
    {
        BUXTObjectLockGuard guard(this);
        std::swap(iReference, incoming);
    }
    // The old reference is released here, outside the lock.
}

BUXBObject* BUXCRoutine::ref() {
    BUXBObject* reference;
    {
        BUXTObjectLockGuard guard(this);
        reference = iReference.get();
        // Retained while the lock is still held: otherwise a setRef on another thread could
        // release the last reference between the read and the retain.
        if (reference) reference->retain();
    }
    return BUXFAutorelease(reference);
}

BUXCRoutine* BUXCRoutine::deepCopy() {
    BUXCRoutine* routine = alloc();
    return routine ? BUXFAutorelease(routine->initWithCopy_deep(this, true)) : nullptr;
}

BUXCRoutine* BUXCRoutine::copy() {
    BUXCRoutine* routine = alloc();
    return routine ? BUXFAutorelease(routine->initWithCopy_deep(this, false)) : nullptr;
}

bool BUXCRoutine::encodeWithCoder(BUXBEncoder* coder) {
    // The two replaceable fields are retained under the lock and encoded after it, so the coder's
    // work does not hold up setRef or setOutput. The input needs no lock because it is set only
    // while the routine is being built.
    BUXTRef<BUXBObject> reference, output;
    {
        BUXTObjectLockGuard guard(this);
        reference = iReference;
        output = iOutput;
    }
    return encodeCode(coder, iCode) && coder->encodeReal64(iStamp) && encodeOptional(coder, reference) &&
           encodeOptional(coder, iInput) && encodeOptional(coder, output);
}

void BUXCRoutine::setOutput(BUXBObject* output) {
    // Declared before the guard and so destroyed after it: the swap leaves the old output in this
    // local, whose destructor runs once the lock is open.
    BUXTRef<BUXBObject> incoming = BUXTRef<BUXBObject>::retain(output);
    BUXTObjectLockGuard guard(this);
    std::swap(iOutput, incoming);
    // The old output is released under the lock, before the guard lets readers in.
}

BUXBObject* BUXCRoutine::output() {
    BUXTObjectLockGuard guard(this);
    return iOutput.get();
}

BUXCRoutine* BUXCRoutine::initWithCoder(BUXBDecoder* coder) {
    // Reads in the order encodeWithCoder writes: code, stamp, reference, input, output. No lock is
    // taken because the routine is still being built.
    if (!BUXBObject::init() || !decodeCode(coder, &iCode) || !coder->decodeReal64(&iStamp) ||
        !decodeOptional(coder, &iReference) || !decodeOptional(coder, &iInput) || !decodeOptional(coder, &iOutput)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCRoutine* BUXCRoutine::initWithCopy_deep(BUXBObject* source, bool deep) {
    if (!source || !source->isSubclassOfClass(staticClass())) {
        release();
        return nullptr;
    }
    auto* other = static_cast<BUXCRoutine*>(source);
    iCode = other->iCode;
    iStamp = other->iStamp;
    // Both fields are taken under one hold of the source's lock, so they belong to the same
    // moment. Copying the output can run other objects' code and waits until the lock is gone.
    BUXTRef<BUXBObject> reference, output;
    {
        BUXTObjectLockGuard guard(other);
        reference = other->iReference;
        output = other->iOutput;
    }
    // The reference is shared even in a deep copy; the flag affects the input and output alone.
    iReference = reference;
    if (!copyField(&iInput, other->iInput, deep) || !copyField(&iOutput, output, deep)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCRoutine* BUXCRoutine::initWithCode_andInput(BUXTCode code, BUXBObject* input) {
    if (!BUXBObject::init()) return nullptr;
    iCode = code;
    iInput.reset(input);
    iStamp = BUXFNowInS();
    return this;
}

BUXCRoutine* BUXCRoutine::routineWithInput(BUXBObject* input) { return routineWithCode_andInput(BUXTCode{}, input); }

BUXCRoutine* BUXCRoutine::routineWithCode_andInput(BUXTCode code, BUXBObject* input) {
    BUXCRoutine* routine = alloc();
    return routine ? BUXFAutorelease(routine->initWithCode_andInput(code, input)) : nullptr;
}

BUXCRoutine* BUXCRoutine::routineWithCode(BUXTCode code) { return routineWithCode_andInput(code, nullptr); }
