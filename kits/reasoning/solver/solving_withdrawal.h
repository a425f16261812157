// Withdrawing the pending sub-queries of records: their contexts filed under their labels and sent
// as one scrap per label.
#pragma once

#include <cstdint>
#include <cstddef>
#include <vector>

#include "reasoning/solver/goal_solving.h"
#include "reasoning/solver/solving_inquiries.h"
#include "reasoning/solver/solving_records.h"

namespace duv_solving {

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
            for (auto& placed : each.placed()) {
                if (placed.mRecord != query || placed.mIndex >= end || (cut && placed.mCut)) continue;
                fileOne(each.label(), branchContext(query, placed.mIndex).get());
                if (cut) placed.mCut = true;
            }
        // A goal that follows another's sub-query (DUVTAskedOnce) asked nothing itself; one that
        // leads it keeps it asked while a goal that follows it stays.
        DUVTAskedOnce* asked = query->askedOnce();
        auto asksNothing = [&](uint64_t i) {
            if (!asked) return false;
            if (asked->followed(i)) return true;
            const DUVTAskedOnce::Asked* entry = asked->led(i);
            return entry && !asked->followedBefore(entry, end);
        };
        for (uint64_t i = query->nextGoalInUse(0); i < end; i = query->nextGoalInUse(i + 1)) {
            DUVCBFSolverGoal* goal = query->goalAtIndex(i);
            if (!goal) {
                DUVTBFSolverGoalList::Waiting branch;
                const DUVTWaitingFirst* first = nullptr;
                if (!query->waitingAtIndex(i, &branch, &first)) {
                    // A goal kept as its rule waits on its first premise.
                    if (!first || (cut && first->cut())) continue;
                    BUXCString* label = first->mRule->predicates()->fetchAtIndex(0)->label();
                    if (asksNothing(i))
                        ;
                    else if (counted && DUVFSameLabel(label, counted))
                        ++*count;
                    else if (countsQuiet(quiet, label, count))
                        ++*count;
                    else
                        fileOne(label, branchContext(query, i).get());
                    if (cut) query->cutWaitingAtIndex(i);
                    continue;
                }
                BUXCString* label = branchLabel(branch);
                if ((cut && branch.mCut) || !label) continue;
                if (asksNothing(i))
                    ;
                else if (counted && DUVFSameLabel(label, counted))
                    ++*count;
                else if (countsQuiet(quiet, label, count))
                    ++*count;
                else if (branch.mQuery)
                    fileOne(label, branch.mQuery->context());
                else
                    fileOne(label, branchContext(query, i).get());
                if (cut) query->cutWaitingAtIndex(i);
                continue;
            }
            if (cut && goal->isCut()) continue;
            if (BUXCString* label = pendingLabel(goal)) {
                if (asksNothing(i))
                    ;
                else if (counted && DUVFSameLabel(label, counted))
                    ++*count;
                else if (countsQuiet(quiet, label, count))
                    ++*count;
                else if (goal->keptQuery())
                    fileOne(label, goal->keptQuery()->context());
                else if (goal->asksUnkept())
                    fileOne(label, branchContext(query, goal->index()).get());
            }
            if (cut) goal->markCut();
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
            if (scrap && iEndsQuestion) scrap->markEndsQuestion();
            if (scrap) record->owner->bfNeglect(scrap);
        }
    }
    // Every record filed is one of a question that ended as a whole (see DUVCScrap::endsQuestion).
    void endsQuestion() { iEndsQuestion = true; }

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
            if (each.empty()) continue;
            for (const Filed& one : filed)
                if (DUVFSameLabel(one.mLabel.get(), each.label())) {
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
            context = context->initWithGuid_andCode(query->guid(), BUXTCode::make(static_cast<uint32_t>(index), 0, 0));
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
    bool iEndsQuestion = false;

    // The label last filed (good until the list grows or is sent).
    Filed* iLast = nullptr;
};

}  // namespace duv_solving
