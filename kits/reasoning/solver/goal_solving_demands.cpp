// The demands that start solving (a question, an incoming query), and what comes back to the
// solver's records: replies to sub-queries, answers handed over in place, answers that climbed,
// and offloaded actions. Answers go into the waiting goal, which branches over them in frames
// (goal_solving.cpp), or they are taken by one of the fast paths.

#include "reasoning/solver/goal_solving.h"

#include <algorithm>
#include <new>

#include "bux/array.h"
#include "bux/toolbox.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/globals.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"

#include "reasoning/solver/solving_records.h"
#include "reasoning/solver/solving_frames.h"
#include "reasoning/solver/solving_answers.h"
#include "reasoning/solver/solving_inquiries.h"
#include "reasoning/solver/solving_branches.h"
#include "reasoning/solver/solving_climb.h"
#include "reasoning/solver/solving_askers.h"
#include "reasoning/solver/solving_starts.h"

using namespace duv_solving;

namespace duv_solving {

// Whether the conclusion reads every place of an answer that is not an asked atom. Asked only for
// a run of replies, so that other replies pay nothing for it.
static bool readsEveryVariable(const PassedOnShape& shape) {
    for (uint32_t j = 0; j < shape.mAsked; ++j) {
        if (shape.mAtom[j]) continue;
        uint32_t i = 0;
        while (i < shape.mCount && shape.mAt[i] != j) ++i;
        if (i == shape.mCount) return false;
    }
    return true;
}

// Whether every term is a symbol or a string (the same term exactly when their texts are).
static bool textTerms(DUVBTerm* const* terms, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind = terms[i]->ttid();
        if (kind != kDUVTtidSymbol && kind != kDUVTtidString) return false;
    }
    return true;
}

// A conclusion on the terms an answer of a run passes on, while the record's set holds nothing but
// the run's. It is held as new without a check where a new fact of the source record must be new
// here too: the conclusion reads every place of the answer but the asked atoms (the same in every
// answer), and its terms are symbols and strings (equal exactly when their texts are). False,
// with nothing done, where that does not hold: the caller concludes it with a check. Kept out of
// line, so that the answers' loop stays as it is for every other reply.
[[gnu::noinline]] static bool concludeNewTerms(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query,
                                               const PassedOnShape& shape, DUVBTerm* const* terms, float value) {
    uint32_t count = shape.mCount;
    if (!query->context() || !textTerms(terms, count) || !readsEveryVariable(shape)) return false;
    // One block for the statement and its terms, as a climbed conclusion is made: the one the
    // last answer made, where nobody held it after it was heard, is made over.
    BUXCString* label = record->owner->bfLabel();
    DUVCStatement* made = nullptr;
    DUVCStatement* spare = record->spareConclusion.get();
    if (spare && spare->label() == label && spare->remakeWithTerms_count_andValue(terms, count, value))
        made = record->spareConclusion.detach();
    else
        made = DUVCStatement::newWithLabel_terms_count_andValue(label, terms, count, value);
    if (made) concludeNew(record, query, made);
    return true;
}

// An answer of truth 0 in a run, passed on where its terms stand (`count` of them, each a symbol
// or string), while the record's set holds nothing but the run's: branchLast would take its
// position, bind the premise's variables and publish the failed conclusion, the answer's own fact
// under this record's label with truth 0, which is new here as it was new to the source record.
// It is published so without the check, and the run's answers after it stay unchecked too (a
// failed conclusion held with a check would end that). False, with nothing done, where the
// answer goes to branchLast.
[[gnu::noinline]] static bool failedInRun(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query,
                                          DUVCBFSolverGoal* goal, DUVCStatement* answer, uint32_t count) {
    if (answer->value() != 0.0f || !query->holdsOnlyTheRun() || !query->context() || goal->premiseAt(0)->isNegated())
        return false;
    DUVCList* list = answer->terms();
    if (!list || list->count() != count) return false;
    for (uint32_t j = 0; j < count; ++j) {
        DUVBTerm* term = list->fetchAtIndex(j);
        uint32_t kind = term ? term->ttid() : 0;
        if (kind != kDUVTtidSymbol && kind != kDUVTtidString) return false;
    }
    if (!query->appendEmptyGoal() || goal->hushed()) return true;
    DUVCStatement* made = DUVCStatement::alloc();
    if (made) made = made->initWithLabel_terms_andValue(record->owner->bfLabel(), list, 0.0f);
    if (made) discardNew(record, query, made);
    return true;
}

