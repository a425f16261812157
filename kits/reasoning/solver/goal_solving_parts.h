// The goal solver's internal seams: what its files (goal_solving*.cpp) share with one another.
// Only those files include it; the solver's interface is goal_solving.h. Small helpers the hot
// paths call from several files are defined here, inline; the rest is declared here and defined
// in the file that holds its concern.
//
// Inlining is said here, not left to which file a function sits in: the small helpers of the
// answer paths are always inlined (`[[gnu::always_inline]]`), and work done once per rule or once
// per run of answers is never inlined (`[[gnu::noinline]]`), so that moving code between files,
// or adding code to one, leaves the compiler's choices on the hot paths as they are.

#pragma once

#include <cstddef>
#include <cstdint>

#include "active/scheduler.h"
#include "bux/array.h"
#include "reasoning/solver/goal_solving.h"

namespace duv_solving {

class Withdrawal;

// What is left of a record's time to live, read from the clock once, when a reply needs it.
struct LeftTime {
    DUVCBFSolverQuery* mQuery;
    float mLeft = -1.0f;
    float get() {
        if (mLeft < 0.0f) mLeft = mQuery->remainingTime();
        return mLeft;
    }
};

// What of a record's answers for its asker climbs (see goal_solving_climb.cpp).
struct Climbing {
    DUVTBFSolverClimbed mClimbed;            // the answers that climb and their conclusions
    BUXTRef<BUXCObjectArray> mRest;          // the others, for the asker; nothing when all climb
    std::vector<uint32_t> mLevels;           // per answer: the levels it climbs past (0: none)...
    uint32_t mAllLevels = 0;                 // ...or, when all climb, those of every answer
    uint32_t levelsAt(uint64_t i) const { return mLevels.empty() ? mAllLevels : mLevels[i]; }
};

using Turn = DUVTBFSolverDemand;

// What a reply does to a compact forward start.
enum class WaitReply : uint8_t { NotTaken, Taken, Wake };

// --- goal_solving_askers.cpp ---

// A record by GUID; a compact forward start is made a record again when something reaches it.
DUVCBFSolverQuery* recordForGuid(DUVTBFSolverPrivate* record, BUXCGuid* guid);

// Files a record under its GUID and by the time it expires.
bool keepRecord(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query);

// The host forgets the record's question as one it filed as a root for other solvers.
void unfileRoot(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query);

// Takes a record out of every table (held by the caller meanwhile).
void forget(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query);

// An asker withdrew its query (scrap, revoke): the record serves its other askers still, and goes
// (its pending sub-queries withdrawn) when none is left. When the asker of a question's first
// record in this solver goes (the question's own, or the question's record in another elemental),
// the whole question goes: every record solving for it, since records that joined one another
// may keep one another waiting.
void dropAsker(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCContext* context);

// Whether a premise of the rule cuts.
bool cuts(DUVCPrototype* rule);

// The followers of a record leave it and are solved on their own: each gets a record of its own
// to which the rules are applied anew (answers it was sent already may come again; its asker's
// record does not send a conclusion twice).
void detachFollowers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query);

// A sub-query asked again within the same question joins the record already solving it: it is
// answered the conclusions sent so far now and every later one as it is sent. False when it
// cannot join (it is then solved on its own).
bool joinSolving(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* leader, DUVCQuery* incoming);

// --- goal_solving_branches.cpp ---

// Whether the bindings [from, to) of `variables` each bind a variable to one of the answer's own
// terms (the very object), and where: what a branch kept as its answer makes them again from.
bool answerBound(DUVCVariables* variables, uint64_t from, uint64_t to, DUVCStatement* answer,
                 DUVTBFSolverGoalList::Bound* bound);

// Keeps a waiting branch in its compact form, in place of the goal at its position
// (DUVTWaitingBranch), when nothing but the record and the caller hold it (`holds`) and it is
// exactly its parent as it waits (a premise before, bindings, answers) plus the answers it took
// from the parent's premise on (at most DUVTWaitingBranch::kTakenMax) and the bindings those
// added. Only where the query is made again rather than kept (another label's, not a forward
// start's). `from`: the position of the compact branch the goal was made from, where it may be
// kept as its last answer after that one (UINT64_MAX: none). False when it stays as it is.
bool compactBranch(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCBFSolverGoal* parent, uint32_t holds,
                   uint64_t from = UINT64_MAX);

