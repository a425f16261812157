#include "reasoning/solver/goal_solving.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "active/scheduler.h"
#include "bux/array.h"
#include "bux/console.h"
#include "bux/toolbox.h"
#include "reasoning/primitives/knowledge.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/globals.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"

namespace {

// The least truth the answers in the goal's first `count` slots give (1 when none): a negated
// premise counts 1 - v, and a value its premise's limit refuses counts 0. Empty slots are skipped.
float leastTruth(DUVCBFSolverGoal* goal, uint64_t count) {
    // Most premises keep the shared limit [0, 1]: told here without a call per answer (this runs
    // for every conclusion).
    DUVBTerm* plain = DUVFPredicateDefaultLimit();
    float value = 1.0f;
    for (uint64_t i = 0; i < count; ++i) {
        DUVCStatement* answer = goal->answerAt(i);
        if (!answer) continue;
        DUVCPredicate* premise = goal->premiseAt(i);
        float x = answer->value();
        if (premise->isNegated()) x = 1.0f - x;
        bool within = premise->limit() == plain ? 0.0f <= x && x <= 1.0f : premise->checkValueAgaintLimit(x);
        if (!within) x = 0.0f;
        if (x < value) value = x;
    }
    return value;
}

// --- small helpers ---

// Keeps the bindings [from, to) of `variables` in `pairs` as a compact entry holds them: label and
// term side by side, each retained. False when one cannot be read; the entry's own destroy then
// releases what was kept.
bool keepBindings(DUVCVariables* variables, uint64_t from, uint64_t to, BUXBObject** pairs) {
    for (uint64_t i = from; i < to; ++i) {
        BUXCString* key = nullptr;
        DUVBTerm* term = variables->fetchAtIndex_label(i, &key);
        if (!term || !key) return false;
        key->retain();
        term->retain();
        pairs[2 * (i - from)] = key;
        pairs[2 * (i - from) + 1] = term;
    }
    return true;
}

// Binds what `keepBindings` kept into `variables`, in its order. False when one cannot be stored.
bool restoreBindings(DUVCVariables* variables, BUXBObject* const* pairs, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (variables->store_forLabel(static_cast<DUVBTerm*>(pairs[2 * i + 1]), static_cast<BUXCString*>(pairs[2 * i])) !=
            kBUXStatusOK)
            return false;
    return true;
}

// The terms of `answer` when `pattern`, substituted with the bindings, would be exactly them, each
// the very term the answer holds: the answer's list may then stand for the substitution instead
// of a new list of the same terms. Nothing otherwise.
DUVCList* sameTermsAs(DUVCList* pattern, DUVCVariables* bindings, DUVCStatement* answer) {
    if (!answer || !pattern) return nullptr;
    DUVCList* terms = answer->terms();
    uint64_t count = pattern->count();
    if (!terms || terms->count() != count) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = pattern->fetchAtIndex(i);
        if (!term) return nullptr;
        if (!term->isFinal()) {
            // Substitution gives a bound variable's final value itself (a constrained one is
            // checked against its constraint: left to substitution).
            DUVCVariable* variable = term->asVariable();
            if (!variable || variable->constraint()) return nullptr;
            term = DUVFFetchVariableValue(variable, bindings);
            if (!term || !term->isFinal()) return nullptr;
        }
        if (term != terms->fetchAtIndex(i)) return nullptr;
    }
    return terms;
}

// The terms of the answer just taken when the premise a goal walking forward asks next,
// substituted with its bindings, would be exactly them (a join asking its second premise by the
// key its first found): the premise with that answer's list stands for the substitution. Nothing
// when the premise has a limit or a frame to substitute, or its terms are anything else.
DUVCList* lastAnswerTerms(DUVCBFSolverGoal* goal, DUVCPredicate* premise) {
    if (!goal->iForward || goal->iOffset == 0 || premise->ancillary()) return nullptr;
    DUVBTerm* limit = premise->limit();
    if (!limit || !limit->isFinal() || premise->terms()->isFinal()) return nullptr;
    return sameTermsAs(premise->terms(), goal->iVariables.get(), goal->answerAt(goal->iOffset - 1));
}

// The premise a goal walking forward asks next, substituted with its bindings, made on the
// answer's list that lastAnswerTerms finds, without building a list of the same terms. Held for
// the caller, without the release pool: the sub-query holds it at once.
BUXTRef<DUVCPredicate> premiseOnLastAnswer(DUVCBFSolverGoal* goal, DUVCPredicate* premise) {
    DUVCList* terms = lastAnswerTerms(goal, premise);
    if (!terms) return nullptr;
    DUVBTerm* limit = premise->limit();
    DUVCPredicate* made = DUVCPredicate::alloc();
    if (made) made = made->initWithLabel_terms_andLimit_andFlags_ancillary(premise->label(), terms, limit,
                                                                         premise->flags(), nullptr);
    if (made) made->setPcache(premise->pcache());
    return BUXTRef<DUVCPredicate>::adopt(made);
}

const char* labelText(DUVTBFSolverPrivate* record) {
    BUXCString* label = record->owner->bfLabel();
    return label ? label->chars() : nullptr;
}

const char* predicateText(DUVCPredicate* predicate) {
    BUXCString* text = predicate ? predicate->toString() : nullptr;
    return text ? text->chars() : "";
}

// The error line of a primitive's status (12 malformed, 2 out of memory, any other erroneous).
void printStatusLine(DUVTBFSolverPrivate* record, uint32_t status, DUVCPredicate* predicate) {
    const char* label = labelText(record);
    if (status == kBUXStatusNoMemory) {
        if (label)
            BUXFConsolePrintf("error: out of memory (in %s)", label);
        else
            BUXFConsolePrintf("error: out of memory");
        return;
    }
    const char* what = status == kBUXStatusMalformed ? "malformed" : "erroneous";
    if (label)
        BUXFConsolePrintf("error: %s predicate %s (in %s)", what, predicateText(predicate), label);
    else
        BUXFConsolePrintf("error: %s predicate %s", what, predicateText(predicate));
}

// Unifies a plain premise with an answer as the general unifier would, without its dispatch per
// term: the premise has the shared default limit and no frame, and each of its terms is an
// unconstrained variable or the answer's very symbol or string; each answer term it meets is a
// number, symbol or string. A variable already bound compares as the general unifier compares it; an unbound one
// takes the answer's term (an atom holds no variable, so no binding can be cyclic). A join's
// premises are of this kind, and the general path cost several calls per term. -1, with nothing
// bound, where the premise or the answer is not of this kind. With `lend`, the caller holds the
// premise and the answer until it takes the bindings back: they are lent to the table, uncounted.
int unifyPlain(DUVTTermSources* sources, DUVCPredicate* premise, DUVCStatement* answer, DUVCVariables* table,
               bool lend) {
    if (premise->limit() != DUVFPredicateDefaultLimit()) return -1;
    DUVCFrame* frame = premise->ancillary();
    if (frame && frame->count() > 0) return -1;
    DUVCList* asked = premise->terms();
    DUVCList* terms = answer->terms();
    uint64_t n = asked->count();
    if (n != terms->count()) return 0;
    float value = answer->value();
    if (!(0.0f <= value && value <= 1.0f)) return 0;
    uint64_t before = table->count();
    uint64_t i = 0;
    for (; i < n; ++i) {
        DUVBTerm* x = asked->fetchAtIndex(i);
        DUVBTerm* y = terms->fetchAtIndex(i);
        if (!x || !y) break;
        uint32_t kind = y->ttid();
        bool text = kind == kDUVTtidSymbol || kind == kDUVTtidString;
        if (x == y && text) continue;
        if (!(text || kind == kDUVTtidNumber) || x->ttid() != kDUVTtidVariable) break;
        auto* variable = static_cast<DUVCVariable*>(x);
        if (variable->constraint()) break;
        BUXCString* key = DUVFVariableBindingKey(variable, table);
        if (DUVBTerm* bound = table->fetchForLabel(key)) {
            if ((bound == y && text) || DUVFUnifyTerms(sources, bound, y, table)) continue;
            return 0;
        }
        if ((lend ? table->lend_forLabel(y, key, true) : table->store_forLabel(y, key)) != kBUXStatusOK) return 0;
    }
    if (i == n) return 1;
    table->truncateToCount(before);
    return -1;
}

// An answer for premise p of the goal, already in the goal's answer slot: unified with the
// rule's premise into the goal's bindings and tested for truth. `lend` as for unifyPlain: the
// caller gives the bindings back before the premise or the answer can go.
bool unifyAnswer(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCPredicate* premise, DUVCStatement* answer,
                 bool lend = false) {
    DUVTTermSources* sources = record->owner->bfSources();
    DUVCVariables* table = goal->iVariables.get();
    int plain = table ? unifyPlain(sources, premise, answer, table, lend) : -1;
    if (plain == 0) return false;
    if (plain < 0 && !DUVFUnifyPredicateWithStatement(sources, premise, answer, table, true)) return false;
    float value = answer->value();
    return premise->isNegated() ? 1.0f - value > 0.0f : value > 0.0f;
}

// An answer for premise p of the goal at the goal's offset: kept in the answer slot, unified with
// the rule's premise into the goal's bindings and tested for truth.
bool takeAnswer(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCPredicate* premise, DUVCStatement* answer) {
    goal->storeAnswerAt(answer, goal->iOffset);
    return unifyAnswer(record, goal, premise, answer);
}

// The sub-query context and query of a goal's premise (its substitution q); nothing when the
// context cannot be made, no time is left or the query cannot be made.
DUVCQuery* makeSubQuery(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCPredicate* q) {
    DUVCContext* context =
        DUVCContext::contextWithGuid_andCode(query->iGuid.get(), BUXTCode::make(static_cast<uint32_t>(goal->iIndex), 0, 0));
    if (!context) return nullptr;
    float left = query->remainingTime();
    if (!(left > 0.0f)) return nullptr;
    return DUVCQuery::queryWithPredicate_context_andTTL(q, context, left);
}

// Whether the record started from a statement (no asker): its goals' pending queries are not
// kept but made again when needed (DUVCBFSolverGoal::iAsked).
bool forwardStart(DUVCBFSolverQuery* query) {
    return !query->iContext && !query->iQuery;
}

// The time left of a record stamped at `stamp` with the time to live `ttl`, on the turn's clock;
// 0 when none is left.
float timeLeft(float ttl, double stamp) {
    double left = static_cast<double>(ttl) - (TUJFTurnNowInS() - stamp);
    return left > 0.0 ? static_cast<float>(left) : 0.0f;
}

// A solver a sub-query of the label reaches learns the record's question from it (a recursion
// through several solvers).
void fileRoot(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, BUXCString* label) {
    if (!query->iRootFiled && query->iRoot && query->iFiled)
        query->iRootFiled = record->owner->bfFileRoot(query->iRoot.get(), query->iGuid.get(), label);
}

// A sub-query as its parts: the record's goal `index` asks q with the time left `left`.
DUVTQueriesEntry partsEntry(DUVCBFSolverQuery* query, uint64_t index, DUVCPredicate* q, float left) {
    DUVTQueriesEntry entry;
    entry.mPredicate = BUXTRef<DUVCPredicate>::retain(q);
    entry.mGuid = query->iGuid.get();
    entry.mIndex = static_cast<uint32_t>(index);
    entry.mTTL = left;
    return entry;
}

// The sub-query of a goal's premise (its substitution q) as sendSubQuery sends it, held for the
// caller: made without the release pool (the goal and the message hold it at once), and its time
// left read from the clock that stamps it, so that its stamp plus its time to live is the
// record's deadline and the turn reads the clock once for a burst of sub-queries. Nothing when
// no time is left or memory runs out.
BUXTRef<DUVCQuery> freshSubQuery(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCPredicate* q) {
    float left = timeLeft(query->iTTL, query->stamp());
    if (!(left > 0.0f)) return nullptr;
    DUVCContext* context = DUVCContext::alloc();
    if (context)
        context = context->initWithGuid_andCode(query->iGuid.get(),
                                                BUXTCode::make(static_cast<uint32_t>(goal->iIndex), 0, 0));
    BUXTRef<DUVCContext> held = BUXTRef<DUVCContext>::adopt(context);
    if (!held) return nullptr;
    DUVCQuery* sub = DUVCQuery::alloc();
    if (sub) sub = sub->initWithPredicate_context_andTTL(q, held.get(), left);
    return BUXTRef<DUVCQuery>::adopt(sub);
}

// Puts a join's branch made without a goal at its position, once its sub-query was routed with
// the label's count of joins `joins`: as its answer alone where its page takes it, else as a
// compact entry holding the bindings the answer added. Nothing where the position was taken
// meanwhile or is gone (the record's goals were let go).
void placeWaiting(DUVTBFSolverInquiries::Placed& placed, uint64_t joins) {
    DUVCBFSolverQuery* query = placed.mRecord.get();
    uint64_t index = placed.mIndex;
    if (index >= query->goalCount() || !query->emptyAtIndex(index)) return;
    // The entry takes over the reference to the answer (a fact whose count the holder's worker
    // shares).
    if (query->placeAnswerAtIndex(index, placed.mParent.get(), placed.mAnswer.get(), joins, placed.mBound, true)) {
        placed.mAnswer.detach();
        if (placed.mCut) query->cutWaitingAtIndex(index);
        return;
    }
    const DUVTBFSolverGoalList::Bound& bound = placed.mBound;
    DUVTWaitingBranch* branch = DUVTWaitingBranch::make(bound.mCount);
    if (!branch) return;
    DUVCList* terms = placed.mAnswer->terms();
    BUXBObject** pairs = branch->pairs();
    for (uint32_t i = 0; i < bound.mCount; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(bound.mFrom[i]);
        bound.mKeys[i]->retain();
        term->retain();
        pairs[2 * i] = bound.mKeys[i];
        pairs[2 * i + 1] = term;
    }
    placed.mParent->retain();
    branch->mParent = placed.mParent.get();
    branch->mAnswer = placed.mAnswer.detach();
    branch->mJoins = joins;
    query->placeBranchAtIndex(index, branch);
    if (placed.mCut) query->cutWaitingAtIndex(index);
}

// Routes one label's gathered sub-queries, and tells each waiting goal (or compact forward
// start) the count of joins; a branch made without a goal takes its position then.
void sendInquiries(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries& inquiries) {
    std::vector<DUVTQueriesEntry> entries;
    entries.swap(inquiries.mQueries);
    // Held until the set holds them.
    std::vector<BUXTRef<BUXCGuid>> guids;
    guids.swap(inquiries.mGuids);
    std::vector<BUXTRef<BUXBObject>> keepers;
    keepers.swap(inquiries.mKeepers);
    std::vector<BUXTRef<DUVCBFSolverGoal>> goals;
    goals.swap(inquiries.mGoals);
    std::vector<std::array<uint8_t, 16>> waits;
    waits.swap(inquiries.mWaits);
    std::vector<DUVTBFSolverInquiries::Placed> placed;
    placed.swap(inquiries.mPlaced);
    // The lists, emptied, are kept for the next demand's gathering (after the branches below
    // took their positions).
    struct KeepRoom {
        DUVTBFSolverInquiries& mSpare;
        std::vector<BUXTRef<BUXCGuid>>& mGuids;
        std::vector<BUXTRef<BUXBObject>>& mKeepers;
        std::vector<BUXTRef<DUVCBFSolverGoal>>& mGoals;
        std::vector<std::array<uint8_t, 16>>& mWaits;
        std::vector<DUVTBFSolverInquiries::Placed>& mPlaced;
        ~KeepRoom() {
            mPlaced.clear();
            mGoals.clear();
            mWaits.clear();
            mGuids.clear();
            mKeepers.clear();
            if (mPlaced.capacity() > mSpare.mPlaced.capacity()) mSpare.mPlaced.swap(mPlaced);
            if (mGoals.capacity() > mSpare.mGoals.capacity()) mSpare.mGoals.swap(mGoals);
            if (mWaits.capacity() > mSpare.mWaits.capacity()) mSpare.mWaits.swap(mWaits);
            if (mGuids.capacity() > mSpare.mGuids.capacity()) mSpare.mGuids.swap(mGuids);
            if (mKeepers.capacity() > mSpare.mKeepers.capacity()) mSpare.mKeepers.swap(mKeepers);
        }
    } keepRoom{record->spareInquiries, guids, keepers, goals, waits, placed};
    uint64_t n = entries.size();
    if (n == 0) return;
    record->lastInquiries = static_cast<uint32_t>(std::min<uint64_t>(n, kDUVBFSolverInquiriesMax));
    size_t nextWait = 0;
    size_t nextPlaced = 0;
    // Branches whose sub-queries could not be routed wait all the same, as their goals would.
    struct PlaceRest {
        std::vector<DUVTBFSolverInquiries::Placed>& mPlaced;
        size_t& mNext;
        ~PlaceRest() {
            for (; mNext < mPlaced.size(); ++mNext) placeWaiting(mPlaced[mNext], 0);
        }
    } rest{placed, nextPlaced};
    auto tell = [&](uint64_t i, uint64_t joins) {
        if (goals[i]) {
            goals[i]->iQueriedJoins = joins;
        } else if (nextPlaced < placed.size() && placed[nextPlaced].mEntry == i) {
            placeWaiting(placed[nextPlaced], joins);
            ++nextPlaced;
        } else if (nextWait < waits.size()) {
            if (DUVTForwardWait* wait = record->waits.fetch(waits[nextWait].data())) wait->mJoins = joins;
            ++nextWait;
        }
    };
    DUVTBFSolverHost* host = record->owner;
    // Held: the lists are out of `inquiries`, which the host may move or drop while they go.
    BUXTRef<BUXCString> heldLabel = inquiries.mLabel;
    BUXCString* label = heldLabel.get();
    // The queries made whole, for a host that takes only those or when they go alone.
    BUXTRef<DUVCQueries> set;
    if (n > 1) {
        // The entries' times to live were read from the turn's clock that stamps the set.
        set = BUXTRef<DUVCQueries>::retain(
            DUVCQueries::queriesWithLabel_entries_stamp(label, std::move(entries), TUJFTurnNowInS()));
        if (!set) return;
        uint64_t joins = 0;
        if (host->bfInquireSet(set.get(), &joins)) {
            for (uint64_t i = 0; i < n; ++i) tell(i, joins);
            return;
        }
        BUXCObjectArray* made = BUXCObjectArray::alloc();
        if (made) made = made->initWithCapacity(n);
        BUXTRef<BUXCObjectArray> queries = BUXTRef<BUXCObjectArray>::adopt(made);
        for (uint64_t i = 0; queries && i < n; ++i) {
            BUXTRef<DUVCQuery> query = set->makeQueryAtIndex(i);
            if (!query || queries->append(query.get()) != kBUXStatusOK) queries = nullptr;
        }
        if (queries && host->bfInquireAll(label, queries.get(), &joins)) {
            for (uint64_t i = 0; i < n; ++i) tell(i, joins);
            return;
        }
    } else {
        set = BUXTRef<DUVCQueries>::retain(
            DUVCQueries::queriesWithLabel_entries_stamp(label, std::move(entries), TUJFTurnNowInS()));
        if (!set) return;
    }
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t joins = 0;
        BUXTRef<DUVCQuery> query = set->makeQueryAtIndex(i);
        if (query) host->bfInquire(query.get(), &joins);
        tell(i, joins);
    }
}

