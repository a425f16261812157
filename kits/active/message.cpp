/*
 * Builds, encodes and decodes two immutable envelopes, the full message and the lighter mail. The
 * shorter initialisers and factories pass their arguments down to a few full ones, filling what is
 * left out with null, and the factories hand the result to the release pool. Coding goes through
 * one shared set of helpers that handle the code's three words and the optional members. The
 * stream carries no keys or lengths of its own, so the writer and reader of each class must name
 * the same members in the same order. An initialiser that fails after the base init releases the
 * half-built object itself and returns null.
 */
#include "active/message.h"

#include "bux/coder.h"
#include "bux/dictionary.h"

// Being encodable themselves, envelopes pass the protocol test in encodeOptional, so one can
// travel as the payload of another.
BUX_IMPLEMENT_CLASS(TUJCActiveMessage, &BUXPEncodable);
BUX_IMPLEMENT_CLASS(TUJCActiveMail, &BUXPEncodable);

namespace {

// The && chain fixes the order uid, tag, ctx and stops at the first failed write, which leaves the
// words before it in the stream.
bool encodeCode(BUXBEncoder* coder, const BUXTCode& code) {
    return coder->encodeUint32(code.mUid) && coder->encodeUint32(code.mTag) && coder->encodeUint32(code.mCtx);
}

bool decodeCode(BUXBDecoder* coder, BUXTCode* code) {
    uint32_t uid = 0, tag = 0, ctx = 0;
    // All three words are read into locals first, so the caller's code is unchanged when a read
    // fails partway.
    if (!coder->decodeUint32(&uid) || !coder->decodeUint32(&tag) || !coder->decodeUint32(&ctx)) return false;
    *code = BUXTCode::make(uid, tag, ctx);
    return true;
}

// A present member that can be coded is written after a true boolean; anything else is a
// false boolean alone.
bool encodeOptional(BUXBEncoder* coder, BUXBObject* object) {
    // A member that cannot be coded is no error: the encoding still succeeds, and the sender gets
    // no sign that the member was left out.
    bool present = object && object->conformsToProtocol(&BUXPEncodable);
    if (!coder->encodeBool(present)) return false;
    return present ? coder->encodeObject(object) : true;
}

// Reads the boolean and, when it is true, the object (retained into `slot`); false when
// either read fails, or when `cls` is given and the object is not of that class.
template <class T>
bool decodeOptional(BUXBDecoder* coder, BUXTRef<T>* slot, const BUXTClass* cls = nullptr) {
    bool present = false;
    if (!coder->decodeBool(&present)) return false;
    // The slot is left as it was. Both callers pass members of a freshly initialised object, so an
    // absent member stays null.
    if (!present) return true;
    BUXBObject* object = nullptr;
    // A true boolean promises an object, so a null one here means a malformed stream and fails the
    // whole decoding.
    if (!coder->decodeObject(&object) || !object) return false;
    // This test must come before the static_cast below, which checks nothing. A caller whose T is
    // narrower than BUXBObject has to pass cls; for plain BUXBObject slots any class will do.
    if (cls && !object->isSubclassOfClass(cls)) return false;
    slot->reset(static_cast<T*>(object));
    return true;
}

}  // namespace

// --- TUJCActiveMessage ---

TUJCActiveMessage* TUJCActiveMessage::initWithCode_payload_source_target_andContext(BUXTCode code,
                                                                                    BUXBObject* payload,
                                                                                    BUXBObject* source,
                                                                                    BUXBObject* target,
                                                                                    BUXBObject* context) {
    if (!super::init()) return nullptr;
    iCode = code;
    iPayload.reset(payload);
    iSource.reset(source);
    iTarget.reset(target);
    iContext.reset(context);
    return this;
}

TUJCActiveMessage* TUJCActiveMessage::initWithCode_payload_source_andTarget(BUXTCode code, BUXBObject* payload,
                                                                            BUXBObject* source, BUXBObject* target) {
    return initWithCode_payload_source_target_andContext(code, payload, source, target, nullptr);
}

TUJCActiveMessage* TUJCActiveMessage::initWithCode_content_source_andTarget(BUXTCode code, BUXCDictionary* content,
                                                                            BUXBObject* source, BUXBObject* target) {
    if (!super::init()) return nullptr;
    iCode = code;
    if (content) {
        iContent.reset(content);
    } else {
        BUXCDictionary* fresh = BUXCDictionary::alloc();
        // adopt takes over the reference that alloc gave, without a further retain. A failed alloc
        // or init gives a null iContent, which the next test catches.
        iContent = BUXTRef<BUXCDictionary>::adopt(fresh ? fresh->initWithCapacity(16) : nullptr);
        if (!iContent) {
            // Gives up the reference from alloc, so a caller must go on with the returned pointer
            // and not release the old one again.
            release();
            return nullptr;
        }
    }
    iSource.reset(source);
    iTarget.reset(target);
    return this;
}

TUJCActiveMessage* TUJCActiveMessage::initWithCode_andPayload(BUXTCode code, BUXBObject* payload) {
    return initWithCode_payload_source_andTarget(code, payload, nullptr, nullptr);
}

TUJCActiveMessage* TUJCActiveMessage::initWithCode_andContent(BUXTCode code, BUXCDictionary* content) {
    return initWithCode_content_source_andTarget(code, content, nullptr, nullptr);
}

bool TUJCActiveMessage::encodeWithCoder(BUXBEncoder* coder) {
    // The order here is the format: initWithCoder has to change in step with any member added,
    // dropped or moved.
    return encodeCode(coder, iCode) && encodeOptional(coder, iSource) && encodeOptional(coder, iTarget) &&
           encodeOptional(coder, iContent) && encodeOptional(coder, iPayload) && encodeOptional(coder, iContext);
}

