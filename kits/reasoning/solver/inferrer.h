// DUVBInferrer: the solver that answers questions put to it by bleeps. A bleep
// (kDUVBleepApplication, kDUVBleepAdd) carries a question (a prototype whose entry point is the
// question's variables) and a context; the inferrer keeps the question among its rules while it is
// pending, so that it consumes the labels the question asks, and derives it. A bleep
// (kDUVBleepApplication, kDUVBleepRemove) with the same context revokes it. The labels the last
// question asked stay consumed after it goes, until the next question has been added: a run of
// questions about the same labels joins their consumer groups once, instead of joining and
// leaving them (and telling their providers so) for every question. Letting go of them is counted
// on no work tally: it is not the next question's work. The console's questioner is
// an inferrer that prints what `onPublishedWithStatement_andContext` hands it.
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
    // The labels of the question (each once), the ones of the last question added when it is that.
    BUXTRef<BUXCObjectDeque> labelsOf(DUVCPrototype* question);
    void releaseLingering();

    BUXTRef<DUVCKnowledge> iKnowledge;
    BUXTRef<BUXCObjectMap> iContexts;
    // The labels of the last question dropped, still counted as if it were pending: the next
    // question takes their count over when it asks the same labels, else they are let go once it
    // has been added.
    BUXTRef<BUXCObjectDeque> iLingering;
    // The last question added and its labels.
    BUXTRef<DUVCPrototype> iAsked;
    BUXTRef<BUXCObjectDeque> iAskedLabels;
};