// The sub-queries of the label gathered in this demand, where the host lets them travel
// together; nothing when they go alone.
DUVTBFSolverInquiries* togetherInquiries(DUVTBFSolverPrivate* record, BUXCString* label) {
    if (record->depth == 0) return nullptr;
    for (auto& each : record->inquiries)
        if (each.mLabel.get() == label || each.mLabel->compareTo(label) == 0) return each.mTogether ? &each : nullptr;
    try {
        bool together = record->owner->bfInquiresTogether(label);
        record->inquiries.push_back({BUXTRef<BUXCString>::retain(label), together, {}, {}, {}, {}, {}, {}});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    DUVTBFSolverInquiries& made = record->inquiries.back();
    DUVTBFSolverInquiries& spare = record->spareInquiries;
    made.mGuids.swap(spare.mGuids);
    made.mKeepers.swap(spare.mKeepers);
    made.mGoals.swap(spare.mGoals);
    made.mWaits.swap(spare.mWaits);
    made.mPlaced.swap(spare.mPlaced);
    return record->inquiries.back().mTogether ? &record->inquiries.back() : nullptr;
}

// The sub-queries a demand gathers for a label have room for this many from the first.
constexpr size_t kDUVBFSolverGatherRoom = 8;

// Appends the entry to the gathered ones, holding its GUID and its terms' keeper once for a run of
// entries of one.
void appendEntry(DUVTBFSolverInquiries* inquiries, DUVTQueriesEntry&& entry) {
    if (entry.mGuid && (inquiries->mGuids.empty() || inquiries->mGuids.back().get() != entry.mGuid))
        inquiries->mGuids.push_back(BUXTRef<BUXCGuid>::retain(entry.mGuid));
    if (entry.mKeeper && (inquiries->mKeepers.empty() || inquiries->mKeepers.back().get() != entry.mKeeper))
        inquiries->mKeepers.push_back(BUXTRef<BUXBObject>::retain(entry.mKeeper));
    inquiries->mQueries.push_back(std::move(entry));
}

// Keeps the sub-query (`entry`: a query made whole, or its parts) to go out with the others of
// its label when the demand ends, where the host lets them travel together; NO when it goes alone
// now. It is asked for the goal, or with no goal for the compact forward start of GUID `wait`.
bool gatherEntry(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries* inquiries, DUVCBFSolverGoal* goal,
                 DUVTQueriesEntry&& entry, const uint8_t* wait = nullptr,
                 DUVTBFSolverInquiries::Placed* placed = nullptr) {
    if (placed) {
        // A branch without a goal: no goal, no forward start.
        try {
            // A reply's answers come in blocks (a fact holder's eight): room for one block at
            // once instead of growing one entry at a time in every demand.
            if (inquiries->mQueries.empty()) {
                // The entries go with the message, which keeps their room as it is: room for one
                // block. The other lists stay and take room for as many as the last set had.
                size_t room = std::max<size_t>(kDUVBFSolverGatherRoom, record->lastInquiries);
                inquiries->mQueries.reserve(kDUVBFSolverGatherRoom);
                inquiries->mGoals.reserve(room);
                inquiries->mPlaced.reserve(room);
            }
            placed->mEntry = inquiries->mQueries.size();
            inquiries->mPlaced.push_back(std::move(*placed));
            try {
                inquiries->mGoals.emplace_back();
                try {
                    appendEntry(inquiries, std::move(entry));
                } catch (const std::bad_alloc&) {
                    inquiries->mGoals.pop_back();
                    throw;
                }
            } catch (const std::bad_alloc&) {
                *placed = std::move(inquiries->mPlaced.back());
                inquiries->mPlaced.pop_back();
                throw;
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (inquiries->mQueries.size() >= kDUVBFSolverInquiriesMax) sendInquiries(record, *inquiries);
        return true;
    }
    try {
        inquiries->mGoals.push_back(BUXTRef<DUVCBFSolverGoal>::retain(goal));
        if (!goal) {
            std::array<uint8_t, 16> bytes;
            std::memcpy(bytes.data(), wait, 16);
            try {
                inquiries->mWaits.push_back(bytes);
            } catch (const std::bad_alloc&) {
                inquiries->mGoals.pop_back();
                return false;
            }
        }
        try {
            appendEntry(inquiries, std::move(entry));
        } catch (const std::bad_alloc&) {
            inquiries->mGoals.pop_back();
            if (!goal) inquiries->mWaits.pop_back();
            return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (inquiries->mQueries.size() >= kDUVBFSolverInquiriesMax) sendInquiries(record, *inquiries);
    return true;
}

// The same for a sub-query made whole.
bool gatherInquiry(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCQuery* sub,
                   const uint8_t* wait = nullptr) {
    DUVTBFSolverInquiries* inquiries = togetherInquiries(record, sub->label());
    if (!inquiries) return false;
    DUVTQueriesEntry entry;
    entry.mQuery = BUXTRef<DUVCQuery>::retain(sub);
    return gatherEntry(record, inquiries, goal, std::move(entry), wait);
}

// Whether a sub-query of the label may be one the solver answers itself (its own label): a record
// made for it in place, or answers climbing past the goal, find the goal by its kept query.
bool asksOwnLabel(DUVTBFSolverPrivate* record, DUVCPredicate* q) {
    BUXCString* own = record->owner->bfLabel();
    BUXCString* label = q->label();
    return own && label && (own == label || own->compareTo(label) == 0);
}

// H: asks the providers of q's label. The goal keeps the query only where it may be answered in
// place; elsewhere it is made again from the premise and the goal's bindings when it must be
// withdrawn or sent again (a join keeps a waiting branch for every answer of its first premise,
// and the query, its context and its substituted predicate were most of one).
bool sendSubQuery(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCPredicate* q) {
    // A question given up asks nothing more, as if its time had run out.
    if (query->iRoot && record->owner->bfAbandoned(query->iRoot.get())) return false;
    // A sub-query with no time left is not sent: the question is told it was cut short.
    if (!(timeLeft(query->iTTL, query->stamp()) > 0.0f)) {
        if (query->iRoot) record->owner->bfOutOfTime(query->iRoot.get());
        return false;
    }
    bool start = forwardStart(query);
    if (start || !asksOwnLabel(record, q)) {
        // The goal keeps no query: where the sub-queries travel together, it goes as its parts.
        if (DUVTBFSolverInquiries* inquiries = togetherInquiries(record, q->label())) {
            float left = timeLeft(query->iTTL, query->stamp());
            if (!(left > 0.0f)) return false;
            if (!start) fileRoot(record, query, q->label());
            goal->iQueried = nullptr;
            goal->iAsked = true;
            goal->iQueriedJoins = 0;
            if (gatherEntry(record, inquiries, goal, partsEntry(query, goal->iIndex, q, left))) return true;
        }
    }
    BUXTRef<DUVCQuery> fresh = freshSubQuery(query, goal, q);
    DUVCQuery* sub = fresh.get();
    if (!sub) return false;
    if (start || !asksOwnLabel(record, q)) {
        goal->iQueried = nullptr;
        goal->iAsked = true;
    } else {
        goal->iQueried.reset(sub);
    }
    if (!start) fileRoot(record, query, q->label());
    goal->iQueriedJoins = 0;
    if (gatherInquiry(record, goal, sub)) return true;
    return record->owner->bfInquire(sub, &goal->iQueriedJoins);
}

// Whether the goal waits for answers to a sub-query or an offloaded call.
bool pending(DUVCBFSolverGoal* goal) {
    return goal->iQueried || goal->iAsked;
}

// The label of the goal's pending query (the kept query's, or the premise's it was made from);
// nothing when there is none.
BUXCString* pendingLabel(DUVCBFSolverGoal* goal) {
    if (goal->iQueried) return goal->iQueried->label();
    if (!goal->iAsked || goal->iOffset >= goal->premiseCount()) return nullptr;
    return goal->premiseAt(goal->iOffset)->label();
}

// The context of the goal's pending query (the kept query's, or one made again as the query was
// made); nothing when there is none or it cannot be made.
DUVCContext* pendingContext(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    if (goal->iQueried) return goal->iQueried->context();
    if (!goal->iAsked) return nullptr;
    return DUVCContext::contextWithGuid_andCode(query->iGuid.get(),
                                               BUXTCode::make(static_cast<uint32_t>(goal->iIndex), 0, 0));
}

// The goal's pending sub-query: the one kept, or one made again as it was sent (the premise
// substituted with the bindings, which a waiting goal keeps as they were) with the time left
// now; nothing when there is none or no time is left.
DUVCQuery* pendingQuery(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    if (goal->iQueried) return goal->iQueried.get();
    if (!goal->iAsked || goal->iOffset >= goal->premiseCount()) return nullptr;
    DUVCPredicate* q = nullptr;
    if (!DUVFSubstitutePredicate(record->owner->bfSources(), goal->premiseAt(goal->iOffset), goal->iVariables.get(),
                                 &q) ||
        !q)
        return nullptr;
    return makeSubQuery(query, goal, q);
}

// --- compact waiting branches ---

// Whether the bindings [from, to) of `variables` each bind a variable to one of the answer's own
// terms (the very object), and where: what a branch kept as its answer makes them again from.
bool answerBound(DUVCVariables* variables, uint64_t from, uint64_t to, DUVCStatement* answer,
                 DUVTBFSolverGoalList::Bound* bound) {
    if (to - from > DUVTBFSolverGoalList::kBoundMax) return false;
    DUVCList* terms = answer->terms();
    uint64_t places = terms ? terms->count() : 0;
    if (places > UINT8_MAX) return false;
    bound->mCount = 0;
    for (uint64_t i = from; i < to; ++i) {
        BUXCString* key = nullptr;
        DUVBTerm* term = variables->fetchAtIndex_label(i, &key);
        if (!term || !key) return false;
        uint64_t at = 0;
        while (at < places && terms->fetchAtIndex(at) != term) ++at;
        if (at == places) return false;
        bound->mKeys[bound->mCount] = key;
        bound->mFrom[bound->mCount] = static_cast<uint8_t>(at);
        ++bound->mCount;
    }
    return true;
}

// The most bindings a compact waiting branch keeps beyond its parent's.
constexpr uint32_t kDUVBranchBindingsMax = 32;

// Keeps a branch that waits on its rule's last premise in its compact form, in place of the goal
// at its position (DUVTWaitingBranch), when nothing but the record and the caller hold it
// (`holds`) and it is exactly its parent as it waits (the premise before, bindings, answers) plus
// the answer it took at the parent's premise and the bindings that answer added. Only where the
// query is made again rather than kept (another label's, not a forward start's). False when it
// stays as it is.
bool compactBranch(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCBFSolverGoal* parent, uint32_t holds) {
    if (!query->iFiled || query->iDiscard || forwardStart(query)) return false;
    uint64_t index = goal->iIndex;
    if (query->goalAtIndex(index) != goal || goal->retainCount() != holds) return false;
    if (!goal->iAsked || goal->iQueried || !goal->iForward || goal->iBreak || goal->iHush || goal->iCutted ||
        !parent->iForward || parent->iHush || goal->iPrototype.get() != parent->iPrototype.get() ||
        goal->iPredicate.get() != parent->iPredicate.get() || goal->iFromStatement != parent->iFromStatement ||
        goal->iOrigin != parent->iOrigin || goal->iSlotCount != parent->iSlotCount ||
        goal->iOffset != parent->iOffset + 1 || goal->iOffset + 1 != goal->premiseCount())
        return false;
    uint64_t taken = parent->iOffset;
    DUVCStatement* answer = goal->answerAt(taken);
    if (!answer) return false;
    for (uint64_t i = 0; i < goal->iSlotCount; ++i)
        if (i != taken && goal->answerAt(i) != parent->answerAt(i)) return false;
    DUVCVariables* mine = goal->iVariables.get();
    DUVCVariables* theirs = parent->iVariables.get();
    if (!mine || !theirs || mine->pinning() != theirs->pinning()) return false;
    uint64_t before = theirs->count();
    uint64_t count = mine->count();
    if (count < before || count - before > kDUVBranchBindingsMax) return false;
    for (uint64_t i = 0; i < before; ++i) {
        BUXCString* a = nullptr;
        BUXCString* b = nullptr;
        if (mine->fetchAtIndex_label(i, &a) != theirs->fetchAtIndex_label(i, &b) || a != b) return false;
    }
    // Kept as its answer alone where each binding the answer added is one of the answer's own
    // terms (the page of the goal list keeps which variable takes the term at which place, and
    // the parent and count of joins, for all its branches).
    DUVTBFSolverGoalList::Bound bound;
    if (answerBound(mine, before, count, answer, &bound) &&
        query->placeAnswerAtIndex(index, parent, answer, goal->iQueriedJoins, bound))
        return true;
    DUVTWaitingBranch* branch = DUVTWaitingBranch::make(static_cast<uint32_t>(count - before));
    if (!branch) return false;
    if (!keepBindings(mine, before, count, branch->pairs())) {
        DUVTWaitingBranch::destroy(branch);
        return false;
    }
    parent->retain();
    branch->mParent = parent;
    answer->retain();
    branch->mAnswer = answer;
    branch->mJoins = goal->iQueriedJoins;
    query->placeBranchAtIndex(index, branch);
    return true;
}

// The label a compact branch's sub-query asks.
BUXCString* branchLabel(const DUVTBFSolverGoalList::Waiting& branch) {
    DUVCBFSolverGoal* parent = branch.mParent;
    return parent->premiseAt(parent->iOffset + 1)->label();
}

// Binds into `variables` (the parent's as they are, or a copy of them) what the compact branch's
// answer added to them: the bindings it kept, or, for a branch kept as its answer alone, the
// answer's terms at the places its page notes. False when one cannot be stored. With
// `lendAnswer`, the caller holds the branch's answer until it takes the bindings back: the
// answer's terms are lent to the table, uncounted.
bool branchBindings(const DUVTBFSolverGoalList::Waiting& branch, DUVCVariables* variables, bool lendAnswer = false) {
    if (branch.mKept) return restoreBindings(variables, branch.mKept->pairs(), branch.mKept->mBindings);
    DUVCList* terms = branch.mAnswer->terms();
    const DUVTBFSolverGoalList::Bound& bound = *branch.mBound;
    for (uint32_t i = 0; i < bound.mCount; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(bound.mFrom[i]);
        uint32_t status = lendAnswer ? variables->lend_forLabel(term, bound.mKeys[i], false)
                                     : variables->store_forLabel(term, bound.mKeys[i]);
        if (status != kBUXStatusOK) return false;
    }
    return true;
}

// Makes the compact branch at the position a goal again, in its place, as it was when it went
// compact (the parent's copy, the answer and its bindings, waiting on the last premise); its
// parent comes back in `parent` so that it may go compact again. Nothing when there is no compact
// branch there or memory runs out.
DUVCBFSolverGoal* wakeBranch(DUVCBFSolverQuery* query, uint64_t index, BUXTRef<DUVCBFSolverGoal>* parent) {
    DUVTBFSolverGoalList::Waiting branch;
    if (!query->waitingAtIndex(index, &branch)) return nullptr;
    BUXTRef<DUVCBFSolverGoal> from = BUXTRef<DUVCBFSolverGoal>::retain(branch.mParent);
    BUXTRef<DUVCStatement> answer = BUXTRef<DUVCStatement>::retain(branch.mAnswer);
    DUVCBFSolverGoal* made = DUVCBFSolverGoal::alloc();
    if (made) made = made->initWithCopy_deep(from.get(), false);
    if (!made) return nullptr;
    BUXTRef<DUVCBFSolverGoal> goal = BUXTRef<DUVCBFSolverGoal>::adopt(made);
    if (!branchBindings(branch, goal->iVariables.get())) return nullptr;
    goal->storeAnswerAt(answer.get(), from->iOffset);
    goal->iOffset = from->iOffset + 1;
    goal->iAsked = true;
    goal->iQueriedJoins = branch.mJoins;
    goal->iCutted = branch.mCut;
    goal->iIndex = static_cast<uint32_t>(index);
    query->placeGoalAtIndex(index, goal.get());
    *parent = std::move(from);
    return goal.get();
}

// Whether a branch of the goal (walking forward from the premise it waits on) may wait compact on
// the rule's last premise next: a sub-query made again, not kept (another label's, not a forward
// start's).
bool mayWaitCompact(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    if (!goal->iForward || goal->iOffset + 2 != goal->premiseCount() || forwardStart(query)) return false;
    DUVCPredicate* last = goal->premiseAt(goal->iOffset + 1);
    return !last->isBuiltin() && !asksOwnLabel(record, last);
}

// Notes a branch that waits on its rule's last premise after its first walk, to go compact when
// the outermost demand ends (its sub-query may still wait to go out with others meanwhile).
void noteBranching(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                   DUVCBFSolverGoal* parent) {
    if (forwardStart(query) || !goal->iAsked || goal->iQueried || goal->iOffset + 1 != goal->premiseCount() ||
        goal->iOffset != parent->iOffset + 1)
        return;
    try {
        record->branching.push_back({BUXTRef<DUVCBFSolverQuery>::retain(query), BUXTRef<DUVCBFSolverGoal>::retain(goal),
                                     BUXTRef<DUVCBFSolverGoal>::retain(parent)});
    } catch (const std::bad_alloc&) {
        // It stays a full goal.
    }
}

// The branches noted during the demand go compact where they may.
void compactBranches(DUVTBFSolverPrivate* record) {
    if (record->branching.empty()) return;
    std::vector<DUVTBFSolverPrivate::Branching> noted;
    noted.swap(record->branching);
    for (auto& each : noted) compactBranch(each.mRecord.get(), each.mGoal.get(), each.mParent.get(), 2);
    noted.clear();
    if (record->branching.empty()) noted.swap(record->branching);  // keeps the room
}

enum class Builtin : uint8_t { Error, Offloaded, OffloadRefused, None, One, Several };

// F: answers a built-in premise p (substituted as q) of the goal. One answer comes back in `one`,
// several in `answers`.
Builtin answerBuiltin(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                      DUVCPredicate* p, DUVCPredicate* q, BUXTRef<DUVCStatement>* one,
                      BUXTRef<BUXCObjectDeque>* answers) {
    auto function = reinterpret_cast<DUVTPrimitiveFunction>(p->pcache());
    if (!function) {
        function = record->owner->bfPrimitiveForLabel(q->label());
        if (function) p->setPcache(reinterpret_cast<void*>(function));
    }
    if (!function) {
        const char* label = labelText(record);
        if (label)
            BUXFConsolePrintf("error: unknow primitive called %s (in %s)", predicateText(q), label);
        else
            BUXFConsolePrintf("error: unknow primitive called %s", predicateText(q));
        return Builtin::Error;
    }
    if (q->isOffload() || DUVFPrimitiveAwaitsProviders(function)) {
        DUVCQuery* sub = makeSubQuery(query, goal, q);
        if (!sub) return Builtin::OffloadRefused;
        DUVCBFSolverAction* action =
            DUVCBFSolverAction::actionWithSubstrate_query_andFunction(record->owner->bfSubstrate(), sub, function);
        if (!action) return Builtin::OffloadRefused;
        goal->iQueried.reset(sub);
        return record->owner->bfOffload(action) ? Builtin::Offloaded : Builtin::OffloadRefused;
    }
    BUXCObjectDeque* results = BUXCObjectDeque::alloc();
    if (results) results = results->initWithCapacity(1);
    if (!results) {
        printStatusLine(record, kBUXStatusNoMemory, q);
        return Builtin::Error;
    }
    *answers = BUXTRef<BUXCObjectDeque>::adopt(results);
    uint8_t flags = 0;
    uint32_t status = function(record->owner->bfSubstrate(), record->owner->bfElemental(), q, results, &flags);
    if (status != kBUXStatusOK) {
        printStatusLine(record, status, q);
        return Builtin::Error;
    }
    goal->iBreak = (flags & kDUVPrimitiveBreak) != 0;
    if (!goal->iHush) goal->iHush = (flags & kDUVPrimitiveHush) != 0;
    uint64_t count = results->count();
    if (count == 0) return Builtin::None;
    if (count == 1) {
        BUXBObject* answer = results->fetchAtIndex(0);
        if (!answer || !answer->isSubclassOfClass(DUVCStatement::staticClass())) return Builtin::None;
        one->reset(static_cast<DUVCStatement*>(answer));
        return Builtin::One;
    }
    return Builtin::Several;
}

// Pushes a frame; false (with the erroneous line) when the stack is at its bound or memory runs out.
bool pushFrame(DUVTBFSolverPrivate* record, DUVTBFSolverFrame&& frame, DUVCPredicate* premise) {
    if (record->stack.size() >= kDUVBFSolverMaxFrames) {
        printStatusLine(record, kBUXStatusFailure, premise);
        return false;
    }
    try {
        record->stack.push_back(std::move(frame));
    } catch (const std::bad_alloc&) {
        printStatusLine(record, kBUXStatusNoMemory, premise);
        return false;
    }
    return true;
}

bool pushContinue(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    DUVTBFSolverFrame frame;
    frame.mRecord.reset(query);
    frame.mGoal.reset(goal);
    return pushFrame(record, std::move(frame), goal->premiseAt(goal->iOffset));
}

bool pushBranchDeque(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                     BUXCObjectDeque* answers, uint8_t mode) {
    DUVTBFSolverFrame frame;
    frame.mRecord.reset(query);
    frame.mGoal.reset(goal);
    frame.mDeque.reset(answers);
    frame.mCount = answers->count();
    frame.mBranch = true;
    frame.mMode = mode;
    return pushFrame(record, std::move(frame), goal->premiseAt(goal->iOffset));
}

bool pushBranchArray(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                     BUXCObjectArray* answers, uint8_t mode) {
    DUVTBFSolverFrame frame;
    frame.mRecord.reset(query);
    frame.mGoal.reset(goal);
    frame.mArray.reset(answers);
    frame.mCount = answers->count();
    frame.mBranch = true;
    frame.mMode = mode;
    return pushFrame(record, std::move(frame), goal->premiseAt(goal->iOffset));
}

// --- gathered conclusions ---

bool hasGathered(const DUVTBFSolverPrivate* record) {
    return !record->batches.empty() || (record->squibbed && record->squibbed->count() != 0);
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

// One reply of the statements (or of the one statement) to one asker of a record. An asker that
// is a record of this solver may take the statements in place, without a reply.
void answerOne(DUVTBFSolverPrivate* record, DUVCContext* context, DUVCQuery* incoming, BUXCObjectArray* statements,
               DUVCStatement* one, LeftTime& time, bool answered, DUVCBFSolverQuery* asker = nullptr) {
    DUVTBFSolverHost* host = record->owner;
    if (asker && statements && asker->iFiled && host->bfKeepAnswers(asker, context->uid(), statements)) {
        if (answered) host->bfAnswered(incoming);
        return;
    }
    float left = time.get();
    DUVCReply* reply =
        statements ? DUVCReply::replyWithLabel_statements_context_andTTL(host->bfLabel(), statements, context, left)
                   : DUVCReply::replyWithLabel_statement_context_andTTL(host->bfLabel(), one, context, left);
    if (!reply) return;
    host->bfAnswer(reply);
    if (answered) host->bfAnswered(incoming);
}

void detachFollowers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query);

bool ground(BUXCObjectArray* statements, DUVCStatement* one) {
    uint64_t count = statements ? statements->count() : 1;
    for (uint64_t i = 0; i < count; ++i) {
        auto* statement = static_cast<DUVCStatement*>(statements ? statements->fetchAtIndex(i) : one);
        if (!statement->terms()->isFinal()) return false;
    }
    return true;
}

// --- climbing answers ---
//
// A recursive rule answered in place keeps one record per level, and each answer would climb
// every level above the one that found it: one hand-over, unification, conclusion and check per
// level, so that a chain of n levels cost n^2 / 2 of them. Where a level only passes answers on
// (its goal waits on its last premise, walking forward, not negated, not cut, with no limit, not
// hushed; the record has one asker, no follower, no cut and nobody hears it), what it concludes
// from an answer is a fixed function of the answer: the rule's head, substituted with the goal's
// bindings, whose free variables are filled from the answer's terms at the places where those
// variables stand in the asked premise, with the least of the goal's earlier truths and the
// answer's. Such functions compose, so a record works out once where its conclusions land (the
// first record up the chain that is not passed: one with followers, with hooks, that cuts, or
// the one a question or another elemental asked) and how, and each answer reaches it in one
// step. The answers that would change anything on the way take the levels one by one as ever:
// an answer that fails or whose truth would count as 0, one with a free variable or terms other
// than numbers, symbols and strings, one that does not hold the ground terms asked.
//
// What the passed levels miss, and why it changes no answer:
// - their sets of conclusions sent: the target's set sees every answer instead, so it sends
//   every fact at least once as before, and drops what would have been dropped on the way
//   (a repeat within the margin there is one within the margin at the target);
// - their histories, which a sub-query joining one of them replays: a record keeps what climbed
//   past its asker (Sent::mClimbed), and a record joined later first takes into its history,
//   from the records below it, everything that climbed past it (mergeClimbed);
// - their hooks (none: only for a host that hears no level) and their replies' counts (the host
//   counts the levels passed).
// Anything that may change a climb on the way (a record leaving the tables, a follower joining,
// a cut, an asker withdrawing, a solving no longer shared) moves the epoch; a climb is worked out
// again for the new epoch, and answers kept under an older one go to their asker instead.

uint64_t climbEpoch(const DUVTBFSolverPrivate* record) {
    return record->changes + record->shared.changes();
}

// Whether a climb worked out earlier still holds. A follower joining a record changes only the
// climbs that pass it: those of one step (to the asker) hold.
bool climbHolds(const DUVTBFSolverPrivate* record, uint64_t epoch, uint64_t joins, uint32_t levels) {
    return epoch == climbEpoch(record) && (levels == 0 || joins == record->joins);
}

bool fresh(const DUVTBFSolverPrivate* record, const DUVTBFSolverClimb* climb) {
    return climb && climbHolds(record, climb->mEpoch, climb->mJoins, climb->mNone ? 0 : climb->mLevels);
}

bool plainAtom(DUVBTerm* term) {
    if (!term) return false;
    uint32_t kind = term->ttid();
    return kind == kDUVTtidSymbol || kind == kDUVTtidNumber || kind == kDUVTtidString;
}

// Whether an answer's atom holds the ground atom asked, as unifying them would find.
bool sameAtom(DUVBTerm* answer, DUVBTerm* asked) {
    if (answer == asked) return true;
    if (!plainAtom(answer) || answer->ttid() != asked->ttid() || !DUVFTermEquals(answer, asked)) return false;
    if (answer->ttid() != kDUVTtidNumber) return true;
    // Numbers of different kinds within the epsilon are equal terms but print differently.
    BUXCString* x = answer->toString();
    BUXCString* y = asked->toString();
    return x && y && x->compareTo(y) == 0;
}

bool sameVariable(DUVCVariable* a, DUVCVariable* b) {
    return a == b || (a->pinning() == b->pinning() && a->label()->compareTo(b->label()) == 0);
}

// Whether conclusions may climb past the record: it passes them on to its one asker and nobody
// else hears them.
bool passable(DUVCBFSolverQuery* query) {
    return query->iFiled && !query->iDiscard && query->iContext && query->iAsker && !query->iAskerGone &&
           query->iFollowers.empty() && !query->iCutted && !query->iUnshareable;
}

// One level: how the answers for the goal `index` of `asker` (its sub-query `asked`) make the
// goal's conclusions. False when they do not by a fixed function (see above).
bool climbStep(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* asker, uint64_t index, DUVCPredicate* asked,
               DUVTBFSolverClimb* step) {
    DUVCBFSolverGoal* goal = asker->goalAtIndex(index);
    if (!goal || goal->iCutted || goal->iHush || goal->iBreak || !goal->iForward || !asked ||
        goal->iOffset + 1 != goal->premiseCount() || !goal->iQueried || goal->iQueried->predicate() != asked)
        return false;
    DUVCPredicate* premise = goal->premiseAt(goal->iOffset);
    constexpr uint8_t kSpecial = kDUVPredicateNegate | kDUVPredicateCut | kDUVPredicatePrimitive | kDUVPredicateOffload;
    DUVBTerm* limit = premise->limit();
    if ((premise->flags() & kSpecial) || premise->ancillary() || asked->ancillary() || !limit || !limit->isFinal() ||
        !limit->asRange() || !premise->checkValueAgaintLimit(0.0f) || !premise->checkValueAgaintLimit(1.0f))
        return false;
    // The asked terms: ground atoms the answer must hold, or variables (each once) it fills.
    DUVCList* terms = asked->terms();
    uint64_t arity = terms->count();
    step->mChecks.clear();
    for (uint64_t i = 0; i < arity; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        if (plainAtom(term)) {
            step->mChecks.emplace_back(static_cast<uint32_t>(i), BUXTRef<DUVBTerm>::retain(term));
            continue;
        }
        DUVCVariable* v = term ? term->asVariable() : nullptr;
        if (!v || v->constraint()) return false;
        for (uint64_t j = 0; j < i; ++j) {
            DUVCVariable* w = terms->fetchAtIndex(j)->asVariable();
            if (w && sameVariable(v, w)) return false;
        }
    }
    DUVTBFSolverHost* host = record->owner;
    DUVCStatement* head =
        DUVFSubstituteTerms(host->bfSources(), host->bfLabel(), goal->iPrototype->entrypoint(), goal->iVariables.get(), 1.0f);
    if (!head) return false;
    DUVCList* made = head->terms();
    uint64_t count = made->count();
    step->mTerms.assign(count, nullptr);
    step->mFrom.assign(count, 0);
    for (uint64_t k = 0; k < count; ++k) {
        DUVBTerm* term = made->fetchAtIndex(k);
        if (plainAtom(term)) {
            step->mTerms[k].reset(term);
            continue;
        }
        DUVCVariable* v = term ? term->asVariable() : nullptr;
        if (!v) return false;
        uint64_t at = arity;
        for (uint64_t i = 0; i < arity && at == arity; ++i) {
            DUVCVariable* w = terms->fetchAtIndex(i)->asVariable();
            if (w && sameVariable(v, w)) at = i;
        }
        if (at == arity) return false;  // a free variable the answer leaves free
        step->mFrom[k] = static_cast<uint32_t>(at);
    }
    // The earlier answers' least truth, as the goal's completion counts it.
    float cap = leastTruth(goal, goal->iOffset);
    if (!(cap > 0.0f)) return false;
    step->mTarget = asker;
    step->mGoal = index;
    step->mCap = cap;
    step->mLevels = 0;
    step->mArity = static_cast<uint32_t>(arity);
    return true;
}

// The climb of the asker's conclusions (over its conclusion's terms) after one more step below
// it; false when a ground term made on the way is not the one asked above.
bool composeClimb(const DUVTBFSolverClimb& above, const DUVTBFSolverClimb& step, DUVTBFSolverClimb* out) {
    if (above.mArity != step.mTerms.size()) return false;
    out->mChecks = step.mChecks;
    for (const auto& [at, term] : above.mChecks) {
        if (step.mTerms[at]) {
            if (!sameAtom(step.mTerms[at].get(), term.get())) return false;
        } else {
            out->mChecks.emplace_back(step.mFrom[at], term);
        }
    }
    size_t count = above.mTerms.size();
    out->mTerms.assign(count, nullptr);
    out->mFrom.assign(count, 0);
    for (size_t k = 0; k < count; ++k) {
        if (above.mTerms[k]) {
            out->mTerms[k] = above.mTerms[k];
        } else if (step.mTerms[above.mFrom[k]]) {
            out->mTerms[k] = step.mTerms[above.mFrom[k]];
        } else {
            out->mFrom[k] = step.mFrom[above.mFrom[k]];
        }
    }
    out->mTarget = above.mTarget;
    out->mGoal = above.mGoal;
    out->mCap = std::min(above.mCap, step.mCap);
    out->mLevels = above.mLevels + 1;
    out->mArity = step.mArity;
    return true;
}

// Works out the record's climb for the epoch, its asker's being worked out already (or not to be).
void settleClimb(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t epoch) {
    DUVTBFSolverClimb& climb = *query->iClimb;
    climb.mEpoch = epoch;
    climb.mJoins = record->joins;
    climb.mNone = true;
    climb.mTarget = nullptr;
    DUVCBFSolverQuery* asker = query->iAsker.get();
    if (!asker || query->iAskerGone || !query->iContext) return;
    DUVTBFSolverClimb step;
    try {
        if (!climbStep(record, asker, query->iContext->uid(), query->iPredicate.get(), &step)) return;
        // Past a shared asker only with a history of our own, from which it may take what it missed.
        const DUVTBFSolverClimb* above = asker->iClimb.get();
        if (passable(asker) && (!asker->iShared || query->iShared) && fresh(record, above) && !above->mNone &&
            composeClimb(*above, step, &climb)) {
            climb.mNone = false;
            return;
        }
        climb.mTerms = std::move(step.mTerms);
        climb.mFrom = std::move(step.mFrom);
        climb.mChecks = std::move(step.mChecks);
        climb.mTarget = step.mTarget;
        climb.mGoal = step.mGoal;
        climb.mCap = step.mCap;
        climb.mLevels = 0;
        climb.mArity = step.mArity;
        climb.mNone = false;
    } catch (const std::bad_alloc&) {
        climb.mNone = true;
    }
}

// The climb of the record's conclusions for this epoch; nothing when they go level by level.
// Works out the askers' first, up the chain (never recursively), as far as they are passed.
DUVTBFSolverClimb* climbOf(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    uint64_t epoch = climbEpoch(record);
    if (!fresh(record, query->iClimb.get())) {
        std::vector<DUVCBFSolverQuery*> chain;
        try {
            chain.push_back(query);
            for (DUVCBFSolverQuery* at = query;;) {
                DUVCBFSolverQuery* asker = at->iAsker.get();
                if (!asker || fresh(record, asker->iClimb.get()) || !passable(asker)) break;
                chain.push_back(asker);
                at = asker;
            }
            for (DUVCBFSolverQuery* at : chain)
                if (!at->iClimb) at->iClimb = std::make_unique<DUVTBFSolverClimb>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        for (size_t i = chain.size(); i-- > 0;) settleClimb(record, chain[i], epoch);
    }
    return query->iClimb->mNone ? nullptr : query->iClimb.get();
}

// The target's conclusion from one of the record's conclusions; nothing when the answer must take
// the levels one by one.
DUVCStatement* climbedConclusion(DUVTBFSolverPrivate* record, const DUVTBFSolverClimb& climb, DUVCStatement* answer) {
    float value = answer->value();
    if (!(value > 0.0f) || value > 1.0f || answer->hasAncillary()) return nullptr;
    DUVCList* terms = answer->terms();
    if (!terms || terms->count() != climb.mArity) return nullptr;
    for (const auto& [at, term] : climb.mChecks)
        if (!sameAtom(terms->fetchAtIndex(at), term.get())) return nullptr;
    size_t count = climb.mTerms.size();
    DUVBTerm* local[8];
    std::vector<DUVBTerm*> many;
    DUVBTerm** filled = local;
    if (count > 8) {
        many.resize(count);
        filled = many.data();
    }
    for (size_t k = 0; k < count; ++k) {
        DUVBTerm* term = climb.mTerms[k] ? climb.mTerms[k].get() : terms->fetchAtIndex(climb.mFrom[k]);
        if (!plainAtom(term)) return nullptr;
        filled[k] = term;
    }
    DUVCList* list = DUVCList::listWithTerms_length(filled, count);
    if (!list) return nullptr;
    return DUVCStatement::statementWithLabel_terms_andValue(record->owner->bfLabel(), list,
                                                           std::min(climb.mCap, value));
}

// What of a record's answers for its asker climbs (see above).
struct Climbing {
    DUVTBFSolverClimbed mClimbed;            // the answers that climb and their conclusions
    BUXTRef<BUXCObjectArray> mRest;          // the others, for the asker; nothing when none climbs
    std::vector<uint32_t> mLevels;           // per answer: the levels it climbs past (0: none)
};

bool climbAnswers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, BUXCObjectArray* statements,
                  DUVCStatement* one, Climbing* out) {
    DUVTBFSolverHost* host = record->owner;
    if (query->iAskerGone || !query->iAsker || !query->iAsker->iFiled || !host->bfClimbs()) return false;
    // A climb of one step is the hand-over to the asker itself, which takes it as cheaply.
    DUVTBFSolverClimb* climb = climbOf(record, query);
    if (!climb || climb->mLevels == 0) return false;
    uint64_t count = statements ? statements->count() : 1;
    BUXCObjectArray* up = BUXCObjectArray::arrayWithCapacity(count);
    BUXCObjectArray* conclusions = BUXCObjectArray::arrayWithCapacity(count);
    BUXCObjectArray* rest = BUXCObjectArray::arrayWithCapacity(count);
    if (!up || !conclusions || !rest) return false;
    try {
        out->mLevels.assign(count, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        auto* answer = static_cast<DUVCStatement*>(statements ? statements->fetchAtIndex(i) : one);
        DUVCStatement* conclusion = climbedConclusion(record, *climb, answer);
        if (conclusion) {
            if (up->append(answer) != kBUXStatusOK || conclusions->append(conclusion) != kBUXStatusOK) return false;
            out->mLevels[i] = climb->mLevels;
        } else if (rest->append(answer) != kBUXStatusOK) {
            return false;
        }
    }
    if (conclusions->count() == 0) return false;
    DUVTBFSolverClimbed& climbed = out->mClimbed;
    climbed.mAsker.reset(query->iAsker.get());
    climbed.mGoal = query->iContext->uid();
    climbed.mStatements.reset(up);
    climbed.mTarget.reset(climb->mTarget);
    climbed.mTargetGoal = climb->mGoal;
    climbed.mConclusions.reset(conclusions);
    climbed.mEpoch = climbEpoch(record);
    climbed.mJoins = record->joins;
    climbed.mLevels = climb->mLevels;
    out->mRest.reset(rest);
    return true;
}

// A record's conclusions as an asker that joined it would have them from a solving of its own.
// A free variable of a conclusion is either one the record's query asked, which becomes the
// joiner's variable at the same place of its query (the queries are the same but for the names
// of their variables), or one of the record's goals, which becomes a variable of no table the
// joiner's asker knows: it would otherwise name a variable of the asker's own goal when the
// joiner is a goal of the record itself, or a branch of its asker (those share their table's
// pinning). Nothing when the statements are ground (they are sent as they are) or when memory
// runs out (`failed` is then set).
BUXCObjectArray* joinerStatements(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCQuery* joiner,
                                  BUXCObjectArray* statements, DUVCStatement* one, bool* failed) {
    if (ground(statements, one)) return nullptr;
    *failed = true;
    DUVCPredicate* asked = query->iPredicate.get();
    DUVCPredicate* own = joiner ? joiner->predicate() : nullptr;
    DUVCVariables* renaming = DUVCVariables::variablesWithCapacity(4);
    uint64_t count = statements ? statements->count() : 1;
    BUXCObjectArray* renamed = BUXCObjectArray::arrayWithCapacity(count);
    BUXCObjectMap* found = BUXCObjectMap::mapWithCapacity(4);
    if (!asked || !own || !renaming || !renamed || !found) return nullptr;
    DUVCList* from = asked->terms();
    DUVCList* to = own->terms();
    uint64_t terms = from->count();
    for (uint64_t i = 0; i < terms && i < to->count(); ++i) {
        DUVBTerm* term = from->fetchAtIndex(i);
        DUVCVariable* v = term ? term->asVariable() : nullptr;
        DUVBTerm* w = to->fetchAtIndex(i);
        if (!v || !w || v->isWildcard()) continue;
        BUXCString* key = DUVFVariableBindingKey(v, renaming);
        if (!key || renaming->containsLabel(key)) continue;
        if (renaming->store_forLabel(w, key) != kBUXStatusOK) return nullptr;
    }
    DUVTBFSolverHost* host = record->owner;
    for (uint64_t s = 0; s < count; ++s) {
        auto* statement = static_cast<DUVCStatement*>(statements ? statements->fetchAtIndex(s) : one);
        found->clear();
        if (!DUVFCollectVariablesInList(found, statement->terms())) return nullptr;
        for (uint64_t i = 0; i < found->count(); ++i) {
            BUXBObject* name = nullptr;
            auto* v = static_cast<DUVCVariable*>(found->fetchAtIndex_key(i, &name));
            BUXCString* key = v ? DUVFVariableBindingKey(v, renaming) : nullptr;
            if (!key || renaming->containsLabel(key)) continue;
            DUVCVariable* fresh = DUVCVariable::variableWithLabel_andPinning(v->label(), renaming->pinning());
            if (!fresh || renaming->store_forLabel(fresh, key) != kBUXStatusOK) return nullptr;
        }
        DUVCStatement* made =
            DUVFSubstituteTerms(host->bfSources(), statement->label(), statement->terms(), renaming, statement->value());
        if (!made || renamed->append(made) != kBUXStatusOK) return nullptr;
    }
    *failed = false;
    return renamed;
}

// Sends conclusions to every asker of a record (its own and those that joined it) and keeps them
// for askers still to join. `one` stands for the statements when there are none. Askers that
// joined get conclusions with free variables as their own solving would have made them
// (joinerStatements); should that fail for want of memory, they are solved on their own, and
// nobody joins any more.
void answerAskers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, BUXCObjectArray* statements,
                  DUVCStatement* one, bool answered) {
    Climbing climbing;
    bool climbs = climbAnswers(record, query, statements, one, &climbing);
    size_t recorded = query->iHistory.size();
    if (query->iShared) {
        try {
            uint64_t count = statements ? statements->count() : 1;
            for (uint64_t i = 0; i < count; ++i) {
                BUXBObject* item = statements ? statements->fetchAtIndex(i) : one;
                query->iHistory.push_back(static_cast<DUVCStatement*>(item), record->owner->bfLabel(), answered,
                                          climbs ? climbing.mLevels[i] : 0);
            }
        } catch (const std::bad_alloc&) {
            // Without the whole history nobody may join any more.
            record->shared.remove(query);
        }
    }
    LeftTime left{query};
    if (climbs && !record->owner->bfKeepClimbed(climbing.mClimbed)) {
        // They take the levels one by one after all; a joiner takes nothing twice from below.
        climbs = false;
        for (size_t i = recorded; i < query->iHistory.size(); ++i) query->iHistory.setClimbed(i, 0);
    }
    if (climbs) {
        BUXCObjectArray* rest = climbing.mRest.get();
        if (rest->count() != 0)
            answerOne(record, query->iContext.get(), query->iQuery.get(), rest, nullptr, left, answered,
                      query->iAsker.get());
        else if (answered)
            record->owner->bfAnswered(query->iQuery.get());
    } else if (!query->iAskerGone) {
        answerOne(record, query->iContext.get(), query->iQuery.get(), statements, one, left, answered,
                  query->iAsker.get());
    }
    // Answering may make a follower leave (nothing it sends comes back before this returns, but
    // stay safe against a host that answers at once).
    for (size_t f = 0; f < query->iFollowers.size(); ++f) {
        DUVCBFSolverQuery::Follower follower = query->iFollowers[f];
        bool failed = false;
        BUXCObjectArray* own = joinerStatements(record, query, follower.mQuery.get(), statements, one, &failed);
        if (failed) {
            record->shared.remove(query);
            detachFollowers(record, query);
            return;
        }
        answerOne(record, follower.mContext.get(), follower.mQuery.get(), own ? own : statements, own ? nullptr : one,
                  left, answered, follower.mAsker.get());
    }
}

// One reply with the batch's statements, to each asker of the record.
void sendBatch(DUVTBFSolverPrivate* record, DUVTBFSolverBatch& batch) {
    BUXTRef<BUXCObjectArray> statements = std::move(batch.mStatements);
    bool answered = batch.mAnswered;
    batch.mAnswered = false;
    if (!statements || statements->count() == 0) return;
    if (statements->count() >= kDUVBFSolverBatchMax) batch.mFilled = true;
    answerAskers(record, batch.mRecord.get(), statements.get(), nullptr, answered);
}

// The published hook for each asker that joined the record (its own asker hears it first).
void publishedToFollowers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion) {
    for (size_t f = 0; f < query->iFollowers.size(); ++f) {
        BUXTRef<DUVCContext> context = query->iFollowers[f].mContext;
        bool failed = false;
        BUXCObjectArray* own = joinerStatements(record, query, query->iFollowers[f].mQuery.get(), nullptr, conclusion,
                                                &failed);
        if (failed) continue;
        record->owner->bfPublished(own ? static_cast<DUVCStatement*>(own->fetchAtIndex(0)) : conclusion, context.get());
    }
}

void sendSquibbed(DUVTBFSolverPrivate* record) {
    BUXTRef<BUXCObjectDeque> statements = std::move(record->squibbed);
    if (!statements || statements->count() == 0) return;
    DUVTBFSolverHost* host = record->owner;
    DUVCSquib* squib = DUVCSquib::squibWithLabel_statements_andTTL(host->bfLabel(), statements.get(), record->squibTTL);
    if (squib) host->bfPublish(squib);
}

// A conclusion for the asker of a record with a context. `answered`: a completed goal's (the
// hook onAnsweredQuery follows the reply that carries it).
void gatherReply(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion, bool answered) {
    DUVTBFSolverBatch* batch = nullptr;
    if (query->iBatch != 0 && query->iBatch <= record->batches.size() &&
        record->batches[query->iBatch - 1].mRecord.get() == query) {
        batch = &record->batches[query->iBatch - 1];
    } else {
        bool added = true;
        try {
            record->batches.emplace_back();
        } catch (const std::bad_alloc&) {
            added = false;
        }
        if (added) {
            batch = &record->batches.back();
            batch->mRecord.reset(query);
            query->iBatch = static_cast<uint32_t>(record->batches.size());
        }
    }
    if (batch && !batch->mStatements) {
        BUXCObjectArray* array = BUXCObjectArray::alloc();
        // Most demands conclude once per record: room for one, grown by a block of answers. It
        // doubles (a quarter at a time it grew a dozen times for a bundle's 32), and a batch of
        // 32 or 64 fits it exactly. Once a batch went out full in this demand the next one will
        // most likely fill too: it is made full-sized at once (growing took six copies).
        if (array) array = array->initWithCapacity(batch->mFilled ? kDUVBFSolverBatchMax : 1);
        if (array) array->setGrowFactor(1.0f);
        if (array) batch->mStatements = BUXTRef<BUXCObjectArray>::adopt(array);
    }
    if (!batch || !batch->mStatements || batch->mStatements->append(conclusion) != kBUXStatusOK) {
        // No room to gather it: it goes out alone.
        answerAskers(record, query, nullptr, conclusion, answered);
        return;
    }
    if (answered) batch->mAnswered = true;
    if (batch->mStatements->count() >= kDUVBFSolverBatchMax) sendBatch(record, *batch);
}

// A conclusion to publish as a squib with (at most) `left` seconds to live.
void gatherSquib(DUVTBFSolverPrivate* record, DUVCStatement* conclusion, float left) {
    if (!record->squibbed) {
        BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
        if (deque) deque = deque->initWithCapacity(1);
        if (deque) record->squibbed = BUXTRef<BUXCObjectDeque>::adopt(deque);
    }
    if (!record->squibbed || record->squibbed->append(conclusion) != kBUXStatusOK) {
        DUVCSquib* squib = DUVCSquib::squibWithLabel_statement_andTTL(record->owner->bfLabel(), conclusion, left);
        if (squib) record->owner->bfPublish(squib);
        return;
    }
    uint64_t count = record->squibbed->count();
    if (count == 1 || left < record->squibTTL) record->squibTTL = left;
    if (count >= kDUVBFSolverBatchMax) sendSquibbed(record);
}

using Turn = DUVTBFSolverDemand;

void conclude(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);

// Whether a failing answer of a branch in this mode publishes the failed conclusion.
bool failureIsPublished(uint8_t mode) { return mode == kDUVBranchFirstLoud || mode == kDUVBranchReply; }

// An answer to the last premise of a goal walking forward (not a cut): a copy taking it would
// conclude at once and be gone, so the goal takes it itself, concludes and then gives back the
// bindings and the answer slot. The copy's position is still taken (left empty), so the goals
// that follow are numbered as they would be.
void branchLast(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                DUVCPredicate* premise, DUVCStatement* answer, uint8_t mode) {
    if (!query->appendEmptyGoal()) return;
    DUVCVariables* variables = goal->iVariables.get();
    uint64_t bound = variables->count();
    // The caller holds the goal and the answer throughout: the slot lends the answer.
    uint64_t offset = goal->iOffset;
    DUVCStatement* slot = goal->lendAnswerAt(answer, offset);
    if (unifyAnswer(record, goal, premise, answer, true)) {
        conclude(record, query, goal);
    } else if (failureIsPublished(mode) && !goal->iHush) {
        DUVFBFSolverDiscardInferrencing(record, query, goal);
    }
    variables->truncateToCount(bound);
    goal->lendAnswerAt(slot, offset);
}

// One answer for a compact branch, taken as the branch would take it but without making it again:
// its parent stands in for it, with the answer the branch took at the parent's premise and the
// bindings that added, on the last premise (as branchLast does for a goal, all of it is given
// back afterwards). False when it cannot (the branch is then made again).
bool takeInParent(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, const DUVTBFSolverGoalList::Waiting& branch,
                  BUXBObject* item) {
    DUVCBFSolverGoal* parent = branch.mParent;
    uint64_t offset = parent->iOffset;
    DUVCPredicate* premise = parent->premiseAt(offset + 1);
    if (premise->isCutting() || !item || !item->isSubclassOfClass(DUVCStatement::staticClass())) return false;
    BUXTRef<DUVCBFSolverQuery> heldQuery = BUXTRef<DUVCBFSolverQuery>::retain(query);
    BUXTRef<DUVCBFSolverGoal> heldParent = BUXTRef<DUVCBFSolverGoal>::retain(parent);
    BUXTRef<DUVCStatement> taken = BUXTRef<DUVCStatement>::retain(branch.mAnswer);
    DUVCVariables* variables = parent->iVariables.get();
    uint64_t before = variables->count();
    if (!branchBindings(branch, variables, true)) {
        variables->truncateToCount(before);
        return false;
    }
    DUVCStatement* slot = parent->lendAnswerAt(taken.get(), offset);
    parent->iOffset = offset + 1;
    branchLast(record, query, parent, premise, static_cast<DUVCStatement*>(item), kDUVBranchReply);
    parent->iOffset = offset;
    parent->lendAnswerAt(slot, offset);
    variables->truncateToCount(before);
    return true;
}

void continueGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal);

// I: one answer of a branch frame: a copy of the goal takes it; when it holds the copy goes on at
// once, as a continue frame pushed above the branch frame would be taken next (what it pushes
// lies above the branch frame all the same), else the mode says whether its failure is
// published.
void branchOnce(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCStatement* answer,
                uint8_t mode, bool* cutDone) {
    DUVCPredicate* last = goal->premiseAt(goal->iOffset);
    if (goal->iForward && goal->iOffset + 1 == goal->premiseCount() && !last->isCutting()) {
        branchLast(record, query, goal, last, answer, mode);
        return;
    }
    DUVCBFSolverGoal* copy = DUVCBFSolverGoal::alloc();
    if (copy) copy = copy->initWithCopy_deep(goal, false);
    if (!copy) return;
    BUXTRef<DUVCBFSolverGoal> held = BUXTRef<DUVCBFSolverGoal>::adopt(copy);
    if (!query->appendGoal(copy)) return;
    DUVCPredicate* premise = goal->premiseAt(goal->iOffset);
    if (takeAnswer(record, copy, premise, answer)) {
        if (premise->isCutting()) {
            if (mode != kDUVBranchReply || !*cutDone) DUVFBFSolverDiscardOlderGoals(record, query, goal);
            *cutDone = true;
        }
        continueGoal(record, query, copy);
        return;
    }
    if (failureIsPublished(mode) && !copy->iHush) DUVFBFSolverDiscardInferrencing(record, query, copy);
}

// One answer of a branch frame for a goal whose branch would wait compact on the rule's last
// premise at once (a join's answer of its first premise): the goal stands in for the branch (the
// answer, the bindings, the last premise substituted, then all of it given back), the sub-query
// goes with the others of its label as its parts, and the branch takes its position as its
// answer alone when that sub-query is routed, without a goal made and let go. False, with
// nothing done, where the branch must be a goal (a failing answer, a cut, a binding that is not
// one of the answer's terms, a sub-query that goes alone).
bool branchWaiting(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                   DUVCStatement* answer, BUXBObject* keeper) {
    if (!query->iFiled || query->iDiscard || goal->iBreak || goal->iCutted || goal->iHush) return false;
    uint64_t offset = goal->iOffset;
    DUVCPredicate* premise = goal->premiseAt(offset);
    DUVCPredicate* last = goal->premiseAt(offset + 1);
    if (premise->isCutting() || last->isCutting()) return false;
    DUVCVariables* variables = goal->iVariables.get();
    if (!variables) return false;
    DUVTBFSolverInquiries* inquiries = togetherInquiries(record, last->label());
    if (!inquiries) return false;
    float left = timeLeft(query->iTTL, query->stamp());
    if (!(left > 0.0f)) return false;
    uint64_t index = query->goalCount();
    if (index >= UINT32_MAX) return false;
    uint64_t before = variables->count();
    // The caller holds the goal and the answer throughout: the slot lends the answer.
    DUVCStatement* slot = goal->lendAnswerAt(answer, offset);
    DUVTBFSolverInquiries::Placed placed{0, nullptr, nullptr, nullptr, index, {}};
    // The sub-query's goal: the last premise with the answer's own terms where they are its
    // substitution (no predicate made), else the substitution.
    DUVCList* terms = nullptr;
    DUVCPredicate* q = nullptr;
    if (unifyAnswer(record, goal, premise, answer, true) &&
        answerBound(variables, before, variables->count(), answer, &placed.mBound)) {
        goal->iOffset = offset + 1;
        terms = lastAnswerTerms(goal, last);
        if (!terms && !DUVFSubstitutePredicate(record->owner->bfSources(), last, variables, &q)) q = nullptr;
        goal->iOffset = offset;
    }
    variables->truncateToCount(before);
    goal->lendAnswerAt(slot, offset);
    if (!terms && !q) return false;
    // The position is taken now, so that later goals are numbered as they would be.
    if (!query->appendEmptyGoal()) return false;
    fileRoot(record, query, last->label());
    placed.mRecord = BUXTRef<DUVCBFSolverQuery>::retain(query);
    placed.mParent = BUXTRef<DUVCBFSolverGoal>::retain(goal);
    placed.mAnswer = BUXTRef<DUVCStatement>::retain(answer);
    DUVTQueriesEntry entry = partsEntry(query, index, q, left);
    if (terms) {
        // The shape is held by the goal the branch keeps (`placed.mParent`) until the set holds
        // it; the terms are the answer's, kept alive by the keeper.
        entry.mShape = last;
        entry.mTerms = terms;
        entry.mKeeper = keeper;
        entry.takeItems(terms);
    }
    if (gatherEntry(record, inquiries, nullptr, std::move(entry), nullptr, &placed)) return true;
    // It could not be gathered: the branch is made a goal at its position after all.
    DUVCBFSolverGoal* copy = DUVCBFSolverGoal::alloc();
    if (copy) copy = copy->initWithCopy_deep(goal, false);
    if (!copy) return true;
    BUXTRef<DUVCBFSolverGoal> made = BUXTRef<DUVCBFSolverGoal>::adopt(copy);
    copy->iIndex = static_cast<uint32_t>(index);
    query->placeGoalAtIndex(index, copy);
    if (takeAnswer(record, copy, premise, answer)) continueGoal(record, query, copy);
    return true;
}

// E, for one goal: moves it along its premises until it waits, completes or fails. Several
// answers push a branch frame and end the walk here.
void continueGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    DUVTTermSources* sources = record->owner->bfSources();
    for (;;) {
        if (goal->iBreak) {
            DUVFBFSolverCompleteGoal(record, query, goal);
            return;
        }
        if (goal->iCutted) return;
        if (goal->iForward) {
            goal->iOffset++;
        } else if (goal->iOffset == 0) {
            goal->iForward = true;
            goal->iOffset = goal->iOrigin + 1;
        } else {
            goal->iOffset--;
        }
        uint64_t count = goal->premiseCount();
        if (goal->iOffset >= count) {
            DUVFBFSolverCompleteGoal(record, query, goal);
            return;
        }
        DUVCPredicate* premise = goal->premiseAt(goal->iOffset);
        BUXTRef<DUVCPredicate> held = premiseOnLastAnswer(goal, premise);
        DUVCPredicate* q = held.get();
        if (!q && (!DUVFSubstitutePredicate(sources, premise, goal->iVariables.get(), &q) || !q)) {
            if (!goal->iHush) DUVFBFSolverDiscardInferrencing(record, query, goal);
            return;
        }
        if (!premise->isBuiltin()) {
            sendSubQuery(record, query, goal, q);
            return;
        }
        BUXTRef<DUVCStatement> one;
        BUXTRef<BUXCObjectDeque> answers;
        switch (answerBuiltin(record, query, goal, premise, q, &one, &answers)) {
            case Builtin::One:
                if (takeAnswer(record, goal, premise, one.get())) {
                    if (premise->isCutting()) DUVFBFSolverDiscardOlderGoals(record, query, goal);
                    continue;
                }
                if (!goal->iHush) DUVFBFSolverDiscardInferrencing(record, query, goal);
                return;
            case Builtin::Several:
                pushBranchDeque(record, query, goal, answers.get(), kDUVBranchLater);
                return;
            default:
                return;
        }
    }
}

// Takes frames off the stack until it is empty. A nested call (a host that answers at once)
// works on a stack of its own, so frames below it are not taken out of order.
void runFrames(DUVTBFSolverPrivate* record, size_t floor) {
    while (record->stack.size() > floor) {
        DUVTBFSolverFrame& top = record->stack.back();
        if (!top.mBranch) {
            BUXTRef<DUVCBFSolverQuery> query = std::move(top.mRecord);
            BUXTRef<DUVCBFSolverGoal> goal = std::move(top.mGoal);
            record->stack.pop_back();
            continueGoal(record, query.get(), goal.get());
            continue;
        }
        if (top.mNext >= top.mCount) {
            record->stack.pop_back();
            continue;
        }
        uint64_t index = top.mNext++;
        BUXBObject* item = top.mDeque ? top.mDeque->fetchAtIndex(index) : top.mArray->fetchAtIndex(index);
        // The answers of a reply were made on another worker and are seldom in this one's cache:
        // the next is fetched while this one is worked on.
        if (top.mArray && index + 1 < top.mCount) __builtin_prefetch(top.mArray->fetchAtIndex(index + 1));
        if (!item || !item->isSubclassOfClass(DUVCStatement::staticClass())) continue;
        // The frame holds the record, the goal and the answers, and stays on the stack below
        // whatever this answer pushes until it is done (only this loop takes frames off, each
        // nested run above its own floor): they are used without counting them again, which
        // for the answer is a count shared with the worker that answered.
        auto* answer = static_cast<DUVCStatement*>(item);
        DUVCBFSolverQuery* query = top.mRecord.get();
        DUVCBFSolverGoal* goal = top.mGoal.get();
        uint8_t mode = top.mMode;
        bool cutDone = top.mCutDone;
        size_t position = record->stack.size() - 1;
        // The copy that takes the answer goes on at once, at the next position: where it may wait
        // compact on the last premise, it is noted with this goal as its parent.
        uint64_t next = mayWaitCompact(record, query, goal) ? query->goalCount() : UINT64_MAX;
        // An array of answers is a reply's or one made for them, which nobody changes: it keeps
        // the answer's terms for the sub-query; a deque may change, and the answer keeps them.
        BUXBObject* keeper = top.mArray ? static_cast<BUXBObject*>(top.mArray.get()) : answer;
        if (next != UINT64_MAX && branchWaiting(record, query, goal, answer, keeper)) continue;
        branchOnce(record, query, goal, answer, mode, &cutDone);
        record->stack[position].mCutDone = cutDone;
        if (next != UINT64_MAX) {
            DUVCBFSolverGoal* copy = query->goalAtIndex(next);
            if (copy && copy != goal) noteBranching(record, query, copy, goal);
        }
    }
}

// Runs what the caller pushed above `floor`.
void run(DUVTBFSolverPrivate* record, size_t floor) {
    runFrames(record, floor);
}

// The contexts of pending sub-queries being withdrawn, filed under their labels, to go out as one
// scrap per label. Withdrawing many records at once (at expiry, at detach) so sends one scrap per
// label in all rather than one per record and label.
class Withdrawal {
public:
    // Files the pending queries of the query's goals before `end` (all when end is the count);
    // `cut` marks those goals cut (and skips goals cut already).
    void file(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t end, bool cut) {
        // Branches made without a goal whose sub-queries are still gathered have no entry yet.
        for (auto& each : record->inquiries)
            for (auto& placed : each.mPlaced) {
                if (placed.mRecord.get() != query || placed.mIndex >= end || (cut && placed.mCut)) continue;
                fileOne(each.mLabel.get(), branchContext(query, placed.mIndex).get());
                if (cut) placed.mCut = true;
            }
        for (uint64_t i = query->nextGoalInUse(0); i < end; i = query->nextGoalInUse(i + 1)) {
            DUVCBFSolverGoal* goal = query->goalAtIndex(i);
            if (!goal) {
                DUVTBFSolverGoalList::Waiting branch;
                if (!query->waitingAtIndex(i, &branch) || (cut && branch.mCut)) continue;
                fileOne(branchLabel(branch), branchContext(query, i).get());
                if (cut) query->cutWaitingAtIndex(i);
                continue;
            }
            if (cut && goal->iCutted) continue;
            if (BUXCString* label = pendingLabel(goal)) fileOne(label, pendingContext(query, goal));
            if (cut) goal->iCutted = true;
        }
    }
    // Files one context under the label (a compact forward start's).
    void fileContext(BUXCString* label, DUVCContext* context) { fileOne(label, context); }
    void send(DUVTBFSolverPrivate* record) {
        if (!iFiled) return;
        BUXTRef<BUXCObjectMap> filed = std::move(iFiled);
        iLastLabel.reset();
        iLastContexts = nullptr;
        sendGathered(record, filed.get());
        uint64_t labels = filed->count();
        for (uint64_t i = 0; i < labels; ++i) {
            BUXBObject* key = nullptr;
            auto* contexts = static_cast<BUXCObjectArray*>(filed->fetchAtIndex_key(i, &key));
            if (!contexts || !key) continue;
            contexts->compact();
            DUVCScrap* scrap = DUVCScrap::scrapWithLabel_awaiting(static_cast<BUXCString*>(key), contexts);
            if (scrap) record->owner->bfNeglect(scrap);
        }
    }

private:
    // Sub-queries of the filed labels still waiting to go out together go first: a scrap that
    // overtook its query would leave the provider answering a query withdrawn already.
    static void sendGathered(DUVTBFSolverPrivate* record, BUXCObjectMap* filed) {
        for (size_t i = 0; i < record->inquiries.size(); ++i) {
            DUVTBFSolverInquiries& each = record->inquiries[i];
            // sendInquiries takes the lists out before the host acts (it may gather again).
            if (!each.mQueries.empty() && filed->fetchForKey(each.mLabel.get())) sendInquiries(record, each);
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
        if (label && label == iLastLabel.get()) {
            iLastContexts->append(context);
            return;
        }
        if (!iFiled) {
            BUXCObjectMap* map = BUXCObjectMap::alloc();
            if (map) map = map->initWithCapacity(4);
            if (!map) return;
            iFiled = BUXTRef<BUXCObjectMap>::adopt(map);
        }
        auto* contexts = static_cast<BUXCObjectArray*>(iFiled->fetchForKey(label));
        if (!contexts) {
            contexts = BUXCObjectArray::arrayWithCapacity(16);
            if (contexts && iFiled->store_forKey(contexts, label) != kBUXStatusOK) contexts = nullptr;
        }
        if (!contexts) return;
        contexts->append(context);
        iLastLabel.reset(label);
        iLastContexts = contexts;
    }

    BUXTRef<BUXCObjectMap> iFiled;
    // The label last filed and its contexts (held by `iFiled` until it is sent).
    BUXTRef<BUXCString> iLastLabel;
    BUXCObjectArray* iLastContexts = nullptr;
};

// Withdraws the pending queries of the goals before `end` with one scrap per label (see
// Withdrawal::file).
void withdraw(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t end, bool cut) {
    Withdrawal withdrawal;
    withdrawal.file(record, query, end, cut);
    withdrawal.send(record);
}

// --- compact forward starts ---

// The most bindings a compact forward start keeps (its entry counts them in a byte).
constexpr uint32_t kDUVCompactBindingsMax = 32;

// The place of the record's rule among the solver's forward rules, or the count when it is not
// filed there.
size_t forwardRuleIndex(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCPrototype* rule) {
    size_t count = record->forwardRules.size();
    for (size_t i = 0; i < count; ++i) {
        const auto& entry = record->forwardRules[i];
        if (entry.mRule.get() == rule && entry.mPredicate.get() == query->iPredicate.get()) return i;
    }
    return count;
}

// The goal of a forward start that may wait in its compact form: the only goal of its record
// (other positions empty), held by nothing else, walking forward from the statement that started
// it and waiting, uncut and not hushed, on the premise after it, with no answer but that
// statement; nothing otherwise.
DUVCBFSolverGoal* compactableGoal(DUVCBFSolverQuery* query) {
    uint64_t positions = query->goalCount();
    if (positions == 0 || positions > UINT32_MAX) return nullptr;
    DUVCBFSolverGoal* goal = query->goalAtIndex(0);
    if (!goal || goal->retainCount() != 1 || goal->iIndex != 0) return nullptr;
    if (query->nextGoalInUse(1) < positions) return nullptr;
    if (!goal->iAsked || goal->iQueried || !goal->iForward || goal->iBreak || goal->iHush || goal->iCutted ||
        !goal->iFromStatement || goal->iPredicate || !goal->iPrototype || !goal->iVariables)
        return nullptr;
    uint64_t premises = goal->premiseCount();
    if (goal->iOffset != uint64_t(goal->iOrigin) + 1 || goal->iOffset >= premises || goal->iOrigin > UINT16_MAX)
        return nullptr;
    if (goal->iVariables->retainCount() != 1 || goal->iVariables->count() > kDUVCompactBindingsMax) return nullptr;
    for (uint64_t i = 0; i < premises; ++i) {
        DUVCStatement* slot = goal->answerAt(i);
        if (i == goal->iOrigin ? !slot || !slot->isSubclassOfClass(DUVCStatement::staticClass()) : slot != nullptr)
            return nullptr;
    }
    return goal;
}

// Keeps a waiting forward start in its compact form instead of its record, when nothing else
// holds the record (`holds`: the references the caller knows of, the records' table's among
// them when the record is filed there) and its goal allows it; the record leaves the records'
// table. False when it stays as it is.
bool compactStart(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint32_t holds) {
    if (query->retainCount() != holds || !forwardStart(query) || !query->iGuid || query->iRoot.get() != query->iGuid.get())
        return false;
    if (query->iDiscard || query->iCutted || query->iShared || query->iUnshareable || query->iAskerGone ||
        query->iRootFiled || query->iAsker || query->iClimb || query->iBatch != 0 || query->iMerged != 0 ||
        !query->iChildren.empty() || !query->iFollowers.empty() || query->iHistory.size() != 0 ||
        query->iSent.count() != 0 || !query->iRules.empty())
        return false;
    DUVCBFSolverGoal* goal = compactableGoal(query);
    if (!goal) return false;
    size_t rule = forwardRuleIndex(record, query, goal->iPrototype.get());
    if (rule >= record->forwardRules.size() || rule > UINT16_MAX) return false;
    DUVCVariables* variables = goal->iVariables.get();
    uint32_t bindings = static_cast<uint32_t>(variables->count());
    DUVTForwardWait* wait = DUVTForwardWait::make(bindings);
    if (!wait) return false;
    std::memcpy(wait->mGuid, query->iGuid->bytes(), 16);
    wait->mStamp = query->stamp();
    wait->mTTL = query->iTTL;
    wait->mPinning = variables->pinning();
    wait->mJoins = goal->iQueriedJoins;
    wait->mPositions = static_cast<uint32_t>(query->goalCount());
    wait->mRule = static_cast<uint16_t>(rule);
    wait->mOrigin = static_cast<uint16_t>(goal->iOrigin);
    auto* statement = static_cast<DUVCStatement*>(goal->answerAt(goal->iOrigin));
    statement->retain();
    wait->mStatement = statement;
    if (!keepBindings(variables, 0, bindings, wait->pairs())) {
        DUVTForwardWait::destroy(wait);
        return false;
    }
    wait->mDue = query->iWaitDue;
    if (!wait->mDue && record->waits.fileDue(wait->mGuid, wait->mStamp + static_cast<double>(wait->mTTL)))
        wait->mDue = true;
    if (!wait->mDue || !record->waits.store(wait)) {
        // Its expiry could not be filed (the entry filed, if any, finds it wherever it is).
        DUVTForwardWait::destroy(wait);
        return false;
    }
    if (query->iFiled) record->queries.remove(query->iGuid.get());
    return true;
}

// The record of a compact forward start made again, filed in the records' table in place of the
// compact entry; nothing when there is none or memory runs out (the entry stays).
DUVCBFSolverQuery* wakeStart(DUVTBFSolverPrivate* record, const uint8_t* bytes) {
    DUVTForwardWait* wait = record->waits.fetch(bytes);
    if (!wait || wait->mRule >= record->forwardRules.size()) return nullptr;
    const DUVTBFSolverPrivate::ForwardRule& shared = record->forwardRules[wait->mRule];
    BUXCGuid* guidMade = BUXCGuid::alloc();
    if (guidMade) guidMade = guidMade->initWithBytes(wait->mGuid);
    if (!guidMade) return nullptr;
    BUXTRef<BUXCGuid> guid = BUXTRef<BUXCGuid>::adopt(guidMade);
    DUVCBFSolverGoal* goalMade = DUVCBFSolverGoal::alloc();
    if (goalMade)
        goalMade = goalMade->initWithStatement_offset_andPrototype(
            wait->mStatement, wait->mOrigin, shared.mRule.get(), std::max<uint32_t>(shared.mBindings, wait->mBindings));
    if (!goalMade) return nullptr;
    BUXTRef<DUVCBFSolverGoal> goal = BUXTRef<DUVCBFSolverGoal>::adopt(goalMade);
    DUVCVariables* variables = goal->iVariables.get();
    variables->adoptPinning(wait->mPinning);
    if (!restoreBindings(variables, wait->pairs(), wait->mBindings)) return nullptr;
    goal->iForward = true;
    goal->iOffset = uint64_t(wait->mOrigin) + 1;
    goal->iAsked = true;
    goal->iQueriedJoins = wait->mJoins;
    DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
    if (made) made = made->initWithPredicate_guid_andStamp(shared.mPredicate.get(), guid.get(), wait->mStamp);
    if (!made) return nullptr;
    BUXTRef<DUVCBFSolverQuery> query = BUXTRef<DUVCBFSolverQuery>::adopt(made);
    query->iTTL = wait->mTTL;
    query->iRoot = query->iGuid;
    query->iWaitDue = wait->mDue;
    if (!query->appendGoal(goal.get())) return nullptr;
    for (uint32_t p = 1; p < wait->mPositions; ++p)
        if (!query->appendEmptyGoal()) return nullptr;
    if (!record->queries.store(query.get())) return nullptr;
    DUVTForwardWait::destroy(record->waits.take(bytes));
    return query.get();
}

// Files the query a compact forward start waits on, to be withdrawn: the premise's label and a
// context made again from the GUID and the goal's position, as a record's would be.
void fileWait(DUVTBFSolverPrivate* record, Withdrawal& withdrawal, DUVTForwardWait* wait) {
    if (wait->mRule >= record->forwardRules.size()) return;
    DUVCPrototype* rule = record->forwardRules[wait->mRule].mRule.get();
    uint64_t offset = uint64_t(wait->mOrigin) + 1;
    if (offset >= rule->predicates()->count()) return;
    BUXCGuid* guid = BUXCGuid::alloc();
    if (guid) guid = guid->initWithBytes(wait->mGuid);
    if (!guid) return;
    BUXTRef<BUXCGuid> held = BUXTRef<BUXCGuid>::adopt(guid);
    withdrawal.fileContext(rule->predicates()->fetchAtIndex(offset)->label(),
                           DUVCContext::contextWithGuid_andCode(guid, BUXTCode::make(0, 0, 0)));
}

// A record by GUID; a compact forward start is made a record again when something reaches it.
DUVCBFSolverQuery* recordForGuid(DUVTBFSolverPrivate* record, BUXCGuid* guid) {
    DUVCBFSolverQuery* query = record->queries.fetch(guid);
    if (query || !guid || record->waits.count() == 0) return query;
    return wakeStart(record, guid->bytes());
}

// Files a record under its GUID and by the time it expires.
bool keepRecord(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    if (!record->queries.store(query)) return false;
    if (!record->expiry.file(query)) record->expiryLost = true;
    return true;
}

void unfileRoot(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    if (!query->iRootFiled) return;
    query->iRootFiled = false;
    record->owner->bfForgetRoot(query->iGuid.get());
}

// Takes a record out of every table (held by the caller meanwhile).
void forget(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    if (query->iContext && !query->iAskerGone) record->contexts.remove(query->iContext.get());
    for (auto& follower : query->iFollowers) record->contexts.remove(follower.mContext.get());
    query->iFollowers.clear();
    record->shared.remove(query);
    record->queries.remove(query->iGuid.get());
    unfileRoot(record, query);
    ++record->changes;  // climbs past it no longer hold
}

// The position of the follower with that context, or the count when none has it.
size_t followerOf(DUVCBFSolverQuery* query, DUVCContext* context) {
    size_t count = query->iFollowers.size();
    for (size_t f = 0; f < count; ++f) {
        DUVCContext* held = query->iFollowers[f].mContext.get();
        if (held == context || held->compareTo(context) == 0) return f;
    }
    return count;
}

// Whether every asker left is one of the record's own goals (a sub-goal that came back to itself).
bool asksOnlyItself(DUVCBFSolverQuery* query) {
    if (!query->iAskerGone) return false;
    for (auto& follower : query->iFollowers)
        if (follower.mContext->guid()->compareTo(query->iGuid.get()) != 0) return false;
    return true;
}

// An asker withdrew its query (scrap, revoke): the record serves its other askers still, and goes
// (its pending sub-queries withdrawn) when none is left. When the asker of a question's first
// record in this solver goes (the question's own, or the question's record in another elemental),
// the whole question goes: every record solving for it, since records that joined one another
// may keep one another waiting.
void dropAsker(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCContext* context) {
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    ++record->changes;
    size_t f = query->iFollowers.empty() ? 0 : followerOf(query, context);
    if (f < query->iFollowers.size()) {
        query->iFollowers.erase(query->iFollowers.begin() + static_cast<ptrdiff_t>(f));
        record->contexts.remove(context);
        if (!query->iAskerGone || (!query->iFollowers.empty() && !asksOnlyItself(query))) return;
    } else if (query->iRoot && (query->iRoot.get() == query->iGuid.get() ||
                                (!query->iAsker && query->iRoot->compareTo(context->guid()) == 0))) {
        // The question's own record, or the record its question asked from another elemental.
        std::vector<BUXTRef<DUVCBFSolverQuery>> tree;
        BUXCGuid* root = query->iRoot.get();
        try {
            record->queries.forEach([&](DUVCBFSolverQuery* other) {
                if (other != query && other->iRoot.get() == root) tree.push_back(BUXTRef<DUVCBFSolverQuery>::retain(other));
            });
        } catch (const std::bad_alloc&) {
        }
        DUVFBFSolverDiscardGoals(record, query);
        forget(record, query);
        for (auto& other : tree) {
            DUVFBFSolverDiscardGoals(record, other.get());
            forget(record, other.get());
        }
        return;
    } else if (!query->iFollowers.empty()) {
        record->contexts.remove(context);
        query->iAskerGone = true;
        if (!asksOnlyItself(query)) return;
    }
    DUVFBFSolverDiscardGoals(record, query);
    forget(record, query);
}

bool cuts(DUVCPrototype* rule) {
    DUVCPredicates* premises = rule->predicates();
    uint64_t count = premises->count();
    for (uint64_t i = 0; i < count; ++i) {
        DUVCPredicate* premise = premises->fetchAtIndex(i);
        if (premise && premise->isCutting()) return true;
    }
    return false;
}

// The followers of a record leave it and are solved on their own: each gets a record of its own
// to which the rules are applied anew (answers it was sent already may come again; its asker's
// record does not send a conclusion twice).
void detachFollowers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    if (query->iFollowers.empty()) return;
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    ++record->changes;
    std::vector<DUVCBFSolverQuery::Follower> followers;
    followers.swap(query->iFollowers);
    for (auto& follower : followers) record->contexts.remove(follower.mContext.get());
    bool was = record->alone;
    record->alone = true;
    std::vector<BUXTRef<DUVCPrototype>> rules = query->iRules;
    for (auto& follower : followers)
        for (auto& rule : rules) DUVFBFSolverExecuteWithQuery(record, rule.get(), follower.mQuery.get());
    record->alone = was;
    if (query->iAskerGone && query->iFollowers.empty()) {
        DUVFBFSolverDiscardGoals(record, query);
        forget(record, query);
    }
}

// Takes into the history of a record about to be joined what climbed past it from the records
// below it: their conclusions as it would have concluded them. The records below are taken
// parents first, and merged children first, each child into its asker, so that what climbed past
// several levels reaches each of them (one walk, no recursion).
void mergeClimbed(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* leader) {
    if (!leader->iShared || leader->iChildren.empty()) return;
    std::vector<std::pair<DUVCBFSolverQuery*, DUVCBFSolverQuery*>> below;  // (record, its asker)
    try {
        below.emplace_back(leader, nullptr);
        for (size_t i = 0; i < below.size(); ++i)
            for (auto& child : below[i].first->iChildren)
                if (child->iShared || child->iMerged < child->iHistory.size()) below.emplace_back(child.get(), below[i].first);
    } catch (const std::bad_alloc&) {
        // What cannot be found cannot be replayed: nobody joins it.
        record->shared.remove(leader);
        return;
    }
    for (size_t i = below.size(); i-- > 1;) {
        auto [child, asker] = below[i];
        size_t end = child->iHistory.size();
        size_t from = child->iMerged;
        child->iMerged = end;
        bool any = false;
        for (size_t h = from; h < end && !any; ++h) any = child->iHistory.climbedAt(h) != 0;
        if (!any || !child->iContext) continue;
        DUVTBFSolverClimb step;
        try {
            if (!climbStep(record, asker, child->iContext->uid(), child->iPredicate.get(), &step)) continue;
            for (size_t h = from; h < end; ++h) {
                uint32_t climbed = child->iHistory.climbedAt(h);
                if (climbed == 0) continue;
                BUXTRef<DUVCStatement> sent = child->iHistory.statementAt(h, record->owner->bfLabel());
                if (!sent) throw std::bad_alloc();
                DUVCStatement* made = climbedConclusion(record, step, sent.get());
                if (made) asker->iHistory.push_back(made, record->owner->bfLabel(), true, climbed - 1);
            }
        } catch (const std::bad_alloc&) {
            record->shared.remove(asker);
        }
    }
}

// A sub-query asked again within the same question joins the record already solving it: it is
// answered the conclusions sent so far now and every later one as it is sent. False when it
// cannot join (it is then solved on its own).
bool joinSolving(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* leader, DUVCQuery* incoming) {
    if (leader->iDiscard || leader->iCutted || leader->iUnshareable || !leader->iShared) return false;
    mergeClimbed(record, leader);
    if (!leader->iShared) return false;
    DUVCContext* context = incoming->context();
    // A record that asks itself again is answered by reply: it would hold itself.
    DUVCBFSolverQuery* asker = leader->iFiled ? recordForGuid(record, context->guid()) : nullptr;
    if (asker == leader) asker = nullptr;
    try {
        leader->iFollowers.push_back({BUXTRef<DUVCContext>::retain(context), BUXTRef<DUVCQuery>::retain(incoming),
                                      BUXTRef<DUVCBFSolverQuery>::retain(asker)});
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!record->contexts.store(leader, context)) {
        leader->iFollowers.pop_back();
        return false;
    }
    // Conclusions no longer climb past it.
    ++record->joins;
    // What the others have been sent, in blocks as a reply carries them.
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(leader);
    DUVTBFSolverHost* host = record->owner;
    size_t count = leader->iHistory.size();
    LeftTime left{leader};
    for (size_t start = 0; start < count; start += kDUVBFSolverBatchMax) {
        size_t end = start + kDUVBFSolverBatchMax < count ? start + kDUVBFSolverBatchMax : count;
        BUXCObjectArray* block = BUXCObjectArray::arrayWithCapacity(end - start);
        if (!block) break;
        bool answered = false;
        bool failed = false;
        for (size_t i = start; i < end && !failed; ++i) {
            BUXTRef<DUVCStatement> sent = leader->iHistory.statementAt(i, host->bfLabel());
            failed = !sent || block->append(sent.get()) != kBUXStatusOK;
            answered = answered || leader->iHistory.answeredAt(i);
        }
        BUXCObjectArray* own = failed ? nullptr : joinerStatements(record, leader, incoming, block, nullptr, &failed);
        if (failed) {
            // It is solved on its own instead (what it was sent already, its asker does not take twice).
            size_t f = followerOf(leader, context);
            if (f < leader->iFollowers.size()) leader->iFollowers.erase(leader->iFollowers.begin() + static_cast<ptrdiff_t>(f));
            record->contexts.remove(context);
            return false;
        }
        if (own) block = own;
        for (uint64_t i = 0; i < block->count(); ++i)
            host->bfPublished(static_cast<DUVCStatement*>(block->fetchAtIndex(i)), context);
        answerOne(record, context, incoming, block, nullptr, left, answered, asker);
    }
    return true;
}

}  // namespace

// --- the private record ---

bool DUVTBFSolverRecordTable::store(DUVCBFSolverQuery* record, BUXBObject* key) {
    if (!record || !key) return false;
    try {
        auto found = iMap.find(key);
        if (found != iMap.end()) {
            BUXTRef<DUVCBFSolverQuery> old = std::move(found->second);
            found->second.reset(record);
            if (iFiles && old.get() != record) old->unfile();
        } else {
            iMap.emplace(BUXTRef<BUXBObject>::retain(key), BUXTRef<DUVCBFSolverQuery>::retain(record));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (iFiles) record->iFiled = true;
    return true;
}

DUVTBFSolverPrivate* DUVFBFSolverPrivateMake(DUVTBFSolverHost* owner) {
    auto* record = new (std::nothrow) DUVTBFSolverPrivate;
    if (!record) return nullptr;
    record->owner = owner;
    return record;
}

void DUVFBFSolverPrivateFree(DUVTBFSolverPrivate* record) {
    delete record;
}

// --- steps ---

DUVTBFSolverStep DUVFBFSolverStepGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                                      bool quiet) {
    if (goal->iCutted) return kDUVStepGoing;
    if (goal->premiseCount() == 0) {
        // a rule without premises concludes at once
        DUVFBFSolverCompleteGoal(record, query, goal);
        return kDUVStepGoing;
    }
    DUVCPredicate* premise = goal->premiseAt(0);
    DUVCPredicate* q = nullptr;
    if (!DUVFSubstitutePredicate(record->owner->bfSources(), premise, goal->iVariables.get(), &q) || !q)
        return kDUVStepFailed;
    if (!premise->isBuiltin()) return sendSubQuery(record, query, goal, q) ? kDUVStepGoing : kDUVStepFailed;
    BUXTRef<DUVCStatement> one;
    BUXTRef<BUXCObjectDeque> answers;
    size_t floor = record->stack.size();
    switch (answerBuiltin(record, query, goal, premise, q, &one, &answers)) {
        case Builtin::Error:
            return kDUVStepError;
        case Builtin::Offloaded:
            return kDUVStepGoing;
        case Builtin::OffloadRefused:
            return kDUVStepFailed;
        case Builtin::None:
            return kDUVStepGoing;
        case Builtin::One:
            if (takeAnswer(record, goal, premise, one.get())) {
                if (premise->isCutting()) DUVFBFSolverDiscardOlderGoals(record, query, goal);
                if (pushContinue(record, query, goal)) run(record, floor);
                return kDUVStepGoing;
            }
            if (!quiet && !goal->iHush) DUVFBFSolverDiscardInferrencing(record, query, goal);
            return kDUVStepFailed;
        case Builtin::Several:
            if (pushBranchDeque(record, query, goal, answers.get(), quiet ? kDUVBranchFirstQuiet : kDUVBranchFirstLoud))
                run(record, floor);
            return kDUVStepGoing;
    }
    return kDUVStepGoing;
}

bool DUVFBFSolverContinueInferrencing(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    size_t floor = record->stack.size();
    if (pushContinue(record, query, goal)) run(record, floor);
    return true;
}

float DUVFBFSolverComputeFuzzyValueForStatements(DUVCBFSolverGoal* goal) {
    return leastTruth(goal, goal->premiseCount());
}

namespace {

// Whether the record sent the conclusion already; otherwise its set holds it now, `*held` the
// entry it took (UINT32_MAX when the set had no room for it).
bool sentAlready(DUVCBFSolverQuery* query, DUVCStatement* conclusion, BUXCString* label, uint32_t* held) {
    uint32_t count = query->iSent.count();
    if (query->iSent.checkOrHold(conclusion, DUVKGlobals.mEpsilon, label)) return true;
    *held = query->iSent.count() == count + 1 ? count : UINT32_MAX;
    return false;
}

// The published hook for a conclusion the record's set took as its entry `held`, or (`held` at
// UINT32_MAX) did not take for want of room: told the entry when there is one.
void publishedHeld(DUVTBFSolverHost* host, DUVCBFSolverQuery* query, DUVCStatement* conclusion, uint32_t held) {
    if (!query->iContext || held == UINT32_MAX) {
        host->bfPublished(conclusion, query->iContext.get());
        return;
    }
    DUVTPublishedEntry entry;
    entry.mRecord = query;
    entry.mSet = &query->iSent;
    entry.mLabel = host->bfLabel();
    entry.mEntry = held;
    host->bfPublishedHeld(conclusion, query->iContext.get(), entry);
}

// A goal's conclusion, made: replied to the asker unless the record's cache holds it already, or
// published as a squib by a forward-chaining record.
void concludeWith(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCStatement* conclusion) {
    DUVTBFSolverHost* host = record->owner;
    if (query->iContext) {
        uint32_t held;
        if (sentAlready(query, conclusion, host->bfLabel(), &held)) return;
        gatherReply(record, query, conclusion, true);
        if (!query->iAskerGone) publishedHeld(host, query, conclusion, held);
        if (!query->iFollowers.empty()) publishedToFollowers(record, query, conclusion);
    } else {
        float left = query->remainingTime();
        if (left != 0.0f) gatherSquib(record, conclusion, left);
        host->bfPublished(conclusion, nullptr);
    }
}

// The terms of one of the goal's answers, when its conclusion may share them (sameTermsAs): the
// earliest that has them. A join's last answer is a fact its holder has just sent, on a line
// that holder's worker is still counting on for its neighbours' replies; the first premise's
// answer was taken turns ago, and its fact's line is the solver's own by now (the sub-query on
// it counted it).
DUVCList* sameTermsAsAnAnswer(DUVCBFSolverGoal* goal) {
    uint64_t premises = goal->premiseCount();
    DUVCList* pattern = goal->iPrototype->entrypoint();
    for (uint64_t i = 0; i < premises; ++i)
        if (DUVCList* terms = sameTermsAs(pattern, goal->iVariables.get(), goal->answerAt(i))) return terms;
    return nullptr;
}

void conclude(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    if (goal->iHush) return;
    DUVTBFSolverHost* host = record->owner;
    // A question given up concludes nothing more: a recursion that feeds on its own conclusions
    // stops as one that asks stops.
    if (query->iRoot && host->bfAbandoned(query->iRoot.get())) return;
    float value = DUVFBFSolverComputeFuzzyValueForStatements(goal);
    if (DUVCList* shared = sameTermsAsAnAnswer(goal)) {
        // Held here rather than by the release pool: whoever keeps the conclusion (the reply
        // gathered, the set of those sent) retains it, and most are let go of at the reply's end.
        DUVCStatement* made = DUVCStatement::alloc();
        if (made) made = made->initWithLabel_terms_andValue(host->bfLabel(), shared, value);
        BUXTRef<DUVCStatement> conclusion = BUXTRef<DUVCStatement>::adopt(made);
        if (conclusion) concludeWith(record, query, conclusion.get());
        return;
    }
    DUVCStatement* conclusion = DUVFSubstituteTerms(host->bfSources(), host->bfLabel(),
                                                    goal->iPrototype->entrypoint(), goal->iVariables.get(), value);
    if (conclusion) concludeWith(record, query, conclusion);
}

}  // namespace

void DUVFBFSolverCompleteGoal(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    conclude(record, query, goal);
    if (query->goalAtIndex(goal->iIndex) == goal) query->emptyGoalAtIndex(goal->iIndex);
}

void DUVFBFSolverDiscardInferrencing(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    DUVTBFSolverHost* host = record->owner;
    DUVCStatement* conclusion = DUVFSubstituteTerms(host->bfSources(), host->bfLabel(), goal->iPrototype->entrypoint(),
                                                    goal->iVariables.get(), 0.0f);
    if (!conclusion) return;
    uint32_t held;
    if (sentAlready(query, conclusion, host->bfLabel(), &held)) return;
    float left = query->remainingTime();
    if (query->iContext) gatherReply(record, query, conclusion, false);
    if (left != 0.0f) gatherSquib(record, conclusion, left);
    if (!query->iAskerGone) publishedHeld(host, query, conclusion, held);
    if (!query->iFollowers.empty()) publishedToFollowers(record, query, conclusion);
}

void DUVFBFSolverDiscardOlderGoals(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    query->iCutted = true;
    ++record->changes;
    withdraw(record, query, goal->iIndex, true);
}

void DUVFBFSolverDiscardGoals(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    withdraw(record, query, query->goalCount(), false);
}

bool DUVFBFSolverDiscardQueries(BUXBObject* query, void*) {
    return static_cast<DUVCBFSolverQuery*>(query)->iDiscard;
}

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
    query->iTTL = record->owner->bfTTL();
    query->iRoot = query->iGuid;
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
        // question from it, as from the sub-queries its goals ask later.
        if (BUXCString* label = pendingLabel(goal.get())) fileRoot(record, query.get(), label);
    }
    return true;
}

