// Backward-chaining goal solving: the plain functions that walk a rule's premises for a goal,
// answer built-in premises in place or on the offloader, ask the other premises of the providers
// of their labels, branch a goal for every answer, apply cuts, complete goals with the minimum
// truth of their answers and keep the query records that serve questions, incoming queries and
// forward-chaining starts.
//
// The functions work on the solver's state (`DUVTBFSolverPrivate`) and reach the world through a
// host (`DUVTBFSolverHost`): the backward-chaining solver elemental is the host in the program
// (it forwards to its substrate), and tests can be hosts of their own. The words the solver uses
// in a fixed sense (record, demand, lone, compact, climb, in place, ...) are defined in README.md.
//
// Conclusions that one demand (a question, an incoming query, a reply, an offloaded result, a
// forward start) completes for the same record travel together: they are gathered while the demand
// runs and sent when it ends, one reply per record (in the order the records first concluded) and
// one squib for the forward-chaining ones, so that a block of answers is answered with a block.
// The hooks hear each conclusion when it is made.
//
// Continuations never nest on the C++ stack: a premise answered several times pushes a branch
// frame on the record's work stack, and one loop takes frames off it, so that a long rule chain or
// a premise with many answers costs heap frames, not worker stack. Each branch's continuation
// still runs to its end before the next answer is taken, so goals are made, numbered and
// concluded in the same order as a depth-first walk.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <new>
#include <unordered_map>
#include <array>
#include <vector>

#include "active/work_tally.h"
#include "bux/object_map.h"
#include "reasoning/solver/kept_solvings.h"
#include "reasoning/solver/solver_record_table.h"
#include "reasoning/solver/solver_records.h"
#include "reasoning/unify/sources.h"

class DUVBElemental;
class DUVCSubstrate;
struct DUVTGoalTerms;

// A conclusion published for a question's record, as that record holds it: the record's set of
// conclusions sent holds it at `mEntry`, after every conclusion the record sent before it.
struct DUVTPublishedEntry {
    BUXBObject* mRecord = nullptr;            // the record (retained, it keeps the set)
    const DUVTConclusionSet* mSet = nullptr;  // its conclusions sent
    BUXCString* mLabel = nullptr;             // the label of the set's conclusions
    uint32_t mEntry = 0;
};