// An entry for a compact branch of `taken` answers whose bindings come from them as `wanted` says
// (the record's own layout like it), the answers not yet kept; nothing when memory runs out.
DUVTWaitingBranch* laidOutBranch(DUVCBFSolverQuery* query, const DUVTBranchLayout& wanted, uint32_t taken);

// Binds into `variables` (the parent's as they are, or a copy of them) what the compact branch's
// answers added to them: the bindings it kept, or, for a branch kept as its answer alone, the
// answer's terms at the places its page notes (for one kept after another branch, that branch's
// first, then its own answer's). False when one cannot be stored. With
// `lendAnswer`, the caller holds the branch's answer until it takes the bindings back: the
// answer's terms are lent to the table, uncounted.
bool branchBindings(const DUVTBFSolverGoalList::Waiting& branch, DUVCVariables* variables, bool lendAnswer = false);

// Makes the compact branch at the position a goal again, in its place, as it was when it went
// compact (the parent's copy, the answers and their bindings, waiting on the premise after them);
// its parent comes back in `parent` so that it may go compact again. Nothing when there is no
// compact branch there or memory runs out.
DUVCBFSolverGoal* wakeBranch(DUVCBFSolverQuery* query, uint64_t index, BUXTRef<DUVCBFSolverGoal>* parent);


// Whether a branch of the goal (walking forward from the premise it waits on) may wait compact on
// the premise after it, last or not (a sub-query made again, not kept), as far as the goal tells
// it (its direction, position and next premise, the same for every answer it branches over): in
// a record with an asker (not forwardStart).
bool compactShape(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal);

// Notes a branch that waits on a premise after its first walk, to go compact when the outermost
// demand ends (its sub-query may still wait to go out with others meanwhile). `parent` is the
// goal it branched from, or a goal that one was made again from (the branch then keeps the
// answers taken since that goal, `from` the position of the one made again, else UINT64_MAX).
void noteBranching(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                   DUVCBFSolverGoal* parent, uint64_t from);

// The branches noted during the demand go compact where they may.
void compactBranches(DUVTBFSolverPrivate* record);

// --- goal_solving_climb.cpp ---

// Whether each answer of the goal gives its conclusion as it stands: a goal waiting on its one
// premise, asked of a label (not built in, not negated, not cutting, the shared limit, no frame),
// nothing bound yet, whose premise's terms are distinct variables without constraints and symbols
// or strings, and whose conclusion's terms are those variables (a question `#r(:x)`,
// `#anc(p0, :y)`); at most kPassedOnTermsMax terms each. Binding an answer of plain terms that has
// those very symbols and strings in their places, taking its truth as the least and substituting
// the conclusion then give the answer's terms at the variables' places and the answer's truth:
// passAnswerOn takes such an answer without a frame, the bindings or the substitution.
constexpr uint32_t kPassedOnTermsMax = 8;
struct PassedOnShape {
    uint32_t mAsked = 0;                           // the premise's terms (an answer's)
    uint32_t mCount = 0;                           // the conclusion's terms
    bool mSame = false;                            // the conclusion's terms are the answer's, in order
    uint8_t mAt[kPassedOnTermsMax];                // per conclusion term, its place in the answer
    DUVBTerm* mAtom[kPassedOnTermsMax];            // per place in the answer, the atom asked, or nothing
};
bool passesAnswersOnAsTheyStand(DUVCBFSolverGoal* goal, PassedOnShape* shape);
// What passesAnswersOnAsTheyStand asks first, told inline: a goal of one premise waiting on it
// with nothing bound (most goals that take answers are a rule's, its head bound by the query).
[[gnu::always_inline]] inline bool mayPassAnswersOn(const DUVCBFSolverGoal* goal) {
    if (!gDUVBFSolverFastPaths.mPassedOn) return false;
    const DUVCVariables* table = goal->iVariables.get();
    return table && table->count() == 0 && goal->iOffset == 0 && goal->premiseCount() == 1;
}

