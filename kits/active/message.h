// Envelopes that active objects exchange.
//
// A message carries a code (uid, tag, ctx: what it is), its source and target (usually
// identifiers), an optional context object, a content dictionary and a payload. A mail is the
// lighter envelope of the active queue and mailbox (active/queue.h): code, source, target and
// payload. Both are set once at initialisation and may be read from any thread.
//
// Coder form (no keys): the code's uid, tag and ctx as three u32, then each optional member as
// a boolean followed by the object only when the boolean is true. A member is written only when
// it is present and can be coded; anything else is written as absent and reads back as null.
// Message members in order: source, target, content, payload, context. Mail: source, target,
// payload.
#pragma once

#include "bux/code.h"
#include "bux/dictionary.h"
#include "bux/object.h"


class TUJCActiveMessage : public BUXBObject {
    BUX_CLASS(TUJCActiveMessage, BUXBObject)

public:
    BUXTCode code() const { return iCode; }
    BUXBObject* source() const { return iSource.get(); }
    BUXBObject* target() const { return iTarget.get(); }
    BUXBObject* context() const { return iContext.get(); }
    BUXCDictionary* content() const { return iContent.get(); }
    BUXBObject* payload() const { return iPayload.get(); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    uint32_t ctx() const { return iCode.mCtx; }
    uint32_t tag() const { return iCode.mTag; }
    uint32_t uid() const { return iCode.mUid; }
    TUJCActiveMessage* initWithCoder(BUXBDecoder* coder) override;
    // No content.
    TUJCActiveMessage* initWithCode_payload_source_target_andContext(BUXTCode code, BUXBObject* payload,
                                                                     BUXBObject* source, BUXBObject* target,
                                                                     BUXBObject* context);
    TUJCActiveMessage* initWithCode_payload_source_andTarget(BUXTCode code, BUXBObject* payload, BUXBObject* source,
                                                             BUXBObject* target);
    // A null content is replaced by a new, empty dictionary.
    TUJCActiveMessage* initWithCode_content_source_andTarget(BUXTCode code, BUXCDictionary* content,
                                                             BUXBObject* source, BUXBObject* target);
    TUJCActiveMessage* initWithCode_andPayload(BUXTCode code, BUXBObject* payload);
    TUJCActiveMessage* initWithCode_andContent(BUXTCode code, BUXCDictionary* content);

    // Factories: a new message handed to the current release pool, or null.
    static TUJCActiveMessage* messageWithCode_payload_source_target_andContext(BUXTCode code, BUXBObject* payload,
                                                                               BUXBObject* source,
                                                                               BUXBObject* target,
                                                                               BUXBObject* context);
    static TUJCActiveMessage* messageWithCode_payload_source_andTarget(BUXTCode code, BUXBObject* payload,
                                                                       BUXBObject* source, BUXBObject* target);
    static TUJCActiveMessage* messageWithCode_content_source_andTarget(BUXTCode code, BUXCDictionary* content,
                                                                       BUXBObject* source, BUXBObject* target);
    static TUJCActiveMessage* messageWithCode_andPayload(BUXTCode code, BUXBObject* payload);
    static TUJCActiveMessage* messageWithCode_andContent(BUXTCode code, BUXCDictionary* content);
    // An empty content dictionary, nothing else.
    static TUJCActiveMessage* messageWithCode(BUXTCode code);

private:
    BUXTCode iCode{};
    BUXTRef<BUXBObject> iSource;
    BUXTRef<BUXBObject> iTarget;
    BUXTRef<BUXBObject> iContext;
    BUXTRef<BUXCDictionary> iContent;
    BUXTRef<BUXBObject> iPayload;
};

class TUJCActiveMail : public BUXBObject {
    BUX_CLASS(TUJCActiveMail, BUXBObject)

public:
    BUXTCode code() const { return iCode; }
    BUXBObject* source() const { return iSource.get(); }
    BUXBObject* target() const { return iTarget.get(); }
    BUXBObject* payload() const { return iPayload.get(); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    // The code's words (`context` is the ctx word).
    uint32_t context() const { return iCode.mCtx; }
    uint32_t tag() const { return iCode.mTag; }
    uint32_t uid() const { return iCode.mUid; }
    TUJCActiveMail* initWithCoder(BUXBDecoder* coder) override;
    TUJCActiveMail* initWithCode_payload_source_andTarget(BUXTCode code, BUXBObject* payload, BUXBObject* source,
                                                          BUXBObject* target);
    TUJCActiveMail* initWithCode_andPayload(BUXTCode code, BUXBObject* payload);

    static TUJCActiveMail* mailWithCode_payload_source_andTarget(BUXTCode code, BUXBObject* payload,
                                                                 BUXBObject* source, BUXBObject* target);
    static TUJCActiveMail* mailWithCode_andPayload(BUXTCode code, BUXBObject* payload);
    static TUJCActiveMail* mailWithCode(BUXTCode code);

private:
    BUXTCode iCode{};
    BUXTRef<BUXBObject> iSource;
    BUXTRef<BUXBObject> iTarget;
    BUXTRef<BUXBObject> iPayload;
};