// What the goal-solving functions need from the elemental that runs them.
class DUVTBFSolverHost {
public:
    // Constants and volatiles for unification and substitution (the substrate).
    virtual DUVTTermSources* bfSources() = 0;
    // Passed to primitive functions (may be nothing).
    virtual DUVCSubstrate* bfSubstrate() = 0;
    virtual DUVBElemental* bfElemental() = 0;
    // The label of conclusions and of error lines; nothing when the solver has none.
    virtual BUXCString* bfLabel() = 0;
    // The function registered for a built-in premise's label, or nothing.
    virtual DUVTPrimitiveFunction bfPrimitiveForLabel(BUXCString* label) = 0;
    // A rule called a built-in on terms not all ground, cut or negated a goal with variables: told
    // once (`openNoted`).
    virtual void bfNoteBindingSensitive() {}
    // Routed sends (asynchronous: nothing they send may come back before the caller returns).
    // `joins` receives the label's count of provider joins when the query was routed (0 when it
    // was not routed).
    virtual bool bfInquire(DUVCQuery* query, uint64_t* joins) = 0;
    // Keeps a sub-query of the solver's own label to handle in place, as bfInquire would keep it
    // (its joins are 0 then); NO, with nothing done, where bfInquire would route it. Asked before
    // the demand's gathering is looked at: a query kept so is never gathered. Hosts that keep
    // nothing answer NO. `leader`: the record its ask found filed to share under its question and
    // predicate (sharedAsked), handed to the query's arrival (DUVTBFSolverPrivate::arriving) so
    // that it is not looked up again.
    virtual bool bfKeepQuery(DUVCQuery* /*query*/, DUVCBFSolverQuery* /*leader*/ = nullptr) { return false; }
    // Whether bfKeepQuery would keep a sub-query of the label now, asked before one is made.
    virtual bool bfKeepsQueriesOf(BUXCString* /*label*/) { return false; }
    // Whether sub-queries of the label may now travel to its providers together (nobody but
    // they and the solver hears them); asked once for each label a demand sends to. Hosts that
    // send every query alone answer NO.
    virtual bool bfInquiresTogether(BUXCString* /*label*/) { return false; }
    // Whether something besides the label's providers and consumers hears its queries (an
    // observer, /spy): each sub-query a record's goals ask then goes out, the same asked by
    // several goals too. Hosts that know nothing of it answer YES.
    virtual bool bfObserved(BUXCString* /*label*/) { return true; }
    // Routes queries of one label together; `joins` as for bfInquire.
    virtual bool bfInquireAll(BUXCString* /*label*/, BUXCObjectArray* /*queries*/, uint64_t* joins) {
        *joins = 0;
        return false;
    }
    // Routes a set of queries of one label in its lean form (see DUVCQueries); `joins` as for
    // bfInquire. Hosts that do not route lean sets answer NO, and are given the queries made
    // whole (bfInquireAll).
    virtual bool bfInquireSet(DUVCQueries* /*queries*/, uint64_t* joins) {
        *joins = 0;
        return false;
    }
    // Asks the label's sub-queries, gathered as lean entries with the turn's stamp, of a fact
    // holder that answers them by a direct call, with no set made for them: YES when all of them
    // were dealt with so (what the holder answered is kept and taken as if its replies had come,
    // the rest sent as the set would be), `joins` as for bfInquire; NO, with the entries as they
    // were, when the holder answered none of them so (they go as a set). `whole`: how many of
    // the entries, from the first, the holder answered in full by the call (no reply to them is
    // due).
    virtual bool bfAskHere(BUXCString* /*label*/, std::vector<DUVTQueriesEntry>& /*entries*/, double /*stamp*/,
                           uint64_t* joins, uint64_t* whole) {
        *joins = 0;
        *whole = 0;
        return false;
    }
    // One sub-query of the label, given as its goal (`shape` with `terms` in place of its own),
    // answered at once by a fact holder asked by a call as bfAskHere would have it answered and
    // counted as its set's would be: YES with the holder's statements (held by the holder while
    // the item runs) in `found` (room for `room`), their number in `count` and `joins` as for
    // bfInquire; NO, with nothing asked, where it is to be gathered as ever (no such holder, one
    // that would answer it otherwise, or answers already kept that must be taken first).
    virtual bool bfAnswerHere(BUXCString* /*label*/, DUVCPredicate* /*shape*/, const DUVTGoalTerms& /*terms*/,
                              DUVCStatement** /*found*/, uint64_t /*room*/, uint64_t* /*count*/, uint64_t* /*joins*/) {
        return false;
    }
    // The query to one provider only.
    virtual bool bfInquireTarget(DUVCQuery* query, BUXCGuid* target) = 0;
    // The stamp of the provider's latest join to the label's providers; 0 when unknown.
    virtual uint64_t bfJoinStamp(BUXCGuid* provider, BUXCString* label) = 0;
    virtual bool bfAnswer(DUVCReply* reply) = 0;
    // The first reply of a record asked by the question's own record (held by whoever asked the
    // question, elsewhere): sent as bfAnswer sends it. A host may hand its processor to the asker
    // it wakes so: the question's first answers are then printed before the host works on.
    virtual bool bfAnswerQuestion(DUVCReply* reply) { return bfAnswer(reply); }
    // Keeps answers for the goal `goal` of one of the solver's own records to hand them to it in
    // place (DUVFBFSolverProcessAnswers), as the reply carrying them would be kept; NO when they
    // must go out as a reply. Hosts that send everything answer NO.
    virtual bool bfKeepAnswers(DUVCBFSolverQuery* /*asker*/, uint64_t /*goal*/, BUXCObjectArray* /*statements*/) {
        return false;
    }
    // Keeps answers another goal of the record had for the same sub-query, to hand them to the
    // goal `goal` before the demand's drain ends, as bfKeepAnswers keeps them (whatever the label);
    // NO where the host keeps nothing: the goal then asks for itself.
    virtual bool bfKeepShared(DUVCBFSolverQuery* /*asker*/, uint64_t /*goal*/, BUXCObjectArray* /*statements*/) {
        return false;
    }
    // Keeps one answer for the goal `goal` of one of the solver's own records, as bfKeepAnswers
    // keeps an array of one (the same place among what the host keeps, the same handling);
    // NO when the host keeps arrays only: the caller then hands it over in an array.
    virtual bool bfKeepAnswer(DUVCBFSolverQuery* /*asker*/, uint64_t /*goal*/, DUVCStatement* /*statement*/) {
        return false;
    }
    // Keeps answers that climb past levels of a recursion, to hand them over in place
    // (DUVFBFSolverProcessClimbed) as bfKeepAnswers keeps answers; NO when they must go level by
    // level. A host that keeps them takes them over (moved from); one that answers NO leaves
    // them as they were. Hosts that send everything answer NO.
    virtual bool bfKeepClimbed(struct DUVTBFSolverClimbed&& /*climbed*/) { return false; }
    // Whether answers may climb past levels of a recursion now: the host hears no level (no hooks
    // of its own for conclusions and answered queries) and keeps its answers in place.
    virtual bool bfClimbs() { return false; }
    // The question a record of another elemental solves: the root filed for it, or nothing.
    virtual BUXTRef<BUXCGuid> bfRootOf(BUXCGuid* /*record*/) { return nullptr; }
    // Files the root of one of the solver's records before it asks a label of another elemental
    // (so that a solver asked by it knows the question); false when nothing was filed (the query
    // stays in place, or hosts that know no other solver). Taken out with bfForgetRoot.
    virtual bool bfFileRoot(BUXCGuid* /*root*/, BUXCGuid* /*record*/, BUXCString* /*label*/) { return false; }
    virtual void bfForgetRoot(BUXCGuid* /*record*/) {}
    // Whether the question of the root was given up: its records ask nothing more.
    virtual bool bfAbandoned(BUXCGuid* /*root*/) { return false; }
    // A record of the root's question did not ask a sub-query for lack of time.
    virtual void bfOutOfTime(BUXCGuid* /*root*/) {}
    virtual bool bfPublish(DUVCSquib* squib) = 0;
    virtual bool bfNeglect(DUVCScrap* scrap) = 0;
    // Whether a scrap of the solver's own label would now reach the solver alone, and only after
    // every query of that label it has sent itself: a scrap whose contexts no record of the solver
    // serves any more then stops nothing, and is not sent (bfScrappedInPlace counts it). Hosts that
    // send every scrap answer NO.
    virtual bool bfOwnScrapsReachOnlyItself() { return false; }
    // Whether a scrap of another label would now reach only a fact holder that keeps nothing of
    // the host's sub-queries: every sub-query of the label the host ever asked went to that holder
    // by a direct call, answered whole there (no walk, nothing pending), the holder is still the
    // label's only provider and nobody else hears the label. Such a scrap stops nothing and is not
    // sent (bfScrappedInPlace counts it). Hosts that send every scrap answer NO.
    virtual bool bfScrapsReachNothing(BUXCString* /*label*/) { return false; }
    // Whether nobody but their askers hears the replies of the host's own label now (no observer,
    // no /spy): the conclusions for an asker elsewhere may then wait while the host hands back
    // what it kept, and go together. Hosts that send each at once answer NO.
    virtual bool bfRepliesUnheard() { return false; }
    virtual void bfScrappedInPlace(uint64_t /*contexts*/) {}
    // Whether a reply of the host's own label would now reach nobody (no consumer, no observer, so
    // no /spy): a record answering only its label's consumers then counts its conclusions instead
    // of gathering them into replies (bfCountUnheardReplies, as routing would count them). Judged
    // once per turn. Hosts that send every reply answer NO.
    virtual bool bfRepliesReachNobody() { return false; }
    virtual void bfCountUnheardReplies(uint64_t /*statements*/) {}
    // Hands the action to the offloader with a notice back to the solver; the answer of the submit.
    virtual bool bfOffload(DUVCBFSolverAction* action) = 0;
    // The configured time to live of a question and the grace added before a record expires.
    virtual float bfTTL() = 0;
    virtual float bfGrace() = 0;
    // The reasoner's hooks.
    virtual void bfPublished(DUVCStatement* statement, DUVCContext* context) = 0;
    // The same hook for a conclusion the publishing record's set has just held (see
    // DUVTPublishedEntry); hosts that have no use for the entry hear it as above.
    virtual void bfPublishedHeld(DUVCStatement* statement, DUVCContext* context, const DUVTPublishedEntry& entry) {
        (void)entry;
        bfPublished(statement, context);
    }
    virtual void bfAnswered(DUVCQuery* query) = 0;
    // Handles the next message the host kept to handle in place (a query or reply it sent to
    // itself, see DUVTBFSolverDemand); NO when none is waiting. Hosts that send everything
    // answer NO.
    virtual bool bfHandleKept() { return false; }
    // Has DUVFBFSolverDropSome called later on the host's own worker, in an item of its own that
    // comes after the host's messages and counts on no question's work; NO when it cannot (not
    // attached, shutting down): the records left are then let go of at once.
    virtual bool bfDropLater() { return false; }
    // Has the drain of what the host kept go on later on the host's own worker, in an item of its
    // own behind the messages waiting there (DUVFBFSolverDrainDue), under the work of the item
    // that kept it; `queued`: one is on its way already. The turn's judgements are forgotten
    // meanwhile, as at the end of a turn. NO when it cannot (not attached, shutting down): the
    // drain then goes on at once.
    virtual bool bfDrainLater(bool /*queued*/) { return false; }
    // Whether the program is ending: records of ended questions still to be let go of are then
    // left to the program's end, neither withdrawn nor freed.
    virtual bool bfProgramEnding() { return false; }
    // How many questions have started in the program (0 where the host cannot tell).
    virtual uint64_t bfQuestionsStarted() { return 0; }

protected:
    ~DUVTBFSolverHost() = default;
};

