// Sub-queries: a goal's sub-query made; a demand's sub-queries gathered by label to go out
// together, then routed (the branches made without a goal placed then); the lone sub-query; and a
// goal's pending sub-query made again when it is withdrawn or asked again.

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
#include "reasoning/unify/substitute_parts.h"
#include "reasoning/unify/toolbox_depth.h"
#include "reasoning/unify/unify.h"
#include "reasoning/solver/solving_records.h"
#include "reasoning/solver/solving_frames.h"
#include "reasoning/solver/solving_inquiries.h"
#include "reasoning/solver/solving_branches.h"
#include "reasoning/solver/solving_climb.h"
#include "reasoning/solver/premise_terms.h"

using namespace duv_solving;

namespace duv_solving {

// A premise made on new terms as DUVFSubstitutePredicate makes it: the same label, limit, flags
// and cache. Held for the caller, not by the release pool: the sub-query asked by it holds it at
// once.
static BUXTRef<DUVCPredicate> premiseOnTerms(DUVCPredicate* premise, DUVCList* terms) {
    DUVCPredicate* made = DUVCPredicate::alloc();
    if (made) made = made->initWithLabel_terms_andLimit_andFlags_ancillary(premise->label(), terms, premise->limit(),
                                                                         premise->flags(), nullptr);
    if (made) made->setPcache(premise->pcache());
    return BUXTRef<DUVCPredicate>::adopt(made);
}

// Whether premiseListOnBindings substitutes the premise's terms itself: a premise without a frame,
// with a final limit, whose terms are not final.
[[gnu::always_inline]] static inline bool substitutesTerms(DUVCVariables* bindings, DUVCPredicate* premise) {
    if (!bindings || premise->ancillary()) return false;
    DUVBTerm* limit = premise->limit();
    DUVCList* pattern = premise->terms();
    // The shared default limit is final: told without the call.
    return limit && pattern && (limit == DUVFPredicateDefaultLimit() || limit->isFinal()) && !pattern->isFinal();
}

BUXTRef<DUVCList> premiseListOnBindings(DUVTTermSources* sources, DUVCVariables* bindings, DUVCPredicate* premise) {
    if (!substitutesTerms(bindings, premise)) return nullptr;
    // Nested as the substitution would nest: the list's own call, then each element's, where a
    // final value taken as it is wants room for one more. Nearer the limit it is left to the
    // substitution, which fails where it fails.
    DUVTToolboxDepth listDepth;
    {
        DUVTToolboxDepth elementDepth;
        if (!DUVTToolboxDepth::roomForOne()) return nullptr;
    }
    bool changed = false;
    BUXTRef<DUVCList> terms = termsOnBindings(sources, bindings, premise->terms(), &changed);
    if (!terms || !changed) return nullptr;
    return terms;
}

// A rule's first-premise plan: where each term of the rule's first premise comes from, given the
// rule's head. Packed in 64 bits: bit 0, worked out; bit 1, a plan was made; bits 4-7, the
// premise's count of terms; then four bits per term: the head's place (0 to 7) whose variable the
// term is, kFirstPlanOwn for a variable of the premise's own, kFirstPlanFinal for a final term
// taken as it is.
static constexpr uint64_t kFirstPlanKnown = 1;
static constexpr uint64_t kFirstPlanMade = 2;
// Bit 2: the premise has the head's count of terms, each the head's variable at its own place or
// a variable of the premise's own, no two of them alike (`#r(:x, :y) :- #a(:x, :z), ...`). Asked
// atoms and distinct variables at the very places, the query's terms are the premise's terms but
// for the names of their variables.
static constexpr uint64_t kFirstPlanAsAsked = 4;
static constexpr uint64_t kFirstPlanOwn = 8;
static constexpr uint64_t kFirstPlanFinal = 9;
static constexpr uint64_t kFirstPlanTermsMax = 8;

// Works the plan out. A plan is made for a premise asked of a label (not built in), without a
// frame, with a final limit, of a few terms, not all final, each final or a variable without a
// constraint, pinning or wildcard; and a head of at most eight terms.
static uint64_t workOutFirstPlan(DUVCPrototype* rule) {
    DUVCList* entry = rule->entrypoint();
    DUVCPredicates* premises = rule->predicates();
    if (!entry || !premises || premises->count() == 0 || entry->count() > kFirstPlanTermsMax) return kFirstPlanKnown;
    DUVCPredicate* premise = premises->fetchAtIndex(0);
    DUVBTerm* limit = premise ? premise->limit() : nullptr;
    DUVCList* pattern = premise ? premise->terms() : nullptr;
    if (!limit || !pattern || premise->ancillary() || premise->isBuiltin() || !limit->isFinal() ||
        pattern->isFinal())
        return kFirstPlanKnown;
    uint64_t count = pattern->count();
    if (count == 0 || count > kFirstPlanTermsMax) return kFirstPlanKnown;
    uint64_t plan = kFirstPlanKnown | kFirstPlanMade | (count << 4);
    bool asAsked = count == entry->count();
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = pattern->fetchAtIndex(i);
        if (!term) return kFirstPlanKnown;
        uint64_t from = kFirstPlanFinal;
        if (!term->isFinal()) {
            DUVCVariable* variable = term->asVariable();
            if (!variable || variable->constraint() || variable->pinning() != 0 || variable->isWildcard() ||
                !variable->label())
                return kFirstPlanKnown;
            for (uint64_t j = 0; j < i && asAsked; ++j) {
                DUVCVariable* before = pattern->fetchAtIndex(j)->asVariable();
                if (before && before->label()->compareTo(variable->label()) == 0) asAsked = false;
            }
            from = kFirstPlanOwn;
            for (uint64_t k = 0, n = entry->count(); k < n; ++k) {
                DUVBTerm* head = entry->fetchAtIndex(k);
                DUVCVariable* named = head ? head->asVariable() : nullptr;
                if (!named || !named->label()) return kFirstPlanKnown;
                if (named->label()->compareTo(variable->label()) == 0) {
                    from = k;
                    break;
                }
            }
        }
        if (from != kFirstPlanOwn && from != i) asAsked = false;
        plan |= from << (8 + 4 * i);
    }
    return asAsked ? plan | kFirstPlanAsAsked : plan;
}

