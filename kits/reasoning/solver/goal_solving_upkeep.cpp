// Housekeeping: expiry and cleansing of records, flushing what was gathered, holds and the end of
// a demand, discarding and restating queries, and the table of shared solvings.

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
#include "reasoning/solver/solving_records.h"
#include "reasoning/solver/solving_answers.h"
#include "reasoning/solver/solving_inquiries.h"
#include "reasoning/solver/solving_branches.h"
#include "reasoning/solver/solving_askers.h"
#include "reasoning/solver/solving_starts.h"
#include "reasoning/solver/solving_withdrawal.h"

using namespace duv_solving;

// --- housekeeping ---

bool DUVTBFSolverExpiry::file(DUVCBFSolverQuery* record) {
    if (iQueue.file(record->guid()->bytes(), record->stamp() + static_cast<double>(record->ttl()))) return true;
    iLost = true;
    return false;
}

void DUVFBFSolverCleanseQueries(DUVTBFSolverPrivate* record) {
    if (record->queries.count() == 0 && record->waits.count() == 0) {
        record->expiry.clear();
        record->waits.clearDue();
        return;
    }
    float grace = record->owner->bfGrace();
    double now = BUXFNowInS();
    auto expired = [&](DUVCBFSolverQuery* query) {
        float elapsed = static_cast<float>(now - query->stamp());
        return elapsed > query->ttl() + grace;
    };
    auto waitExpired = [&](DUVTForwardWait* wait) {
        float elapsed = static_cast<float>(now - wait->mStamp);
        return elapsed > wait->mTTL + grace;
    };
    Withdrawal withdrawal;
    if (record->expiry.lost()) {
        // Some record is not in the expiry queues: look at every one, and file them all anew.
        bool flagged = false;
        record->queries.forEach([&](DUVCBFSolverQuery* query) {
            if (!expired(query)) return;
            query->discard();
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
        record->queries.forEach([&](DUVCBFSolverQuery* query) {
            query->setWaitDue(false);
            record->expiry.file(query);
        });
        record->waits.forEach([&](DUVTForwardWait* wait) {
            wait->mDue = record->waits.fileDue(wait->mGuid, wait->mStamp + static_cast<double>(wait->mTTL));
            if (!wait->mDue) record->expiry.markLost();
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
        query->discard();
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
            DUVCBFSolverQuery* query = record->queries.fetchBytes(bytes);
            if (!query || !query->waitDue()) continue;
            query->setWaitDue(false);
            sortDue(query);
        }
        while (record->expiry.takeDue(now, grace, bytes)) {
            DUVCBFSolverQuery* query = record->queries.fetchBytes(bytes);
            if (!query || query->discarded()) continue;  // it went before its time
            sortDue(query);
        }
    } catch (const std::bad_alloc&) {
        // What was taken out and not kept is no longer filed: the next pulse looks at all.
        record->expiry.markLost();
    }
    withdrawal.send(record);
    for (auto& query : gone) forget(record, query.get());
    for (auto& query : early) record->expiry.file(query.get());
    for (DUVTForwardWait* wait : earlyWaits) {
        wait->mDue = record->waits.fileDue(wait->mGuid, wait->mStamp + static_cast<double>(wait->mTTL));
        if (!wait->mDue) record->expiry.markLost();
    }
}

// Whether a gathered batch goes only to an asker outside the solver: under a hold it may wait.
bool goesOut(const DUVTBFSolverBatch& batch) {
    const DUVCBFSolverQuery* query = batch.mRecord.get();
    return !query->asker() && !query->hasFollowers();
}

// Under a hold, at the end of one delivery: sends the batches that go to records of the solver
// (as the outermost demand would), keeping the others gathered, in their order, ahead of what
// is gathered next.
void flushInPlace(DUVTBFSolverPrivate* record) {
    // Most often every batch goes out (a join's answers to its question, each delivery of a
    // bundle in turn): nothing moves.
    size_t size = record->batches.size();
    size_t going = 0;
    size_t first = 0;
    for (size_t i = 0; i < size; ++i)
        if (!goesOut(record->batches[i]) && going++ == 0) first = i;
    if (going == 0) return;
    if (going == 1) {
        // Mostly one goes now (a level's conclusions for the level above, the question's waiting):
        // it is taken out where it stands, the others keep their order, and nothing is made.
        DUVTBFSolverBatch now = record->batches.takeAt(first);
        sendBatch(record, now);
        return;
    }
    size_t waiting = size - going;
    std::vector<DUVTBFSolverBatch> batches = record->batches.takeAll();
    std::vector<DUVTBFSolverBatch> now;
    bool sorted = record->batches.reserve(waiting);
    try {
        if (sorted) now.reserve(batches.size() - waiting);
    } catch (const std::bad_alloc&) {
        sorted = false;
    }
    if (!sorted) {
        // No room to sort them: everything goes now.
        for (DUVTBFSolverBatch& batch : batches) sendBatch(record, batch);
        return;
    }
    for (DUVTBFSolverBatch& batch : batches) {
        if (goesOut(batch))
            record->batches.putBack(std::move(batch));
        else
            now.push_back(std::move(batch));
    }
    for (DUVTBFSolverBatch& batch : now) sendBatch(record, batch);
}

// In a drain of what the host kept, at the end of one kept item: as flushInPlace, and a batch
// whose own asker is elsewhere while others follow its record (a left recursion's record is its
// own follower) gives the followers their part now, the asker waiting for the whole batch.
void flushDraining(DUVTBFSolverPrivate* record) {
    for (size_t i = 0; i < record->batches.size(); ++i) {
        const DUVTBFSolverBatch& batch = record->batches[i];
        if (!goesOut(batch) && !followersGoFirst(batch)) {
            flushInPlace(record);
            return;
        }
    }
    // Looked up by position each time: answering may gather.
    for (size_t i = 0; i < record->batches.size(); ++i)
        if (followersGoFirst(record->batches[i])) sendBatchToFollowers(record, record->batches[i]);
}

namespace duv_solving {

// The forward starts of the demand that waited on gathered sub-queries, now that these went out:
// each still filed waits in its compact form where it may, else it is filed by expiry as a whole
// record.
static void settle(DUVTBFSolverPrivate* record) {
    if (record->settling.empty()) return;
    std::vector<BUXTRef<DUVCBFSolverQuery>> settling;
    settling.swap(record->settling);
    for (auto& query : settling)
        if (query->isFiled() && !compactStart(record, query.get(), 2)) record->expiry.file(query.get());
    settling.clear();
    if (record->settling.empty()) settling.swap(record->settling);  // keeps the room
}

}  // namespace duv_solving

namespace {
// A drain of what the host kept (a recursion answered in place, which may run for seconds or
// without end) goes on in one item of the worker for at least this long, and past it while
// nothing else waits for the worker; its clock is read once every kDUVBFSolverDrainStep kept
// items.
constexpr auto kDUVBFSolverDrainTurn = std::chrono::milliseconds(2);
constexpr uint32_t kDUVBFSolverDrainStep = 64;
// How long a later turn of letting go of ended questions' records gives way to other work.
constexpr auto kDUVBFSolverDropGivesWay = std::chrono::milliseconds(20);
}  // namespace

// Counts a kept item handled; whether the drain is to go on in a later item.
static bool drainTimeUp(DUVTBFSolverPrivate* record) {
    if (++record->drainHandled % kDUVBFSolverDrainStep != 0 || record->drainWhole) return false;
    const auto now = std::chrono::steady_clock::now();
    if (record->drainUntil == std::chrono::steady_clock::time_point{}) {
        record->drainUntil = now + kDUVBFSolverDrainTurn;
        return false;
    }
    return now >= record->drainUntil && TUJFWorkWaiting();
}

static void drainEnded(DUVTBFSolverPrivate* record) {
    record->drainHandled = 0;
    record->drainUntil = std::chrono::steady_clock::time_point{};
}

// While the drain's later item is on its way, what the items before it keep waits for it too
// (they come after what was kept already): only that item drains, so that a reply of the
// solver's label reaching the solver too (it consumes what it asks) is served at once, as
// every message waiting on the worker is. The turn ends with the item.
static bool leftToDrain(DUVTBFSolverPrivate* record) {
    if (!record->drainQueued) return false;
    if (record->owner->bfDrainLater(true)) return true;
    record->drainQueued = false;
    record->drainWork.reset();
    return false;
}

// Records withdrawn while a drain's later item is on its way: what was kept is handled first, as
// it was before drains went on in later items. The records it is for are still filed then, and
// what a question given up kept is let go of unread as it is met; a withdrawn record's kept
// answers from a holder would otherwise go to the rules as triggers (a revoked join over a dense
// graph started forward derivations with each, for seconds).
static void drainBeforeWithdrawal(DUVTBFSolverPrivate* record) {
    if (!record->drainQueued || record->demands.underWay()) return;
    record->drainQueued = false;
    // What the drain sends counts on the work of the item it comes ahead of, not on the
    // withdrawal's (a drop's later turn counts on none): the question it works for settles only
    // once that is done.
    BUXTRef<TUJCWorkTally> work = std::move(record->drainWork);
    TUJTWorkScope scope(work.get());
    record->drainWhole = true;
    { DUVTBFSolverDemand demand(record); }
    record->drainWhole = false;
}

void DUVFBFSolverHoldBegin(DUVTBFSolverPrivate* record) {
    if (record) record->demands.beginHold();
}

void DUVFBFSolverHoldEnd(DUVTBFSolverPrivate* record) {
    if (record && record->demands.endHold()) DUVFBFSolverDemandEnd(record);
}

void DUVFBFSolverDemandEnd(DUVTBFSolverPrivate* record) {
    if (!record) return;
    DUVTBFSolverDemandState& demands = record->demands;
    if (demands.depth() == 2 && demands.held() && !demands.draining()) {
        // One delivery under a hold ends: what it kept for the solver itself is handled now, as
        // it was without the hold; only conclusions for askers elsewhere wait.
        // Past its time, the rest is left to the drain at the hold's end, which goes on later.
        demands.setDraining(true);
        for (;;) {
            if (!record->batches.empty()) flushInPlace(record);
            if (leftToDrain(record)) break;
            if (!record->owner->bfHandleKept()) {
                drainEnded(record);
                break;
            }
            if (drainTimeUp(record)) break;
        }
        demands.setDraining(false);
    }
    if (demands.depth() == 1 && !demands.draining()) {
        // Still counted as under way, so that what the flush sends to the host itself is kept
        // and handled here (each kept message nests its own demand, which sends nothing itself).
        demands.setDraining(true);
        // While the host hands back what it kept and its replies are unheard, the drain works as a
        // hold does over a bundle: at the end of each kept item, the conclusions for the solver's
        // own records go, while those for askers elsewhere wait (a full batch goes at once) and go
        // together once nothing is left kept. So a left recursion's answers, each made from the one
        // before, reach the question's asker a batch at a time instead of one reply each.
        // Every kept item passes here: what is empty is told without a call.
        bool kept = false;
        for (;;) {
            if (kept && record->owner->bfRepliesUnheard()) {
                if (!record->batches.empty()) flushDraining(record);
                if (record->squibbed && record->squibbed->count() != 0) sendSquibbed(record);
            } else if (hasGathered(record)) {
                DUVFBFSolverFlush(record);
            }
            // Before the kept messages: a host may keep one of them to handle in place.
            if (record->lone.isSet() || !record->inquiries.empty()) DUVFBFSolverSendInquiries(record);
            // Their sub-queries went out: the branches waiting on them may go compact.
            if (!record->branching.empty() || !record->parents.empty()) compactBranches(record);
            if (leftToDrain(record)) break;
            if (record->owner->bfHandleKept()) {
                kept = true;
                if (drainTimeUp(record) && record->owner->bfDrainLater(false)) {
                    // Its time is up and other work waits: the rest follows in an item of its
                    // own, and everything gathered goes now (the question's asker prints answers
                    // meanwhile), on the next round.
                    record->drainQueued = true;
                    record->drainWork.reset(TUJFCurrentWorkTally());
                    drainEnded(record);
                    kept = false;
                }
            } else if (kept && hasGathered(record)) {
                // What waited goes now; whatever the host keeps while it goes is handled next.
                kept = false;
            } else {
                drainEnded(record);
                break;
            }
        }
        settle(record);
        demands.setDraining(false);
    }
    demands.leave();
}

void DUVFBFSolverDrainDue(DUVTBFSolverPrivate* record) {
    if (!record || record->demands.underWay()) return;
    record->drainQueued = false;
    record->drainWork.reset();
    // An empty demand: its end handles what is kept (a message served meanwhile may have).
    DUVTBFSolverDemand demand(record);
}

void DUVFBFSolverSendInquiries(DUVTBFSolverPrivate* record) {
    if (!record) return;
    // Nothing else is gathered beside a lone sub-query.
    if (record->lone.isSet()) {
        sendLone(record);
        return;
    }
    if (record->inquiries.empty()) return;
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
    std::vector<DUVTBFSolverBatch> batches = record->batches.takeAll();
    for (DUVTBFSolverBatch& batch : batches) sendBatch(record, batch);
    sendSquibbed(record);
    record->batches.keepRoom(batches);
}

bool DUVFBFSolverHasGathered(DUVTBFSolverPrivate* record) {
    return hasGathered(record);
}

void DUVFBFSolverDiscardAllQueries(DUVTBFSolverPrivate* record) {
    // What the host kept goes with them (a drain's later item finds nothing left).
    record->drainQueued = false;
    record->drainWork.reset();
    drainEnded(record);
    DUVFBFSolverFlush(record);
    // Records of questions that ended before go first, as they would have.
    dropSome(record, true);
    record->settling.clear();
    record->shared.clear();
    record->contexts.clear();
    record->expiry.clear();
    // The records go as their pending queries are filed; one scrap per label withdraws them all.
    Withdrawal withdrawal;
    ++record->changes;
    record->queries.drain([&](DUVCBFSolverQuery* query) {
        query->discard();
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
            // A compact branch to ask is made a goal for it, and goes compact again afterwards; a
            // goal kept as its rule stays a goal (its new provider's reply is due).
            BUXTRef<DUVCBFSolverGoal> parent;
            if (!goal) {
                if (const DUVTWaitingFirst* kept = query->firstAtIndex(g)) {
                    if (kept->cut() || kept->mRule->predicates()->fetchAtIndex(0)->label()->compareTo(label) != 0 ||
                        !asks(kept->joins()))
                        continue;
                    goal = wakeFirst(record, query, g);
                } else {
                    DUVTBFSolverGoalList::Waiting branch;
                    if (!query->waitingAtIndex(g, &branch) || branch.mCut || !branchLabel(branch) ||
                        branchLabel(branch)->compareTo(label) != 0 || !asks(branch.mJoins))
                        continue;
                    goal = wakeBranch(record, query, g, &parent);
                }
            }
            if (!goal || !goal->pending() || goal->isCut()) continue;
            BUXTRef<DUVCBFSolverGoal> held = BUXTRef<DUVCBFSolverGoal>::retain(goal);
            BUXCString* asked = pendingLabel(goal);
            if (!asked || asked->compareTo(label) != 0) continue;
            DUVCQuery* again = nullptr;
            for (uint64_t p = 0; p < joined; ++p) {
                auto* provider = static_cast<BUXCGuid*>(providers->fetchAtIndex(p));
                if (stamps[p] != 0 && stamps[p] <= goal->queriedJoins()) continue;
                if (!again) {
                    again = pendingQuery(record, query, goal);
                    // The provider may be a solver: it looks the record's root up.
                    if (again && !forwardStart(query)) fileRoot(record, query, label);
                }
                if (provider && again) record->owner->bfInquireTarget(again, provider);
            }
            if (parent) compactBranch(query, goal, parent.get(), 2);
        }
    });
    for (auto& query : woken)
        if (query->isFiled()) compactStart(record, query.get(), 2);
}

bool DUVFBFSolverRevoke(DUVTBFSolverPrivate* record, DUVCContext* context) {
    if (!context) return true;
    drainBeforeWithdrawal(record);
    auto* query = record->contexts.fetch(context);
    if (!query) return true;
    dropAsker(record, query, context);
    return true;
}

void DUVFBFSolverWithdrawScrapped(DUVTBFSolverPrivate* record, DUVCScrap* scrap) {
    drainBeforeWithdrawal(record);
    withdrawScrapped(record, scrap);
}

bool DUVFBFSolverDropSome(DUVTBFSolverPrivate* record) {
    // Later turns that find other work waiting on the worker (the next question's messages) let
    // it go first, for kDUVBFSolverDropGivesWay at most after each question starts: a small
    // question asked next is answered without waiting behind them, and a large one holds back
    // the memory by no more than that. Not while what the question solved is being kept: the
    // next question may ask for it.
    if (!record->drops.empty() && !record->drops.front().mKeep && TUJFWorkWaiting() &&
        !record->owner->bfProgramEnding()) {
        const auto now = std::chrono::steady_clock::now();
        const uint64_t started = record->owner->bfQuestionsStarted();
        if (record->dropWaitingSince == std::chrono::steady_clock::time_point{} ||
            started != record->dropWaitingQuestion) {
            record->dropWaitingSince = now;
            record->dropWaitingQuestion = started;
        }
        if (now - record->dropWaitingSince < kDUVBFSolverDropGivesWay && record->owner->bfDropLater()) {
            record->dropQueued = true;
            return true;
        }
    }
    return dropSome(record, false, true);
}

void DUVFBFSolverDiscardQuery(DUVTBFSolverPrivate* record, DUVCQuery* incoming) {
    if (!incoming || !incoming->context()) return;
    drainBeforeWithdrawal(record);
    auto* query = record->contexts.fetch(incoming->context());
    if (!query) return;
    dropAsker(record, query, incoming->context());
}

bool DUVFBFSolverUncoverQuery(DUVTBFSolverPrivate* record, DUVCQuery** out, DUVCContext* context) {
    if (!context) return false;
    auto* query = record->contexts.fetch(context);
    if (!query) return false;
    if (out) {
        size_t f = !query->hasFollowers() ? 0 : query->followerOf(context);
        *out = f < query->followers().size() ? query->followers()[f].mQuery.get() : query->incomingQuery();
    }
    return true;
}

// --- shared solvings ---

namespace duv_solving {

// The position of the first term of the list that is the same variable as the one at `index`
// (the variable at `index` itself when it is the first).
static uint64_t firstOfVariable(DUVCList* terms, uint64_t index) {
    DUVCVariable* v = terms->fetchAtIndex(index)->asVariable();
    for (uint64_t i = 0; i < index; ++i) {
        DUVCVariable* w = terms->fetchAtIndex(i)->asVariable();
        if (w && w->pinning() == v->pinning() && w->label()->compareTo(v->label()) == 0) return i;
    }
    return index;
}

// Whether a predicate's terms are each ground or a plain variable, two different variables never
// sharing a name: the only shapes whose sameness is checked here.
static bool shareableShape(DUVCPredicate* predicate) {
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

static bool sameGround(DUVBTerm* a, DUVBTerm* b) {
    if (a == b) return true;
    uint32_t type = a->ttid();
    if (type != b->ttid() || !DUVFTermEquals(a, b)) return false;
    // Equal symbols and strings have the same text, which is what they print: no printing (two
    // fresh strings) for the look-up of each sub-query that joins a shared solving.
    if (type == kDUVTtidSymbol || type == kDUVTtidString) return true;
    // Numbers of different kinds within the epsilon are equal terms but print differently.
    BUXCString* x = a->toString();
    BUXCString* y = b->toString();
    return x && y && x->compareTo(y) == 0;
}

}  // namespace duv_solving

bool DUVFBFSolverSameQuestion(DUVCPredicate* a, DUVCPredicate* b, bool shareable) {
    if (a == b) return true;
    if (!a || !b || a->flags() != b->flags() || (!shareable && (!shareableShape(a) || !shareableShape(b)))) return false;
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

// Whether a predicate's shape is shareable (shareableShape) and, in the same walk of its terms, the
// hash of its key under `root`: each ground term's hash, each variable's first place. Each
// variable is looked for once among the terms before it: every earlier variable of its name has
// the pinning of the first (else the walk has stopped), so the first one of its name tells both
// whether the shape holds and where the variable first stands.
static bool shareableWithHash(BUXCGuid* root, DUVCPredicate* predicate, size_t* hash) {
    if (predicate->ancillary()) return false;
    DUVCList* terms = predicate->terms();
    uint64_t count = terms->count();
    size_t made = predicate->label()->hashCode() ^ (reinterpret_cast<uintptr_t>(root) >> 4);
    for (uint64_t i = 0; i < count; ++i) {
        DUVBTerm* term = terms->fetchAtIndex(i);
        if (!term) return false;
        size_t part;
        if (term->isFinal()) {
            part = term->hashCode();
        } else {
            DUVCVariable* v = term->asVariable();
            if (!v || v->constraint()) return false;
            uint64_t first = i;
            for (uint64_t j = 0; j < i; ++j) {
                DUVCVariable* w = terms->fetchAtIndex(j)->asVariable();
                if (!w || w->label()->compareTo(v->label()) != 0) continue;
                if (w->pinning() != v->pinning()) return false;
                first = j;
                break;
            }
            part = 0x9e3779b9u + static_cast<size_t>(first);
        }
        made = made * 31u + part;
    }
    *hash = made;
    return true;
}

bool DUVTBFSolverShareTable::lastShareable(BUXCGuid* root, DUVCPredicate* predicate) const {
    if (iLastRoot.get() != root || iLastPredicate.get() != predicate) {
        size_t hash = 0;
        iLastShareable = shareableWithHash(root, predicate, &hash);
        iLastHash = iLastShareable ? folded(hash) : 0;
        iLastRoot.reset(root);
        iLastPredicate.reset(predicate);
    }
    return iLastShareable;
}

uint32_t DUVTBFSolverShareTable::find(BUXCGuid* root, DUVCPredicate* predicate, uint32_t hash) const {
    return iIndex.find(hash, [&](DUVCBFSolverQuery* record) {
        return record->root() == root && DUVFBFSolverSameQuestion(record->predicate(), predicate, true);
    });
}

DUVCBFSolverQuery* DUVTBFSolverShareTable::fetch(BUXCGuid* root, DUVCPredicate* predicate) const {
    if (!root || !predicate || iIndex.empty() || !lastShareable(root, predicate)) return nullptr;
    uint32_t at = find(root, predicate, iLastHash);
    return at == iIndex.kNone ? nullptr : iIndex.valueAt(at);
}

bool DUVTBFSolverShareTable::store(DUVCBFSolverQuery* record) {
    if (!record || !record->root() || !record->predicate() || record->isShared() ||
        !lastShareable(record->root(), record->predicate()))
        return false;
    if (find(record->root(), record->predicate(), iLastHash) != iIndex.kNone) return false;
    if (!iIndex.insert(iLastHash, record)) return false;
    record->retain();
    record->iShared = true;
    return true;
}

void DUVTBFSolverShareTable::remove(DUVCBFSolverQuery* record) {
    if (!record || !record->isShared()) return;
    record->iShared = false;
    ++iChanges;
    // Filed only where its shape was shareable: the same walk gives its key's hash again.
    size_t hash = 0;
    if (!shareableWithHash(record->root(), record->predicate(), &hash)) return;
    uint32_t at = iIndex.find(folded(hash), [record](DUVCBFSolverQuery* held) { return held == record; });
    if (at == iIndex.kNone) return;
    iIndex.eraseAt(at);
    record->release();
}

void DUVTBFSolverShareTable::clear() {
    iIndex.drain([](DUVCBFSolverQuery* record) {
        record->iShared = false;
        record->release();
    });
    ++iChanges;
    iLastRoot.reset();
    iLastPredicate.reset();
}
