// DUVBBFSolver / DUVCBFSolver: the backward-chaining solver elemental. It answers questions handed
// to it with a context (derive, used by the inferrer), queries of its own label for each rule whose
// entry point matches, and statements seen in squibs and replies that match a trigger premise of
// a rule (forward chaining). The goal solving itself is in goal_solving.h; the solver is its host,
// forwarding sends to its substrate and offloaded primitives to the runtime's offloader.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "reasoning/solver/goal_solving.h"
#include "reasoning/solver/reasoner.h"
#include "reasoning/substrate/resident_holder.h"

class DUVBBFSolver : public DUVBReasoner, public DUVTBFSolverHost {
    BUX_CLASS(DUVBBFSolver, DUVBReasoner)

public:
    // An offloaded primitive finished (delivered by selector on the solver's worker).
    void onReceivedAction(DUVCBFSolverAction* action);
    void onCleanseQueries() override;
    void onDiscardQueries() override;
    // The plain solver answers from its rules and what it is answered alone, as long as its rules
    // call only built-ins that answer from their terms alone (it tells the substrate when one
    // calls another).
    bool answersFromKnowledgeAlone() const override { return isPlainSolver(); }
    void onDetached() override;
    // Sends the sub-queries still gathered first, so that each pending query knows whether the
    // joining provider got it.
    void onRestateQueries(BUXCString* label, BUXCObjectArray* providers) override;
    bool onUncoverQuery_withContext(DUVCQuery** query, DUVCContext* context) override;
    void onDiscardQuery(DUVCQuery* query) override;
    // Withdraws the askers of the scrap's contexts itself (one look-up a context, a question
    // that ended taken out of the tables at once), without the reasoner's per-query hooks.
    void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source) override;
    // A later turn of letting go of the records of ended questions (bfDropLater).
    void dropSomeDue();
    // The drain of what it kept, going on in an item of its own (bfDrainLater).
    void drainKeptDue();
    bool onProcessReply(DUVCReply* reply) override;
    bool onDropReply(DUVCReply* reply) override;
    // The reasoner's handling, as one demand: the conclusions of every rule and statement a
    // delivery starts travel together.
    void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source) override;
    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    // Replies routed together in their lean form are taken without making each reply, where the
    // plain solver's handling is known (a subclass is handed each reply made whole, unless it
    // says it handles replies as the plain solver does: takesRepliesLean).
    void onReceivedReplies_withSource(DUVCReplies* replies, BUXCGuid* source) override;
    // Whether replies may be taken in their lean form: the plain solver's, and a subclass's that
    // acts on no reply or reply hook of its own (it answers YES for itself).
    virtual bool takesRepliesLean() const { return isPlainSolver(); }
    // The plain solver acts on a reply to another's query only by firing a trigger goal, and only
    // while replies are triggers: without either, it takes only its own replies, as the inferrer
    // does, and the labels it asks may be answered in place and travel together.
    bool takesOnlyOwnRepliesNow() override {
        return takesOnlyOwnReplies() || (isPlainSolver() && (!repliesAreTriggers() || triggerRules() == 0));
    }
    void onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source) override;
    // Forward chaining; always YES.
    bool onExecuteProto_withStatement_stamp_andTTL(DUVCPrototype* prototype, DUVCStatement* statement, double stamp,
                                                   float ttl) override;
    bool onExecuteProto_withQuery(DUVCPrototype* prototype, DUVCQuery* query) override;
    // Drops the record of a question and withdraws its sub-queries; always YES.
    bool revoke(DUVCContext* context) override;
    // Starts a question; YES while it is pending.
    bool derive_withContext(DUVCPrototype* prototype, DUVCContext* context) override;
    // The root of the record of the question or query with this context (what the records made
    // for it, here and in other solvers, are known by); nothing when there is none.
    BUXTRef<BUXCGuid> rootOfContext(DUVCContext* context);

    void dealloc() override;
    DUVBBFSolver* initWithCoder(BUXBDecoder* coder) override;
    DUVBBFSolver* initWithManifesto(DUVCManifesto* manifesto) override;
    DUVBBFSolver* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                         DUVCFrame* properties);

    // The goal-solving record (for tests).
    DUVTBFSolverPrivate* solverPrivate() const { return iSolver; }

    static void buxRegisterMethods(BUXTClass* cls);

    // The label that every rule asking two goals or more asks last, after goals of other labels:
    // the fact holder a join (or a left recursion) asks once per answer of the goals before it.
    // When the rules are not such joins (that label asked earlier, rules that end on different
    // labels or on this solver's, no rule asking two goals) but a recursion that asks one label
    // besides its own, that label: the holder the recursion asks once per answer, the one before
    // it (an ancestor over its parents, either way round). Nothing with a trigger, nor for other
    // rules.
    BUXCString* neighbourLabel() override;

    // --- the goal-solving host ---
    DUVTTermSources* bfSources() override;
    DUVCSubstrate* bfSubstrate() override { return substrate(); }
    DUVBElemental* bfElemental() override { return this; }
    BUXCString* bfLabel() override { return label(); }
    DUVTPrimitiveFunction bfPrimitiveForLabel(BUXCString* label) override;
    void bfNoteBindingSensitive() override;
    bool bfInquire(DUVCQuery* query, uint64_t* joins) override;
    bool bfKeepQuery(DUVCQuery* query, DUVCBFSolverQuery* leader = nullptr) override;
    bool bfInquiresTogether(BUXCString* label) override;
    bool bfInquireAll(BUXCString* label, BUXCObjectArray* queries, uint64_t* joins) override;
    bool bfInquireSet(DUVCQueries* queries, uint64_t* joins) override;
    bool bfAskHere(BUXCString* label, std::vector<DUVTQueriesEntry>& entries, double stamp, uint64_t* joins,
                   uint64_t* whole) override;
    bool bfAnswerHere(BUXCString* label, DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found,
                      uint64_t room, uint64_t* count, uint64_t* joins) override;
    bool bfInquireTarget(DUVCQuery* query, BUXCGuid* target) override;
    uint64_t bfJoinStamp(BUXCGuid* provider, BUXCString* label) override;
    bool bfAnswer(DUVCReply* reply) override;
    // Posts the reply at once and lets the worker it woke run first (TUJFHandOffNow): the
    // questioner's worker prints the first answers before this one works on.
    bool bfAnswerQuestion(DUVCReply* reply) override;
    bool bfKeepAnswers(DUVCBFSolverQuery* asker, uint64_t goal, BUXCObjectArray* statements) override;
    bool bfKeepShared(DUVCBFSolverQuery* asker, uint64_t goal, BUXCObjectArray* statements) override;
    bool bfObserved(BUXCString* label) override;
    bool bfKeepAnswer(DUVCBFSolverQuery* asker, uint64_t goal, DUVCStatement* statement) override;
    bool bfKeepClimbed(DUVTBFSolverClimbed&& climbed) override;
    bool bfClimbs() override;
    BUXTRef<BUXCGuid> bfRootOf(BUXCGuid* record) override;
    bool bfFileRoot(BUXCGuid* root, BUXCGuid* record, BUXCString* label) override;
    void bfForgetRoot(BUXCGuid* record) override;
    bool bfAbandoned(BUXCGuid* root) override;
    void bfOutOfTime(BUXCGuid* root) override;
    bool bfPublish(DUVCSquib* squib) override;
    bool bfNeglect(DUVCScrap* scrap) override;
    bool bfOwnScrapsReachOnlyItself() override;
    bool bfScrapsReachNothing(BUXCString* label) override;
    bool bfRepliesUnheard() override { return keepsInPlace(label(), false); }
    bool bfKeepsQueriesOf(BUXCString* asked) override { return asked && keepsInPlace(asked, true); }
    void bfScrappedInPlace(uint64_t contexts) override;
    bool bfDropLater() override;
    bool bfDrainLater(bool queued) override;
    bool bfProgramEnding() override;
    uint64_t bfQuestionsStarted() override;
    bool bfRepliesReachNobody() override { return judgeRepliesToNobody(); }
    void bfCountUnheardReplies(uint64_t statements) override;
    bool bfOffload(DUVCBFSolverAction* action) override;
    float bfTTL() override { return ttl(); }
    float bfGrace() override { return grace(); }
    void bfPublished(DUVCStatement* statement, DUVCContext* context) override;
    void bfPublishedHeld(DUVCStatement* statement, DUVCContext* context, const DUVTPublishedEntry& entry) override;
    // While onPublishedWithStatement_andContext runs: where the publishing record holds the
    // conclusion, when it is a question's record whose conclusion set has just taken it; nothing
    // otherwise (a conclusion for a joined asker, one without context, one the set had no room for).
    const DUVTPublishedEntry* publishedEntry() const { return iPublished; }
    void bfAnswered(DUVCQuery* query) override;
    bool bfHandleKept() override;