// Whether the asked terms may stand for the premise's (a plan kFirstPlanAsAsked): an atom where
// the plan takes the head's term at that place, and elsewhere variables without a constraint, no
// two of them alike. The premise's terms would be the same atoms with fresh variables, no two
// alike, at the same places: the same question of the fact holder, with other names.
static bool askedStandsFor(uint64_t plan, DUVCList* asked, DUVBTerm* const* given, uint64_t places) {
    DUVCVariable* variables[kFirstPlanTermsMax];
    for (uint64_t i = 0; i < places; ++i) {
        if (given[i]) {
            if (((plan >> (8 + 4 * i)) & 0xf) != i) return false;
            variables[i] = nullptr;
            continue;
        }
        DUVBTerm* term = asked->fetchAtIndex(i);
        if (term->ttid() != kDUVTtidVariable) return false;
        auto* variable = static_cast<DUVCVariable*>(term);
        if (variable->constraint() || variable->isWildcard() || !variable->label()) return false;
        for (uint64_t j = 0; j < i; ++j)
            if (variables[j] && (variables[j] == variable || variables[j]->sharesName(variable))) return false;
        variables[i] = variable;
    }
    return true;
}

BUXTRef<DUVCList> firstPremiseListOnEntry(DUVCPrototype* rule, DUVCList* asked, DUVCVariables* bindings) {
    uint64_t plan = rule->firstPlan();
    if (plan == 0) {
        plan = workOutFirstPlan(rule);
        rule->noteFirstPlan(plan);
    }
    if (!(plan & kFirstPlanMade) || !bindings) return nullptr;
    DUVCPredicate* premise = rule->predicates()->fetchAtIndex(0);
    // A premise found built in meanwhile is stepped as such.
    if (premise->isBuiltin()) return nullptr;
    // The binding took the asked atoms (symbols, numbers, strings) and left variables unbound:
    // the table holds one binding per atom, or the binding stopped short and the premise is
    // substituted from what it holds.
    uint64_t places = asked->count();
    uint64_t atoms = 0;
    DUVBTerm* given[kFirstPlanTermsMax];
    for (uint64_t k = 0; k < places; ++k) {
        DUVBTerm* term = asked->fetchAtIndex(k);
        uint32_t kind = term->ttid();
        bool atom = kind == kDUVTtidSymbol || kind == kDUVTtidNumber || kind == kDUVTtidString;
        given[k] = atom ? term : nullptr;
        atoms += atom ? 1 : 0;
    }
    if (bindings->count() != atoms) return nullptr;
    // Nested as the substitution would nest (premiseListOnBindings).
    DUVTToolboxDepth listDepth;
    {
        DUVTToolboxDepth elementDepth;
        if (!DUVTToolboxDepth::roomForOne()) return nullptr;
    }
    // Each level of a recursion asks its rules' first premise so: no list or fresh variable made.
    if ((plan & kFirstPlanAsAsked) && gDUVBFSolverFastPaths.mAskedTerms && askedStandsFor(plan, asked, given, places))
        return BUXTRef<DUVCList>::retain(asked);
    DUVCList* pattern = premise->terms();
    uint64_t count = (plan >> 4) & 0xf;
    DUVBTerm* terms[kFirstPlanTermsMax];
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t from = (plan >> (8 + 4 * i)) & 0xf;
        DUVBTerm* term = pattern->fetchAtIndex(i);
        if (from == kFirstPlanFinal) {
            terms[i] = term;
            continue;
        }
        DUVBTerm* value = from < places ? given[from] : nullptr;
        if (value) {
            if (!value->isFinal()) return nullptr;
            terms[i] = value;
            continue;
        }
        // Unbound: the fresh variable the table keeps for the name.
        DUVBTerm* fresh = bindings->freshVariableForLabel(static_cast<DUVCVariable*>(term)->label());
        if (!fresh) return nullptr;
        terms[i] = fresh;
    }
    DUVCList* made = DUVCList::alloc();
    if (made) made = made->initWithTerms_length(terms, count);
    return BUXTRef<DUVCList>::adopt(made);
}