// The answers for a goal that passes them on (passesAnswersOnAsTheyStand told `shape`), in order:
// each passed on, or taken by branchLast as a branch frame would take it. `fetch(i)` gives the
// answer at `i` (of `count`; nothing for an item that is not a statement). `inRun`: the answers
// are a reply that follows on from the replies of one record of another solver (followsRun), each
// of them a conclusion new to that record.
template <class Fetch>
[[gnu::noinline]] static void passAnswersOn(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query,
                                            DUVCBFSolverGoal* goal, const PassedOnShape& shape, uint64_t count,
                                            Fetch fetch, bool inRun = false) {
    // A hook may let go of the record or the goal.
    BUXTRef<DUVCBFSolverQuery> heldQuery = BUXTRef<DUVCBFSolverQuery>::retain(query);
    BUXTRef<DUVCBFSolverGoal> heldGoal = BUXTRef<DUVCBFSolverGoal>::retain(goal);
    DUVCPredicate* premise = goal->premiseAt(0);
    DUVCStatement* next = count != 0 ? fetch(0) : nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        DUVCStatement* answer = next;
        // The answers were made on another worker: the next one is asked for meanwhile.
        next = i + 1 < count ? fetch(i + 1) : nullptr;
        if (next) prefetchAnswer(next);
        if (!answer) continue;
        DUVCStatement* made = nullptr;
        bool textual = false;
        DUVBTerm* terms[kPassedOnTermsMax];
        PassedOn passed = shape.mSame ? passAnswerOn(record, query, goal, answer, shape.mCount, &made, &textual)
                                      : passAnswerTermsOn(record, query, goal, answer, shape, terms);
        switch (passed) {
            case PassedOn::General:
                if (inRun && shape.mSame && failedInRun(record, query, goal, answer, shape.mCount)) break;
                branchLast(record, query, goal, premise, answer, kDUVBranchReply);
                break;
            case PassedOn::Made:
                // The conclusion is the answer's own fact under this record's label: a new one of
                // the source record's is a new one here while the set holds nothing else (symbols
                // and strings are the same term exactly when their texts are, under any label).
                if (inRun && textual && query->holdsOnlyTheRun() && query->context())
                    concludeNew(record, query, made);
                else
                    concludeWith(record, query, made, true);
                break;
            case PassedOn::Terms:
                // The atoms asked are the very ones in every answer taken so, and the conclusion
                // reads every other place: a new fact of the source record's is a new conclusion
                // here, as above, while the set holds nothing else.
                if (inRun && query->holdsOnlyTheRun() &&
                    concludeNewTerms(record, query, shape, terms, answer->value()))
                    break;
                concludePlainTerms(record, query, terms, shape.mCount, answer->value());
                break;
            case PassedOn::Nothing:
                break;
        }
    }
}

// Answers for a compact branch that waits on its rule's last premise, taken one by one as the
// branch would take them, without waking it: its parent stands in for it, lent the answers the
// branch took and the bindings they added, all given back afterwards (as branchLast does for a
// goal). `fetch(i)` gives the answer at `i` (of `answers`; nothing for an item that is not a
// statement). Returns how many were taken before one could not be (the rest must wake the
// branch); none where the parent cannot stand in for the branch at all. The caller holds the
// record and the parent throughout (a hook may let go of them otherwise).
template <class Fetch>
static uint64_t takeInParent(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query,
                             const DUVTBFSolverGoalList::Waiting& branch, uint64_t answers, Fetch fetch) {
    DUVCBFSolverGoal* parent = branch.mParent;
    uint64_t offset = parent->offset();
    uint32_t count = branch.taken();
    if (offset + count + 1 != parent->premiseCount()) return 0;
    DUVCPredicate* premise = parent->premiseAt(offset + count);
    if (premise->isCutting() || answers == 0) return 0;
    BUXTRef<DUVCStatement> taken[DUVTWaitingBranch::kTakenMax];
    for (uint32_t i = 0; i < count; ++i) taken[i] = BUXTRef<DUVCStatement>::retain(branch.takenAt(i));
    DUVCVariables* variables = parent->bindings();
    uint64_t before = variables->count();
    if (!branchBindings(branch, variables, true)) {
        variables->truncateToCount(before);
        return 0;
    }
    DUVCStatement* slots[DUVTWaitingBranch::kTakenMax];
    for (uint32_t i = 0; i < count; ++i) slots[i] = parent->lendAnswerAt(taken[i].get(), offset + i);
    parent->setOffset(offset + count);
    uint64_t done = 0;
    for (; done < answers; ++done) {
        DUVCStatement* answer = fetch(done);
        if (!answer) break;
        branchLast(record, query, parent, premise, answer, kDUVBranchReply);
    }
    parent->setOffset(offset);
    for (uint32_t i = count; i-- > 0;) parent->lendAnswerAt(slots[i], offset + i);
    variables->truncateToCount(before);
    return done;
}

// Binds the rule's entry point to the terms a goal made for an incoming query is asked. The rule
// was chosen for the query: an entry point of distinct free variables takes the asked atoms as
// they are, without the general walk (every level of a recursion applies its rules so); true
// when it was so.
static bool bindEntry(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCPrototype* rule, DUVCList* asked) {
    bool free = rule->entryShape() == DUVCPrototype::kDUVEntryShapeFreeVariables &&
                DUVFBindFreeEntry(asked, rule->entrypoint(), goal->bindings());
    if (!free) DUVFUnifyLists(record->owner->bfSources(), asked, rule->entrypoint(), goal->bindings());
    return free;
}

}  // namespace duv_solving