// One answer for a goal that passes its answers on (as passesAnswersOnAsTheyStand told it): where
// it is plain terms (numbers, symbols, strings), the atoms asked in their places, with a truth in
// (0, 1], its position is taken and its conclusion worked out as branchLast and conclude would;
// Nothing where the goal is hushed, the question given up or memory ran out. Any other answer (a
// failing one, one with variables, one that another atom in a place would fail or take through
// the general unifier) goes the general way, with nothing done (General).
enum class PassedOn : uint8_t { General, Nothing, Made, Terms };
// Where the conclusion's terms are the answer's (`count` of them, the shape's mSame): made with the
// answer's term list shared (Made, in `*made`); `*textual`: its terms are symbols and strings only.
PassedOn passAnswerOn(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                      DUVCStatement* answer, uint32_t count, DUVCStatement** made, bool* textual);
// Otherwise: its terms written to `terms` (the shape's mCount) for the caller to conclude as plain
// terms (Terms).
PassedOn passAnswerTermsOn(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                           DUVCStatement* answer, const PassedOnShape& shape, DUVBTerm** terms);

bool climbAnswers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, BUXCObjectArray* statements,
                  DUVCStatement* one, Climbing* out);

// Takes into the history of a record about to be joined what climbed past it from the records
// below it: their conclusions as it would have concluded them. The records below are taken
// parents first, and merged children first, each child into its asker, so that what climbed past
// several levels reaches each of them (one walk, no recursion).
void mergeClimbed(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* leader);

// --- goal_solving_inquiries.cpp ---

// A solver a sub-query of the label reaches learns the record's question from it (a recursion
// through several solvers).
void fileRoot(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, BUXCString* label);

// A sub-query as its parts: the record's goal `index` asks q with the time left `left`.
DUVTQueriesEntry partsEntry(DUVCBFSolverQuery* query, uint64_t index, DUVCPredicate* q, float left);

// Puts a join's branch made without a goal at its position, its sub-query asked with the label's
// count of joins `joins` (its answer alone, or a compact entry); nothing where the position was
// taken meanwhile or is gone.
void placeWaiting(DUVTBFSolverInquiries::Placed& placed, uint64_t joins);

// Whether nothing is gathered to go out when the demand ends (no lone sub-query, no label's
// entries).
[[gnu::always_inline]] inline bool nothingGathered(const DUVTBFSolverPrivate* record) {
    if (record->lone.mSet) return false;
    for (const auto& each : record->inquiries)
        if (!each.mQueries.empty()) return false;
    return true;
}

// Routes one label's gathered sub-queries, and tells each waiting goal (or compact forward
// start) the count of joins; a branch made without a goal takes its position then.
void sendInquiries(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries& inquiries);

// The sub-queries of the label gathered in this demand, where the host lets them travel
// together; nothing when they go alone.
DUVTBFSolverInquiries* togetherInquiries(DUVTBFSolverPrivate* record, BUXCString* label);

// Whether a branch made without a goal may be the demand's lone sub-query (nothing gathered yet)
// when its label's sub-queries travel together.
[[gnu::always_inline]] inline bool mayGoLone(const DUVTBFSolverPrivate* record) {
    return gDUVBFSolverFastPaths.mLoneGoals && record->depth != 0 && !record->lone.mSet && record->inquiries.empty();
}
// Keeps the branch's sub-query as the demand's lone one (see DUVTBFSolverPrivate::lone); the
// caller checked mayGoLone and that the label's sub-queries travel together. False, with nothing
// taken, when memory runs out.
bool gatherLone(DUVTBFSolverPrivate* record, BUXCString* label, DUVTQueriesEntry&& entry,
                DUVTBFSolverInquiries::Placed&& placed);
// Makes the lone sub-query the label's entry among the gathered ones, as if gathered there.
void spreadLone(DUVTBFSolverPrivate* record);
// Routes the lone sub-query as sendInquiries routes an entry of one, and places its branch.
void sendLone(DUVTBFSolverPrivate* record);

// Keeps the sub-query (`entry`: a query made whole, or its parts) to go out with the others of
// its label when the demand ends, where the host lets them travel together; NO when it goes alone
// now. It is asked for the goal, or with no goal for the compact forward start of GUID `wait`.
bool gatherEntry(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries* inquiries, DUVCBFSolverGoal* goal,
                 DUVTQueriesEntry&& entry, const uint8_t* wait = nullptr,
                 DUVTBFSolverInquiries::Placed* placed = nullptr);

