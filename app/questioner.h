// The console's own elementals: the questioner, which derives the questions typed at the console
// and prints each new answer as it arrives, and the observer (alias "spy"), which prints the
// traffic of the labels the user watches. Neither is ever frozen, and neither writes anything
// when knowledge is saved.
#pragma once

#include <deque>
#include <string>
#include <utility>

#include "bux/lexicon.h"
#include "reasoning/solver/inferrer.h"
#include "reasoning/solver/observer.h"
#include "reasoning/terms/statement_cache.h"

// One console question: its prototype and the time its deriving bleep was made.
class QORCDerivation : public BUXBObject {
    BUX_CLASS(QORCDerivation, BUXBObject)

public:
    QORCDerivation* initWithPrototype_andStamp(DUVCPrototype* prototype, double stamp);
    static QORCDerivation* derivationWithPrototype_andStamp(DUVCPrototype* prototype, double stamp);
    DUVCPrototype* proto() const { return iProto.get(); }
    double stamp() const { return iStamp; }

private:
    BUXTRef<DUVCPrototype> iProto;
    double iStamp = 0;
};

class QORCQuestioner : public DUVBInferrer {
    BUX_CLASS(QORCQuestioner, DUVBInferrer)

public:
    QORCQuestioner* init() override;
    static QORCQuestioner* questioner();

    bool encodable() override { return false; }
    bool onSavingKnowledge(DUVCWriter* writer) override;

    void onDeriving_withContext_andStamp(DUVCPrototype* prototype, DUVCContext* context, double stamp) override;
    void onRevoking(DUVCContext* context) override;
    void onPulsated() override;
    void onPublishedWithStatement_andContext(DUVCStatement* statement, DUVCContext* context) override;

private:
    BUXTRef<BUXCLexicon> iDerivations;  // context -> QORCDerivation
    uint32_t iCount = 0;                // answers printed for the current question
    BUXTRef<DUVCStatementCache> iCache; // answers printed lately
    // The answers cached, with the time each was, oldest first: they expire in this order.
    std::deque<std::pair<double, BUXTRef<DUVCStatement>>> iDue;
    std::string iLine;                  // the answer line being made
};

class QORCObserver : public DUVBObserver {
    BUX_CLASS(QORCObserver, DUVBObserver)

public:
    static QORCObserver* observerWithAlias(BUXCString* alias);

    bool encodable() override { return false; }
    bool onSavingKnowledge(DUVCWriter* writer) override;

    void onObservedLabel_event(BUXCString* label, uint32_t event) override;
    void onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) override;
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
};

// The text of an answer without its label: "( t1 , t2 ) := 1.00". Autoreleased; nothing when the
// builder cannot be made. No caller passes bindings.
BUXCString* QORFHeadlessStatement2String(DUVCStatement* statement, BUXBObject* bindings);