// The solver's fast paths. Each one is a shortcut for a common shape of work, and must give
// exactly the answers the plain path would give without it. All are on in the program; a test
// turns one off, or all of them, to check that the answers stay the same. Set them only while no
// solver runs (the solvers read them on their workers).
struct DUVTBFSolverFastPaths {
    // A join's answers to its first premise taken in one loop (goal_solving_joins.cpp).
    bool mJoinRuns = true;
    // A branch waiting on a sub-query kept as a small entry instead of a goal object
    // (goal_solving_branches.cpp).
    bool mCompactBranches = true;
    // A forward start waiting on a sub-query kept as a small entry instead of a record
    // (goal_solving_starts.cpp).
    bool mCompactStarts = true;
    // Answers of a recursive rule passed up several levels at once (goal_solving_climb.cpp).
    bool mClimbing = true;
    // A demand's only sub-query kept as it is until another one joins it
    // (goal_solving_inquiries.cpp).
    bool mLoneGoals = true;
    // An answer that gives its goal's conclusion as it stands taken in one step
    // (goal_solving_climb.cpp).
    bool mPassedOn = true;
    // A built-in test (neq, eq) of terms the goal has bound told on its bindings, with no
    // primitive called and no branch copied before it (goal_solving.cpp).
    bool mBindingTests = true;
    // A rule's first premise that asks what its query asked, but for the names of variables,
    // asked with the query's own terms (goal_solving_inquiries.cpp).
    bool mAskedTerms = true;
    // A compact branch's parent kept as its rule read from the rule and the terms its record was
    // asked when a climb is worked out, with no goal made again for it (goal_solving_climb.cpp).
    bool mClimbReadsRules = true;
    // A record's step to its asker not worked out where it would climb no level and no record
    // below climbs past it (goal_solving_climb.cpp, settleClimb).
    bool mClimbSkipsUnusedSteps = true;
};
extern DUVTBFSolverFastPaths gDUVBFSolverFastPaths;

// How a branch treats an answer that fails, and where cuts go.
enum DUVTBFSolverBranchMode : uint8_t {
    kDUVBranchFirstQuiet = 0,  // first premise of a question: a failing answer publishes nothing
    kDUVBranchFirstLoud,       // first premise of an incoming query: a failing answer is published
    kDUVBranchLater,           // a later premise answered in place: a failing answer ends quietly
    kDUVBranchReply,           // a reply to a sub-query: failing answers are published, one cut per reply
    kDUVBranchOffloaded,       // answers of an offloaded call: failing answers end quietly
};

// One frame of the work stack: a goal to continue, or the answers a goal still branches over.
struct DUVTBFSolverFrame {
    BUXTRef<DUVCBFSolverQuery> mRecord;
    BUXTRef<DUVCBFSolverGoal> mGoal;
    BUXTRef<BUXCObjectDeque> mDeque;  // the answers, from a deque ...
    BUXTRef<BUXCObjectArray> mArray;  // ... or from an array ...
    DUVCStatement* const* mRun = nullptr;  // ... or a run of statements that mKeeper holds
    BUXTRef<BUXBObject> mKeeper;      // (a replies message, which nobody changes) ...
    BUXTRef<DUVCStatement> mOne;      // ... or the one answer of a reply taken without an array
    uint64_t mNext = 0;
    uint64_t mCount = 0;
    bool mBranch = false;
    uint8_t mMode = 0;
    bool mCutDone = false;
    // Whether the goal's next premise lets a copy wait compact on it (compactShape), told at the
    // frame's first answer: the goal, its position and its premises stay while it branches. -1:
    // not told yet.
    int8_t mCompactShape = -1;
    // Whether the frame's answers may be taken as a join's run (joinRunShape), told at the first
    // answer of a run: the goal and its rule stay while it branches. 1: they may, 2: they may
    // not, 0: not told yet.
    uint8_t mJoinRun = 0;

    // The item at `index` of whichever source holds the answers (a run's items are statements,
    // or nothing; the others' may be anything).
    BUXBObject* itemAt(uint64_t index) const {
        if (mDeque) return mDeque->fetchAtIndex(index);
        if (mArray) return mArray->fetchAtIndex(index);
        if (mRun) return mRun[index];
        return mOne.get();
    }
    // What keeps an answer's terms alive for a sub-query asked by them: an array of answers is a
    // reply's or one made for them, which nobody changes, and a run's keeper is a replies
    // message; a deque may change, so the answer keeps them itself, as a lone answer does (a set
    // of sub-queries sent as a message holds the keeper of the terms it asks by).
    BUXBObject* keeperOf(DUVCStatement* answer) const {
        if (mArray) return mArray.get();
        if (mDeque) return answer;
        if (mKeeper) return mKeeper.get();
        if (mOne) return answer;
        return nullptr;
    }
};

// The most frames the work stack holds; a branch beyond it fails its goal with the erroneous
// predicate line.
constexpr uint64_t kDUVBFSolverMaxFrames = 1u << 20;

// The record's work stack (see the top of this file), never above kDUVBFSolverMaxFrames frames.
// A frame stays where it is while frames above it come and go, but a push may move every frame:
// hold a frame by its position, not by reference, across anything that may push.
class DUVTBFSolverFrameStack {
public:
    size_t size() const { return iFrames.size(); }
    DUVTBFSolverFrame& top() { return iFrames.back(); }
    DUVTBFSolverFrame& at(size_t position) { return iFrames[position]; }
    // Pushes the frame: kBUXStatusOK, kBUXStatusFailure when the stack is at its bound,
    // kBUXStatusNoMemory when memory runs out.
    uint32_t push(DUVTBFSolverFrame&& frame) {
        if (iFrames.size() >= kDUVBFSolverMaxFrames) return kBUXStatusFailure;
        try {
            iFrames.push_back(std::move(frame));
        } catch (const std::bad_alloc&) {
            return kBUXStatusNoMemory;
        }
        return kBUXStatusOK;
    }
    void pop() { iFrames.pop_back(); }

private:
    std::vector<DUVTBFSolverFrame> iFrames;
};