// The same for a sub-query made whole.
bool gatherInquiry(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCQuery* sub,
                   const uint8_t* wait = nullptr);

// Whether a sub-query of the label may be one the solver answers itself (its own label): a record
// made for it in place, or answers climbing past the goal, find the goal by its kept query.
bool asksOwnLabel(DUVTBFSolverPrivate* record, DUVCPredicate* q);

// H: asks the providers of q's label. The goal keeps the query only where it may be answered in
// place; elsewhere it is made again from the premise and the goal's bindings when it must be
// withdrawn or sent again (a join keeps a waiting branch for every answer of its first premise,
// and the query, its context and its substituted predicate were most of one).
bool sendSubQuery(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCPredicate* q);
// The same for the premise `premise` substituted as `terms` (premiseListOnBindings'), no predicate
// made for it where it gathers with others of its label: its entry names the premise as its shape
// and holds the terms. Elsewhere the predicate is made as premiseOnBindings makes it.
bool sendSubQueryOnTerms(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                         DUVCPredicate* premise, DUVCList* terms);

// The context of the goal's pending query (the kept query's, or one made again as the query was
// made); nothing when there is none or it cannot be made.
DUVCContext* pendingContext(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);

// The goal's pending sub-query: the one kept, or one made again as it was sent (the premise
// substituted with the bindings, which a waiting goal keeps as they were) with the time left
// now; nothing when there is none or no time is left.
DUVCQuery* pendingQuery(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);

// --- goal_solving.cpp ---

// An answer's truth for its premise as leastTruth counts it: negated where the premise is, 0
// outside the premise's limit. Most premises keep the shared limit [0, 1] (`plain`): told without
// a call.
[[gnu::always_inline]] inline float answerTruth(DUVCPredicate* premise, DUVCStatement* answer, DUVBTerm* plain) {
    float x = answer->value();
    if (premise->isNegated()) x = 1.0f - x;
    bool within = premise->limit() == plain ? 0.0f <= x && x <= 1.0f : premise->checkValueAgaintLimit(x);
    return within ? x : 0.0f;
}

// The least truth the answers in the goal's first `count` slots give (1 when none): a negated
// premise counts 1 - v, and a value its premise's limit refuses counts 0. Empty slots are skipped.
float leastTruth(DUVCBFSolverGoal* goal, uint64_t count);
// Whether the rule's head is its last premise's terms, term for term (the same objects, or
// unconstrained variables of one name and pinning, which substitution gives the same value),
// worked out and noted on the rule (DUVCPrototype::headShape).
[[gnu::noinline]] bool noteHeadOfRule(DUVCBFSolverGoal* goal);

// Whether the rule's last premise asks by the terms of the premise before it, term for term
// (distinct unconstrained variables of one name, none pinned; the last without a frame, under a
// final limit), worked out and noted on the rule (DUVCPrototype::lastShape).
bool noteLastOfRuleAsBefore(DUVCBFSolverGoal* goal);
// A join's branch whose sub-query could not be gathered, made a goal at its position `index`
// after all: a copy of the goal it branched from takes the answer for `premise` and goes on.
void branchGoalAt(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                  DUVCPredicate* premise, DUVCStatement* answer, uint64_t index);
// A goal's conclusion of truth `value` on an answer's list that has its very terms.
void concludeOnList(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCList* terms, float value);

// Keeps the bindings [from, to) of `variables` in `pairs` as a compact entry holds them: label and
// term side by side, each retained. False when one cannot be read; the entry's own destroy then
// releases what was kept.
bool keepBindings(DUVCVariables* variables, uint64_t from, uint64_t to, BUXBObject** pairs);

// Binds what `keepBindings` kept into `variables`, in its order. False when one cannot be stored.
bool restoreBindings(DUVCVariables* variables, BUXBObject* const* pairs, uint32_t count);

// The terms of `answer` when `pattern`, substituted with the bindings, would be exactly them, each
// the very term the answer holds: the answer's list may then stand for the substitution instead
// of a new list of the same terms. Nothing otherwise.
DUVCList* sameTermsAs(DUVCList* pattern, DUVCVariables* bindings, DUVCStatement* answer);