bool DUVFBFSolverExecuteWithQuery(DUVTBFSolverPrivate* record, DUVCPrototype* rule, DUVCQuery* incoming) {
    Turn turn(record);
    if (!rule || !incoming || !incoming->context()) return false;
    DUVCContext* context = incoming->context();
    DUVCBFSolverQuery* query = record->contexts.fetch(context);
    // A follower: the record it joined applies the rules.
    if (query && !query->iFollowers.empty() && followerOf(query, context) < query->iFollowers.size()) return true;
    if (!query) {
        // The root of the question: the asker's when the asker is a record of this solver.
        DUVCBFSolverQuery* asker = recordForGuid(record, context->guid());
        BUXCGuid* root = asker ? asker->iRoot.get() : nullptr;
        // Asked by another solver's record: the question it solves, when it said.
        BUXTRef<BUXCGuid> foreign;
        if (!asker) {
            foreign = record->owner->bfRootOf(context->guid());
            root = foreign.get();
        }
        if (root && !record->alone) {
            DUVCBFSolverQuery* leader = record->shared.fetch(root, incoming->predicate());
            if (leader && joinSolving(record, leader, incoming)) return true;
        }
        DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
        if (made) made = made->initWithQuery(incoming);
        if (!made) return false;
        BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::adopt(made);
        made->iTTL = DUVFComputeNextTTL(incoming->ttl(), incoming->stp());
        made->iRoot = root ? BUXTRef<BUXCGuid>::retain(root) : made->iGuid;
        if (!record->contexts.store(made, context)) return false;
        if (keepRecord(record, made) && asker) {
            made->iAsker.reset(asker);
            try {
                asker->iChildren.push_back(BUXTRef<DUVCBFSolverQuery>::retain(made));
            } catch (const std::bad_alloc&) {
                // What climbs past the asker could not be found again: nobody joins it.
                record->shared.remove(asker);
            }
        }
        record->shared.store(made);
        query = made;
    }
    if (query->iCutted) return false;
    if (!query->iUnshareable && cuts(rule)) {
        // Which answers a cut keeps depends on the order they come in: no sharing.
        query->iUnshareable = true;
        ++record->changes;
        record->shared.remove(query);
    }
    if (query->iShared) {
        try {
            query->iRules.push_back(BUXTRef<DUVCPrototype>::retain(rule));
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
    DUVFUnifyLists(record->owner->bfSources(), incoming->predicate()->terms(), rule->entrypoint(),
                   goal->iVariables.get());
    if (DUVFBFSolverStepGoal(record, query, goal.get(), false) == kDUVStepFailed && !goal->iHush)
        DUVFBFSolverDiscardInferrencing(record, query, goal.get());
    return true;
}

namespace {

// The variables among the terms of the rule's entry point and premises, each name once (at
// least 1).
uint32_t topLevelVariables(DUVCPrototype* rule) {
    std::vector<DUVCVariable*> seen;
    auto note = [&](DUVCList* terms) {
        uint64_t count = terms ? terms->count() : 0;
        for (uint64_t i = 0; i < count; ++i) {
            DUVBTerm* term = terms->fetchAtIndex(i);
            DUVCVariable* v = term ? term->asVariable() : nullptr;
            if (!v) continue;
            bool known = false;
            for (DUVCVariable* w : seen)
                known = known || (w->pinning() == v->pinning() && w->label()->compareTo(v->label()) == 0);
            if (!known) seen.push_back(v);
        }
    };
    try {
        note(rule->entrypoint());
        DUVCPredicates* premises = rule->predicates();
        uint64_t count = premises->count();
        for (uint64_t i = 0; i < count; ++i)
            if (DUVCPredicate* premise = premises->fetchAtIndex(i)) note(premise->terms());
    } catch (const std::bad_alloc&) {
        return 4;
    }
    return seen.empty() ? 1 : static_cast<uint32_t>(seen.size());
}

// Whether the rule has one premise, asked of a statement (no frame, a fixed limit), whose terms
// are distinct free variables without constraints, and a head of those variables in the same
// order: unifying a statement of final terms binds each to the statement's term there, and the
// head substituted is the statement's terms again.
bool passesOn(DUVCPrototype* rule) {
    DUVCPredicates* premises = rule->predicates();
    if (premises->count() != 1) return false;
    DUVCPredicate* premise = premises->fetchAtIndex(0);
    if (!premise || premise->isBuiltin() || premise->ancillary() || !premise->limit() || !premise->limit()->isFinal())
        return false;
    DUVCList* terms = premise->terms();
    DUVCList* head = rule->entrypoint();
    uint64_t count = terms->count();
    if (!head || head->count() != count) return false;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        DUVBTerm* passed = head->fetchAtIndex(i);
        DUVCVariable* variable = term ? term->asVariable() : nullptr;
        DUVCVariable* same = passed ? passed->asVariable() : nullptr;
        if (!variable || !same || variable->isWildcard() || same->isWildcard() || variable->constraint() ||
            same->constraint() || variable->identifier()->compareTo(same->identifier()) != 0)
            return false;
        for (uint64_t j = 0; j < i; ++j)
            if (terms->fetchAtIndex(j)->asVariable()->identifier()->compareTo(variable->identifier()) == 0) return false;
    }
    return true;
}

// What a rule's forward starts share; nothing when its predicate cannot be made. `made` holds
// the entry while a rule that is not filed (too many rules) is started.
const DUVTBFSolverPrivate::ForwardRule* forwardRule(DUVTBFSolverPrivate* record, DUVCPrototype* rule,
                                                     DUVTBFSolverPrivate::ForwardRule* made) {
    BUXCString* label = record->owner->bfLabel();
    for (auto& entry : record->forwardRules)
        if (entry.mRule.get() == rule && entry.mPredicate->label() == label) return &entry;
    DUVCPredicate* predicate = DUVCPredicate::predicateWithLabel_terms(label, rule->entrypoint());
    if (!predicate) return nullptr;
    made->mRule.reset(rule);
    made->mPredicate.reset(predicate);
    made->mBindings = topLevelVariables(rule);
    made->mPassesOn = passesOn(rule);
    // A solver has few rules; one whose rules keep changing stops filing them here.
    if (record->forwardRules.size() < 64) {
        try {
            record->forwardRules.push_back(*made);
            return &record->forwardRules.back();
        } catch (const std::bad_alloc&) {
        }
    }
    return made;
}

// The time left of what lives `ttl` from `stamp`, read from the clock that stamps the messages the
// turn sends, so that a conclusion handed on keeps its statement's deadline (the system clock,
// read anew, is later than the turn's and took a little from every level of a forward closure);
// 0 when none is left.
// A forward start of a rule of one premise: its goal would conclude at once from the statement
// and its record be dropped (nothing could reach either), so only the conclusion is made, with
// the truth and time to live the goal and record would give it.
void concludeAtOnce(DUVTBFSolverPrivate* record, const DUVTBFSolverPrivate::ForwardRule* shared,
                    DUVCStatement* statement, double stamp, float ttl) {
    DUVCPrototype* rule = shared->mRule.get();
    DUVCPredicate* premise = rule->predicates()->fetchAtIndex(0);
    BUXCString* label = premise ? premise->label() : nullptr;
    if (!premise || premise->isBuiltin() || !label || !statement->label() ||
        label->compareTo(statement->label()) != 0 || premise->terms()->count() != statement->terms()->count())
        return;
    DUVTBFSolverHost* host = record->owner;
    // A relay passes on the statement's terms: no bindings to make where they are all final.
    DUVCList* given = statement->terms();
    bool passed = shared->mPassesOn;
    for (uint64_t i = 0, n = given->count(); passed && i < n; ++i) {
        DUVBTerm* term = given->fetchAtIndex(i);
        passed = term && term->isFinal();
    }
    BUXTRef<DUVCVariables> variables;
    if (passed) {
        if (!premise->checkValueAgaintLimit(statement->value())) return;
    } else {
        DUVCVariables* made = DUVCVariables::alloc();
        if (made) made = made->initWithCapacity(shared->mBindings ? shared->mBindings : 1);
        if (!made) return;
        variables = BUXTRef<DUVCVariables>::adopt(made);
        if (!DUVFUnifyPredicateWithStatement(host->bfSources(), premise, statement, variables.get(), false)) return;
    }
    float value = 1.0f;
    float x = statement->value();
    if (premise->isNegated()) x = 1.0f - x;
    if (!premise->checkValueAgaintLimit(x)) x = 0.0f;
    if (x < value) value = x;
    // A head that passes on the statement's terms (a relay) shares its list.
    DUVCList* head = rule->entrypoint();
    DUVCList* same = passed ? given : sameTermsAs(head, variables.get(), statement);
    DUVCStatement* conclusion =
        same ? DUVCStatement::statementWithLabel_terms_andValue(host->bfLabel(), same, value)
             : DUVFSubstituteTerms(host->bfSources(), host->bfLabel(), head, variables.get(), value);
    if (!conclusion) return;
    float left = timeLeft(ttl, stamp);
    if (left != 0.0f) gatherSquib(record, conclusion, left);
    host->bfPublished(conclusion, nullptr);
}

// What a reply does to a compact forward start.
enum class WaitReply : uint8_t { NotTaken, Taken, Wake };

// A reply to a compact forward start, answered from its entry where the record made again would
// only take the answer into its waiting goal and conclude: one statement for the rule's last
// premise that holds (a reply to a position the start has not is not taken, an empty one changes
// nothing). The goal's bindings are made again in a table of the entry's pinning, the answer
// unified into them and the conclusion made, sent and published as the record's goal would; the
// start takes one more (empty) position, as the goal's record would. Anything else (several
// statements, a premise before the last, a failing answer whose failed conclusion the record must
// hold) wakes the record.
WaitReply answerWait(DUVTBFSolverPrivate* record, DUVTForwardWait* wait, uint64_t index, BUXCObjectArray* statements) {
    if (wait->mRule >= record->forwardRules.size()) return WaitReply::Wake;
    if (index != 0) return WaitReply::NotTaken;
    if (!statements || statements->count() == 0) return WaitReply::Taken;
    const DUVTBFSolverPrivate::ForwardRule& shared = record->forwardRules[wait->mRule];
    DUVCPredicates* premises = shared.mRule->predicates();
    uint64_t offset = uint64_t(wait->mOrigin) + 1;
    if (statements->count() != 1 || offset + 1 != premises->count() || wait->mPositions == UINT32_MAX)
        return WaitReply::Wake;
    DUVCPredicate* premise = premises->fetchAtIndex(offset);
    BUXBObject* item = statements->fetchAtIndex(0);
    if (premise->isCutting() || !item || !item->isSubclassOfClass(DUVCStatement::staticClass())) return WaitReply::Wake;
    auto* answer = static_cast<DUVCStatement*>(item);
    float truth = answer->value();
    if (!(premise->isNegated() ? 1.0f - truth > 0.0f : truth > 0.0f)) return WaitReply::Wake;
    DUVCVariables* made = DUVCVariables::alloc();
    if (made) made = made->initWithCapacity(std::max<uint32_t>(shared.mBindings, wait->mBindings));
    if (!made) return WaitReply::Wake;
    BUXTRef<DUVCVariables> variables = BUXTRef<DUVCVariables>::adopt(made);
    variables->keepFreshVariables();
    variables->adoptPinning(wait->mPinning);
    if (!restoreBindings(variables.get(), wait->pairs(), wait->mBindings)) return WaitReply::Wake;
    DUVTBFSolverHost* host = record->owner;
    if (!DUVFUnifyPredicateWithStatement(host->bfSources(), premise, answer, variables.get(), true))
        return WaitReply::Wake;
    ++wait->mPositions;
    // The least truth of the goal's two answers: the starting statement's and this one.
    float value = 1.0f;
    auto least = [&value](DUVCPredicate* p, DUVCStatement* statement) {
        float x = statement->value();
        if (p->isNegated()) x = 1.0f - x;
        if (!p->checkValueAgaintLimit(x)) x = 0.0f;
        if (x < value) value = x;
    };
    least(premises->fetchAtIndex(wait->mOrigin), wait->mStatement);
    least(premise, answer);
    DUVCList* head = shared.mRule->entrypoint();
    DUVCList* same = sameTermsAs(head, variables.get(), answer);
    DUVCStatement* conclusion =
        same ? DUVCStatement::statementWithLabel_terms_andValue(host->bfLabel(), same, value)
             : DUVFSubstituteTerms(host->bfSources(), host->bfLabel(), head, variables.get(), value);
    if (!conclusion) return WaitReply::Taken;
    float left = timeLeft(wait->mTTL, wait->mStamp);
    if (left != 0.0f) gatherSquib(record, conclusion, left);
    host->bfPublished(conclusion, nullptr);
    return WaitReply::Taken;
}

// What starting a forward rule in its compact form came to.
enum class DirectStart : uint8_t { NotTaken, Done };

// A forward start whose record would only ask the premise after the statement and then wait in
// its compact form: the entry is made at once, without the record and goal that compacting would
// make, file and drop. Taken where the statement answers only the rule's first premise, the
// second asks, and the sub-query goes out with the others of its label when the demand ends (the
// gathering hands the entry its count of joins then, as it would the goal, and a start whose
// sub-query goes alone keeps the record's way). The binding table, the sub-query, its context
// and time left, the GUID, stamp and time to live are what the record and its goal would have
// made; NotTaken before anything is sent, for the record's way to start anew.
DirectStart startCompact(DUVTBFSolverPrivate* record, const DUVTBFSolverPrivate::ForwardRule* shared,
                         DUVCStatement* statement, double stamp, float ttl) {
    if (record->forwardRules.empty() || shared < &record->forwardRules.front() ||
        shared > &record->forwardRules.back())
        return DirectStart::NotTaken;
    size_t ruleIndex = static_cast<size_t>(shared - &record->forwardRules.front());
    if (ruleIndex > UINT16_MAX) return DirectStart::NotTaken;
    DUVCPrototype* rule = shared->mRule.get();
    DUVCPredicates* premises = rule->predicates();
    uint64_t count = premises->count();
    BUXCString* label = statement->label();
    if (count < 2 || !label) return DirectStart::NotTaken;
    for (uint64_t i = 0; i < count; ++i) {
        DUVCPredicate* premise = premises->fetchAtIndex(i);
        BUXCString* name = premise ? premise->label() : nullptr;
        bool takes = premise && !premise->isBuiltin() && name && name->compareTo(label) == 0 &&
                     premise->terms()->count() == statement->terms()->count();
        if (takes != (i == 0)) return DirectStart::NotTaken;
    }
    DUVCPredicate* asked = premises->fetchAtIndex(1);
    if (!asked || asked->isBuiltin()) return DirectStart::NotTaken;
    DUVTBFSolverHost* host = record->owner;
    DUVCVariables* made = DUVCVariables::alloc();
    if (made) made = made->initWithCapacity(shared->mBindings ? shared->mBindings : 1);
    if (!made) return DirectStart::NotTaken;
    BUXTRef<DUVCVariables> variables = BUXTRef<DUVCVariables>::adopt(made);
    variables->keepFreshVariables();
    // A statement the first premise refuses starts nothing, as its goal would not be kept.
    if (!DUVFUnifyPredicateWithStatement(host->bfSources(), premises->fetchAtIndex(0), statement, variables.get(),
                                         false))
        return DirectStart::Done;
    uint32_t bindings = static_cast<uint32_t>(variables->count());
    if (bindings > kDUVCompactBindingsMax) return DirectStart::NotTaken;
    DUVCPredicate* q = nullptr;
    if (!DUVFSubstitutePredicate(host->bfSources(), asked, variables.get(), &q) || !q) return DirectStart::NotTaken;
    if (!togetherInquiries(record, q->label())) return DirectStart::NotTaken;
    uint8_t bytes[16];
    DUVFBFSolverNextRecordGuid(bytes);
    // The stamp and time to live of the start, read from the clock that stamps the turn's messages
    // (its deadline is the statement's, whichever clock counts it).
    double madeAt = TUJFTurnNowInS();
    double kept = static_cast<double>(ttl) - (madeAt - stamp);
    float recordTTL = kept > 0.0 ? static_cast<float>(kept) : 0.0f;
    double left = static_cast<double>(recordTTL) - (TUJFTurnNowInS() - madeAt);
    // No time left to ask: the goal would wait for nothing, and its record would not be kept.
    if (!(left > 0.0)) return DirectStart::Done;
    BUXCGuid* guidMade = BUXCGuid::alloc();
    if (guidMade) guidMade = guidMade->initWithBytes(bytes);
    if (!guidMade) return DirectStart::NotTaken;
    BUXTRef<BUXCGuid> guid = BUXTRef<BUXCGuid>::adopt(guidMade);
    DUVCContext* context = DUVCContext::alloc();
    if (context) context = context->initWithGuid_andCode(guid.get(), BUXTCode::make(0, 0, 0));
    BUXTRef<DUVCContext> heldContext = BUXTRef<DUVCContext>::adopt(context);
    if (!heldContext) return DirectStart::NotTaken;
    DUVCQuery* subMade = DUVCQuery::alloc();
    if (subMade) subMade = subMade->initWithPredicate_context_andTTL(q, heldContext.get(), static_cast<float>(left));
    BUXTRef<DUVCQuery> sub = BUXTRef<DUVCQuery>::adopt(subMade);
    if (!sub) return DirectStart::NotTaken;
    DUVTForwardWait* wait = DUVTForwardWait::make(bindings);
    if (!wait) return DirectStart::NotTaken;
    std::memcpy(wait->mGuid, bytes, 16);
    wait->mStamp = madeAt;
    wait->mTTL = recordTTL;
    wait->mPinning = variables->pinning();
    wait->mJoins = 0;
    wait->mPositions = 1;
    wait->mRule = static_cast<uint16_t>(ruleIndex);
    wait->mOrigin = 0;
    statement->retain();
    wait->mStatement = statement;
    if (!keepBindings(variables, 0, bindings, wait->pairs())) {
        DUVTForwardWait::destroy(wait);
        return DirectStart::NotTaken;
    }
    if (!record->waits.store(wait)) {
        DUVTForwardWait::destroy(wait);
        return DirectStart::NotTaken;
    }
    wait->mDue = record->waits.fileDue(bytes, madeAt + static_cast<double>(recordTTL));
    if (!wait->mDue || !gatherInquiry(record, nullptr, sub.get(), bytes)) {
        DUVTForwardWait::destroy(record->waits.take(bytes));
        return DirectStart::NotTaken;
    }
    return DirectStart::Done;
}

}  // namespace

bool DUVFBFSolverExecuteWithStatement(DUVTBFSolverPrivate* record, DUVCPrototype* rule, DUVCStatement* statement,
                                      double stamp, float ttl) {
    Turn turn(record);
    if (!rule || !statement) return true;
    DUVTBFSolverPrivate::ForwardRule unfiled;
    const DUVTBFSolverPrivate::ForwardRule* shared = forwardRule(record, rule, &unfiled);
    if (!shared) return true;
    uint32_t bindings = shared->mBindings;
    if (rule->predicates()->count() == 1) {
        concludeAtOnce(record, shared, statement, stamp, ttl);
        return true;
    }
    if (startCompact(record, shared, statement, stamp, ttl) == DirectStart::Done) return true;
    DUVCBFSolverQuery* made = DUVCBFSolverQuery::alloc();
    if (made) made = made->initWithPredicate(shared->mPredicate.get());
    if (!made) return true;
    BUXTRef<DUVCBFSolverQuery> query = BUXTRef<DUVCBFSolverQuery>::adopt(made);
    // Counted from the record's own stamp (read as it was made): it keeps the statement's deadline.
    double left = static_cast<double>(ttl) - (query->stamp() - stamp);
    query->iTTL = left > 0.0 ? static_cast<float>(left) : 0.0f;
    query->iRoot = query->iGuid;
    DUVCPredicates* premises = rule->predicates();
    uint64_t count = premises->count();
    for (uint64_t i = 0; i < count; ++i) {
        // A premise of another label or length cannot take the statement: no goal is made for
        // it (the unification below would refuse it first thing).
        DUVCPredicate* premise = premises->fetchAtIndex(i);
        BUXCString* label = premise ? premise->label() : nullptr;
        if (!premise || premise->isBuiltin() || !label || !statement->label() ||
            label->compareTo(statement->label()) != 0 || premise->terms()->count() != statement->terms()->count())
            continue;
        DUVCBFSolverGoal* goalMade = DUVCBFSolverGoal::alloc();
        if (goalMade) goalMade = goalMade->initWithStatement_offset_andPrototype(statement, i, rule, bindings);
        if (!goalMade) continue;
        BUXTRef<DUVCBFSolverGoal> goal = BUXTRef<DUVCBFSolverGoal>::adopt(goalMade);
        if (!DUVFUnifyPredicateWithStatement(record->owner->bfSources(), premises->fetchAtIndex(i), statement,
                                             goal->iVariables.get(), false))
            continue;
        if (!query->appendGoal(goal.get())) continue;
        DUVFBFSolverContinueInferrencing(record, query.get(), goal.get());
    }
    // Only a record that still waits for something is kept: one whose goals all completed or
    // failed at once would never be reached again (no reply or offloaded answer can name it, and
    // it has nothing to withdraw), and forward starts are many.
    bool waiting = false;
    uint64_t goals = query->goalCount();
    for (uint64_t g = 0; g < goals && !waiting; ++g) {
        DUVCBFSolverGoal* goal = query->goalAtIndex(g);
        waiting = goal && pending(goal) && !goal->iCutted;
    }
    if (!waiting || compactStart(record, query.get(), 1)) return true;
    // A start whose sub-query waits among the gathered ones settles when the demand ends (the
    // gathering still holds its goal); until then it is found by its GUID like any record.
    if (record->depth != 0 && !record->inquiries.empty()) {
        try {
            record->settling.push_back(query);
            if (record->queries.store(query.get())) return true;
            record->settling.pop_back();
        } catch (const std::bad_alloc&) {
        }
    }
    keepRecord(record, query.get());
    return true;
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
    if (!query->iWaitDue) return DUVFBFSolverProcessAnswers(record, query, context->uid(), reply->statements());
    // A forward start made again for the reply waits in its compact form again after it.
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    bool taken = DUVFBFSolverProcessAnswers(record, query, context->uid(), reply->statements());
    if (query->iFiled) compactStart(record, query, 2);
    return taken;
}

bool DUVFBFSolverProcessAnswers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, uint64_t index,
                                BUXCObjectArray* statements) {
    Turn turn(record);
    if (!query || !query->iFiled) return false;
    DUVCBFSolverGoal* goal = query->goalAtIndex(index);
    // A compact branch is made a goal again for the answers, and goes compact again after them.
    BUXTRef<DUVCBFSolverGoal> parent;
    if (!goal) {
        DUVTBFSolverGoalList::Waiting branch;
        if (!query->waitingAtIndex(index, &branch) || branch.mCut) return false;
        if (!statements || statements->count() == 0) return true;
        if (statements->count() == 1 && takeInParent(record, query, branch, statements->fetchAtIndex(0))) return true;
        goal = wakeBranch(query, index, &parent);
    }
    if (!goal || goal->iCutted) return false;
    struct Again {
        DUVCBFSolverQuery* mQuery;
        BUXTRef<DUVCBFSolverGoal> mGoal;  // held only when woken
        DUVCBFSolverGoal* mParent;
        ~Again() {
            if (mParent) compactBranch(mQuery, mGoal.get(), mParent, 2);
        }
    } again{query, parent ? BUXTRef<DUVCBFSolverGoal>::retain(goal) : nullptr, parent.get()};
    if (!statements || statements->count() == 0) return true;
    // The common case of a recursive rule: one answer to the last premise of a goal walking
    // forward is taken by the waiting goal itself, as a branch frame would do it.
    DUVCPredicate* premise = goal->premiseAt(goal->iOffset);
    if (statements->count() == 1 && goal->iForward && goal->iOffset + 1 == goal->premiseCount() &&
        !premise->isCutting()) {
        BUXBObject* item = statements->fetchAtIndex(0);
        if (item && item->isSubclassOfClass(DUVCStatement::staticClass())) {
            BUXTRef<DUVCBFSolverQuery> heldQuery = BUXTRef<DUVCBFSolverQuery>::retain(query);
            BUXTRef<DUVCBFSolverGoal> heldGoal = BUXTRef<DUVCBFSolverGoal>::retain(goal);
            branchLast(record, query, goal, premise, static_cast<DUVCStatement*>(item), kDUVBranchReply);
        }
        return true;
    }
    size_t floor = record->stack.size();
    if (pushBranchArray(record, query, goal, statements, kDUVBranchReply)) run(record, floor);
    return true;
}

