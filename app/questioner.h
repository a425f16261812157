// The console's questioner, which derives the questions typed at the console and prints each new
// answer as it arrives. It is never frozen and writes nothing when knowledge is saved.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/answer_lines.h"
#include "app/printed_answers.h"
#include "app/record_notes.h"
#include "bux/lexicon.h"
#include "reasoning/solver/inferrer.h"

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

    // The watcher runs while the questioner is attached.
    void onAttached() override;
    void onDetached() override;

    bool encodable() override { return false; }
    bool onSavingKnowledge(DUVCWriter* writer) override;

    void onDeriving_withContext_andStamp(DUVCPrototype* prototype, DUVCContext* context, double stamp) override;
    // A question revoked asks and concludes nothing more anywhere.
    bool revoke(DUVCContext* context) override;
    // Notes the root of the question's records, by which they tell it that they ran out of time.
    bool derive_withContext(DUVCPrototype* prototype, DUVCContext* context) override;
    void onRevoking(DUVCContext* context) override;
    void onPulsated() override;
    void onPublishedWithStatement_andContext(DUVCStatement* statement, DUVCContext* context) override;
    // It acts on no reply itself: its questions' replies are taken as the plain solver takes them
    // (a question that asks a holder once per answer, as a negation does, takes a reply each).
    bool takesRepliesLean() const override { return true; }

private:
    BUXTRef<BUXCLexicon> iDerivations;  // context -> QORCDerivation
    uint32_t iCount = 0;                // answers printed for the current question
    // Answers printed lately: told by the question's record while it can tell them (one question
    // heard through its own record since the notes were last empty), else noted in a table.
    bool seen(DUVCStatement* statement, std::string_view key, double now);
    QORTRecordNotes iNotes;
    QORTPrintedAnswers iPrinted;
    QORTAnswerText iLine;               // the answer line being made
    // The text of the latest truth printed ("1.00"), by the truth's bits; none while the length is 0.
    uint32_t iTruthBits = 0;
    uint32_t iTruthLength = 0;
    char iTruthText[64];
    // The context of the latest answer and its record (none when it has none), until the
    // records change.
    BUXTRef<DUVCContext> iLatest;
    BUXTRef<QORCDerivation> iLatestRecord;
};