// --- demands ---

bool DUVFBFSolverDerive(DUVTBFSolverPrivate* record, DUVCPrototype* rule, DUVCContext* context) {
    Turn turn(record);
    if (!rule || !context) return false;
    DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
    if (made) made = made->initWithContext(context);
    if (!made) return false;
    BUXTRef<DUVCBFSolverQuery> query = BUXTRef<DUVCBFSolverQuery>::adopt(made);
    DUVCBFSolverGoal* goalMade = DUVCBFSolverGoal::alloc();
    if (goalMade) goalMade = goalMade->initWithContext_andPrototype(nullptr, rule);
    if (!goalMade) return false;
    BUXTRef<DUVCBFSolverGoal> goal = BUXTRef<DUVCBFSolverGoal>::adopt(goalMade);
    query->setTTL(record->owner->bfTTL());
    query->setRoot(nullptr);
    if (!query->appendGoal(goal.get())) {
        DUVFBFSolverCompleteGoal(record, query.get(), goal.get());
        return false;
    }
    DUVTBFSolverStep step = DUVFBFSolverStepGoal(record, query.get(), goal.get(), true);
    if (step == kDUVStepFailed) {
        DUVFBFSolverCompleteGoal(record, query.get(), goal.get());
        return false;
    }
    // An error line was printed: nothing is published and the question stays until it expires.
    if (record->contexts.store(query.get(), context) && keepRecord(record, query.get())) {
        // Its first sub-query goes out when the turn ends: the solver it reaches learns the
        // question from it, as from the sub-queries its goals ask later. Asked alone, it left
        // before the record was filed, so its root is filed here.
        if (BUXCString* label = pendingLabel(goal.get())) fileRoot(record, query.get(), label);
    }
    return true;
}

// The record a sub-query handed back in place joins, as its ask found it (see
// DUVTBFSolverPrivate::arriving), where that is the one filed to share under the question's root
// and the sub-query's predicate: still filed (a record is marked shared only while filed, but for
// those of an ended question, taken out whole and discarded), of that root, on that very
// predicate (the table files one record a key). Nothing otherwise: the table is asked.
static DUVCBFSolverQuery* arrivedLeader(DUVTBFSolverPrivate* record, DUVCQuery* incoming, BUXCGuid* root) {
    DUVCBFSolverQuery* leader = record->arrivingLeader;
    if (incoming != record->arriving || !leader || !leader->isShared() || leader->discarded() ||
        leader->root() != root || leader->predicate() != incoming->predicate())
        return nullptr;
    return leader;
}

bool DUVFBFSolverExecuteWithQuery(DUVTBFSolverPrivate* record, DUVCPrototype* rule, DUVCQuery* incoming) {
    Turn turn(record);
    if (!rule || !incoming || !incoming->context()) return false;
    DUVCContext* context = incoming->context();
    DUVCBFSolverQuery* query = record->contexts.fetch(context);
    // A follower: the record it joined applies the rules.
    if (query && query->hasFollowers() && query->isFollower(context)) return true;
    // Answered from a solving kept from an earlier question: no rule is applied to it.
    if (query && record->kept.filled(query)) return true;
    if (!query) {
        // The root of the question: the asker's when the asker is a record of this solver.
        DUVCBFSolverQuery* asker = recordForGuid(record, context->guid());
        BUXCGuid* root = asker ? asker->root() : nullptr;
        // Asked by another solver's record: the question it solves, when it said.
        BUXTRef<BUXCGuid> foreign;
        if (!asker) {
            foreign = record->owner->bfRootOf(context->guid());
            root = foreign.get();
        }
        if (root && !record->alone) {
            DUVCBFSolverQuery* leader = arrivedLeader(record, incoming, root);
            if (!leader) leader = record->shared.fetch(root, incoming->predicate());
            if (leader && joinSolving(record, leader, incoming)) return true;
        }
        DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
        if (made) made = made->initWithQuery(incoming);
        if (!made) return false;
        BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::adopt(made);
        // The record counts its time from the query's stamp (`stamp()`): it takes the query's
        // time to live as it was sent, not what was left on arrival, or each level of a
        // recursion would lose its query's time in transit once more.
        made->setTTL(incoming->ttl());
        made->setRoot(root);
        if (!record->contexts.store(made, context)) return false;
        // What climbs past an asker that could not list the record could not be found again:
        // nobody joins it.
        if (keepRecord(record, made) && asker && !made->linkToAsker(asker)) record->shared.remove(asker);
        record->shared.store(made);
        query = made;
        record->kept.forgetFilled();
        if (root && !record->alone && answerFromKept(record, made, incoming)) return true;
    }
    if (query->cutApplied()) return false;
    // A cut, or a negation of a goal with variables, answers a query otherwise than it answers a
    // more general one with the terms put in.
    if (!record->openNoted && (cuts(rule) || rule->hasOpenNegation())) noteBindingSensitive(record);
    if (!query->unshareable() && cuts(rule)) {
        // Which answers a cut keeps depends on the order they come in: no sharing.
        query->markUnshareable();
        ++record->changes;
        record->shared.remove(query);
    }
    if (query->isShared()) {
        try {
            query->noteRule(rule);
        } catch (const std::bad_alloc&) {
            record->shared.remove(query);
        }
    }
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    DUVCBFSolverGoal* goalMade = DUVCBFSolverGoal::alloc();
    if (goalMade) goalMade = goalMade->initWithPredicate_context_andPrototype(incoming->predicate(), nullptr, rule);
    if (!goalMade) return true;
    BUXTRef<DUVCBFSolverGoal> goal = BUXTRef<DUVCBFSolverGoal>::adopt(goalMade);
    if (!query->appendGoal(goal.get())) return true;
    DUVCList* asked = incoming->predicate()->terms();
    bool free = bindEntry(record, goal.get(), rule, asked);
    // Bound so, the first premise's terms are taken where the rule's plan says they come from.
    DUVTBFSolverStep step = kDUVStepGoing;
    if (!free || !stepFirstOnEntry(record, query, goal.get(), asked, &step))
        step = DUVFBFSolverStepGoal(record, query, goal.get(), false);
    if (step == kDUVStepFailed && !goal->hushed()) DUVFBFSolverDiscardInferrencing(record, query, goal.get());
    return true;
}

