#include "reasoning/solver/inferrer.h"

#include "bux/log.h"
#include "reasoning/terms/knowledge.h"

BUX_IMPLEMENT_CLASS(DUVBInferrer, &BUXPEncodable);

bool DUVBInferrer::makeQuestions() {
    if (iKnowledge) return true;
    DUVCKnowledge* knowledge = DUVCKnowledge::alloc();
    if (knowledge) knowledge = knowledge->initWithLabel(label());
    if (!knowledge) return false;
    iKnowledge = BUXTRef<DUVCKnowledge>::adopt(knowledge);
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    if (map) map = map->initWithCapacity(8);
    if (!map) return false;
    iContexts = BUXTRef<BUXCObjectMap>::adopt(map);
    return append(knowledge);
}

DUVBInferrer* DUVBInferrer::initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label,
                                                                  BUXCString* alias, DUVCFrame* properties) {
    if (!super::initWithGuid_label_alias_andProperties(guid, label, alias, properties)) return nullptr;
    if (!makeQuestions()) {
        release();
        return nullptr;
    }
    return this;
}

DUVBInferrer* DUVBInferrer::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    if (!makeQuestions()) {
        release();
        return nullptr;
    }
    return this;
}

DUVBInferrer* DUVBInferrer::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    if (!makeQuestions()) {
        release();
        return nullptr;
    }
    return this;
}

void DUVBInferrer::onRevoking(DUVCContext*) {}

void DUVBInferrer::onDeriving_withContext_andStamp(DUVCPrototype*, DUVCContext*, double) {}

bool DUVBInferrer::onContinueWithStatement(DUVCStatement*) {
    return false;
}

// Takes the question out of the rules; the deque's change callback withholds its labels.
void DUVBInferrer::dropQuestion(DUVCPrototype* question) {
    iKnowledge->prototypes()->remove(question);
}

void DUVBInferrer::derive(DUVCBleep* bleep) {
    BUXBObject* payload = bleep->payload();
    if (!payload || payload->class_() != DUVCPrototype::staticClass()) {
        BUXFLog("%s-onReceivedBleep:withSource: malformed bleep (%s)", class_()->className(),
                payload ? payload->class_()->className() : "nil");
        return;
    }
    auto* question = static_cast<DUVCPrototype*>(payload);
    DUVCContext* context = bleep->context();
    if (iKnowledge->prototypes()->append(question) != kBUXStatusOK) return;
    BUXTRef<DUVCPrototype> held = BUXTRef<DUVCPrototype>::retain(question);
    onDeriving_withContext_andStamp(question, context, bleep->stp());
    if (derive_withContext(question, context)) {
        if (context && iContexts->store_forKey(question, context) == kBUXStatusOK) return;
        revoke(context);
    }
    dropQuestion(question);
    onRevoking(context);
}

void DUVBInferrer::onReceivedBleep_withSource(DUVCBleep* bleep, BUXCGuid*) {
    if (!bleep || bleep->uid() != kDUVBleepApplication) return;
    if (bleep->tag() == kDUVBleepAdd) {
        derive(bleep);
        return;
    }
    if (bleep->tag() != kDUVBleepRemove) return;
    DUVCContext* context = bleep->context();
    if (!context) return;
    auto* question = static_cast<DUVCPrototype*>(iContexts->fetchForKey(context));
    if (!question) return;
    BUXTRef<DUVCPrototype> held = BUXTRef<DUVCPrototype>::retain(question);
    BUXTRef<DUVCContext> heldContext = BUXTRef<DUVCContext>::retain(context);
    revoke(context);
    dropQuestion(question);
    iContexts->removeForKey(context);
    onRevoking(context);
}