// The sub-query context and query of a goal's premise (its substitution q); nothing when the
// context cannot be made, no time is left or the query cannot be made.
DUVCQuery* makeSubQuery(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCPredicate* q);
// A goal's premise substituted with its bindings as DUVFSubstitutePredicate substitutes it, held
// for the caller instead of the release pool; nothing for a premise whose substitution it leaves
// to that call (a limit or a frame to substitute, final terms, more than a few, or terms that
// come out as they are).
[[gnu::noinline]] BUXTRef<DUVCPredicate> premiseOnBindings(DUVTTermSources* sources, DUVCVariables* bindings,
                                                             DUVCPredicate* premise);
// The terms premiseOnBindings makes its predicate around (nothing where it makes none).
BUXTRef<DUVCList> premiseListOnBindings(DUVTTermSources* sources, DUVCVariables* bindings, DUVCPredicate* premise);
// The same terms for a rule's first premise, in a goal whose table holds only what
// DUVFBindFreeEntry bound of `asked` to the rule's entry point of free variables: each term is
// taken from where the rule's plan (worked out once per rule, DUVCPrototype::firstPlan) says it
// comes from (an asked atom, a fresh variable of the table, the premise's own final term), with
// no look-up by name. Nothing where the rule has no such plan, or the table is not as the binding
// leaves it: premiseListOnBindings then substitutes it.
BUXTRef<DUVCList> firstPremiseListOnEntry(DUVCPrototype* rule, DUVCList* asked, DUVCVariables* bindings);
// A rule's new goal bound so steps its first premise on those terms, telling in `step` what
// DUVFBFSolverStepGoal would tell; false, with nothing done, where the rule has no plan (or the
// table is not as the binding leaves it) and the goal is stepped as ever.
bool stepFirstOnEntry(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCList* asked,
                      DUVTBFSolverStep* step);

// One reply of the statements (or of the one statement) to one asker of a record. An asker that
// is a record of this solver may take the statements in place, without a reply. `arrayed`: `one`
// stands for an array of one (kept as it is where the host keeps it so, else made). `candidates`:
// told with the reply (DUVCReply::setCandidates). `question`: the first reply to the question's
// own record (DUVTBFSolverHost::bfAnswerQuestion). `heldBy`, `heldFrom`: the statements are, in
// order, the entries from `heldFrom` on of the set of conclusions sent of the record whose GUID is
// `heldBy`, told with the reply (DUVCReply::setHeld); nothing for none.
void answerOne(DUVTBFSolverPrivate* record, DUVCContext* context, DUVCQuery* incoming, BUXCObjectArray* statements,
               DUVCStatement* one, LeftTime& time, bool answered, DUVCBFSolverQuery* asker = nullptr,
               bool arrayed = false, uint64_t candidates = 0, bool question = false, BUXCGuid* heldBy = nullptr,
               uint32_t heldFrom = UINT32_MAX);

// A record's conclusions as an asker that joined it would have them from a solving of its own.
// A free variable of a conclusion is either one the record's query asked, which becomes the
// joiner's variable at the same place of its query (the queries are the same but for the names
// of their variables), or one of the record's goals, which becomes a variable of no table the
// joiner's asker knows: it would otherwise name a variable of the asker's own goal when the
// joiner is a goal of the record itself, or a branch of its asker (those share their table's
// pinning). Nothing when the statements are ground (they are sent as they are) or when memory
// runs out (`failed` is then set).
BUXCObjectArray* joinerStatements(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCQuery* joiner,
                                  BUXCObjectArray* statements, DUVCStatement* one, bool* failed);

// One reply with the batch's statements, to each asker of the record.
void sendBatch(DUVTBFSolverPrivate* record, DUVTBFSolverBatch& batch);
// Whether the batch's own asker is elsewhere while others follow the record: in a drain the
// followers may take the batch's conclusions before the asker does.
bool followersGoFirst(const DUVTBFSolverBatch& batch);
// Sends the batch's conclusions its followers have not had to them alone; the batch stays whole
// for the record's own asker (sendBatch).
void sendBatchToFollowers(DUVTBFSolverPrivate* record, DUVTBFSolverBatch& batch);

void sendSquibbed(DUVTBFSolverPrivate* record);