private:
    bool makeSolverPrivate();
    // Whether this is the plain solver: a subclass may act on what it is handed (its hooks), so
    // the ways of solving that skip a message or a hook are the plain solver's only.
    bool isPlainSolver() const;
    // Whether a message of the solver's own label may be kept and handled in place (see
    // DUVCSubstrate::servesInPlace_label); `query`: a query, which needs the solver to be the
    // label's only provider. Asked several times a level of a recursion: once judged in a turn,
    // the label's very object is answered inline.
    bool keepsInPlace(BUXCString* label, bool query) {
        const int8_t known = query ? iInPlaceQueries : iInPlaceReplies;
        if (known >= 0 && label && label == iInPlaceLabel && DUVFBFSolverInDemand(iSolver)) return known == 1;
        return judgeInPlace(label, query);
    }
    bool judgeInPlace(BUXCString* label, bool query);
    // The label's fact holder when the solver may ask it directly this turn (see askHere): the
    // elemental and its resident look-ups, with the label's count of provider joins as the
    // judgement read it; nothing otherwise.
    struct Holder {
        DUVBElemental* mElemental = nullptr;
        DUVTResidentHolder* mHere = nullptr;
        explicit operator bool() const { return mHere != nullptr; }
    };
    Holder residentHolder(BUXCString* label, uint64_t* joins);
    // Asks the label's fact holder the set's queries by a direct call where it shares the
    // solver's worker and nobody else would hear them; the replies are kept and handled as if
    // they had come. Queries it does not answer so go as messages. False when nothing was asked
    // so (the set is to be sent as ever).
    bool askHere(DUVCQueries* queries, uint64_t* joins);
    // Sends the set's queries from `from` on as messages, as its providers would take them.
    void routeRest(DUVCQueries* queries, uint64_t from);
    // Takes the answers a holder asked by a call handed over (see bfAskHere), in order, as the
    // replies carrying them would be taken; `label` is the holder's.
    void takeHere(const DUVTHereAnswers& here, BUXCString* label, BUXCGuid* source);
    // Holds one demand until the item its worker serves ends (see onReceivedReply_withSource).
    void holdForItem();
    // Handles a query kept in place, with the record its ask found to join (see bfKeepQuery).
    void takeKeptQuery(DUVCQuery* query, DUVCBFSolverQuery* leader);
    static void itemEnded(BUXBObject* solver);

    DUVTBFSolverPrivate* iSolver = nullptr;
    const DUVTPublishedEntry* iPublished = nullptr;
    // A rule called a built-in whose answers are not fixed by its terms (the substrate was told).
    bool iUnsteadyNoted = false;
    bool iOpenNoted = false;  // told the substrate its rules called a built-in on open terms
    // Queries and replies sent to itself, to handle before the current turn ends: a message, the
    // answers for a goal of one of its records, or answers that climb (`mClimbed`); or the
    // replies of a fact holder asked directly (from `mSource`): the answers it handed over as
    // they were found (`mHere`, of its label `mHereLabel`, which the holder keeps while the item
    // runs), then those it gave as replies (`mMessage`), either or both. A query of its own
    // label comes with the record its ask found to join in `mAsker` (see bfKeepQuery).
    struct Kept {
        BUXTRef<BUXBObject> mMessage;
        BUXTRef<DUVCBFSolverQuery> mAsker;
        BUXTRef<BUXCObjectArray> mStatements;
        uint64_t mGoal = 0;
        std::unique_ptr<DUVTBFSolverClimbed> mClimbed;
        BUXTRef<BUXCGuid> mSource;
        std::unique_ptr<DUVTHereAnswers> mHere;
        BUXCString* mHereLabel = nullptr;
    };
    // A queue: its blocks come and go as items pass, from the small-block lists.
    std::deque<Kept, BUXTSmallBlockAllocator<Kept>> iKept;
    // One answer for a goal of one of its records (bfKeepAnswer), or the answers a holder asked
    // by a call handed over (with no replies beside them), kept ahead of iKept: it is filled only
    // while iKept is empty, so that it is always the first of what was kept (a left recursion's
    // record hands each answer back to itself, then takes the holder's answer to its branch, each
    // the only thing kept at the time).
    // A query of its own label kept (bfKeepQuery) goes there too, on the same terms: a right
    // recursion's level keeps its next level's query while nothing else is kept.
    struct KeptFirst {
        BUXTRef<DUVCBFSolverQuery> mAsker;
        uint64_t mGoal = 0;
        BUXTRef<DUVCStatement> mStatement;
        BUXTRef<BUXCGuid> mSource;
        std::unique_ptr<DUVTHereAnswers> mHere;
        BUXCString* mHereLabel = nullptr;
        BUXTRef<DUVCQuery> mQuery;
        BUXTRef<DUVCBFSolverQuery> mLeader;  // the record the query's ask found to join
        // Whether one of them is there (told with one load where nothing is kept, per answer).
        bool mSet = false;
    };
    KeptFirst iKeptFirst;
    bool keptFirst() const { return iKeptFirst.mSet; }
    // The turn's judgements are forgotten and what it kept is counted with the substrate: at the
    // turn's end, and where a long drain goes on later.
    void endTurn();
    // Room for a holder's answers to the next call, emptied.
    std::unique_ptr<DUVTHereAnswers> iSpareHere;
    // Room for the next answers that climb (bfKeepClimbed), emptied.
    std::unique_ptr<DUVTBFSolverClimbed> iSpareClimbed;
    // Within one turn: the substrate's answers for queries and for replies (-1: not asked yet),
    // and the queries and reply statements kept, counted with the substrate when the turn ends.
    int8_t iInPlaceQueries = -1;
    int8_t iInPlaceReplies = -1;
    // The own label's object the judgements were made for (not held: the solver holds its label).
    BUXCString* iInPlaceLabel = nullptr;
    // Within one turn: whether a reply of the own label reaches nobody (-1: not asked yet, 0: it
    // is heard, 1: nobody, and routing would not count it, 2: nobody, and routing would count it).
    // The goal solving reads whether it is heard from its record (`repliesToNobody`).
    int8_t iRepliesToNobody = -1;
    bool judgeRepliesToNobody();
    uint64_t iKeptQueries = 0;
    uint64_t iKeptStatements = 0;
    // Queries of its own label routed to itself and not yet received back; a kept one is being
    // handled while `iTakingKept` is set.
    uint64_t iOwnRouted = 0;
    bool iTakingKept = false;
    // Counts a routed query (or `count` queries together) of the label, when it is the solver's own;
    // of another label, notes that the label was asked by a message (see noteRoutedElsewhere).
    void noteRouted(BUXCString* label, uint64_t count);
    // Notes that a sub-query of another label than its own went as a message: a provider may then
    // hold something of it, and the label's scraps are always sent (see bfScrapsReachNothing).
    void noteRoutedElsewhere(BUXCString* label);
    // The fact holders of labels it asks (see askHere): the join of the label's one provider
    // last seen and the ticket of that provider's record on the solver's worker (nothing: not
    // on it, which stays so while it is attached), and this turn's judgement of the label (-1:
    // not made yet; 1: asked directly, with the label's count of provider joins then), and
    // whether any sub-query of the label ever went as a message instead (`mRouted`).
    // The provider last found by the ticket (`mObject`) and its resident look-ups (`mHere`,
    // nothing where it has none) are kept so that the look-ups are found once per provider.
    struct Resident {
        BUXTRef<BUXCString> mLabel;
        uint64_t mStamp = 0;
        BUXTRef<BUXBObject> mTicket;
        uint64_t mJoins = 0;
        int8_t mTurn = -1;
        bool mRouted = false;
        TUJBActiveObject* mObject = nullptr;
        DUVTResidentHolder* mHere = nullptr;
    };
    std::vector<Resident> iResidents;
    // This item's judgement for the label last asked one goal at a time (bfAnswerHere): the label
    // as asked, and its holder with the label's count of joins where that holder answers goals
    // of it by a call (nothing otherwise). Forgotten when the turn ends, as the residents' are,
    // but for the turns of a held item (replies taken together), which the holder cannot see
    // change: it is forgotten when that item's hold ends.
    struct HereGoals {
        BUXTRef<BUXCString> mLabel;
        DUVTResidentHolder* mHolder = nullptr;
        uint64_t mJoins = 0;
    };
    HereGoals iHereGoals;
    // A label asked by a message could not be noted among the residents (no room): every scrap
    // is sent.
    bool iRoutedUnnoted = false;
    // This turn's judgement of the label last asked whether its sub-queries travel together (-1:
    // not made yet; see bfInquiresTogether).
    BUXTRef<BUXCString> iTogetherLabel;
    int8_t iTogetherTurn = -1;
    // Whether an observer hears the label last asked in this turn (-1: not judged yet).
    BUXTRef<BUXCString> iObservedLabel;
    int8_t iObservedTurn = -1;
};

class DUVCBFSolver : public DUVBBFSolver {
    BUX_CLASS(DUVCBFSolver, DUVBBFSolver)

public:
    static DUVCBFSolver* solverWithManifesto(DUVCManifesto* manifesto);
    DUVCBFSolver* initWithManifesto(DUVCManifesto* manifesto) override;
};

inline bool DUVBBFSolver::isPlainSolver() const {
    BUXTClass* mine = class_();
    return mine == DUVCBFSolver::staticClass() || mine == DUVBBFSolver::staticClass();
}