BUXTRef<DUVCBFSolverGoal> duv_solving::remadeFirst(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query,
                                                   DUVCPrototype* rule, uint64_t pinning) {
    DUVCQuery* incoming = query->incomingQuery();
    if (!incoming) return nullptr;
    DUVCBFSolverGoal* made = DUVCBFSolverGoal::alloc();
    if (made) made = made->initWithPredicate_context_andPrototype(incoming->predicate(), nullptr, rule);
    if (!made) return nullptr;
    BUXTRef<DUVCBFSolverGoal> goal = BUXTRef<DUVCBFSolverGoal>::adopt(made);
    // Its fresh variables named as the first goal's were.
    if (goal->bindings()) goal->bindings()->adoptPinning(pinning);
    bindEntry(record, goal.get(), rule, incoming->predicate()->terms());
    return goal;
}

DUVCBFSolverGoal* duv_solving::wakeFirst(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index) {
    const DUVTWaitingFirst* first = query->firstAtIndex(index);
    if (!first) return nullptr;
    BUXTRef<DUVCBFSolverGoal> goal = remadeFirst(record, query, first->mRule, first->mPinning);
    if (!goal) return nullptr;
    goal->noteAskedUnkept(first->joins());
    if (first->cut()) goal->markCut();
    goal->setIndex(index);
    // The entry is let go of here.
    query->placeGoalAtIndex(index, goal.get());
    return goal.get();
}

static bool processAnswers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index,
                           BUXCObjectArray* statements, DUVCStatement* one, bool inRun = false);

// Whether the reply follows on from the run of replies the record has had from one record of
// another solver (DUVCBFSolverQuery::followsRun). A reply that names no entries leaves the run as
// it is: its conclusions are checked as they are concluded, and the set then holds more than the
// run's.
static bool followsRun(DUVCBFSolverQuery* query, DUVCReply* reply) {
    BUXCObjectArray* statements = reply->statements();
    uint32_t count = statements ? static_cast<uint32_t>(statements->count()) : 0;
    return query->followsRun(reply->heldBy(), reply->heldFrom(), count);
}

// Answers the goal at `index` had for a sub-query other goals of the record follow
// (DUVTAskedOnce): kept for those that follow later, and handed to those that follow now as a
// reply to each would hand them. Taken after the goal's own: a goal that followed meanwhile took
// the answers kept before these, and takes these here. `whole`: the array they came in (a reply's),
// handed on as it is, else one is made.
static void handToFollowers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index,
                            DUVCStatement* const* statements, uint64_t count, BUXCObjectArray* whole = nullptr) {
    DUVTAskedOnce* asked = query->askedOnce();
    DUVTAskedOnce::Asked* entry = asked ? asked->led(index) : nullptr;
    if (!entry || count == 0) return;
    try {
        // Grown by half at least: a leader hears its answers a few at a time.
        const size_t needed = entry->mAnswers.size() + count;
        if (entry->mAnswers.capacity() < needed)
            entry->mAnswers.reserve(std::max(needed, entry->mAnswers.capacity() * 3 / 2));
    } catch (const std::bad_alloc&) {
        // Without room for them no later goal may follow: it would miss these.
        asked->forget(entry);
    }
    for (uint64_t i = 0; i < count && entry->mAnswers.capacity() > entry->mAnswers.size(); ++i)
        entry->mAnswers.push_back(BUXTRef<DUVCStatement>::retain(statements[i]));
    if (entry->mFollowers.empty() || !query->isFiled()) return;
    BUXTRef<BUXCObjectArray> answers = BUXTRef<BUXCObjectArray>::retain(whole);
    if (!answers) {
        BUXCObjectArray* made = BUXCObjectArray::alloc();
        if (made) made = made->initWithCapacity(count);
        answers = BUXTRef<BUXCObjectArray>::adopt(made);
        for (uint64_t i = 0; answers && i < count; ++i)
            if (answers->append(statements[i]) != kBUXStatusOK) answers = nullptr;
        if (!answers) return;
    }
    // Goals that follow while these are taken took them as kept.
    std::vector<uint64_t> followers;
    try {
        followers.assign(entry->mFollowers.begin(), entry->mFollowers.end());
    } catch (const std::bad_alloc&) {
        return;
    }
    for (uint64_t follower : followers) processAnswers(record, query, follower, answers.get(), nullptr);
}

