// A record's askers: filing and forgetting records, an asker withdrawing, followers that join a
// record already solving the same question (and leave it), and records found by GUID.

#include "reasoning/solver/goal_solving.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "active/scheduler.h"
#include "bux/array.h"
#include "bux/console.h"
#include "bux/object_memory.h"
#include "bux/toolbox.h"
#include "reasoning/primitives/knowledge.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/globals.h"
#include "reasoning/unify/substitute.h"
#include "reasoning/unify/unify.h"
#include "reasoning/solver/solving_records.h"
#include "reasoning/solver/solving_answers.h"
#include "reasoning/solver/solving_inquiries.h"
#include "reasoning/solver/solving_climb.h"
#include "reasoning/solver/solving_askers.h"
#include "reasoning/solver/solving_starts.h"
#include "reasoning/solver/solving_withdrawal.h"

using namespace duv_solving;

namespace duv_solving {
DUVCBFSolverQuery* recordForGuid(DUVTBFSolverPrivate* record, BUXCGuid* guid) {
    DUVCBFSolverQuery* query = record->queries.fetch(guid);
    if (query || !guid || record->waits.count() == 0) return query;
    return wakeStart(record, guid->bytes());
}

bool keepRecord(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    if (!record->queries.store(query)) return false;
    record->expiry.file(query);
    return true;
}

void unfileRoot(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    if (!query->rootFiled()) return;
    query->setRootFiled(false);
    record->owner->bfForgetRoot(query->guid());
}

void forget(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    if (query->context() && !query->askerGone()) record->contexts.remove(query->context());
    for (auto& follower : query->followers()) record->contexts.remove(follower.context());
    query->clearFollowers();
    record->shared.remove(query);
    record->queries.remove(query->guid());
    unfileRoot(record, query);
    ++record->changes;  // climbs past it no longer hold
}

// Whether every asker left is one of the record's own goals (a sub-goal that came back to itself).
static bool asksOnlyItself(DUVCBFSolverQuery* query) {
    if (!query->askerGone()) return false;
    for (auto& follower : query->followers())
        if (follower.context()->guid()->compareTo(query->guid()) != 0) return false;
    return true;
}

// When a question ends, its records (`query` and `others`) go together: they leave the solver's
// tables in one pass over each table at once, so that nothing finds them any more; then they
// withdraw their pending sub-queries and are let go of a piece at a time, on the solver's own
// turns (dropSome), so that a question of a million records does not hold the
// solver's worker for seconds: the work of others on that worker, the next question's above
// all, goes between two pieces. A piece withdraws its records with one scrap per label, in the
// order the records come.
// Some scraps are only counted, not sent, because they would stop nothing:
// - one of the solver's own label that would reach the solver alone: its contexts name records of
//   the question that ended, and only records of that question (the records made for them, and
//   the ones they joined as followers) served them, all gone now; so its contexts are not even
//   made, whatever records of other questions the solver keeps;
// - one of a label whose sub-queries were all asked here, of its fact holder (which keeps nothing
//   of them), while nobody else hears the label.
// DropTreeQuietLabels remembers, for each label, whether its scraps reach nothing
// (DUVTBFSolverHost::bfScrapsReachNothing), asking the host once per label.
namespace {
struct DropTreeQuietLabels {
    DUVTBFSolverHost* mHost;
    // Labels outlive the withdrawal: the records hold them.
    std::vector<std::pair<BUXCString*, bool>> mJudged;
    // The label last asked about, and its answer: a record's pending queries come in runs.
    BUXCString* mLast = nullptr;
    bool mLastQuiet = false;
    bool counts(BUXCString* label) {
        if (label == mLast) return mLastQuiet;
        mLastQuiet = judge(label);
        mLast = label;
        return mLastQuiet;
    }
    bool judge(BUXCString* label) {
        for (const auto& [judged, quiet] : mJudged)
            if (DUVFSameLabel(judged, label)) return quiet;
        bool quiet = mHost->bfScrapsReachNothing(label);
        try {
            mJudged.emplace_back(label, quiet);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return quiet;
    }
};
}  // namespace

// Withdraws the records' pending sub-queries (one scrap per label for them all) and lets go of
// them. They left every table when their question ended.
static void withdrawDropped(DUVTBFSolverPrivate* record, BUXTRef<DUVCBFSolverQuery>* records, size_t count) {
    DUVTBFSolverHost* host = record->owner;
    BUXCString* unheard = host->bfOwnScrapsReachOnlyItself() ? host->bfLabel() : nullptr;
    BUXCString* counted = unheard;
    uint64_t left = 0;
    Withdrawal withdrawal;
    withdrawal.endsQuestion();
    DropTreeQuietLabels quiet{host, {}, nullptr, false};
    for (size_t i = 0; i < count; ++i) {
        DUVCBFSolverQuery* each = records[i].get();
        each->clearFollowers();
        unfileRoot(record, each);
        withdrawal.file(record, each, each->goalCount(), false, counted, &left, &quiet);
    }
    withdrawal.send(record, unheard, &left);
    if (left != 0) host->bfScrappedInPlace(left);
    for (size_t i = 0; i < count; ++i) records[i] = nullptr;
}

// Records of ended questions left when the program ends: neither withdrawn (nothing is served any
// more) nor freed (the program hands their memory back as it ends, at once, where freeing a large
// question's records one by one takes seconds). Held here, so they are not lost.
static void leaveToProgramEnd(DUVTBFSolverPrivate* record) {
#if BUX_SMALL_BLOCKS_DIRECT
    // The sanitizer builds free them (unwithdrawn): their leak checker must see every block go,
    // and some of what the records hold is named only through the records.
    record->drops.clear();
#else
    static std::vector<DUVTBFSolverDrop>* gDUVBFSolverLeftAtEnd = nullptr;
    static std::mutex gDUVBFSolverLeftAtEndLock;
    std::lock_guard<std::mutex> guard(gDUVBFSolverLeftAtEndLock);
    try {
        if (!gDUVBFSolverLeftAtEnd) gDUVBFSolverLeftAtEnd = new std::vector<DUVTBFSolverDrop>;
        for (auto& drop : record->drops) gDUVBFSolverLeftAtEnd->push_back(std::move(drop));
    } catch (const std::bad_alloc&) {
    }
    record->drops.clear();
#endif
}

namespace {
// A later turn of letting go of ended questions' records (an item of its own, after the first
// turn in the question's end) goes in steps of this many records, and ends after a step once its
// time is spent, even short of kDUVBFSolverDropPiece: the item is served in turn with the
// messages on its worker (at their priority), so each message that arrives meanwhile waits for
// the turn to end. Turns of up to 2 ms (a piece whose records'
// first touch missed every cache), one after another for tens of milliseconds after a large
// question, made each hop of the next question's small derivation wait that long behind them.
constexpr size_t kDUVBFSolverDropStep = 32;
constexpr auto kDUVBFSolverDropTurn = std::chrono::microseconds(150);
}  // namespace

bool dropSome(DUVTBFSolverPrivate* record, bool all, bool timed) {
    record->dropQueued = false;
    size_t budget = kDUVBFSolverDropPiece;
    bool now = all;
    timed = timed && !all;
    const auto turnEnd = timed ? std::chrono::steady_clock::now() + kDUVBFSolverDropTurn
                               : std::chrono::steady_clock::time_point{};
    bool stepped = false;
    while (!record->drops.empty()) {
        // Asked again after each step: the program may have begun to end meanwhile.
        if (record->owner->bfProgramEnding()) {
            leaveToProgramEnd(record);
            return false;
        }
        DUVTBFSolverDrop& drop = record->drops.front();
        if (!now && (budget == 0 || (timed && stepped && std::chrono::steady_clock::now() >= turnEnd))) {
            if ((record->dropQueued = record->owner->bfDropLater())) return true;
            now = true;  // no later turn (shutting down): the rest goes at once
        }
        stepped = true;
        const size_t step = now ? SIZE_MAX : timed ? std::min(budget, kDUVBFSolverDropStep) : budget;
        size_t size = drop.mRecords.size();
        if (drop.mKeep) {
            // What the question solved is kept first, while its records are whole.
            size_t end = now ? size : std::min(size, drop.mKept + step);
            if (!keepSome(record, *drop.mKeep, drop.mRecords.data() + drop.mKept, end - drop.mKept, true) || end == size)
                drop.mKeep.reset();
            budget -= now ? 0 : end - drop.mKept;
            drop.mKept = end;
            continue;
        }
        if (drop.mTables) {
            // Then the tables they were taken out of let go of them, so that each record is
            // freed when its own piece lets go of it.
            uint64_t slots = now ? UINT64_MAX / 2 : uint64_t(step) * kDUVBFSolverDropSlotsPerRecord;
            if (drop.mTables->letGoSome(record, slots)) drop.mTables.reset();
            budget -= now ? 0 : step;
            continue;
        }
        size_t end = now ? size : std::min(size, drop.mNext + step);
        budget -= now ? 0 : end - drop.mNext;
        withdrawDropped(record, drop.mRecords.data() + drop.mNext, end - drop.mNext);
        drop.mNext = end;
        if (drop.mNext == size) record->drops.pop_front();
    }
    return false;
}

namespace {
// What the records of a question that ended hold in the solver's tables, told as they are marked
// discarded: where that is all a table holds, the table is taken whole.
struct TreeEntries {
    uint64_t mShared = 0;
    uint64_t mContexts = 0;
    void count(const DUVCBFSolverQuery* each) {
        mShared += each->isShared();
        // Filed under its own context while its asker waits (see forget), and under each
        // follower's.
        mContexts += each->context() && !each->askerGone();
        if (each->hasFollowers()) mContexts += each->followers().size();
    }
};
}  // namespace

static void dropTree(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query,
                     std::vector<BUXTRef<DUVCBFSolverQuery>>& others) {
    // What a question that settled solved is kept for the next ones: told now, kept now or in
    // the drop's first pieces.
    DUVTKeepPass pass;
    const bool keeping = keepBegin(record, query, others.data(), others.size(), &pass);
    auto keepNow = [&](bool ended) {
        if (!keeping) return;
        BUXTRef<DUVCBFSolverQuery> first = BUXTRef<DUVCBFSolverQuery>::retain(query);
        if (keepSome(record, pass, &first, 1, ended)) keepSome(record, pass, others.data(), others.size(), ended);
    };
    // Sub-queries still gathered go out before the scraps: each record then withdraws its own.
    spreadLone(record);
    if (!record->inquiries.empty()) {
        keepNow(false);
        DUVFBFSolverDiscardGoals(record, query);
        forget(record, query);
        for (auto& other : others) {
            DUVFBFSolverDiscardGoals(record, other.get());
            forget(record, other.get());
        }
        return;
    }
    size_t count = others.size() + 1;
    auto at = [&](size_t i) { return i == 0 ? query : others[i - 1].get(); };
    // The drop is made first: what it cannot hold goes now.
    DUVTBFSolverDrop* drop = nullptr;
    try {
        record->drops.emplace_back();
        drop = &record->drops.back();
        drop->mRecords.reserve(count);
        // Tables that hold the records of a large question alone are taken whole (the question
        // was all the solver had under way, as a console question mostly is), with no walk over
        // them now, and what it solved is kept on the drop's first turns. A question of a piece
        // or fewer goes as a whole in this turn: what it solved is kept, and what it asked
        // elsewhere withdrawn, for the very next question.
        if (count > kDUVBFSolverDropPiece && count == record->queries.count()) {
            drop->mTables.reset(new DUVTBFSolverTakenTables);
            if (keeping) drop->mKeep.reset(new DUVTKeepPass(pass));
        }
    } catch (const std::bad_alloc&) {
        if (drop && drop->mRecords.capacity() < count) {
            record->drops.pop_back();
            drop = nullptr;
        }
    }
    const bool whole = drop && drop->mTables;
    // The records are marked in one walk, a few ahead fetched: a question's records are mostly out
    // of the cache by its end.
    TreeEntries entries;
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) {
            const DUVCBFSolverQuery* ahead = at(i + kAhead);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead->flagsSlot());
        }
        DUVCBFSolverQuery* each = at(i);
        each->discard();
        entries.count(each);
        if (whole) each->noteTakenOut();
    }
    ++record->changes;  // climbs past them no longer hold
    // Kept later only where the records stay marked shared until then, their table taken whole;
    // else now, before they leave it.
    const bool sharedWhole = whole && entries.mShared == record->shared.count();
    if (!sharedWhole || !drop->mKeep) {
        if (drop) drop->mKeep.reset();
        keepNow(true);
    }
    auto dropped = [](DUVCBFSolverQuery* each) { return each->discarded(); };
    if (whole) {
        record->queries.takeAll(drop->mTables->mQueries);
        if (sharedWhole)
            record->shared.takeAll(drop->mTables->mShared);
        else
            record->shared.removeIf(dropped);
        if (entries.mContexts == record->contexts.count())
            record->contexts.takeAll(drop->mTables->mContexts);
        else
            record->contexts.removeIf(dropped);
    } else {
        record->contexts.removeIf(dropped);
        record->shared.removeIf(dropped);
        record->queries.removeIf(dropped);
    }
    if (!record->expiry.lost()) record->expiry.dropGone(record->queries);
    if (!drop) {
        // No room to keep them for later turns: they go now, as they stand.
        BUXTRef<DUVCBFSolverQuery> first = BUXTRef<DUVCBFSolverQuery>::retain(query);
        withdrawDropped(record, &first, 1);
        withdrawDropped(record, others.data(), others.size());
        return;
    }
    drop->mRecords.push_back(BUXTRef<DUVCBFSolverQuery>::retain(query));
    for (auto& other : others) drop->mRecords.push_back(std::move(other));
    if (record->dropQueued) return;
    // A large question's records all go on later turns of their own, which count on no
    // question's work and give way to what waits on the worker: this turn is a message of the
    // next line's work (the question's end comes as that line starts), which would otherwise
    // wait for a whole piece here, and so would the next question's messages behind it.
    if (whole && (record->dropQueued = record->owner->bfDropLater())) return;
    dropSome(record, false);
}