// The conclusions gathered for one record, to go out as one reply.
struct DUVTBFSolverBatch {
    BUXTRef<DUVCBFSolverQuery> mRecord;
    BUXTRef<BUXCObjectArray> mStatements;
    // While mHeldRun: the statements are, in order, the entries the record's set of conclusions
    // sent took from mHeldFrom on (the record's history names them so without comparing each).
    uint32_t mHeldFrom = 0;
    bool mHeldRun = false;
    bool mAnswered = false;  // holds a completed goal's conclusion (not only failed ones)
    bool mFilled = false;    // a batch of the record went out full in this demand
    // While the record's own asker (elsewhere) waits for the batch, its followers have had the
    // first mFollowed statements already (sendBatchToFollowers); mFollowersAnswered as mAnswered
    // for the statements they have not had.
    uint32_t mFollowed = 0;
    bool mFollowersAnswered = false;
    // Conclusions for a reply that would reach nobody (see bfRepliesReachNobody): counted, not kept.
    uint32_t mUnheard = 0;
};

// The most statements one reply or squib of gathered conclusions carries; a fuller batch goes
// out at once.
constexpr uint64_t kDUVBFSolverBatchMax = 64;

// The solver's tables of records as a question that was all they held left them: taken whole at
// its end, with no walk over its records, and their entries let go of a slice at a time on later
// turns (solver_record_table.cpp). Walking them at once held the solver's worker for half a
// second at the end of a question of a million records, ahead of the next question.
struct DUVTBFSolverTakenTables {
    DUVTBFSolverTakenTables() = default;
    DUVTBFSolverTakenTables(const DUVTBFSolverTakenTables&) = delete;
    DUVTBFSolverTakenTables& operator=(const DUVTBFSolverTakenTables&) = delete;
    // Lets go of what is left (the solver gone, or the program ending in a sanitizer build).
    ~DUVTBFSolverTakenTables();
    // Lets go of the entries of the next `slots` slots; true once every slot is done. An entry
    // of a record still in use (none is, while the counts the tables were taken by hold) goes
    // back into the solver's table of contexts.
    bool letGoSome(DUVTBFSolverPrivate* record, uint64_t slots);

    DUVTFlatIndex<DUVCBFSolverQuery*> mQueries;  // by GUID, each record held and still to unfile
    DUVTFlatIndex<DUVCBFSolverQuery*> mShared;   // shared solvings, each record held
    DUVTFlatIndex<uintptr_t> mContexts;          // DUVTBFSolverRecordTable's entries
    uint64_t mNext = 0;                          // the next slot, counted through all three
};

// The records of one question that ended, out of every table, still to be withdrawn and let go
// of: a piece at a time, on the solver's own turns, from mNext on, after what they solved is kept
// and the tables they were taken out of whole (mTables), if they were, have let go of them.
struct DUVTBFSolverDrop {
    std::vector<BUXTRef<DUVCBFSolverQuery>> mRecords;
    size_t mNext = 0;
    std::unique_ptr<DUVTBFSolverTakenTables> mTables;
    // What the question solved, still to keep (keepSome) from mKept on, before anything else.
    std::unique_ptr<DUVTKeepPass> mKeep;
    size_t mKept = 0;
};
// The most records one turn withdraws and lets go of (about 10 ms on a large question, where
// each record's first touch misses every cache); a question with fewer goes in one.
constexpr size_t kDUVBFSolverDropPiece = 512;
// The slots of taken tables one turn lets go of in place of one record (letting go of an entry is
// a release, not a withdrawal).
constexpr size_t kDUVBFSolverDropSlotsPerRecord = 16;

// The batches of conclusions gathered while a demand runs, one per record, in the order the
// records first concluded. A record names its batch by its place (DUVCBFSolverQuery::batchSlot),
// which this list keeps right as batches come and go.
class DUVTBFSolverBatches {
public:
    bool empty() const { return iList.empty(); }
    size_t size() const { return iList.size(); }
    DUVTBFSolverBatch& operator[](size_t at) { return iList[at]; }
    auto begin() const { return iList.begin(); }
    auto end() const { return iList.end(); }
    // The record's batch; nothing where it has none.
    DUVTBFSolverBatch* find(DUVCBFSolverQuery* query) {
        uint32_t slot = query->batchSlot();
        if (slot != 0 && slot <= iList.size() && iList[slot - 1].mRecord.get() == query) return &iList[slot - 1];
        return nullptr;
    }
    // The record's batch, made where it has none; nothing when memory runs out.
    DUVTBFSolverBatch* of(DUVCBFSolverQuery* query) {
        if (DUVTBFSolverBatch* batch = find(query)) return batch;
        return add(query);
    }
    // Takes every batch out, in order (their records no longer name them): a host that answers
    // in place may gather again while they go out. Hand the emptied list back with keepRoom.
    std::vector<DUVTBFSolverBatch> takeAll() {
        std::vector<DUVTBFSolverBatch> taken;
        taken.swap(iList);
        for (DUVTBFSolverBatch& batch : taken) batch.mRecord->setBatchSlot(0);
        return taken;
    }
    // Keeps the room of a list taken out and emptied, where nothing was gathered meanwhile.
    void keepRoom(std::vector<DUVTBFSolverBatch>& emptied) {
        emptied.clear();
        if (iList.empty()) emptied.swap(iList);
    }
    // Takes out the batch at `at` (its record no longer names it); the others keep their order.
    DUVTBFSolverBatch takeAt(size_t at);
    // Room for `count` batches (false when memory runs out), and a batch taken out put back last.
    bool reserve(size_t count);
    void putBack(DUVTBFSolverBatch&& batch) {
        iList.push_back(std::move(batch));
        iList.back().mRecord->setBatchSlot(static_cast<uint32_t>(iList.size()));
    }

private:
    DUVTBFSolverBatch* add(DUVCBFSolverQuery* query);
    std::vector<DUVTBFSolverBatch> iList;
};

// A label's gathering: the sub-queries of one label the current demand sends together (see
// bfInquiresTogether), with what waits on each. When they are routed, each waiting goal (or
// compact start) learns the label's count of joins, and each branch made without a goal takes its
// position. The lists run in step: an entry per sub-query, and for each entry a goal (or none);
// the compact starts' GUIDs and the branches made without a goal follow in the order of their
// entries. They change only through the methods below.
class DUVTBFSolverInquiries {
public:
    // A join's branch made without a goal, kept as its answer alone: where it goes in its
    // record's goal list once the label's count of joins is known (the position stays empty until
    // then). Its record and parent are held by the gathering once for a run of entries that share
    // them (a join's branches share both: two counts fewer per answer).
    struct Placed {
        uint64_t mEntry;                      // its entry's number
        DUVCBFSolverQuery* mRecord;
        DUVCBFSolverGoal* mParent;            // the goal it branched from
        BUXTRef<DUVCStatement> mAnswer;       // the answer it took there
        uint64_t mIndex;                      // its position
        DUVTBFSolverGoalList::Bound mBound;   // the bindings that answer added
        bool mCut = false;                    // withdrawn by a cut before it was placed
    };
    // The lists, as they are taken out to go (takeGathered).
    struct Gathered {
        // The entries: a query made whole, or a sub-query by its parts (no query or context object
        // made for it).
        std::vector<DUVTQueriesEntry> mQueries;
        // What holds the GUIDs the entries name and the keepers of their terms, once for a run of
        // entries that share them (their shapes are held by the goals the branches keep).
        std::vector<BUXTRef<BUXCGuid>> mGuids;
        std::vector<BUXTRef<BUXBObject>> mKeepers;
        // The goal each entry was asked for, or none (a compact start's, or a branch made without
        // a goal).
        std::vector<BUXTRef<DUVCBFSolverGoal>> mGoals;
        // The compact starts' GUIDs, and the branches made without a goal, in the order of their
        // entries; what holds the branches' records and parents.
        std::vector<std::array<uint8_t, 16>> mWaits;
        std::vector<Placed> mPlaced;
        std::vector<BUXTRef<DUVCBFSolverQuery>> mRecords;
        std::vector<BUXTRef<DUVCBFSolverGoal>> mParents;
        // Inline: a set's lists are taken out for every set that goes, and left empty.
        Gathered() = default;
        Gathered(Gathered&&) = default;
        Gathered& operator=(Gathered&&) = default;
        [[gnu::always_inline]] ~Gathered() {}
    };