TUJCActiveMessage* TUJCActiveMessage::initWithCoder(BUXBDecoder* coder) {
    if (!super::init()) return nullptr;
    bool ok = decodeCode(coder, &iCode) && decodeOptional(coder, &iSource) && decodeOptional(coder, &iTarget) &&
              decodeOptional(coder, &iContent, BUXCDictionary::staticClass()) && decodeOptional(coder, &iPayload) &&
              decodeOptional(coder, &iContext);
    if (!ok) {
        release();
        return nullptr;
    }
    return this;
}

TUJCActiveMessage* TUJCActiveMessage::messageWithCode_payload_source_target_andContext(BUXTCode code,
                                                                                       BUXBObject* payload,
                                                                                       BUXBObject* source,
                                                                                       BUXBObject* target,
                                                                                       BUXBObject* context) {
    TUJCActiveMessage* message = alloc();
    // The variable is overwritten with the initialiser's result, because after a failed
    // initialisation the allocated object has already been released.
    message = message ? message->initWithCode_payload_source_target_andContext(code, payload, source, target, context)
                      : nullptr;
    return BUXFAutorelease(message);
}

TUJCActiveMessage* TUJCActiveMessage::messageWithCode_payload_source_andTarget(BUXTCode code, BUXBObject* payload,
                                                                               BUXBObject* source,
                                                                               BUXBObject* target) {
    TUJCActiveMessage* message = alloc();
    message = message ? message->initWithCode_payload_source_andTarget(code, payload, source, target) : nullptr;
    return BUXFAutorelease(message);
}

TUJCActiveMessage* TUJCActiveMessage::messageWithCode_content_source_andTarget(BUXTCode code,
                                                                               BUXCDictionary* content,
                                                                               BUXBObject* source,
                                                                               BUXBObject* target) {
    TUJCActiveMessage* message = alloc();
    message = message ? message->initWithCode_content_source_andTarget(code, content, source, target) : nullptr;
    return BUXFAutorelease(message);
}

TUJCActiveMessage* TUJCActiveMessage::messageWithCode_andPayload(BUXTCode code, BUXBObject* payload) {
    TUJCActiveMessage* message = alloc();
    message = message ? message->initWithCode_andPayload(code, payload) : nullptr;
    return BUXFAutorelease(message);
}

TUJCActiveMessage* TUJCActiveMessage::messageWithCode_andContent(BUXTCode code, BUXCDictionary* content) {
    TUJCActiveMessage* message = alloc();
    message = message ? message->initWithCode_andContent(code, content) : nullptr;
    return BUXFAutorelease(message);
}

TUJCActiveMessage* TUJCActiveMessage::messageWithCode(BUXTCode code) {
    // Going through the content variant with null is what creates the empty dictionary;
    // messageWithCode_andPayload with a null payload would leave content() null instead.
    return messageWithCode_content_source_andTarget(code, nullptr, nullptr, nullptr);
}

// --- TUJCActiveMail ---

TUJCActiveMail* TUJCActiveMail::initWithCode_payload_source_andTarget(BUXTCode code, BUXBObject* payload,
                                                                      BUXBObject* source, BUXBObject* target) {
    // Unlike a message with content, a mail allocates nothing more, so the base init is the only
    // step that can fail.
    if (!super::init()) return nullptr;
    iCode = code;
    iPayload.reset(payload);
    iSource.reset(source);
    iTarget.reset(target);
    return this;
}

TUJCActiveMail* TUJCActiveMail::initWithCode_andPayload(BUXTCode code, BUXBObject* payload) {
    return initWithCode_payload_source_andTarget(code, payload, nullptr, nullptr);
}

bool TUJCActiveMail::encodeWithCoder(BUXBEncoder* coder) {
    // For example, a mail with code 7, 2, 0 and only a codable payload is written as 7, 2, 0,
    // false, false, true and then the payload. The message reader cannot take this stream, as it
    // expects the content third and a context at the end.
    return encodeCode(coder, iCode) && encodeOptional(coder, iSource) && encodeOptional(coder, iTarget) &&
           encodeOptional(coder, iPayload);
}

TUJCActiveMail* TUJCActiveMail::initWithCoder(BUXBDecoder* coder) {
    if (!super::init()) return nullptr;
    bool ok = decodeCode(coder, &iCode) && decodeOptional(coder, &iSource) && decodeOptional(coder, &iTarget) &&
              decodeOptional(coder, &iPayload);
    // A failure at any member discards the whole mail, including the members already read, so a
    // caller never gets a partly filled one.
    if (!ok) {
        release();
        return nullptr;
    }
    return this;
}

TUJCActiveMail* TUJCActiveMail::mailWithCode_payload_source_andTarget(BUXTCode code, BUXBObject* payload,
                                                                      BUXBObject* source, BUXBObject* target) {
    TUJCActiveMail* mail = alloc();
    mail = mail ? mail->initWithCode_payload_source_andTarget(code, payload, source, target) : nullptr;
    return BUXFAutorelease(mail);
}

TUJCActiveMail* TUJCActiveMail::mailWithCode_andPayload(BUXTCode code, BUXBObject* payload) {
    return mailWithCode_payload_source_andTarget(code, payload, nullptr, nullptr);
}

TUJCActiveMail* TUJCActiveMail::mailWithCode(BUXTCode code) {
    return mailWithCode_payload_source_andTarget(code, nullptr, nullptr, nullptr);
}
