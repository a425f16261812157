#include "reasoning/solver/inferrer.h"

#include "active/work_tally.h"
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

namespace {

// Whether the two lists of labels, each label once, hold the same labels.
bool sameLabels(BUXCObjectDeque* a, BUXCObjectDeque* b) {
    uint64_t n = a->count();
    if (n != b->count()) return false;
    for (uint64_t i = 0; i < n; ++i) {
        BUXBObject* label = a->fetchAtIndex(i);
        bool found = false;
        for (uint64_t j = 0; j < n && !found; ++j) found = label->compareTo(b->fetchAtIndex(j)) == 0;
        if (!found) return false;
    }
    return true;
}

}  // namespace

BUXTRef<BUXCObjectDeque> DUVBInferrer::labelsOf(DUVCPrototype* question) {
    if (question == iAsked.get() && iAskedLabels) return iAskedLabels;
    BUXCObjectDeque* made = BUXCObjectDeque::alloc();
    BUXTRef<BUXCObjectDeque> labels = BUXTRef<BUXCObjectDeque>::adopt(made ? made->initWithCapacity(4) : nullptr);
    if (!labels || !question->predicates()->addAllUniqueLabels(labels.get())) return nullptr;
    return labels;
}

// The labels are let go of on no piece of work's tally: they are what the question before left,
// and telling their providers is that question's work, not the one being derived. A provider of
// them may still be busy with the question before (dropping its records after a give-up), and
// the next question must not wait for it to settle.
void DUVBInferrer::releaseLingering() {
    if (!iLingering) return;
    BUXTRef<BUXCObjectDeque> labels = std::move(iLingering);
    TUJTWorkScope untallied(nullptr);
    countLabels(labels.get(), false);
}

// Takes the question out of the rules. Its labels stay counted, in place of those of a question
// dropped before it: the next question most likely asks the same ones.
void DUVBInferrer::dropQuestion(DUVCPrototype* question) {
    BUXTRef<BUXCObjectDeque> labels = labelsOf(question);
    if (question == iAsked.get()) {
        iAsked = nullptr;
        iAskedLabels = nullptr;
    }
    if (!labels) {
        // The deque's change callback withholds them.
        iKnowledge->prototypes()->remove(question);
        return;
    }
    releaseLingering();
    if (removeRuleUncounted(iKnowledge.get(), question)) iLingering = std::move(labels);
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
    // A question asking the labels of the one dropped last takes their count over: no label is
    // disclosed or withheld. Any other is counted as it is added (its new labels disclosed before
    // it asks anything), and the lingering labels are let go once it has started, so that those
    // it shares with them are never withheld, and those it no longer asks are withheld after its
    // first sub-queries went.
    BUXTRef<BUXCObjectDeque> labels = labelsOf(question);
    if (labels && iLingering && sameLabels(labels.get(), iLingering.get())) {
        if (!appendRuleUncounted(iKnowledge.get(), question)) return;
        iLingering = nullptr;
    } else if (iKnowledge->prototypes()->append(question) != kBUXStatusOK) {
        return;
    }
    iAsked = BUXTRef<DUVCPrototype>::retain(question);
    iAskedLabels = std::move(labels);
    BUXTRef<DUVCPrototype> held = BUXTRef<DUVCPrototype>::retain(question);
    onDeriving_withContext_andStamp(question, context, bleep->stp());
    if (derive_withContext(question, context)) {
        releaseLingering();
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