// Every record of the question `query` works for goes with it, together.
static void dropQuestion(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    std::vector<BUXTRef<DUVCBFSolverQuery>> tree;
    BUXCGuid* root = query->root();
    try {
        // The root is read beside the hold taken: both lines are fetched ahead.
        record->queries.forEach(
            [&](DUVCBFSolverQuery* other) {
                if (other != query && other->root() == root) tree.push_back(BUXTRef<DUVCBFSolverQuery>::retain(other));
            },
            [](DUVCBFSolverQuery* next) {
                __builtin_prefetch(next);
                __builtin_prefetch(next->rootSlot());
            });
    } catch (const std::bad_alloc&) {
    }
    dropTree(record, query, tree);
}

void dropAsker(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query, DUVCContext* context) {
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    ++record->changes;
    size_t f = query->hasFollowers() ? query->followerOf(context) : 0;
    if (f < query->followers().size()) {
        query->removeFollower(f);
        record->contexts.remove(context);
        if (!query->askerGone() || (query->hasFollowers() && !asksOnlyItself(query))) return;
    } else if (query->root() && (query->root() == query->guid() ||
                                (!query->asker() && query->root()->compareTo(context->guid()) == 0))) {
        // The question's own record, or the record its question asked from another elemental.
        dropQuestion(record, query);
        return;
    } else if (query->hasFollowers()) {
        record->contexts.remove(context);
        query->noteAskerGone();
        if (!asksOnlyItself(query)) return;
    }
    keepFinished(record, query, nullptr, 0);
    DUVFBFSolverDiscardGoals(record, query);
    forget(record, query);
}