    BUXCString* label() const { return iLabel.get(); }
    // Whether the label's sub-queries travel together in this demand (the host's answer); a label
    // whose sub-queries go one by one gathers nothing.
    bool together() const { return iTogether; }
    void nameLabel(BUXCString* label, bool together) {
        iLabel = BUXTRef<BUXCString>::retain(label);
        iTogether = together;
    }
    bool empty() const { return iLists.mQueries.empty(); }
    size_t size() const { return iLists.mQueries.size(); }

    // Gathers the entry asked for the goal, or with no goal for the compact start of GUID `wait`.
    // False, with nothing changed, when memory runs out. (Both gather calls are defined inline in
    // goal_solving_inquiries.cpp, where gatherEntry, the one way to gather, calls them.)
    inline bool gather(DUVCBFSolverGoal* goal, const uint8_t* wait, DUVTQueriesEntry&& entry);
    // Gathers the entry asked for a branch made without a goal, which it takes over; `room`: how
    // many the lists make room for at the first entry (as many as the last set held). False, with
    // nothing changed (`placed` as it was), when memory runs out.
    inline bool gather(Placed* placed, DUVTQueriesEntry&& entry, size_t room);

    // The branches made without a goal, in the order of their entries (a withdrawal marks them cut).
    std::vector<Placed>& placed() { return iLists.mPlaced; }
    // Takes out everything gathered, to go, into `going` (empty); this gathering is left with
    // empty lists and no room.
    void takeGathered(Gathered* going) {
        going->mQueries.swap(iLists.mQueries);
        going->mGuids.swap(iLists.mGuids);
        going->mKeepers.swap(iLists.mKeepers);
        going->mGoals.swap(iLists.mGoals);
        going->mWaits.swap(iLists.mWaits);
        going->mPlaced.swap(iLists.mPlaced);
        going->mRecords.swap(iLists.mRecords);
        going->mParents.swap(iLists.mParents);
    }
    // For the spare gathering: empties the lists that went and keeps their room where it has less
    // (the entries' room is the routing's to keep: keepEntriesRoom).
    void keepRoomOf(Gathered& gone);
    // Keeps the room of routed entries (emptied) where it has less.
    void keepEntriesRoom(std::vector<DUVTQueriesEntry>& emptied) {
        if (emptied.capacity() > iLists.mQueries.capacity()) iLists.mQueries.swap(emptied);
    }

private:
    // Appends the entry, holding its GUID and its terms' keeper once for a run of entries that
    // share them.
    inline void append(DUVTQueriesEntry&& entry);

    BUXTRef<BUXCString> iLabel;
    bool iTogether = false;
    Gathered iLists;
};

// The most sub-queries that travel together; a fuller set goes out at once.
constexpr uint64_t kDUVBFSolverInquiriesMax = 256;

// The lone sub-query (README.md, "Terms"): the demand's first gathered sub-query while it is the
// only one, asked for a join's branch made without a goal, of a label whose sub-queries travel
// together. A left recursion asks one per answer, each answer a demand of its own, so it is kept
// as it is, without a label's entry and its lists. It stands for the gathering holding that entry
// alone: whatever reads or adds to the gathering first turns it into that entry (spreadLone), and
// it goes out where the entry would (sendLone). Kept only while nothing else is gathered.
class DUVTBFSolverLone {
public:
    bool isSet() const { return iSet; }
    // Keeps the sub-query (its entry, of `label`) and the branch that waits on it; false, with
    // nothing kept, when memory runs out.
    bool keep(BUXCString* label, DUVTQueriesEntry&& entry, DUVTBFSolverInquiries::Placed&& placed) {
        try {
            iEntries.push_back(std::move(entry));
        } catch (const std::bad_alloc&) {
            return false;
        }
        const DUVTQueriesEntry& kept = iEntries.back();
        iLabel.reset(label);
        iGuid.reset(kept.mGuid);
        iKeeper.reset(kept.mKeeper);
        iRecord.reset(placed.mRecord);
        iParent.reset(placed.mParent);
        iPlaced = std::move(placed);
        iSet = true;
        return true;
    }
    // What was kept, taken out to go (or to be gathered): its label, its branch, its entry (in a
    // list of one, to route as a label's entries are routed), and the objects they name without
    // holding them (the gathering's lists would hold them), held until it goes.
    struct Taken {
        BUXTRef<BUXCString> mLabel;
        DUVTBFSolverInquiries::Placed mPlaced{};
        BUXTRef<BUXCGuid> mGuid;
        BUXTRef<BUXBObject> mKeeper;
        BUXTRef<DUVCBFSolverQuery> mRecord;
        BUXTRef<DUVCBFSolverGoal> mParent;
        std::vector<DUVTQueriesEntry> mEntries;
    };
    // Takes it out, unset: whatever the host does while it goes starts afresh.
    Taken take() {
        Taken taken{std::move(iLabel), std::move(iPlaced), std::move(iGuid), std::move(iKeeper),
                    std::move(iRecord), std::move(iParent), {}};
        taken.mEntries.swap(iEntries);
        iSet = false;
        return taken;
    }
    // Keeps the room of the entry list taken out, emptied, for the next one.
    void keepRoom(std::vector<DUVTQueriesEntry>& taken) {
        taken.clear();
        if (iEntries.empty()) taken.swap(iEntries);
    }

private:
    bool iSet = false;
    BUXTRef<BUXCString> iLabel;
    DUVTBFSolverInquiries::Placed iPlaced{};
    BUXTRef<BUXCGuid> iGuid;
    BUXTRef<BUXBObject> iKeeper;
    BUXTRef<DUVCBFSolverQuery> iRecord;
    BUXTRef<DUVCBFSolverGoal> iParent;
    std::vector<DUVTQueriesEntry> iEntries;  // its entry while it is set (the room kept after)
};