// A conclusion to publish as a squib with (at most) `left` seconds to live.
void gatherSquib(DUVTBFSolverPrivate* record, DUVCStatement* conclusion, float left);

// --- goal_solving_starts.cpp ---

// Keeps a waiting forward start in its compact form instead of its record, when nothing else
// holds the record (`holds`: the references the caller knows of, the records' table's among
// them when the record is filed there) and its goal allows it; the record leaves the records'
// table. False when it stays as it is.
bool compactStart(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint32_t holds);

// The record of a compact forward start made again, filed in the records' table in place of the
// compact entry; nothing when there is none or memory runs out (the entry stays).
DUVCBFSolverQuery* wakeStart(DUVTBFSolverPrivate* record, const uint8_t* bytes);

// Files the query a compact forward start waits on, to be withdrawn: the premise's label and a
// context made again from the GUID and the goal's position, as a record's would be.
void fileWait(DUVTBFSolverPrivate* record, Withdrawal& withdrawal, DUVTForwardWait* wait);

// A reply to a compact forward start, answered from its entry where the record made again would
// only take the answer into its waiting goal and conclude: one statement for the rule's last
// premise that holds (a reply to a position the start has not is not taken, an empty one changes
// nothing). The goal's bindings are made again in a table of the entry's pinning, the answer
// unified into them and the conclusion made, sent and published as the record's goal would; the
// start takes one more (empty) position, as the goal's record would. Anything else (several
// statements, a premise before the last, a failing answer whose failed conclusion the record must
// hold) wakes the record.
WaitReply answerWait(DUVTBFSolverPrivate* record, DUVTForwardWait* wait, uint64_t index, BUXCObjectArray* statements);

// --- goal_solving_joins.cpp ---

// Whether a branch frame's answers may be taken as a join's run (takeJoinRun), told once per
// frame.
[[gnu::noinline]] bool joinRunShape(DUVTBFSolverPrivate* record, DUVTBFSolverFrame& frame);
// Takes the answers of a join's run frame (the frame at `position`) from its next one on while
// they go the same way; how many it took (0: the next one goes the general way).
[[gnu::noinline]] uint64_t takeJoinRun(DUVTBFSolverPrivate* record, size_t position);

// --- small helpers, inline ---

// Asks for an answer's block: a fact's statement and the term list it holds in place span two
// cache lines (80 bytes), which a lone prefetch of its address does not cover.
[[gnu::always_inline]] inline void prefetchAnswer(const void* answer) {
    __builtin_prefetch(answer);
    __builtin_prefetch(static_cast<const char*>(answer) + 64);
}

// Whether the rule's head is its last premise's terms, term for term (noteHeadOfRule): then,
// where that premise is asked by an answer's own terms, the conclusion has those very terms.
[[gnu::always_inline]] inline bool headIsLastPremise(DUVCBFSolverGoal* goal) {
    uint8_t shape = goal->iPrototype->headShape();
    if (shape != DUVCPrototype::kDUVHeadShapeUnknown) return shape == DUVCPrototype::kDUVHeadShapeLastGoal;
    return noteHeadOfRule(goal);
}

// Room for a holder's answers to one sub-query asked by a call (its reply block).
constexpr uint64_t kDUVBFSolverHereRoom = 8;

// Whether the record started from a statement (no asker): its goals' pending queries are not
// kept but made again when needed (DUVCBFSolverGoal::iAsked).
[[gnu::always_inline]] inline bool forwardStart(DUVCBFSolverQuery* query) {
    return !query->iContext && !query->iQuery;
}

// The time left of a record stamped at `stamp` with the time to live `ttl`, on the turn's clock;
// 0 when none is left.
[[gnu::always_inline]] inline float timeLeft(float ttl, double stamp) {
    double left = static_cast<double>(ttl) - (TUJFTurnNowInS() - stamp);
    return left > 0.0 ? static_cast<float>(left) : 0.0f;
}

[[gnu::always_inline]] inline uint64_t climbEpoch(const DUVTBFSolverPrivate* record) {
    return record->changes + record->shared.changes();
}