// The statements of an array (a reply's), as handToFollowers takes them.
static void handArrayToFollowers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index,
                                 BUXCObjectArray* statements) {
    uint64_t count = statements ? statements->count() : 0;
    std::vector<DUVCStatement*> run;
    try {
        run.reserve(count);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        BUXBObject* item = statements->fetchAtIndex(i);
        if (item && item->isSubclassOfClass(DUVCStatement::staticClass())) run.push_back(static_cast<DUVCStatement*>(item));
    }
    handToFollowers(record, query, index, run.data(), run.size(), statements);
}

// Whether the goal at `index` leads a sub-query other goals of the record may follow.
static bool leadsAsked(DUVCBFSolverQuery* query, uint64_t index) {
    DUVTAskedOnce* asked = query->askedOnce();
    return asked && asked->led(index);
}

bool DUVFBFSolverProcessReply(DUVTBFSolverPrivate* record, DUVCReply* reply) {
    Turn turn(record);
    if (!reply || !reply->context()) return false;
    DUVCContext* context = reply->context();
    BUXCGuid* guid = context->guid();
    DUVCBFSolverQuery* query = record->queries.fetch(guid);
    if (!query && guid && record->waits.count() != 0) {
        // A compact start takes the reply from its entry where it may, else it is made a record again.
        DUVTForwardWait* wait = record->waits.fetch(guid->bytes());
        if (!wait) return false;
        WaitReply answered = answerWait(record, wait, context->uid(), reply->statements());
        if (answered != WaitReply::Wake) return answered == WaitReply::Taken;
        query = wakeStart(record, guid->bytes());
    }
    if (!query) return false;
    // A reply may tell how many answers the goal may have (a walk's first, or a record's that
    // expects as many conclusions): a record concludes about as many most often (a join's first
    // premise, a question over a join), and its set of conclusions sent is told so.
    if (reply->candidates() && query->context()) query->conclusions().expect(reply->candidates());
    if (!query->waitDue()) {
        uint64_t index = context->uid();
        if (!leadsAsked(query, index))
            return processAnswers(record, query, index, reply->statements(), nullptr, followsRun(query, reply));
        // The goal's answers go to the goals that follow it too, once it has taken them.
        BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
        bool taken = processAnswers(record, query, index, reply->statements(), nullptr, followsRun(query, reply));
        handArrayToFollowers(record, query, index, reply->statements());
        return taken;
    }
    // A forward start made again for the reply waits in its compact form again after it.
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    bool taken = DUVFBFSolverProcessAnswers(record, query, context->uid(), reply->statements());
    if (query->isFiled()) compactStart(record, query, 2);
    return taken;
}

// The answers handed to a goal: an array of them, or one statement without an array (a reply's
// one answer is taken without an array made for it). As a fetch for takeInParent and
// passAnswersOn, it gives the answer at a place, or nothing for an item that is not a statement.
struct Answers {
    BUXCObjectArray* mStatements = nullptr;
    DUVCStatement* mOne = nullptr;
    uint64_t count() const { return mOne ? 1 : mStatements ? mStatements->count() : 0; }
    DUVCStatement* operator()(uint64_t i) const {
        if (mOne) return mOne;
        BUXBObject* item = mStatements->fetchAtIndex(i);
        return item && item->isSubclassOfClass(DUVCStatement::staticClass()) ? static_cast<DUVCStatement*>(item)
                                                                             : nullptr;
    }
};

// Whether one answer is taken by the waiting goal itself, as a branch frame would take it
// (branchLast): the common case of a recursive rule, an answer to the last premise of a goal
// walking forward, no cut.
static bool takesOneItself(DUVCBFSolverGoal* goal) {
    return goal->atLastPremise() && !goal->premiseAtOffset()->isCutting();
}

// What came of answers for a compact branch taken in its parent (takeInCompactParent).
enum class InParent : uint8_t { Taken, Refused, Wake };