// Answers of one record for its asker that climb past levels of a recursion: the answers for the
// goal `mGoal` of `mAsker` as they would be handed over, and the conclusions they make for the
// goal `mTargetGoal` of `mTarget`, the first record up the chain of askers that hears them. The
// conclusions are taken while the solver's records keep the epoch `mEpoch` and, past a level,
// the count of joins `mJoins` (nothing on the way has changed); else the answers go to the
// asker, level by level.
// A lone answer (a right recursion's level hands up one at a time) climbs without an array of
// conclusions: its conclusion is `mOneConclusion`.
struct DUVTBFSolverClimbed : BUXTSmallBlockNew {
    BUXTRef<DUVCBFSolverQuery> mAsker;
    uint64_t mGoal = 0;
    BUXTRef<BUXCObjectArray> mStatements;
    BUXTRef<DUVCBFSolverQuery> mTarget;
    uint64_t mTargetGoal = 0;
    BUXTRef<BUXCObjectArray> mConclusions;
    BUXTRef<DUVCStatement> mOneConclusion;
    uint64_t mEpoch = 0;
    uint64_t mJoins = 0;
    uint32_t mLevels = 0;

    uint64_t conclusionCount() const { return mConclusions ? mConclusions->count() : mOneConclusion ? 1 : 0; }
    DUVCStatement* conclusionAt(uint64_t i) const {
        return mConclusions ? static_cast<DUVCStatement*>(mConclusions->fetchAtIndex(i)) : mOneConclusion.get();
    }
};

// The solver's record tables by askers' contexts and by shared solvings: solver_record_table.h.

// The records of a solver by the time they expire, earliest first, so that the pulse looks only at
// those due rather than at every record (a forward closure keeps a record per step until it
// expires, a deep recursion one per level until its question ends). An entry names its record by
// its GUID's bytes and holds nothing (DUVTDueQueue: a run of records made one after another takes
// one entry): a record that went earlier is found missing when its entry comes due.
class DUVTBFSolverExpiry {
public:
    // Files the record (its stamp plus its time to live); false, and the expiry marked lost,
    // when memory runs out.
    bool file(DUVCBFSolverQuery* record);
    // Takes out the GUID bytes of the earliest entry due at `now` less the grace: false when none.
    bool takeDue(double now, float grace, uint8_t* guid) { return iQueue.take(now, grace, guid); }
    bool empty() const { return iQueue.empty(); }
    // Empties it, and forgets that anything was lost.
    void clear() {
        iQueue.clear();
        iLost = false;
    }
    // After records left `queries` together (a question's end): with none left, the entries go
    // now rather than as they come due.
    void dropGone(const DUVTBFSolverQueryTable& queries) {
        if (queries.count() == 0) clear();
    }
    // Some record or compact start could not be filed by the time it expires (memory ran out):
    // the next pulse looks at every one, and files them all anew.
    bool lost() const { return iLost; }
    void markLost() { iLost = true; }

private:
    DUVTDueQueue iQueue;
    bool iLost = false;
};

// How deep the solver is in demands (DUVTBFSolverDemand; a host answering in place nests them),
// whether the outermost one is a hold over several deliveries (DUVFBFSolverHoldBegin), and whether
// it is draining: sending what it gathered and handling what the host kept
// (DUVFBFSolverDemandEnd).
class DUVTBFSolverDemandState {
public:
    bool underWay() const { return iDepth != 0; }
    uint32_t depth() const { return iDepth; }
    void enter() { ++iDepth; }
    void leave() { --iDepth; }
    // Whether a demand that ends now only leaves, sending nothing: one nested in a drain, or two
    // deep or more (a level of a recursion ends a score of them).
    bool endsQuietly() const { return iDraining || iDepth > 2; }
    bool held() const { return iHeld; }
    // A hold begins only where no demand is under way, and counts as the outermost one.
    bool beginHold() {
        if (iDepth != 0) return false;
        ++iDepth;
        iHeld = true;
        return true;
    }
    // Ends the hold (the caller then ends its demand); false where none was held.
    bool endHold() {
        if (!iHeld) return false;
        iHeld = false;
        return true;
    }
    bool draining() const { return iDraining; }
    void setDraining(bool draining) { iDraining = draining; }

private:
    uint32_t iDepth = 0;
    bool iHeld = false;
    bool iDraining = false;
};

// The solver's state, as the goal-solving functions share it. An aggregate: each part with an
// invariant of its own is a class (the record tables, the frame stack, the demand state, the
// batches, the lone sub-query); the rest are plain slots that those functions read and set.
struct DUVTBFSolverPrivate {
    DUVTBFSolverHost* owner = nullptr;

    // --- the records ---
    DUVTBFSolverQueryTable queries;    // by their GUIDs
    DUVTBFSolverExpiry expiry;         // the records of `queries` by the time they expire
    DUVTForwardWaitTable waits;        // the compact starts, by GUID and by expiry
    DUVTBFSolverRecordTable contexts;  // by their askers' contexts (followers' contexts too)
    DUVTBFSolverShareTable shared;     // the solvings that identical sub-queries may join
    // The sub-query the host is handing back in place, and the record its ask found in `shared`
    // to join (both held by the host meanwhile; nothing otherwise): its arrival takes that record
    // while it is still filed instead of looking it up again (arrivedLeader).
    DUVCQuery* arriving = nullptr;
    DUVCBFSolverQuery* arrivingLeader = nullptr;
    DUVTBFSolverKept kept;             // solvings of questions that settled, for later questions
    std::deque<DUVTBFSolverDrop> drops;  // records of ended questions still to let go of, in order
    bool dropQueued = false;             // a later turn of DUVFBFSolverDropSome is on its way
    // Since when the later turns have given way to other work waiting on the worker (none: they
    // have not), and the count of questions started then (bfQuestionsStarted).
    std::chrono::steady_clock::time_point dropWaitingSince{};
    uint64_t dropWaitingQuestion = 0;
    // The drain of what the host kept in this item of the worker (DUVFBFSolverDemandEnd): kept
    // items handled, and when its time is up (none read yet: the clock is read a step at a time);
    // whether its later item is on its way (bfDrainLater), which alone drains until it comes.
    uint32_t drainHandled = 0;
    std::chrono::steady_clock::time_point drainUntil{};
    bool drainQueued = false;
    // The work the later item counts on (the tally of the item that queued it): a drain made
    // ahead of it, before a withdrawal, counts on it too.
    BUXTRef<TUJCWorkTally> drainWork;
    bool drainWhole = false;  // drained whole in this item, before records are withdrawn
    bool openNoted = false;            // bfNoteBindingSensitive was called
    // What each rule's forward starts share, made once per rule: the predicate every start of the
    // rule gets (the solver's label with the rule's head as terms), and the room the goals'
    // binding tables need (the rule's variables, each name once; nested ones grow the table).
    struct ForwardRule {
        BUXTRef<DUVCPrototype> mRule;
        BUXTRef<DUVCPredicate> mPredicate;
        uint32_t mBindings;
        // A relay: a rule of one premise whose head is the premise's distinct free variables in
        // their order. Its conclusion from a statement of final terms has those very terms.
        bool mPassesOn = false;
    };
    std::vector<ForwardRule> forwardRules;