// Whether a climb worked out earlier still holds. A follower joining a record changes only the
// climbs that pass it: those of one step (to the asker) hold.
[[gnu::always_inline]] inline bool climbHolds(const DUVTBFSolverPrivate* record, uint64_t epoch, uint64_t joins,
                                              uint32_t levels) {
    return epoch == climbEpoch(record) && (levels == 0 || joins == record->joins);
}

[[gnu::always_inline]] inline bool fresh(const DUVTBFSolverPrivate* record, const DUVTBFSolverClimb* climb) {
    return climb && climbHolds(record, climb->mEpoch, climb->mJoins, climb->mNone ? 0 : climb->mLevels);
}

// Whether the goal waits for answers to a sub-query or an offloaded call.
[[gnu::always_inline]] inline bool pending(DUVCBFSolverGoal* goal) {
    return goal->iQueried || goal->iAsked;
}

// The label of the goal's pending query (the kept query's, or the premise's it was made from);
// nothing when there is none.
[[gnu::always_inline]] inline BUXCString* pendingLabel(DUVCBFSolverGoal* goal) {
    if (goal->iQueried) return goal->iQueried->label();
    if (!goal->iAsked || goal->iOffset >= goal->premiseCount()) return nullptr;
    return goal->premiseAt(goal->iOffset)->label();
}

// The label a compact branch's sub-query asks.
[[gnu::always_inline]] inline BUXCString* branchLabel(const DUVTBFSolverGoalList::Waiting& branch) {
    DUVCBFSolverGoal* parent = branch.mParent;
    return parent->premiseAt(parent->iOffset + branch.taken())->label();
}

[[gnu::always_inline]] inline bool hasGathered(const DUVTBFSolverPrivate* record) {
    return !record->batches.empty() || (record->squibbed && record->squibbed->count() != 0);
}

// The position of the follower with that context, or the count when none has it.
[[gnu::always_inline]] inline size_t followerOf(DUVCBFSolverQuery* query, DUVCContext* context) {
    size_t count = query->iFollowers.size();
    for (size_t f = 0; f < count; ++f) {
        DUVCContext* held = query->iFollowers[f].mContext.get();
        if (held == context || held->compareTo(context) == 0) return f;
    }
    return count;
}

// The contexts of pending sub-queries being withdrawn, filed under their labels, to go out as one
// scrap per label. Withdrawing many records at once (at expiry, at detach) so sends one scrap per
// label in all rather than one per record and label.
class Withdrawal {
    // The contexts filed under one label.
    struct Filed {
        BUXTRef<BUXCString> mLabel;
        BUXTRef<BUXCObjectArray> mContexts;
    };

public:
    // Files the pending queries of the query's goals before `end` (all when end is the count);
    // `cut` marks those goals cut (and skips goals cut already). Pending queries of the label
    // `counted`, and with `quiet` of the labels it tells (QuietLabels::counts), are only counted,
    // in `*count`.
    template <class Quiet = std::nullptr_t>
    void file(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t end, bool cut,
              BUXCString* counted = nullptr, uint64_t* count = nullptr, Quiet quiet = nullptr) {
        // Branches made without a goal whose sub-queries are still gathered have no entry yet.
        spreadLone(record);
        for (auto& each : record->inquiries)
            for (auto& placed : each.mPlaced) {
                if (placed.mRecord != query || placed.mIndex >= end || (cut && placed.mCut)) continue;
                fileOne(each.mLabel.get(), branchContext(query, placed.mIndex).get());
                if (cut) placed.mCut = true;
            }
        for (uint64_t i = query->nextGoalInUse(0); i < end; i = query->nextGoalInUse(i + 1)) {
            DUVCBFSolverGoal* goal = query->goalAtIndex(i);
            if (!goal) {
                DUVTBFSolverGoalList::Waiting branch;
                if (!query->waitingAtIndex(i, &branch) || (cut && branch.mCut)) continue;
                if (counted && DUVFSameLabel(branchLabel(branch), counted))
                    ++*count;
                else if (countsQuiet(quiet, branchLabel(branch), count))
                    ++*count;
                else
                    fileOne(branchLabel(branch), branchContext(query, i).get());
                if (cut) query->cutWaitingAtIndex(i);
                continue;
            }
            if (cut && goal->iCutted) continue;
            if (BUXCString* label = pendingLabel(goal)) {
                if (counted && DUVFSameLabel(label, counted))
                    ++*count;
                else if (countsQuiet(quiet, label, count))
                    ++*count;
                else if (goal->iQueried)
                    fileOne(label, goal->iQueried->context());
                else if (goal->iAsked)
                    fileOne(label, branchContext(query, goal->iIndex).get());
            }
            if (cut) goal->iCutted = true;
        }
    }
    // Files one context under the label (a compact forward start's).
    void fileContext(BUXCString* label, DUVCContext* context) { fileOne(label, context); }
    // `unheard`: the solver's own label when a scrap of it reaches the solver alone (see
    // DUVTBFSolverHost::bfOwnScrapsReachOnlyItself); its scrap is then left out when no record of
    // the solver serves any of its contexts, and the contexts left out are added to `*left`.
    void send(DUVTBFSolverPrivate* record, BUXCString* unheard = nullptr, uint64_t* left = nullptr) {
        if (iFiled.empty()) return;
        std::vector<Filed> filed;
        filed.swap(iFiled);
        iLast = nullptr;
        sendGathered(record, filed);
        for (Filed& each : filed) {
            BUXCObjectArray* contexts = each.mContexts.get();
            contexts->compact();
            if (unheard && left && DUVFSameLabel(each.mLabel.get(), unheard) && servesNone(record, contexts)) {
                *left += contexts->count();
                continue;
            }
            DUVCScrap* scrap = DUVCScrap::scrapWithLabel_awaiting(each.mLabel.get(), contexts);
            if (scrap) record->owner->bfNeglect(scrap);
        }
        // A withdrawal used for record after record keeps its room (the scraps hold the arrays).
        if (iReused) {
            filed.clear();
            iFiled.swap(filed);
        }
    }
    // Keeps the room between sends, for a withdrawal that files and sends record after record.
    void reuse() { iReused = true; }

private:
    static bool countsQuiet(std::nullptr_t, BUXCString*, uint64_t*) { return false; }
    template <class Quiet>
    static bool countsQuiet(Quiet* quiet, BUXCString* label, uint64_t* count) {
        return count && quiet->counts(label);
    }