// Answers for the compact branch at `index`, taken in its parent where they may (takeInParent).
// Taken when all were; Wake, with `answers` left to those that were not (in `rest` where they are
// some of an array), when the branch is to be made a goal again for them; Refused where there is
// no branch there, it was cut, or memory ran out.
static InParent takeInCompactParent(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index,
                                    Answers* answers, BUXTRef<BUXCObjectArray>* rest) {
    DUVTBFSolverGoalList::Waiting branch;
    if (!query->waitingAtIndex(index, &branch) || branch.mCut || !branchParent(record, query, &branch))
        return InParent::Refused;
    uint64_t count = answers->count();
    if (count == 0) return InParent::Taken;
    // A hook may let go of the record or the parent while they take the answers.
    BUXTRef<DUVCBFSolverQuery> heldQuery = BUXTRef<DUVCBFSolverQuery>::retain(query);
    BUXTRef<DUVCBFSolverGoal> heldParent = BUXTRef<DUVCBFSolverGoal>::retain(branch.mParent);
    uint64_t taken = takeInParent(record, query, branch, count, *answers);
    if (taken == count) return InParent::Taken;
    if (taken != 0) {
        // Only an array takes some of its answers (one answer is taken or not).
        BUXCObjectArray* made = BUXCObjectArray::alloc();
        if (made) made = made->initWithCapacity(count - taken);
        *rest = BUXTRef<BUXCObjectArray>::adopt(made);
        if (!*rest) return InParent::Refused;
        for (uint64_t i = taken; i < count; ++i)
            if ((*rest)->append(answers->mStatements->fetchAtIndex(i)) != kBUXStatusOK) return InParent::Refused;
        *answers = Answers{rest->get(), nullptr};
    }
    return query->isFiled() ? InParent::Wake : InParent::Refused;
}

// While a woken goal takes its answers, the solver knows it as its wokenGoal: the branches it makes
// are noted with `parent` (the goal it was woken from) as their parent, so that nothing holds the
// woken goal. Afterwards it goes compact again. Nothing for a goal that was not woken (no parent).
class WokenGoal {
public:
    WokenGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCBFSolverGoal* parent)
        : iRecord(record), iQuery(query), iParent(parent), iWasGoal(record->wokenGoal),
          iWasParent(record->wokenParent) {
        if (!parent) return;
        iGoal = BUXTRef<DUVCBFSolverGoal>::retain(goal);
        record->wokenGoal = goal;
        record->wokenParent = parent;
    }
    ~WokenGoal() {
        if (!iParent) return;
        iRecord->wokenGoal = iWasGoal;
        iRecord->wokenParent = iWasParent;
        if (compactBranch(iQuery, iGoal.get(), iParent, 2)) noteParent(iRecord, iQuery, iParent);
    }
    WokenGoal(const WokenGoal&) = delete;
    WokenGoal& operator=(const WokenGoal&) = delete;

private:
    DUVTBFSolverPrivate* iRecord;
    DUVCBFSolverQuery* iQuery;
    BUXTRef<DUVCBFSolverGoal> iGoal;  // held only when woken
    DUVCBFSolverGoal* iParent;
    DUVCBFSolverGoal* iWasGoal;
    DUVCBFSolverGoal* iWasParent;
};

// The answers for a goal of the record (`parent`: the goal it was woken from, when it was a
// compact branch): passed on as they stand where the goal allows it, one answer taken by the goal
// itself where it may, else branched over in a frame that runs at once. `inRun`: the answers
// follow on from one source record's (followsRun).
static bool takeIntoGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                         DUVCBFSolverGoal* parent, const Answers& answers, bool inRun) {
    if (!goal || goal->isCut()) return false;
    PassedOnShape shape;
    if (!parent && mayPassAnswersOn(goal) && passesAnswersOnAsTheyStand(goal, &shape)) {
        passAnswersOn(record, query, goal, shape, answers.count(), answers, inRun);
        return true;
    }
    WokenGoal woken(record, query, goal, parent);
    uint64_t count = answers.count();
    if (count == 0) return true;
    if (count == 1 && takesOneItself(goal)) {
        if (DUVCStatement* answer = answers(0)) {
            BUXTRef<DUVCBFSolverQuery> heldQuery = BUXTRef<DUVCBFSolverQuery>::retain(query);
            BUXTRef<DUVCBFSolverGoal> heldGoal = BUXTRef<DUVCBFSolverGoal>::retain(goal);
            branchLast(record, query, goal, goal->premiseAtOffset(), answer, kDUVBranchReply);
        }
        return true;
    }
    size_t floor = record->stack.size();
    bool pushed = answers.mOne ? pushBranchOne(record, query, goal, answers.mOne, kDUVBranchReply)
                               : pushBranchArray(record, query, goal, answers.mStatements, kDUVBranchReply);
    if (pushed) run(record, floor);
    return true;
}