bool stepFirstOnEntry(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCList* asked,
                      DUVTBFSolverStep* step) {
    BUXTRef<DUVCList> terms = firstPremiseListOnEntry(goal->rule(), asked, goal->bindings());
    if (!terms) return false;
    *step = sendSubQueryOnTerms(record, query, goal, goal->premiseAt(0), terms.get()) ? kDUVStepGoing : kDUVStepFailed;
    return true;
}

BUXTRef<DUVCPredicate> premiseOnBindings(DUVTTermSources* sources, DUVCVariables* bindings, DUVCPredicate* premise) {
    BUXTRef<DUVCList> terms = premiseListOnBindings(sources, bindings, premise);
    return terms ? premiseOnTerms(premise, terms.get()) : nullptr;
}

void fileRoot(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, BUXCString* label) {
    if (!query->rootFiled() && query->root() && query->isFiled())
        query->setRootFiled(record->owner->bfFileRoot(query->root(), query->guid(), label));
}

DUVTQueriesEntry partsEntry(DUVCBFSolverQuery* query, uint64_t index, DUVCPredicate* q, float left) {
    DUVTQueriesEntry entry;
    entry.mPredicate = BUXTRef<DUVCPredicate>::retain(q);
    entry.mGuid = query->guid();
    entry.mIndex = static_cast<uint32_t>(index);
    entry.mTTL = left;
    return entry;
}

// The sub-query of a goal's premise (its substitution q) as sendSubQuery sends it, held for the
// caller, not by the release pool (the goal and the message hold it at once). Its time left is
// read from the turn's clock, which also stamps it, so that its stamp plus its time to live is the
// record's deadline, and a burst of sub-queries reads the clock once. Nothing when no time is left
// or memory runs out.
static BUXTRef<DUVCQuery> freshSubQuery(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCPredicate* q) {
    float left = timeLeft(query);
    if (!(left > 0.0f)) return nullptr;
    DUVCContext* context = DUVCContext::alloc();
    if (context)
        context = context->initWithGuid_andCode(query->guid(),
                                                BUXTCode::make(static_cast<uint32_t>(goal->index()), 0, 0));
    BUXTRef<DUVCContext> held = BUXTRef<DUVCContext>::adopt(context);
    if (!held) return nullptr;
    DUVCQuery* sub = DUVCQuery::alloc();
    if (sub) sub = sub->initWithPredicate_context_andTTL(q, held.get(), left);
    return BUXTRef<DUVCQuery>::adopt(sub);
}

// Puts a join's branch made without a goal at its position, once its sub-query was routed with
// the label's count of joins `joins`: as its answer alone where its page takes it, else as a
// compact entry of its own. Nothing where the position was taken meanwhile or is gone (the
// record's goals were let go).
void placeWaiting(DUVTBFSolverInquiries::Placed& placed, uint64_t joins) {
    DUVCBFSolverQuery* query = placed.mRecord;
    uint64_t index = placed.mIndex;
    if (index >= query->goalCount() || !query->emptyAtIndex(index)) return;
    // The entry takes over the reference to the answer (a fact whose count the holder's worker
    // shares).
    if (query->placeAnswerAtIndex(index, placed.mParent, placed.mAnswer.get(), joins, placed.mBound, true)) {
        placed.mAnswer.detach();
        if (placed.mCut) query->cutWaitingAtIndex(index);
        return;
    }
    // Else an entry of its own, naming where its bindings come from in a layout the record
    // shares, or keeping them itself.
    const DUVTBFSolverGoalList::Bound& bound = placed.mBound;
    DUVTWaitingBranch* branch = nullptr;
    if (std::all_of(bound.mFrom, bound.mFrom + bound.mCount, [](uint8_t at) { return at < 32; })) {
        DUVTBranchLayout wanted;
        wanted.mCount = bound.mCount;
        std::copy(bound.mKeys, bound.mKeys + bound.mCount, wanted.mKeys);
        std::copy(bound.mFrom, bound.mFrom + bound.mCount, wanted.mFrom);
        branch = laidOutBranch(query, wanted, 1);
        wanted.mCount = 0;  // the keys are not its own
    }
    if (!branch) {
        branch = DUVTWaitingBranch::make(bound.mCount);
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
    }
    placed.mParent->retain();
    branch->mParent = placed.mParent;
    branch->mAnswer = placed.mAnswer.detach();
    branch->mJoins = joins;
    query->placeBranchAtIndex(index, branch);
    if (placed.mCut) query->cutWaitingAtIndex(index);
}