bool DUVFBFSolverProcessStatements(DUVTBFSolverPrivate* record, BUXCGuid* guid, uint64_t index,
                                   DUVCStatement* const* statements, uint64_t count) {
    Turn turn(record);
    if (!guid || count == 0) return false;
    DUVCBFSolverQuery* query = record->queries.fetch(guid);
    if (!query || query->iWaitDue || !query->iFiled) return false;
    // The join's usual answer: one statement for a compact branch, taken in its parent.
    if (count == 1) {
        DUVTBFSolverGoalList::Waiting branch;
        if (query->waitingAtIndex(index, &branch)) {
            if (branch.mCut) return false;
            if (takeInParent(record, query, branch, statements[0])) return true;
        } else if (!query->goalAtIndex(index)) {
            return false;
        }
    }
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
    DUVCBFSolverGoal* goal = target && target->iFiled ? target->goalAtIndex(climbed.mTargetGoal) : nullptr;
    if (!goal || goal->iCutted || goal->iHush || !climbed.mConclusions) return false;
    BUXCObjectArray* conclusions = climbed.mConclusions.get();
    uint64_t count = conclusions->count();
    for (uint64_t i = 0; i < count; ++i)
        concludeWith(record, target, static_cast<DUVCStatement*>(conclusions->fetchAtIndex(i)));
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
    if (!goal || goal->iCutted) return;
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

// --- housekeeping ---

bool DUVTBFSolverExpiry::file(DUVCBFSolverQuery* record) {
    try {
        iHeap.push_back({record->stamp() + static_cast<double>(record->iTTL), record->iGuid});
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::push_heap(iHeap.begin(), iHeap.end(), Later());
    return true;
}

BUXTRef<BUXCGuid> DUVTBFSolverExpiry::takeDue(double now, float grace) {
    // A little early: the record itself decides, in the precision it is checked in.
    if (iHeap.empty() || !(now - iHeap.front().mDue > static_cast<double>(grace) - 1e-3)) return nullptr;
    std::pop_heap(iHeap.begin(), iHeap.end(), Later());
    BUXTRef<BUXCGuid> guid = std::move(iHeap.back().mGuid);
    iHeap.pop_back();
    return guid;
}

void DUVFBFSolverCleanseQueries(DUVTBFSolverPrivate* record) {
    if (record->queries.count() == 0 && record->waits.count() == 0) {
        record->expiry.clear();
        record->waits.clearDue();
        record->expiryLost = false;
        return;
    }
    float grace = record->owner->bfGrace();
    double now = BUXFNowInS();
    auto expired = [&](DUVCBFSolverQuery* query) {
        float elapsed = static_cast<float>(now - query->stamp());
        return elapsed > query->iTTL + grace;
    };
    auto waitExpired = [&](DUVTForwardWait* wait) {
        float elapsed = static_cast<float>(now - wait->mStamp);
        return elapsed > wait->mTTL + grace;
    };
    Withdrawal withdrawal;
    if (record->expiryLost) {
        // Some record is not in the expiry queues: look at every one, and file them all anew.
        bool flagged = false;
        record->queries.forEach([&](DUVCBFSolverQuery* query) {
            if (!expired(query)) return;
            query->iDiscard = true;
            withdrawal.file(record, query, query->goalCount(), false);
            unfileRoot(record, query);
            flagged = true;
        });
        std::vector<std::array<uint8_t, 16>> waitsGone;
        try {
            record->waits.forEach([&](DUVTForwardWait* wait) {
                if (!waitExpired(wait)) return;
                fileWait(record, withdrawal, wait);
                std::array<uint8_t, 16> bytes;
                std::memcpy(bytes.data(), wait->mGuid, 16);
                waitsGone.push_back(bytes);
            });
        } catch (const std::bad_alloc&) {
        }
        withdrawal.send(record);
        for (auto& bytes : waitsGone) DUVTForwardWait::destroy(record->waits.take(bytes.data()));
        if (flagged) {
            auto discarded = [](DUVCBFSolverQuery* query) { return DUVFBFSolverDiscardQueries(query, nullptr); };
            record->shared.removeIf(discarded);
            record->contexts.removeIf(discarded);
            record->queries.removeIf(discarded);
            ++record->changes;
        }
        record->expiry.clear();
        record->waits.clearDue();
        record->expiryLost = false;
        record->queries.forEach([&](DUVCBFSolverQuery* query) {
            query->iWaitDue = false;
            if (!record->expiry.file(query)) record->expiryLost = true;
        });
        record->waits.forEach([&](DUVTForwardWait* wait) {
            wait->mDue = record->waits.fileDue(wait->mGuid, wait->mStamp + static_cast<double>(wait->mTTL));
            if (!wait->mDue) record->expiryLost = true;
        });
        return;
    }
    std::vector<BUXTRef<DUVCBFSolverQuery>> gone;
    std::vector<BUXTRef<DUVCBFSolverQuery>> early;
    std::vector<DUVTForwardWait*> earlyWaits;
    // A record come due: not yet expired (filed again below) or gone, its queries withdrawn.
    auto sortDue = [&](DUVCBFSolverQuery* query) {
        if (!expired(query)) {
            early.push_back(BUXTRef<DUVCBFSolverQuery>::retain(query));
            return;
        }
        query->iDiscard = true;
        withdrawal.file(record, query, query->goalCount(), false);
        gone.push_back(BUXTRef<DUVCBFSolverQuery>::retain(query));
    };
    try {
        // Compact forward starts due go at once; one made a record again meanwhile is looked at as
        // a record.
        uint8_t bytes[16];
        while (record->waits.takeDue(now, grace, bytes)) {
            if (DUVTForwardWait* wait = record->waits.fetch(bytes)) {
                wait->mDue = false;
                if (!waitExpired(wait)) {
                    earlyWaits.push_back(wait);
                    continue;
                }
                fileWait(record, withdrawal, wait);
                DUVTForwardWait::destroy(record->waits.take(bytes));
                continue;
            }
            if (record->queries.count() == 0) continue;
            BUXCGuid* made = BUXCGuid::alloc();
            if (made) made = made->initWithBytes(bytes);
            if (!made) throw std::bad_alloc();
            BUXTRef<BUXCGuid> guid = BUXTRef<BUXCGuid>::adopt(made);
            DUVCBFSolverQuery* query = record->queries.fetch(guid.get());
            if (!query || !query->iWaitDue) continue;
            query->iWaitDue = false;
            sortDue(query);
        }
        while (BUXTRef<BUXCGuid> guid = record->expiry.takeDue(now, grace)) {
            DUVCBFSolverQuery* query = record->queries.fetch(guid.get());
            if (!query || query->iDiscard) continue;  // it went before its time
            sortDue(query);
        }
    } catch (const std::bad_alloc&) {
        // What was taken out and not kept is no longer filed: the next pulse looks at all.
        record->expiryLost = true;
    }
    withdrawal.send(record);
    for (auto& query : gone) forget(record, query.get());
    for (auto& query : early)
        if (!record->expiry.file(query.get())) record->expiryLost = true;
    for (DUVTForwardWait* wait : earlyWaits) {
        wait->mDue = record->waits.fileDue(wait->mGuid, wait->mStamp + static_cast<double>(wait->mTTL));
        if (!wait->mDue) record->expiryLost = true;
    }
}

// Whether a gathered batch goes only to an asker outside the solver: under a hold it may wait.
bool goesOut(const DUVTBFSolverBatch& batch) {
    const DUVCBFSolverQuery* query = batch.mRecord.get();
    return !query->iAsker && query->iFollowers.empty();
}

// Under a hold, at the end of one delivery: sends the batches that go to records of the solver
// (as the outermost demand would), keeping the others gathered, in their order, ahead of what
// is gathered next.
void flushInPlace(DUVTBFSolverPrivate* record) {
    std::vector<DUVTBFSolverBatch> batches;
    batches.swap(record->batches);
    size_t waiting = 0;
    for (DUVTBFSolverBatch& batch : batches) {
        batch.mRecord->iBatch = 0;
        if (goesOut(batch)) ++waiting;
    }
    if (waiting == batches.size()) {
        batches.swap(record->batches);
        for (size_t i = 0; i < record->batches.size(); ++i)
            record->batches[i].mRecord->iBatch = static_cast<uint32_t>(i + 1);
        return;
    }
    std::vector<DUVTBFSolverBatch> now;
    try {
        record->batches.reserve(waiting);
        now.reserve(batches.size() - waiting);
    } catch (const std::bad_alloc&) {
        // No room to sort them: everything goes now.
        record->batches.clear();
        for (DUVTBFSolverBatch& batch : batches) sendBatch(record, batch);
        return;
    }
    for (DUVTBFSolverBatch& batch : batches) {
        if (goesOut(batch)) {
            record->batches.push_back(std::move(batch));
            record->batches.back().mRecord->iBatch = static_cast<uint32_t>(record->batches.size());
        } else {
            now.push_back(std::move(batch));
        }
    }
    for (DUVTBFSolverBatch& batch : now) sendBatch(record, batch);
}

namespace {

// The forward starts of the demand that waited on gathered sub-queries, now that these went out:
// each still filed waits in its compact form where it may, else it is filed by expiry as a whole
// record.
void settle(DUVTBFSolverPrivate* record) {
    if (record->settling.empty()) return;
    std::vector<BUXTRef<DUVCBFSolverQuery>> settling;
    settling.swap(record->settling);
    for (auto& query : settling)
        if (query->iFiled && !compactStart(record, query.get(), 2) && !record->expiry.file(query.get()))
            record->expiryLost = true;
    settling.clear();
    if (record->settling.empty()) settling.swap(record->settling);  // keeps the room
}

}  // namespace

void DUVFBFSolverHoldBegin(DUVTBFSolverPrivate* record) {
    if (!record || record->depth != 0) return;
    ++record->depth;
    record->held = true;
}

void DUVFBFSolverHoldEnd(DUVTBFSolverPrivate* record) {
    if (!record || !record->held) return;
    record->held = false;
    DUVFBFSolverDemandEnd(record);
}

void DUVFBFSolverDemandEnd(DUVTBFSolverPrivate* record) {
    if (!record) return;
    if (record->depth == 2 && record->held && !record->draining) {
        // One delivery under a hold ends: what it kept for the solver itself is handled now, as
        // it was without the hold; only conclusions for askers elsewhere wait.
        record->draining = true;
        for (;;) {
            if (!record->batches.empty()) flushInPlace(record);
            if (!record->owner->bfHandleKept()) break;
        }
        record->draining = false;
    }
    if (record->depth == 1 && !record->draining) {
        // Still counted as under way, so that what the flush sends to the host itself is kept
        // and handled here (each kept message nests its own demand, which sends nothing itself).
        record->draining = true;
        for (;;) {
            if (hasGathered(record)) DUVFBFSolverFlush(record);
            // Before the kept messages: a host may keep one of them to handle in place.
            DUVFBFSolverSendInquiries(record);
            // Their sub-queries went out: the branches waiting on them may go compact.
            compactBranches(record);
            if (!record->owner->bfHandleKept()) break;
        }
        settle(record);
        record->draining = false;
    }
    --record->depth;
}

void DUVFBFSolverSendInquiries(DUVTBFSolverPrivate* record) {
    if (!record || record->inquiries.empty()) return;
    // Taken first: what the host does while they go out starts afresh.
    std::vector<DUVTBFSolverInquiries> inquiries;
    inquiries.swap(record->inquiries);
    for (auto& each : inquiries) sendInquiries(record, each);
    if (record->inquiries.empty()) {
        inquiries.clear();
        inquiries.swap(record->inquiries);  // keeps the room for the next demand
    }
}

bool DUVFBFSolverHasRecord(DUVTBFSolverPrivate* record, BUXCGuid* guid) {
    return record->queries.fetch(guid) || (guid && record->waits.fetch(guid->bytes()));
}

void DUVFBFSolverFlush(DUVTBFSolverPrivate* record) {
    // Taken first: a host that answers in place may gather again while these go out.
    std::vector<DUVTBFSolverBatch> batches;
    batches.swap(record->batches);
    for (DUVTBFSolverBatch& batch : batches) batch.mRecord->iBatch = 0;
    for (DUVTBFSolverBatch& batch : batches) sendBatch(record, batch);
    sendSquibbed(record);
    if (record->batches.empty()) {
        batches.clear();
        batches.swap(record->batches);  // keeps the room for the next turn
    }
}

bool DUVFBFSolverHasGathered(DUVTBFSolverPrivate* record) {
    return hasGathered(record);
}

void DUVFBFSolverDiscardAllQueries(DUVTBFSolverPrivate* record) {
    DUVFBFSolverFlush(record);
    record->settling.clear();
    record->shared.clear();
    record->contexts.clear();
    record->expiry.clear();
    record->expiryLost = false;
    // The records go as their pending queries are filed; one scrap per label withdraws them all.
    Withdrawal withdrawal;
    ++record->changes;
    record->queries.drain([&](DUVCBFSolverQuery* query) {
        query->iDiscard = true;
        withdrawal.file(record, query, query->goalCount(), false);
        unfileRoot(record, query);
    });
    record->waits.drain([&](DUVTForwardWait* wait) { fileWait(record, withdrawal, wait); });
    withdrawal.send(record);
}

void DUVFBFSolverRestateQueries(DUVTBFSolverPrivate* record, BUXCString* label, BUXCObjectArray* providers) {
    if (!label || !providers) return;
    uint64_t joined = providers->count();
    // A provider is asked only what was routed before it joined: the notice of a join can come
    // after a query that the joined provider already got.
    std::vector<uint64_t> stamps(joined, 0);
    for (uint64_t p = 0; p < joined; ++p) {
        auto* provider = static_cast<BUXCGuid*>(providers->fetchAtIndex(p));
        if (provider) stamps[p] = record->owner->bfJoinStamp(provider, label);
    }
    // Compact forward starts waiting on the label are made records again, and afterwards wait
    // in their compact form again.
    std::vector<BUXTRef<DUVCBFSolverQuery>> woken;
    if (record->waits.count() != 0) {
        std::vector<std::array<uint8_t, 16>> asking;
        record->waits.forEach([&](DUVTForwardWait* wait) {
            if (wait->mRule >= record->forwardRules.size()) return;
            DUVCPredicates* premises = record->forwardRules[wait->mRule].mRule->predicates();
            uint64_t offset = uint64_t(wait->mOrigin) + 1;
            if (offset >= premises->count() || premises->fetchAtIndex(offset)->label()->compareTo(label) != 0) return;
            std::array<uint8_t, 16> bytes;
            std::memcpy(bytes.data(), wait->mGuid, 16);
            asking.push_back(bytes);
        });
        for (auto& bytes : asking)
            if (DUVCBFSolverQuery* query = wakeStart(record, bytes.data()))
                woken.push_back(BUXTRef<DUVCBFSolverQuery>::retain(query));
    }
    // Whether a provider joined after the query routed with this count of joins.
    auto asks = [&](uint64_t joins) {
        for (uint64_t p = 0; p < joined; ++p)
            if (stamps[p] == 0 || stamps[p] > joins) return true;
        return false;
    };
    record->queries.forEach([&](DUVCBFSolverQuery* query) {
        uint64_t goals = query->goalCount();
        for (uint64_t g = query->nextGoalInUse(0); g < goals; g = query->nextGoalInUse(g + 1)) {
            DUVCBFSolverGoal* goal = query->goalAtIndex(g);
            // A compact branch to ask is made a goal for it, and goes compact again afterwards.
            BUXTRef<DUVCBFSolverGoal> parent;
            if (!goal) {
                DUVTBFSolverGoalList::Waiting branch;
                if (!query->waitingAtIndex(g, &branch) || branch.mCut || branchLabel(branch)->compareTo(label) != 0 ||
                    !asks(branch.mJoins))
                    continue;
                goal = wakeBranch(query, g, &parent);
            }
            if (!goal || !pending(goal) || goal->iCutted) continue;
            BUXTRef<DUVCBFSolverGoal> held = BUXTRef<DUVCBFSolverGoal>::retain(goal);
            BUXCString* asked = pendingLabel(goal);
            if (!asked || asked->compareTo(label) != 0) continue;
            DUVCQuery* again = nullptr;
            for (uint64_t p = 0; p < joined; ++p) {
                auto* provider = static_cast<BUXCGuid*>(providers->fetchAtIndex(p));
                if (stamps[p] != 0 && stamps[p] <= goal->iQueriedJoins) continue;
                if (!again) again = pendingQuery(record, query, goal);
                if (provider && again) record->owner->bfInquireTarget(again, provider);
            }
            if (parent) compactBranch(query, goal, parent.get(), 2);
        }
    });
    for (auto& query : woken)
        if (query->iFiled) compactStart(record, query.get(), 2);
}

bool DUVFBFSolverRevoke(DUVTBFSolverPrivate* record, DUVCContext* context) {
    if (!context) return true;
    auto* query = record->contexts.fetch(context);
    if (!query) return true;
    dropAsker(record, query, context);
    return true;
}

void DUVFBFSolverDiscardQuery(DUVTBFSolverPrivate* record, DUVCQuery* incoming) {
    if (!incoming || !incoming->context()) return;
    auto* query = record->contexts.fetch(incoming->context());
    if (!query) return;
    dropAsker(record, query, incoming->context());
}

bool DUVFBFSolverUncoverQuery(DUVTBFSolverPrivate* record, DUVCQuery** out, DUVCContext* context) {
    if (!context) return false;
    auto* query = record->contexts.fetch(context);
    if (!query) return false;
    if (out) {
        size_t f = query->iFollowers.empty() ? 0 : followerOf(query, context);
        *out = f < query->iFollowers.size() ? query->iFollowers[f].mQuery.get() : query->iQuery.get();
    }
    return true;
}

// --- shared solvings ---

namespace {

// The position of the first term of the list that is the same variable as the one at `index`
// (the variable at `index` itself when it is the first).
uint64_t firstOfVariable(DUVCList* terms, uint64_t index) {
    DUVCVariable* v = terms->fetchAtIndex(index)->asVariable();
    for (uint64_t i = 0; i < index; ++i) {
        DUVCVariable* w = terms->fetchAtIndex(i)->asVariable();
        if (w && w->pinning() == v->pinning() && w->label()->compareTo(v->label()) == 0) return i;
    }
    return index;
}

// Whether a predicate's terms are each ground or a plain variable, two different variables never
// sharing a name: the only shapes whose sameness is checked here.
bool shareableShape(DUVCPredicate* predicate) {
    if (predicate->ancillary()) return false;
    DUVCList* terms = predicate->terms();
    uint64_t count = terms->count();
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        if (!term) return false;
        if (term->isFinal()) continue;
        DUVCVariable* v = term->asVariable();
        if (!v || v->constraint()) return false;
        for (uint64_t j = 0; j < i; ++j) {
            DUVCVariable* w = terms->fetchAtIndex(j)->asVariable();
            if (w && w->label()->compareTo(v->label()) == 0 && w->pinning() != v->pinning()) return false;
        }
    }
    return true;
}

bool sameGround(DUVBTerm* a, DUVBTerm* b) {
    if (a->ttid() != b->ttid() || !DUVFTermEquals(a, b)) return false;
    // Numbers of different kinds within the epsilon are equal terms but print differently.
    BUXCString* x = a->toString();
    BUXCString* y = b->toString();
    return x && y && x->compareTo(y) == 0;
}

}  // namespace

bool DUVFBFSolverSameQuestion(DUVCPredicate* a, DUVCPredicate* b) {
    if (a == b) return true;
    if (!a || !b || a->flags() != b->flags() || !shareableShape(a) || !shareableShape(b)) return false;
    if (a->label()->compareTo(b->label()) != 0 || !DUVFTermEquals(a->limit(), b->limit())) return false;
    DUVCList* x = a->terms();
    DUVCList* y = b->terms();
    uint64_t count = x->count();
    if (y->count() != count) return false;
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* s = x->fetchAtIndex(i);
        DUVBTerm* t = y->fetchAtIndex(i);
        bool free = !s->isFinal();
        if (free != !t->isFinal()) return false;
        if (free ? firstOfVariable(x, i) != firstOfVariable(y, i) : !sameGround(s, t)) return false;
    }
    return true;
}