// The answers for the goal `index` of the record: `statements`, or the one statement `one` when
// there is no array of them. A compact branch at the position takes them in its parent where it
// may; otherwise it is woken for them, and goes compact again after them. `inRun`: the answers
// follow on from one source record's (followsRun).
static bool processAnswers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index,
                           BUXCObjectArray* statements, DUVCStatement* one, bool inRun) {
    Turn turn(record);
    if (!query || !query->isFiled()) return false;
    if (givenUp(record, query)) return true;
    Answers answers{statements, one};
    if (DUVCBFSolverGoal* goal = query->goalAtIndex(index)) {
        if (!goal->answeredHere() || goal->offset() != 0) return takeIntoGoal(record, query, goal, nullptr, answers, inRun);
        // Answered in full by a call: once it took them, no reply is due, and a goal still
        // waiting on its first premise is kept as its rule alone.
        BUXTRef<DUVCBFSolverGoal> held = BUXTRef<DUVCBFSolverGoal>::retain(goal);
        bool taken = takeIntoGoal(record, query, goal, nullptr, answers, inRun);
        // One that stays a goal (the parent of the branches its answers made) substitutes its
        // first premise again only when something wakes it: its fresh variables go meanwhile.
        if (!compactFirst(query, goal, 2) && goal->offset() == 0 && goal->bindings())
            goal->bindings()->forgetFreshVariables();
        return taken;
    }
    // A goal kept as its rule that a reply reaches after all is made again for it, and stays a
    // goal (more may come).
    if (query->firstAtIndex(index)) {
        BUXTRef<DUVCBFSolverGoal> goal = BUXTRef<DUVCBFSolverGoal>::retain(wakeFirst(record, query, index));
        return goal && takeIntoGoal(record, query, goal.get(), nullptr, answers, inRun);
    }
    BUXTRef<BUXCObjectArray> rest;
    switch (takeInCompactParent(record, query, index, &answers, &rest)) {
        case InParent::Taken:
            return true;
        case InParent::Refused:
            return false;
        case InParent::Wake:
            break;
    }
    BUXTRef<DUVCBFSolverGoal> parent;
    DUVCBFSolverGoal* goal = wakeBranch(record, query, index, &parent);
    return takeIntoGoal(record, query, goal, parent.get(), answers, inRun);
}

bool DUVFBFSolverProcessAnswers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index,
                                BUXCObjectArray* statements) {
    return processAnswers(record, query, index, statements, nullptr);
}

bool DUVFBFSolverProcessAnswer(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index,
                               DUVCStatement* statement) {
    return statement && processAnswers(record, query, index, nullptr, statement);
}

// A reply's statements (`count`, at least one) for a goal of the record, kept alive by `keeper`
// while it is held: taken as DUVFBFSolverProcessAnswers takes them in an array, with no array
// made for them.
static bool takeRun(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                    DUVCStatement* const* statements, uint64_t count, BUXBObject* keeper) {
    if (goal->isCut()) return false;
    PassedOnShape shape;
    if (mayPassAnswersOn(goal) && passesAnswersOnAsTheyStand(goal, &shape)) {
        passAnswersOn(record, query, goal, shape, count, [&](uint64_t i) { return statements[i]; });
        return true;
    }
    if (count == 1 && takesOneItself(goal)) {
        BUXTRef<DUVCBFSolverQuery> heldQuery = BUXTRef<DUVCBFSolverQuery>::retain(query);
        BUXTRef<DUVCBFSolverGoal> heldGoal = BUXTRef<DUVCBFSolverGoal>::retain(goal);
        branchLast(record, query, goal, goal->premiseAtOffset(), statements[0], kDUVBranchReply);
        return true;
    }
    DUVTBFSolverFrame frame;
    frame.mRun = statements;
    frame.mKeeper.reset(keeper);
    size_t floor = record->stack.size();
    if (pushBranch(record, query, goal, std::move(frame), count, kDUVBranchReply)) run(record, floor);
    return true;
}

static bool processStatements(DUVTBFSolverPrivate* record, BUXCGuid* guid, uint64_t index,
                              DUVCStatement* const* statements, uint64_t count, DUVTBFSolverIntake* intake);

bool DUVFBFSolverProcessStatements(DUVTBFSolverPrivate* record, BUXCGuid* guid, uint64_t index,
                                   DUVCStatement* const* statements, uint64_t count, DUVTBFSolverIntake* intake) {
    Turn turn(record);
    if (!guid || count == 0) return false;
    DUVTBFSolverIntake own;
    if (!intake) intake = &own;
    bool taken = processStatements(record, guid, index, statements, count, intake);
    // The intake holds the record the statements were for.
    DUVCBFSolverQuery* query = intake->mGuid == guid ? intake->mQuery.get() : nullptr;
    if (query && !query->waitDue() && leadsAsked(query, index)) {
        BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
        handToFollowers(record, query, index, statements, count);
    }
    return taken;
}

