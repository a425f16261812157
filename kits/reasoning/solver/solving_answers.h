// Concluding: a goal's conclusion made, held once per record (a record never sends the same
// conclusion twice), gathered into one reply per record and one squib for the forward ones, and
// handed to the record's asker and followers. goal_solving_answers.cpp holds it; the walk of
// goals (goal_solving.cpp) and the fast paths call it.
#pragma once

#include <cstdint>

#include "reasoning/solver/goal_solving.h"
#include "reasoning/solver/solving_records.h"

namespace duv_solving {

// What the look-up of a plain conclusion's terms in the record's set told (holdsTerms): the
// conclusion's hash there, and the free slot it goes to where no value of it is held.
struct LookedUp {
    uint32_t mHash = 0;
    uint32_t mAbsentAt = DUVTConclusionSet::kNoSlot;
};

// Holds the conclusion in the record's set unless it was sent already, and then gathers it for
// the record's asker, publishes it and hands it to the followers. `given`: the caller hands its
// reference over. `looked`: the look-up of its terms the caller made just before.
void concludeWith(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion,
                  bool given = false, const LookedUp* looked = nullptr);
// The same for a conclusion known to be new to the record's set (its reference handed over).
void concludeNew(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion);
// A failed conclusion (truth 0) known to be new to the record's set, published as a goal that
// fails publishes it (its reference handed over).
void discardNew(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion);
// A conclusion of plain terms (numbers, symbols, strings) and truth `value`, looked up in the
// record's set before it is made; false where it cannot be made so.
bool concludePlainTerms(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVBTerm** terms, uint32_t count,
                        float value);
// A goal's conclusion of truth `value` (the least of its answers' truths), for a question not
// given up.
void concludeValued(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, float value);

// A goal that holds concludes with the least truth of its answers, unless it is hushed or its
// question was given up.
[[gnu::always_inline]] inline void conclude(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    if (goal->hushed()) return;
    // A question given up concludes nothing more: a recursion that feeds on its own conclusions
    // stops as one that asks stops.
    if (givenUp(record, query)) return;
    concludeValued(record, query, goal, DUVFBFSolverComputeFuzzyValueForStatements(goal));
}

// What is left of a record's time to live, read from the clock once, when a reply needs it.
struct LeftTime {
    DUVCBFSolverQuery* mQuery;
    float mLeft = -1.0f;
    float get() {
        if (mLeft < 0.0f) mLeft = mQuery->remainingTime();
        return mLeft;
    }
};

// A goal's conclusion of truth `value` on an answer's list that has its very terms.
void concludeOnList(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCList* terms, float value);

// One reply with the statements (or the one statement) to one asker of a record. An asker that is
// a record of this solver may take them in place, without a reply.
// - `arrayed`: `one` stands for an array of one (kept as it is where the host keeps it so, else
//   the array is made).
// - `candidates`: told with the reply (DUVCReply::setCandidates).
// - `question`: the first reply to the question's own record (DUVTBFSolverHost::bfAnswerQuestion).
// - `heldBy`, `heldFrom`: the statements are, in order, the entries from `heldFrom` on of the set
//   of conclusions sent of the record whose GUID is `heldBy`, told with the reply
//   (DUVCReply::setHeld); nothing for none.
void answerOne(DUVTBFSolverPrivate* record, DUVCContext* context, DUVCQuery* incoming, BUXCObjectArray* statements,
               DUVCStatement* one, LeftTime& time, bool answered, DUVCBFSolverQuery* asker = nullptr,
               bool arrayed = false, uint64_t candidates = 0, bool question = false, BUXCGuid* heldBy = nullptr,
               uint32_t heldFrom = UINT32_MAX);

// A record's conclusions as a follower would have them from a solving of its own. The follower's
// query is the record's but for the names of its variables, so a free variable of a conclusion
// is renamed:
// - one the record's query asked becomes the follower's variable at the same place;
// - one of the record's goals becomes a fresh variable that no table of the follower's asker
//   knows (else it could name a variable of the asker's own goal, where the follower is a goal of
//   the record itself or a branch of its asker: those share their table's pinning).
// Nothing when the statements are ground (they are sent as they are) or memory runs out
// (`failed` is then set).
BUXCObjectArray* joinerStatements(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCQuery* joiner,
                                  BUXCObjectArray* statements, DUVCStatement* one, bool* failed);

// One reply with the batch's statements, to each asker of the record.
void sendBatch(DUVTBFSolverPrivate* record, DUVTBFSolverBatch& batch);

// Whether the batch's record has its own asker elsewhere and followers here: in a drain the
// followers may take the batch's conclusions before that asker does.
inline bool followersGoFirst(const DUVTBFSolverBatch& batch) {
    const DUVCBFSolverQuery* query = batch.mRecord.get();
    return !query->asker() && !query->askerGone() && query->context() && query->hasFollowers();
}

// Sends the batch's conclusions its followers have not had to them alone; the batch stays whole
// for the record's own asker (sendBatch).
void sendBatchToFollowers(DUVTBFSolverPrivate* record, DUVTBFSolverBatch& batch);

// Publishes the gathered forward conclusions as one squib.
void sendSquibbed(DUVTBFSolverPrivate* record);

// A conclusion to publish as a squib with (at most) `left` seconds to live.
void gatherSquib(DUVTBFSolverPrivate* record, DUVCStatement* conclusion, float left);

// Whether conclusions are gathered to go out.
[[gnu::always_inline]] inline bool hasGathered(const DUVTBFSolverPrivate* record) {
    return !record->batches.empty() || (record->squibbed && record->squibbed->count() != 0);
}

}  // namespace duv_solving