size_t DUVTBFSolverShareTable::Hash::operator()(const Key& key) const {
    DUVCPredicate* predicate = key.mPredicate;
    size_t hash = predicate->label()->hashCode() ^ (reinterpret_cast<uintptr_t>(key.mRoot) >> 4);
    DUVCList* terms = predicate->terms();
    uint64_t count = terms->count();
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        size_t part = term->isFinal() ? term->hashCode() : 0x9e3779b9u + static_cast<size_t>(firstOfVariable(terms, i));
        hash = hash * 31u + part;
    }
    return hash;
}

DUVCBFSolverQuery* DUVTBFSolverShareTable::fetch(BUXCGuid* root, DUVCPredicate* predicate) const {
    if (!root || !predicate || iMap.empty() || !shareableShape(predicate)) return nullptr;
    auto found = iMap.find(Key{root, predicate});
    return found == iMap.end() ? nullptr : found->second.get();
}

bool DUVTBFSolverShareTable::store(DUVCBFSolverQuery* record) {
    if (!record || !record->iRoot || !record->iPredicate || record->iShared || !shareableShape(record->iPredicate.get()))
        return false;
    try {
        if (!iMap.emplace(Key{record->iRoot.get(), record->iPredicate.get()},
                          BUXTRef<DUVCBFSolverQuery>::retain(record))
                 .second)
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    record->iShared = true;
    return true;
}

void DUVTBFSolverShareTable::remove(DUVCBFSolverQuery* record) {
    if (!record || !record->iShared) return;
    record->iShared = false;
    ++iChanges;
    auto found = iMap.find(Key{record->iRoot.get(), record->iPredicate.get()});
    if (found == iMap.end() || found->second.get() != record) return;
    BUXTRef<DUVCBFSolverQuery> held = std::move(found->second);
    iMap.erase(found);
}

void DUVTBFSolverShareTable::clear() {
    decltype(iMap) gone;
    gone.swap(iMap);
    for (auto& entry : gone) entry.second->iShared = false;
    ++iChanges;
}