// The sub-queries a demand gathers for a label have room for this many from the first.
constexpr size_t kDUVBFSolverGatherRoom = 8;

// Routes a label's gathered entries (at least one), and tells each, by its number, the label's
// count of joins and whether a fact holder asked by a call answered it in full. In order of preference: asked here, of a fact holder by a call; else sent as a
// set; else as queries made whole, together; else each alone. `spareRoom`: where the holder took
// them by the call, the entries' room is kept for the next demand's gathering.
template <class Tell>
static void routeGathered(DUVTBFSolverPrivate* record, BUXCString* label, std::vector<DUVTQueriesEntry>& entries,
                          Tell&& tell, bool spareRoom) {
    uint64_t n = entries.size();
    DUVTBFSolverHost* host = record->owner;
    // The entries' times to live were read from the turn's clock, which stamps the set too. A
    // single entry goes as a set as well: its providers take it as they take several (a plain
    // holder without a query object), and its reply comes back as lean as it went. The set is not
    // left to the release pool: it is done with soon (at once when asked by a call), and is freed
    // while its cache lines are warm rather than with thousands of others at the item's end.
    double stamp = TUJFTurnNowInS();
    uint64_t joins = 0;
    uint64_t whole = 0;
    // Asked here, a fact holder takes the entries as they are, with no set made for them; their
    // room is then kept for the next demand's gathering.
    if (host->bfAskHere(label, entries, stamp, &joins, &whole)) {
        entries.clear();
        if (spareRoom && entries.capacity() <= kDUVBFSolverGatherRoom) record->spareInquiries.keepEntriesRoom(entries);
        for (uint64_t i = 0; i < n; ++i) tell(i, joins, i < whole);
        return;
    }
    // They go as messages: a solver among the providers looks their records' roots up.
    DUVFBFSolverFileRoots(record, label, entries.data(), n);
    DUVCQueries* made = DUVCQueries::alloc();
    BUXTRef<DUVCQueries> set =
        BUXTRef<DUVCQueries>::adopt(made ? made->initWithLabel_entries_stamp(label, std::move(entries), stamp) : nullptr);
    if (!set) return;
    if (host->bfInquireSet(set.get(), &joins)) {
        for (uint64_t i = 0; i < n; ++i) tell(i, joins, false);
        return;
    }
    // The queries made whole, for a host that takes only those, or each alone.
    if (n > 1) {
        BUXCObjectArray* made = BUXCObjectArray::alloc();
        if (made) made = made->initWithCapacity(n);
        BUXTRef<BUXCObjectArray> queries = BUXTRef<BUXCObjectArray>::adopt(made);
        for (uint64_t i = 0; queries && i < n; ++i) {
            BUXTRef<DUVCQuery> query = set->makeQueryAtIndex(i);
            if (!query || queries->append(query.get()) != kBUXStatusOK) queries = nullptr;
        }
        if (queries && host->bfInquireAll(label, queries.get(), &joins)) {
            for (uint64_t i = 0; i < n; ++i) tell(i, joins, false);
            return;
        }
    }
    for (uint64_t i = 0; i < n; ++i) {
        joins = 0;
        BUXTRef<DUVCQuery> query = set->makeQueryAtIndex(i);
        if (query) host->bfInquire(query.get(), &joins);
        tell(i, joins, false);
    }
}