// A question that ended as a whole withdraws its sub-queries with scraps that say so: the first
// context that finds a record of it here lets go of every record of that question in one pass
// over the tables (its other contexts then find nothing), rather than one look-up and one removal
// per context. A question's end withdraws tens of thousands of contexts from a solver that its
// sub-queries reached once per answer, on that solver's worker, ahead of the next question.
void withdrawScrapped(DUVTBFSolverPrivate* record, DUVCScrap* scrap) {
    BUXCObjectArray* awaiting = scrap ? scrap->awaiting() : nullptr;
    if (!awaiting) return;
    const bool ends = scrap->endsQuestion();
    for (uint64_t i = 0, n = awaiting->count(); i < n; ++i) {
        BUXBObject* item = awaiting->fetchAtIndex(i);
        if (!item || !item->isSubclassOfClass(DUVCContext::staticClass())) continue;
        auto* context = static_cast<DUVCContext*>(item);
        DUVCBFSolverQuery* query = record->contexts.fetch(context);
        if (!query) continue;
        if (ends && query->root())
            dropQuestion(record, query);
        else
            dropAsker(record, query, context);
    }
}

void Withdrawal::fileUnder(BUXCString* label, DUVCContext* context) {
    // A withdrawal files the contexts of a few labels at most, kept in the order they came.
    Filed* filed = nullptr;
    for (size_t i = 0; !filed && i < iFiled.size(); ++i)
        if (DUVFSameLabel(iFiled[i].mLabel.get(), label)) filed = &iFiled[i];
    if (!filed) {
        // Room for a record's few pending sub-queries; a larger withdrawal grows it.
        BUXCObjectArray* made = BUXCObjectArray::alloc();
        if (made) made = made->initWithCapacity(2);
        BUXTRef<BUXCObjectArray> contexts = BUXTRef<BUXCObjectArray>::adopt(made);
        if (!contexts) return;
        try {
            iFiled.push_back({BUXTRef<BUXCString>::retain(label), std::move(contexts)});
        } catch (const std::bad_alloc&) {
            return;
        }
        filed = &iFiled.back();
    }
    filed->mContexts->append(context);
    iLast = filed;
}