    static bool servesNone(DUVTBFSolverPrivate* record, BUXCObjectArray* contexts) {
        for (uint64_t i = 0, n = contexts->count(); i < n; ++i)
            if (record->contexts.fetch(contexts->fetchAtIndex(i))) return false;
        return true;
    }

    // Sub-queries of the filed labels still waiting to go out together go first: a scrap that
    // overtook its query would leave the provider answering a query withdrawn already.
    static void sendGathered(DUVTBFSolverPrivate* record, const std::vector<Filed>& filed) {
        spreadLone(record);
        for (size_t i = 0; i < record->inquiries.size(); ++i) {
            DUVTBFSolverInquiries& each = record->inquiries[i];
            // sendInquiries takes the lists out before the host acts (it may gather again).
            if (each.mQueries.empty()) continue;
            for (const Filed& one : filed)
                if (DUVFSameLabel(one.mLabel.get(), each.mLabel.get())) {
                    sendInquiries(record, each);
                    break;
                }
        }
    }

    // The context of the sub-query at the record's position, made for the scrap alone (not
    // pooled: a question's end withdraws one for each of its waiting branches).
    static BUXTRef<DUVCContext> branchContext(DUVCBFSolverQuery* query, uint64_t index) {
        DUVCContext* context = DUVCContext::alloc();
        if (context)
            context = context->initWithGuid_andCode(query->iGuid.get(), BUXTCode::make(static_cast<uint32_t>(index), 0, 0));
        return BUXTRef<DUVCContext>::adopt(context);
    }

    void fileOne(BUXCString* label, DUVCContext* context) {
        if (!context) return;
        // Withdrawn branches come in runs of one label: the last label's contexts are kept at hand.
        if (iLast && label == iLast->mLabel.get()) {
            iLast->mContexts->append(context);
            return;
        }
        fileUnder(label, context);
    }

    // Files the context under a label other than the last one (goal_solving_askers.cpp).
    void fileUnder(BUXCString* label, DUVCContext* context);

    std::vector<Filed> iFiled;
    bool iReused = false;

    // The label last filed (good until the list grows or is sent).
    Filed* iLast = nullptr;
};

}  // namespace duv_solving