void sendInquiries(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries& inquiries) {
    // Only a label whose sub-queries travel together gathers any.
    if (!inquiries.together()) return;
    // Taken out first: the host may move or drop `inquiries` while they go.
    DUVTBFSolverInquiries::Gathered going;
    inquiries.takeGathered(&going);
    BUXTRef<BUXCString> label = BUXTRef<BUXCString>::retain(inquiries.label());
    // The lists, emptied, are kept for the next demand's gathering once every branch below took
    // its position.
    struct KeepRoom {
        DUVTBFSolverInquiries& mSpare;
        DUVTBFSolverInquiries::Gathered& mGoing;
        ~KeepRoom() { mSpare.keepRoomOf(mGoing); }
    } keepRoom{record->spareInquiries, going};
    uint64_t n = going.mQueries.size();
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
    } rest{going.mPlaced, nextPlaced};
    // Each entry told the label's count of joins: its goal, its branch made without a goal (which
    // takes its position now), or its compact start.
    auto tell = [&](uint64_t i, uint64_t joins, bool whole) {
        if (DUVCBFSolverGoal* goal = going.mGoals[i].get()) {
            goal->setQueriedJoins(joins);
            if (whole) goal->noteAnsweredHere();
        } else if (nextPlaced < going.mPlaced.size() && going.mPlaced[nextPlaced].mEntry == i) {
            placeWaiting(going.mPlaced[nextPlaced], joins);
            ++nextPlaced;
        } else if (nextWait < going.mWaits.size()) {
            if (DUVTForwardWait* wait = record->waits.fetch(going.mWaits[nextWait].data())) wait->mJoins = joins;
            ++nextWait;
        }
    };
    routeGathered(record, label.get(), going.mQueries, tell, true);
}

// The lone sub-query is a label's entry of one: it goes as sendInquiries sends such an entry.
void sendLone(DUVTBFSolverPrivate* record) {
    if (!record->lone.isSet()) return;
    DUVTBFSolverLone::Taken lone = record->lone.take();
    record->lastInquiries = 1;
    bool told = false;
    routeGathered(record, lone.mLabel.get(), lone.mEntries, [&](uint64_t, uint64_t joins, bool) {
        placeWaiting(lone.mPlaced, joins);
        told = true;
    }, false);
    // One that could not be routed waits all the same, as a set's branches do.
    if (!told) placeWaiting(lone.mPlaced, 0);
    record->lone.keepRoom(lone.mEntries);
}

bool gatherLone(DUVTBFSolverPrivate* record, BUXCString* label, DUVTQueriesEntry&& entry,
                DUVTBFSolverInquiries::Placed&& placed) {
    return mayGoLone(record) && record->lone.keep(label, std::move(entry), std::move(placed));
}

void spreadLone(DUVTBFSolverPrivate* record) {
    if (!record->lone.isSet()) return;
    DUVTBFSolverLone::Taken lone = record->lone.take();
    DUVTQueriesEntry entry = std::move(lone.mEntries.back());
    record->lone.keepRoom(lone.mEntries);
    // The entry it would have been: the spare lists taken, the label judged to travel together.
    DUVTBFSolverInquiries* inquiries = nullptr;
    try {
        record->inquiries.push_back(std::move(record->spareInquiries));
        inquiries = &record->inquiries.back();
        inquiries->nameLabel(lone.mLabel.get(), true);
    } catch (const std::bad_alloc&) {
    }
    if (inquiries && gatherEntry(record, inquiries, nullptr, std::move(entry), nullptr, &lone.mPlaced)) return;
    // No room to gather it: its branch waits all the same, as one whose set could not be routed.
    placeWaiting(lone.mPlaced, 0);
}

DUVTBFSolverInquiries* togetherInquiries(DUVTBFSolverPrivate* record, BUXCString* label) {
    if (!record->demands.underWay()) return nullptr;
    spreadLone(record);
    for (auto& each : record->inquiries)
        if (DUVFSameLabel(each.label(), label)) return each.together() ? &each : nullptr;
    bool together = record->owner->bfInquiresTogether(label);
    // The entry takes the spare lists with their room (all empty), and the spare is left with
    // none. A label whose sub-queries go one by one (the solver's own, answered in place) gathers
    // nothing: its entry, with no lists, only says so for the rest of the demand.
    try {
        if (together)
            record->inquiries.push_back(std::move(record->spareInquiries));
        else
            record->inquiries.emplace_back();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    DUVTBFSolverInquiries& made = record->inquiries.back();
    made.nameLabel(label, together);
    return together ? &made : nullptr;
}

}  // namespace duv_solving

// --- a label's gathering ---

[[gnu::always_inline]] inline void DUVTBFSolverInquiries::append(DUVTQueriesEntry&& entry) {
    DUVFHoldOncePerRun(iLists.mGuids, entry.mGuid);
    DUVFHoldOncePerRun(iLists.mKeepers, entry.mKeeper);
    iLists.mQueries.push_back(std::move(entry));
}

// Inlined into gatherEntry, their one caller, as the gathering was before it had methods.
[[gnu::always_inline]] inline bool DUVTBFSolverInquiries::gather(DUVCBFSolverGoal* goal, const uint8_t* wait,
                                                                 DUVTQueriesEntry&& entry) {
    try {
        iLists.mGoals.push_back(BUXTRef<DUVCBFSolverGoal>::retain(goal));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!goal) {
        std::array<uint8_t, 16> bytes;
        std::memcpy(bytes.data(), wait, 16);
        try {
            iLists.mWaits.push_back(bytes);
        } catch (const std::bad_alloc&) {
            iLists.mGoals.pop_back();
            return false;
        }
    }
    try {
        append(std::move(entry));
    } catch (const std::bad_alloc&) {
        iLists.mGoals.pop_back();
        if (!goal) iLists.mWaits.pop_back();
        return false;
    }
    return true;
}