    // --- the demand under way ---
    DUVTBFSolverDemandState demands;
    DUVTBFSolverFrameStack stack;
    // Conclusions gathered to go out when the outermost demand ends (see the top of this file):
    // one batch per record, and the forward ones in one squib with the least time to live.
    DUVTBFSolverBatches batches;
    BUXTRef<BUXCObjectDeque> squibbed;
    float squibTTL = 0.0f;
    // Sub-queries gathered by label, sent when the outermost demand ends (or before the host sends
    // anything else, so that its messages keep their order).
    std::vector<DUVTBFSolverInquiries> inquiries;
    // The lists of a label's gathering, emptied and kept for the next demand: a join gathers a full
    // set per demand, and reusing the room spares growing the lists again each time. (The entries
    // themselves go with the message, so that a message in flight is only as large as it needs.)
    DUVTBFSolverInquiries spareInquiries;
    uint32_t lastInquiries = 0;  // how many the last set sent held (the next set's room)
    // The demand's lone sub-query, set only while `inquiries` is empty.
    DUVTBFSolverLone lone;
    // Branches that started waiting on a sub-query during the demand, each with the goal it
    // branched from. When the outermost demand ends and their sub-queries went out, those that
    // nothing else holds go compact.
    struct Branching {
        BUXTRef<DUVCBFSolverQuery> mRecord;
        BUXTRef<DUVCBFSolverGoal> mGoal;
        BUXTRef<DUVCBFSolverGoal> mParent;
        // The position of the compact branch it was made from (woken for the answers being
        // taken), else UINT64_MAX.
        uint64_t mFrom = UINT64_MAX;
    };
    std::vector<Branching> branching;
    // Goals that parent compact branches and may be kept as their rule (compactParent): the
    // record and the position, noted as a branch of theirs goes compact or as one of those
    // branches makes them a goal again. Tried with the branches.
    struct Parent {
        BUXTRef<DUVCBFSolverQuery> mRecord;
        uint64_t mIndex;
    };
    std::vector<Parent> parents;
    // The woken goal taking answers now, and the goal it was made from (both held meanwhile). The
    // branches it makes are noted with that goal as their parent, so that nothing holds the woken
    // goal and it can go compact again.
    DUVCBFSolverGoal* wokenGoal = nullptr;
    DUVCBFSolverGoal* wokenParent = nullptr;
    // Forward starts of this demand that wait on a gathered sub-query (the gathering holds their
    // goal until it goes out), filed by GUID but not yet by expiry. They settle when the outermost
    // demand ends: compact where they may, else filed by expiry as full records.
    std::vector<BUXTRef<DUVCBFSolverQuery>> settling;

    // --- what the turn knows ---
    // Set while a record's followers are solved on their own (one of its conclusions named a
    // variable of its goals): they apply the rules anew instead of joining a solving.
    bool alone = false;
    // The epoch of climbs (solving_climb.h) counts the changes that may stop conclusions climbing
    // past a record (a follower joining, a cut, an asker gone, a record leaving the tables).
    uint64_t changes = 1;
    uint64_t joins = 0;  // followers that joined a record (a join stops only climbs past it)
    // Whether the solver's replies reach nobody this turn (bfRepliesReachNobody), as the host
    // judged it: -1 not judged yet, else 0 or 1. The host forgets it at its turn's end.
    int8_t repliesToNobody = -1;
    // A conclusion passed on that nobody held after it was heard, kept to be made over for the
    // next one (a question's answers are each heard and let go of at once).
    BUXTRef<DUVCStatement> spareConclusion;
    // Batches' arrays the host was done with, emptied, kept for the next batches (the last one
    // handed back first): a recursion's level gathers its conclusions for the level above, which
    // takes them in place and lets go of the array, a few levels' batches at a time.
    static constexpr uint32_t kSpareBatches = 32;
    BUXTRef<BUXCObjectArray> spareBatches[kSpareBatches];
    uint32_t spareBatchCount = 0;
};

// Makes the solver's state; nothing when memory runs out. Free it with DUVFBFSolverPrivateFree.
DUVTBFSolverPrivate* DUVFBFSolverPrivateMake(DUVTBFSolverHost* owner);
void DUVFBFSolverPrivateFree(DUVTBFSolverPrivate* record);

// The outcome of answering a goal's first premise.
enum DUVTBFSolverStep : uint8_t {
    kDUVStepFailed = 0,  // the premise failed (or could not be asked)
    kDUVStepGoing = 1,   // the goal goes on, waits or has completed
    kDUVStepError = 2,   // an error line was printed; the goal stays, nothing is published
};

// The demands (each runs on the solver's worker).
bool DUVFBFSolverDerive(DUVTBFSolverPrivate* record, DUVCPrototype* rule, DUVCContext* context);
bool DUVFBFSolverExecuteWithQuery(DUVTBFSolverPrivate* record, DUVCPrototype* rule, DUVCQuery* query);
bool DUVFBFSolverExecuteWithStatement(DUVTBFSolverPrivate* record, DUVCPrototype* rule, DUVCStatement* statement,
                                      double stamp, float ttl);
bool DUVFBFSolverProcessReply(DUVTBFSolverPrivate* record, DUVCReply* reply);
// The answers a reply to the goal `goal` of the record would carry, handed over in place; false
// when the record has left the solver's records or the goal is gone or cut.
bool DUVFBFSolverProcessAnswers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t goal,
                                BUXCObjectArray* statements);
// The one answer bfKeepAnswer kept, handed over as DUVFBFSolverProcessAnswers hands over an array
// of one.
bool DUVFBFSolverProcessAnswer(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t goal,
                               DUVCStatement* statement);
// A reply that came without an object of its own (a holder's answer among replies routed
// together): the GUID and index of its context and its statements (at least one). False, with
// nothing done, when it is not for a record that takes it here (a compact forward start, a record
// gone) or nothing took it: the caller then hands it over as a reply made whole.
//
// Consecutive replies to one record (a fact holder's answers to a set of a join's sub-queries)
// may share an intake: the record found for the first, and the goal its compact branches stand
// in, are held in it for the next ones, so that each reply does not look them up and count them
// again. The caller keeps the intake until its replies are taken.
struct DUVTBFSolverIntake {
    BUXCGuid* mGuid = nullptr;  // the GUID the record was found for (the replies keep it)
    BUXTRef<DUVCBFSolverQuery> mQuery;
    BUXTRef<DUVCBFSolverGoal> mParent;
    // What holds the statements and outlives the taking (the replies message, which nobody
    // changes): a goal branches on them where they lie, and its sub-queries keep their terms
    // by it. Nothing: the statements a goal branches on are put in an array of their own.
    BUXBObject* mKeeper = nullptr;
    // The candidates the statements' walk began with, told with its first reply (0: not told).
    uint64_t mCandidates = 0;
};
bool DUVFBFSolverProcessStatements(DUVTBFSolverPrivate* record, BUXCGuid* guid, uint64_t index,
                                   DUVCStatement* const* statements, uint64_t count,
                                   DUVTBFSolverIntake* intake = nullptr);