bool cuts(DUVCPrototype* rule) { return rule->hasCuttingGoal(); }

void detachFollowers(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* query) {
    if (!query->hasFollowers()) return;
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(query);
    ++record->changes;
    std::vector<DUVCBFSolverQuery::Follower> followers = query->takeFollowers();
    for (auto& follower : followers) record->contexts.remove(follower.context());
    bool was = record->alone;
    record->alone = true;
    std::vector<BUXTRef<DUVCPrototype>> rules(query->rules().begin(), query->rules().end());
    for (auto& follower : followers)
        for (auto& rule : rules) DUVFBFSolverExecuteWithQuery(record, rule.get(), follower.mQuery.get());
    record->alone = was;
    if (query->askerGone() && !query->hasFollowers()) {
        DUVFBFSolverDiscardGoals(record, query);
        forget(record, query);
    }
}
bool joinSolving(DUVTBFSolverPrivate* record, DUVCBFSolverQuery* leader, DUVCQuery* incoming) {
    if (leader->discarded() || leader->cutApplied() || leader->unshareable() || !leader->isShared()) return false;
    mergeClimbed(record, leader);
    if (!leader->isShared()) return false;
    DUVCContext* context = incoming->context();
    // A record that asks itself again is its own asker, named rather than held (it would hold
    // itself).
    DUVCBFSolverQuery* asker = leader->isFiled() ? recordForGuid(record, context->guid()) : nullptr;
    bool self = asker == leader;
    try {
        leader->addFollower({BUXTRef<DUVCQuery>::retain(incoming),
                             BUXTRef<DUVCBFSolverQuery>::retain(self ? nullptr : asker), self});
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!record->contexts.store(leader, context)) {
        leader->removeLastFollower();
        return false;
    }
    // Conclusions no longer climb past it.
    ++record->joins;
    // What the others have been sent, in blocks as a reply carries them.
    BUXTRef<DUVCBFSolverQuery> held = BUXTRef<DUVCBFSolverQuery>::retain(leader);
    DUVTBFSolverHost* host = record->owner;
    size_t count = leader->history().size();
    LeftTime left{leader};
    for (size_t start = 0; start < count; start += kDUVBFSolverBatchMax) {
        size_t end = start + kDUVBFSolverBatchMax < count ? start + kDUVBFSolverBatchMax : count;
        BUXCObjectArray* block = BUXCObjectArray::arrayWithCapacity(end - start);
        if (!block) break;
        bool answered = false;
        bool failed = false;
        for (size_t i = start; i < end && !failed; ++i) {
            BUXTRef<DUVCStatement> sent = leader->history().statementAt(i, host->bfLabel());
            failed = !sent || block->append(sent.get()) != kBUXStatusOK;
            answered = answered || leader->history().answeredAt(i);
        }
        BUXCObjectArray* own = failed ? nullptr : joinerStatements(record, leader, incoming, block, nullptr, &failed);
        if (failed) {
            // It is solved on its own instead (what it was sent already, its asker does not take twice).
            size_t f = leader->followerOf(context);
            if (f < leader->followers().size()) leader->removeFollower(f);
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

}  // namespace duv_solving