[[gnu::always_inline]] inline bool DUVTBFSolverInquiries::gather(Placed* placed, DUVTQueriesEntry&& entry,
                                                                 size_t room) {
    try {
        // A reply's answers come in blocks (a fact holder's eight): room for a block at once
        // instead of growing one entry at a time in every demand. The entries go with the message,
        // which keeps their room: room for one block. The other lists stay, and take room for as
        // many as the last set had.
        if (iLists.mQueries.empty()) {
            iLists.mQueries.reserve(kDUVBFSolverGatherRoom);
            iLists.mGoals.reserve(room);
            iLists.mPlaced.reserve(room);
        }
        // Held before the branch is gathered. Should a step below fail, the hold only keeps its
        // object until the set goes.
        DUVFHoldOncePerRun(iLists.mRecords, placed->mRecord);
        DUVFHoldOncePerRun(iLists.mParents, placed->mParent);
        placed->mEntry = iLists.mQueries.size();
        iLists.mPlaced.push_back(std::move(*placed));
        try {
            iLists.mGoals.emplace_back();
            try {
                append(std::move(entry));
            } catch (const std::bad_alloc&) {
                iLists.mGoals.pop_back();
                throw;
            }
        } catch (const std::bad_alloc&) {
            *placed = std::move(iLists.mPlaced.back());
            iLists.mPlaced.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

namespace {
template <class T>
void emptyInto(std::vector<T>& list, std::vector<T>& spare) {
    list.clear();
    if (list.capacity() > spare.capacity()) spare.swap(list);
}
}  // namespace

void DUVTBFSolverInquiries::keepRoomOf(Gathered& gone) {
    // The branches first: their records and parents are held until then.
    emptyInto(gone.mPlaced, iLists.mPlaced);
    emptyInto(gone.mRecords, iLists.mRecords);
    emptyInto(gone.mParents, iLists.mParents);
    emptyInto(gone.mGoals, iLists.mGoals);
    emptyInto(gone.mWaits, iLists.mWaits);
    emptyInto(gone.mGuids, iLists.mGuids);
    emptyInto(gone.mKeepers, iLists.mKeepers);
}

namespace duv_solving {

// Sends a label's gathered sub-queries once they fill a set. The host may answer them at once and
// keep the replies, to be handled before the demand ends. So where nothing else is gathered, every
// branch noted so far waits on a sub-query that went out, and goes compact now, as it would before
// routed replies came. (A branch still a goal when its answer comes stays one, held as the parent
// of the branch that answer makes.)
static void sendFull(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries* inquiries) {
    sendInquiries(record, *inquiries);
    for (const auto& each : record->inquiries)
        if (!each.empty()) return;
    compactBranches(record);
}

bool gatherEntry(DUVTBFSolverPrivate* record, DUVTBFSolverInquiries* inquiries, DUVCBFSolverGoal* goal,
                 DUVTQueriesEntry&& entry, const uint8_t* wait, DUVTBFSolverInquiries::Placed* placed) {
    bool gathered = placed ? inquiries->gather(placed, std::move(entry),
                                               std::max<size_t>(kDUVBFSolverGatherRoom, record->lastInquiries))
                           : inquiries->gather(goal, wait, std::move(entry));
    if (!gathered) return false;
    if (inquiries->size() >= kDUVBFSolverInquiriesMax) sendFull(record, inquiries);
    return true;
}

bool gatherInquiry(DUVTBFSolverPrivate* record, DUVCBFSolverGoal* goal, DUVCQuery* sub,
                   const uint8_t* wait) {
    DUVTBFSolverInquiries* inquiries = togetherInquiries(record, sub->label());
    if (!inquiries) return false;
    DUVTQueriesEntry entry;
    entry.mQuery = BUXTRef<DUVCQuery>::retain(sub);
    return gatherEntry(record, inquiries, goal, std::move(entry), wait);
}

bool asksOwnLabel(DUVTBFSolverPrivate* record, DUVCPredicate* q) {
    BUXCString* own = record->owner->bfLabel();
    BUXCString* label = q->label();
    return own && label && DUVFSameLabel(own, label);
}

// A sub-query of the record was not sent for lack of time: its question is told it was cut short,
// so that it is given up at its time to live instead of settling with answers missing. False.
static bool cutShort(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    if (query->root()) record->owner->bfOutOfTime(query->root());
    return false;
}

// The position follows the entry (DUVTAskedOnce): the answers the leader had are kept by the host
// to be handed over before the demand's drain ends, and those it has later are handed on as they
// come. False, following nothing, where the host keeps nothing or memory runs out.
static bool followEntry(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVTAskedOnce* asked,
                        DUVTAskedOnce::Asked* entry, uint64_t position) {
    if (!asked->follow(entry, position)) return false;
    if (!entry->mAnswers.empty()) {
        BUXCObjectArray* made = BUXCObjectArray::alloc();
        if (made) made = made->initWithCapacity(entry->mAnswers.size());
        BUXTRef<BUXCObjectArray> answers = BUXTRef<BUXCObjectArray>::adopt(made);
        for (const auto& answer : entry->mAnswers)
            if (answers && answers->append(answer.get()) != kBUXStatusOK) answers = nullptr;
        if (!answers || !record->owner->bfKeepShared(query, position, answers.get())) {
            asked->unfollow(entry);
            return false;
        }
    }
    return true;
}

// The goal follows the entry in place of asking (followEntry); false where it cannot.
static bool goalFollows(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                        DUVTAskedOnce::Asked* entry) {
    if (!entry || !followEntry(record, query, query->askedOnce(), entry, goal->index())) return false;
    goal->noteAskedUnkept();
    goal->setQueriedJoins(entry->mJoins);
    return true;
}

// Where another goal of the record sent the same sub-query alone, the goal follows it.
static bool followAsked(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                        DUVCPredicate* q, uint32_t hash) {
    DUVTAskedOnce* asked = query->askedOnce();
    return asked && goalFollows(record, query, goal, asked->find(q, hash));
}

// Sub-queries gathered to travel together are shared as those sent alone are (followAsked), by
// what they ask: the premise `shape` asked by `terms`. Gathered, the label was judged in this turn
// to be heard by nobody but its providers. A leader gathered is found before it goes, so its
// followers are never asked again themselves, not even of a provider that joins later: the
// leader is, and hands them its answers.
constexpr uint64_t kDUVFollowersAskNothing = UINT64_MAX >> 2;

static DUVTAskedOnce::Asked* gatheredAsked(DUVCBFSolverQuery* query, DUVCPredicate* shape, DUVCList* terms) {
    DUVTAskedOnce* asked = query->askedOnce();
    uint32_t hash = 0;
    if (!asked || asked->empty() || !DUVFAskedOnceHashOf(shape, terms, &hash)) return nullptr;
    return asked->find(shape, terms, hash);
}

bool followGathered(DUVTBFSolverPrivate* record, DUVCPredicate* shape, DUVCList* terms,
                    DUVTBFSolverInquiries::Placed& placed) {
    DUVCBFSolverQuery* query = placed.mRecord;
    if (asksOwnLabel(record, shape)) return false;
    DUVTAskedOnce::Asked* entry = gatheredAsked(query, shape, terms);
    if (!entry || !followEntry(record, query, query->askedOnce(), entry, placed.mIndex)) return false;
    placeWaiting(placed, entry->mJoins);
    return true;
}

void leadGathered(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCPredicate* shape, DUVCList* terms,
                  uint64_t position) {
    uint32_t hash = 0;
    if (asksOwnLabel(record, shape) || !DUVFAskedOnceHashOf(shape, terms, &hash)) return;
    if (!query->mayAskOnce()) return;
    DUVTAskedOnce* asked = query->makeAskedOnce();
    if (asked && !asked->find(shape, terms, hash)) asked->lead(shape, terms, hash, position, kDUVFollowersAskNothing);
}

// sendSubQuery and sendSubQueryOnTerms: `q` the premise substituted; or nothing, with the premise
// `shape` substituted as `terms`. Every look at the time left that finds none tells the question:
// the turn's clock is read afresh every so many uses, so time may run out between the first look
// and a later one.
static bool sendSubQueryOf(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                           DUVCPredicate* q, DUVCPredicate* shape, DUVCList* terms) {
    // A question given up asks nothing more, as if its time had run out.
    if (givenUp(record, query)) return false;
    // A sub-query with no time left is not sent: the question is told it was cut short.
    if (!(timeLeft(query) > 0.0f)) return cutShort(record, query);
    bool start = forwardStart(query);
    DUVCPredicate* asked = q ? q : shape;
    if (start || !asksOwnLabel(record, asked)) {
        // The goal keeps no query: where the sub-queries travel together, it goes as its parts.
        if (DUVTBFSolverInquiries* inquiries = togetherInquiries(record, asked->label())) {
            // What another goal of the record asked among the gathered ones already: followed.
            DUVCList* askedTerms = q ? q->terms() : terms;
            if (!start && goalFollows(record, query, goal, gatheredAsked(query, asked, askedTerms))) return true;
            float left = timeLeft(query);
            if (!(left > 0.0f)) return cutShort(record, query);
            goal->noteAskedUnkept();
            DUVTQueriesEntry entry = partsEntry(query, goal->index(), q, left);
            if (!q) {
                // The premise stands for the predicate (the goal the set holds keeps it until the
                // set holds it as its shape), and the terms keep themselves.
                entry.mShape = shape;
                entry.mTerms = terms;
                entry.mKeeper = terms;
                entry.takeItems(terms);
            }
            if (gatherEntry(record, inquiries, goal, std::move(entry))) {
                if (!start) leadGathered(record, query, asked, askedTerms, goal->index());
                return true;
            }
        }
    }
    BUXTRef<DUVCPredicate> made;
    if (!q) {
        made = premiseOnTerms(shape, terms);
        q = made.get();
        if (!q) return false;
    }
    DUVCBFSolverQuery* leader = nullptr;
    if (!start && asksOwnLabel(record, q))
        if (DUVCPredicate* shared = sharedAsked(record, query, q, &leader)) {
            made = BUXTRef<DUVCPredicate>::retain(shared);
            q = shared;
        }
    // What another goal of the record asked of another label already: the goal follows that
    // sub-query instead of asking again.
    uint32_t onceHash = 0;
    bool once = !start && !asksOwnLabel(record, q) && DUVFAskedOnceHash(q, &onceHash) &&
                !record->owner->bfObserved(q->label());
    if (once && followAsked(record, query, goal, q, onceHash)) return true;
    BUXTRef<DUVCQuery> fresh = freshSubQuery(query, goal, q);
    DUVCQuery* sub = fresh.get();
    if (!sub) return timeLeft(query) > 0.0f ? false : cutShort(record, query);
    if (start || !asksOwnLabel(record, q))
        goal->noteAskedUnkept();
    else
        goal->noteAskedKept(sub);
    // A sub-query the host keeps, to be answered in place (each level of a right recursion asks
    // one), is never gathered, and no other solver needs its record's root: it is kept at once,
    // before the gathering is looked at.
    if (!start && record->owner->bfKeepQuery(sub, leader)) return true;
    // Gathered, its record's root is filed when it goes as a message (routeGathered).
    if (gatherInquiry(record, goal, sub)) return true;
    if (!start) fileRoot(record, query, q->label());
    uint64_t joins = 0;
    bool sent = record->owner->bfInquire(sub, &joins);
    goal->setQueriedJoins(joins);
    if (sent && once)
        if (query->mayAskOnce())
            if (DUVTAskedOnce* asked = query->makeAskedOnce()) asked->lead(q, onceHash, goal->index(), joins);
    return sent;
}

bool sendSubQuery(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal, DUVCPredicate* q) {
    return sendSubQueryOf(record, query, goal, q, nullptr, nullptr);
}

bool sendSubQueryOnTerms(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal,
                         DUVCPredicate* premise, DUVCList* terms) {
    return sendSubQueryOf(record, query, goal, nullptr, premise, terms);
}

DUVCContext* pendingContext(DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    if (goal->keptQuery()) return goal->keptQuery()->context();
    if (!goal->asksUnkept()) return nullptr;
    return DUVCContext::contextWithGuid_andCode(query->guid(),
                                               BUXTCode::make(static_cast<uint32_t>(goal->index()), 0, 0));
}

DUVCQuery* pendingQuery(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCBFSolverGoal* goal) {
    if (goal->keptQuery()) return goal->keptQuery();
    if (!goal->asksUnkept() || goal->offset() >= goal->premiseCount()) return nullptr;
    DUVCPredicate* q = nullptr;
    if (!DUVFSubstitutePredicate(record->owner->bfSources(), goal->premiseAt(goal->offset()), goal->bindings(),
                                 &q) ||
        !q)
        return nullptr;
    return makeSubQuery(query, goal, q);
}

}  // namespace duv_solving

void DUVFBFSolverFileRoots(DUVTBFSolverPrivate* record, BUXCString* label, const DUVTQueriesEntry* entries,
                           uint64_t count) {
    BUXCGuid* last = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        const DUVTQueriesEntry& entry = entries[i];
        DUVCContext* context = entry.mQuery ? entry.mQuery->context() : nullptr;
        BUXCGuid* guid = entry.mQuery ? (context ? context->guid() : nullptr) : entry.mGuid;
        // A record's entries come in runs.
        if (!guid || guid == last) continue;
        last = guid;
        DUVCBFSolverQuery* query = record->queries.fetch(guid);
        if (query && !forwardStart(query)) fileRoot(record, query, label);
    }
}