void DUVFBFSolverReceivedAction(DUVTBFSolverPrivate* record, DUVCBFSolverAction* action);
// Answers kept by bfKeepClimbed, handed over in place: their conclusions to the target while
// nothing on the way changed, else the answers to the asker. False when neither takes them.
bool DUVFBFSolverProcessClimbed(DUVTBFSolverPrivate* record, const DUVTBFSolverClimbed& climbed);
// An array of statements the solver sent the host itself (a batch kept in place), handed back
// once the host is done with it: kept, emptied, for the next batch where nobody else holds it.
void DUVFBFSolverSpareStatements(DUVTBFSolverPrivate* record, BUXTRef<BUXCObjectArray>&& statements);

void DUVFBFSolverDemandEnd(DUVTBFSolverPrivate* record);

// A demand held over several deliveries (those of one item of the host's worker, when nobody
// waits for it): each delivery still ends as the outermost demand did, its messages kept for the
// solver itself handled and its conclusions for records of the solver sent, in the same order,
// but the conclusions for askers elsewhere (and squibs) wait for the hold to end and go out
// together, one reply per record for the whole item. Begin only when no demand is under way.
void DUVFBFSolverHoldBegin(DUVTBFSolverPrivate* record);
void DUVFBFSolverHoldEnd(DUVTBFSolverPrivate* record);

// Marks a demand under way on the record (nothing for no record); when the outermost one ends,
// the conclusions gathered meanwhile are sent. Every demand function below takes one; a host
// wraps a whole delivery in one so that the conclusions of every rule and statement it handles
// travel together. A host may keep messages it sends to itself (a recursive rule's sub-query
// when it is the label's only provider, the replies to its own records) to handle them in place:
// the outermost demand then handles them one by one, in the order sent, each as a delivery of
// its own, until none is left, so that an answer climbs every level of a recursion in one turn
// of the worker and never on the C++ stack. A drain that goes on for longer than a few
// milliseconds sends what it gathered and goes on in an item of its own (bfDrainLater), so that
// the other elementals of the worker (the questioner printing the answers) are served meanwhile.
class DUVTBFSolverDemand {
public:
    explicit DUVTBFSolverDemand(DUVTBFSolverPrivate* record) : iRecord(record) {
        if (record) record->demands.enter();
    }
    ~DUVTBFSolverDemand() {
        // Told inline, as DUVFBFSolverDemandEnd would tell it.
        if (iRecord && iRecord->demands.endsQuietly())
            iRecord->demands.leave();
        else
            DUVFBFSolverDemandEnd(iRecord);
    }
    DUVTBFSolverDemand(const DUVTBFSolverDemand&) = delete;
    DUVTBFSolverDemand& operator=(const DUVTBFSolverDemand&) = delete;

private:
    DUVTBFSolverPrivate* iRecord;
};

// Whether the record's queries map holds a record of that GUID (a context of this solver's own
// sub-queries).
bool DUVFBFSolverHasRecord(DUVTBFSolverPrivate* record, BUXCGuid* guid);
// The sub-queries `entries` of the label go out as messages now: the roots of the records that
// ask them are filed with the host first (bfFileRoot), so that a solver among the providers finds
// the question they belong to. A sub-query a fact holder answers by a direct call files nothing.
void DUVFBFSolverFileRoots(DUVTBFSolverPrivate* record, BUXCString* label, const DUVTQueriesEntry* entries,
                           uint64_t count);
// Whether a demand is under way (what a host keeps now will be handled before the turn ends).
inline bool DUVFBFSolverInDemand(const DUVTBFSolverPrivate* record) { return record && record->demands.underWay(); }

// Routes the sub-queries gathered to go together now (the outermost demand does it when it
// ends). A host calls it before it sends anything else, so that its messages keep their order.
void DUVFBFSolverSendInquiries(DUVTBFSolverPrivate* record);
// Sends every gathered conclusion now (a demand does it when it ends).
void DUVFBFSolverFlush(DUVTBFSolverPrivate* record);
// Whether conclusions are waiting to be sent.
bool DUVFBFSolverHasGathered(DUVTBFSolverPrivate* record);

// Housekeeping.
void DUVFBFSolverCleanseQueries(DUVTBFSolverPrivate* record);
void DUVFBFSolverDiscardAllQueries(DUVTBFSolverPrivate* record);
// Sends every pending, uncut sub-query of the label to each of the providers that just joined
// it (those already there have been asked).
void DUVFBFSolverRestateQueries(DUVTBFSolverPrivate* record, BUXCString* label, BUXCObjectArray* providers);
bool DUVFBFSolverRevoke(DUVTBFSolverPrivate* record, DUVCContext* context);
// The askers of the scrap's contexts withdrew: revoked as DUVFBFSolverRevoke does, one look-up a
// context, and all records of a question at once when the scrap ends its question.
void DUVFBFSolverWithdrawScrapped(DUVTBFSolverPrivate* record, DUVCScrap* scrap);
// Withdraws and lets go of the next piece of the records of ended questions (at most
// kDUVBFSolverDropPiece), and has the rest follow on a later turn (bfDropLater), or at once where
// the host cannot; when the program ends, they are left to its end. YES while records are left.
bool DUVFBFSolverDropSome(DUVTBFSolverPrivate* record);
// The later item of a drain that went on past its time (bfDrainLater): handles what is kept.
void DUVFBFSolverDrainDue(DUVTBFSolverPrivate* record);
void DUVFBFSolverDiscardQuery(DUVTBFSolverPrivate* record, DUVCQuery* query);
bool DUVFBFSolverUncoverQuery(DUVTBFSolverPrivate* record, DUVCQuery** out, DUVCContext* context);

// The steps, for the functions above and for tests.
DUVTBFSolverStep DUVFBFSolverStepGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                                      bool quiet);
bool DUVFBFSolverContinueInferrencing(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);
void DUVFBFSolverCompleteGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);
float DUVFBFSolverComputeFuzzyValueForStatements(DUVCBFSolverGoal* goal);
void DUVFBFSolverDiscardInferrencing(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);
void DUVFBFSolverDiscardOlderGoals(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);
void DUVFBFSolverDiscardGoals(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query);
bool DUVFBFSolverDiscardQueries(BUXBObject* query, void* context);