static bool processStatements(DUVTBFSolverPrivate* record, BUXCGuid* guid, uint64_t index,
                              DUVCStatement* const* statements, uint64_t count, DUVTBFSolverIntake* intake) {
    // A GUID names one record for as long as that record is filed: the one held for it stands for
    // the table's look-up while it is.
    if (intake->mGuid != guid || !intake->mQuery || !intake->mQuery->isFiled()) {
        intake->mGuid = guid;
        intake->mQuery = BUXTRef<DUVCBFSolverQuery>::retain(record->queries.fetch(guid));
    }
    DUVCBFSolverQuery* query = intake->mQuery.get();
    if (!query || query->waitDue() || !query->isFiled()) return false;
    if (givenUp(record, query)) return true;
    // As a whole reply tells it (DUVFBFSolverProcessReply).
    if (intake->mCandidates && query->context()) query->conclusions().expect(intake->mCandidates);
    // A compact branch takes its answers in its parent where it may (a join's usual answer is one
    // statement, a recursion's over a graph a few).
    DUVTBFSolverGoalList::Waiting branch;
    if (query->waitingAtIndex(index, &branch)) {
        if (branch.mCut || !branchParent(record, query, &branch)) return false;
        if (intake->mParent.get() != branch.mParent)
            intake->mParent = BUXTRef<DUVCBFSolverGoal>::retain(branch.mParent);
        uint64_t taken = takeInParent(record, query, branch, count, [&](uint64_t i) { return statements[i]; });
        if (taken == count) return true;
        if (!query->isFiled()) return false;
        statements += taken;
        count -= taken;
    } else if (DUVCBFSolverGoal* goal = query->goalAtIndex(index)) {
        if (intake->mKeeper) return takeRun(record, query, goal, statements, count, intake->mKeeper);
    } else if (!query->firstAtIndex(index)) {
        return false;
    }
    // The caller holds the statements throughout.
    if (count == 1) return processAnswers(record, query, index, nullptr, statements[0]);
    BUXCObjectArray* made = BUXCObjectArray::alloc();
    if (made) made = made->initWithCapacity(count);
    BUXTRef<BUXCObjectArray> array = BUXTRef<BUXCObjectArray>::adopt(made);
    if (!array) return false;
    for (uint64_t i = 0; i < count; ++i)
        if (array->append(statements[i]) != kBUXStatusOK) return false;
    return DUVFBFSolverProcessAnswers(record, query, index, array.get());
}

bool DUVFBFSolverProcessClimbed(DUVTBFSolverPrivate* record, const DUVTBFSolverClimbed& climbed) {
    Turn turn(record);
    if (!climbHolds(record, climbed.mEpoch, climbed.mJoins, climbed.mLevels))
        return DUVFBFSolverProcessAnswers(record, climbed.mAsker.get(), climbed.mGoal, climbed.mStatements.get());
    DUVCBFSolverQuery* target = climbed.mTarget.get();
    if (!target || !target->isFiled()) return false;
    // The target's goal, or a compact branch there (never hushed), as it stood when the climb was
    // worked out.
    uint64_t count = climbed.conclusionCount();
    if (DUVCBFSolverGoal* goal = target->goalAtIndex(climbed.mTargetGoal)) {
        if (goal->isCut() || goal->hushed()) return false;
    } else if (const DUVTWaitingBranch* entry = target->branchAtIndex(climbed.mTargetGoal)) {
        // A branch of an entry of its own (each level of a right recursion keeps one) tells
        // whether a cut withdrew it without being read whole.
        if (entry->mCut) return false;
    } else {
        DUVTBFSolverGoalList::Waiting branch;
        if (!target->waitingAtIndex(climbed.mTargetGoal, &branch) || branch.mCut) return false;
    }
    if (count == 0) return false;
    if (givenUp(record, target)) return true;
    for (uint64_t i = 0; i < count; ++i) concludeWith(record, target, climbed.conclusionAt(i));
    return true;
}

void DUVFBFSolverReceivedAction(DUVTBFSolverPrivate* record, DUVCBFSolverAction* action) {
    Turn turn(record);
    if (!action) return;
    DUVCQuery* sub = action->query();
    DUVCContext* context = sub ? sub->context() : nullptr;
    if (!context) return;
    DUVCBFSolverQuery* query = recordForGuid(record, context->guid());
    if (!query) return;
    DUVCBFSolverGoal* goal = query->goalAtIndex(context->uid());
    if (!goal || goal->isCut()) return;
    int32_t outcome = action->outcome();
    if (outcome != 0) {
        printStatusLine(record, static_cast<uint32_t>(outcome), sub->predicate());
        return;
    }
    BUXCObjectDeque* statements = action->statements();
    if (!statements || statements->count() == 0) return;
    size_t floor = record->stack.size();
    if (pushBranchDeque(record, query, goal, statements, kDUVBranchOffloaded)) run(record, floor);
}
