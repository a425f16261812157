// DUVBInferrer: the solver that answers questions put to it by bleeps. A bleep
// (kDUVBleepApplication, kDUVBleepAdd) carries a question (a prototype whose entry point is the
// question's variables) and a context; the inferrer keeps the question among its rules while it is
// pending, so that it consumes the labels the question asks, and derives it. A bleep
// (kDUVBleepApplication, kDUVBleepRemove) with the same context revokes it. The console's
// questioner is an inferrer that prints what `onPublishedWithStatement_andContext` hands it.
#pragma once

#include "reasoning/messages/messages.h"
#include "reasoning/solver/bfsolver.h"

class DUVBInferrer : public DUVBBFSolver {
    BUX_CLASS(DUVBInferrer, DUVBBFSolver)

public:
    // After a question of that context has been dropped.
    virtual void onRevoking(DUVCContext* context);
    // Before a question is derived (the stamp is the bleep's).
    virtual void onDeriving_withContext_andStamp(DUVCPrototype* question, DUVCContext* context, double stamp);
    // An inferrer never starts forward chaining from squibs or replies.
    bool onContinueWithStatement(DUVCStatement* statement) override;
    // So it acts only on replies to its own questions' queries (a subclass that handles the
    // replies to others' queries answers NO).
    bool takesOnlyOwnReplies() const override { return true; }
    void onReceivedBleep_withSource(DUVCBleep* bleep, BUXCGuid* source) override;

    DUVBInferrer* initWithCoder(BUXBDecoder* coder) override;
    DUVBInferrer* initWithManifesto(DUVCManifesto* manifesto) override;
    DUVBInferrer* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                         DUVCFrame* properties);

    DUVCKnowledge* questions() const { return iKnowledge.get(); }
    BUXCObjectMap* contexts() const { return iContexts.get(); }

private:
    bool makeQuestions();
    void derive(DUVCBleep* bleep);
    void dropQuestion(DUVCPrototype* question);

    BUXTRef<DUVCKnowledge> iKnowledge;
    BUXTRef<BUXCObjectMap> iContexts;
};
