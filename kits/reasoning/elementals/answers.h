// How fact holders (the lettered elemental and the store) answer a query from the statements
// that matched it.
//
// Every candidate answers, whether it holds variables or not. Final candidates go back in blocks:
// the candidates are walked in blocks of eight positions and each block's final statements travel
// as one reply (so a reply carries at most eight, in the order the candidates came). A block that
// held no final statement still sends its (empty) reply when a later block follows; the last
// block is sent only when it holds a statement. Each non-final candidate (one holding a variable)
// that unifies with the query's goal is answered alone, its variables replaced by the goal's
// bindings, after the blocks: a final match never hides one with a variable. The statements of
// the blocks are the holder's own objects, never copies (their truth value is atomic).
#pragma once

#include <cstdint>

#include "bux/deque.h"
#include "bux/object_map.h"
#include "bux/toolbox.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"

class DUVBElemental;

// Statements per reply of a fact holder.
constexpr uint64_t kDUVHolderReplyBlock = 8;

// Answers the first n candidates of the deque as above, each reply carrying the holder's label,
// the query's context and the time to live `ttl`, sent from the holder through its substrate.
// Answers how many replies were sent.
uint64_t DUVFHolderAnswerCandidates(DUVBElemental* holder, DUVCQuery* query, BUXCObjectDeque* candidates,
                                    uint64_t n, float ttl);

// One reply of the statements (a block, possibly empty) to the query; true when it was sent.
// `candidates`: how many answers may come in all, told the asker with the reply (0: not told).
bool DUVFHolderSendBlock(DUVBElemental* holder, BUXCObjectArray* statements, DUVCQuery* query, float ttl,
                         uint64_t candidates = 0);

// The answer to a non-final candidate: the candidate with the goal's bindings substituted, as a
// one-statement reply; true when it unified and was sent.
bool DUVFHolderAnswerNonFinal(DUVBElemental* holder, DUVCQuery* query, DUVCStatement* statement, float ttl);

// A holder's scan of all its matches at once: `collect` fills the deque it is given with the
// candidates (in the order they answer) and answers how many of them to answer (it may leave some
// out at the end); they are then answered as above with the query's time to live. The deque is
// `reusable` when that one is there and empty (a hook answering from inside a scan finds it busy),
// else one of the scan's own; it is emptied after the scan. NO when nothing was collected (or no
// deque could be had), YES when the candidates were answered.
template <class Collect>
bool DUVFHolderScan(DUVBElemental* holder, BUXCObjectDeque* reusable, DUVCQuery* query, Collect collect);

// The "no.match" answer: one statement of the goal's own label and terms with truth value 0, as
// a one-statement reply. True when it was sent.
bool DUVFHolderAnswerNoMatch(DUVBElemental* holder, DUVCQuery* query);

// The time left to a query's replies.
float DUVFHolderReplyTTL(DUVCQuery* query);

// The pending-query table of a holder (context -> record with `query`, `timeStamp`, `discard`,
// `setDiscard`), shared by the lettered fact holder and the store.

// A scrap: each awaited context's record is handed to `scrapped` (with its query) and removed.
template <class Record, class Scrapped>
void DUVFHolderScrapPending(BUXCObjectMap* pending, DUVCScrap* scrap, Scrapped scrapped) {
    BUXCObjectArray* awaiting = scrap ? scrap->awaiting() : nullptr;
    if (!awaiting) return;
    for (uint64_t i = 0, n = awaiting->count(); i < n && pending->count(); ++i) {
        BUXBObject* context = awaiting->fetchAtIndex(i);
        auto* record = static_cast<Record*>(pending->fetchForKey(context));
        if (!record) continue;
        BUXTRef<Record> held = BUXTRef<Record>::retain(record);
        scrapped(record->query());
        pending->removeForKey(context);
    }
}

// The pulse: records older than the substrate's ttl + grace are handed to `scrapped`, marked and
// swept out with the match function `discard`.
template <class Record, class Scrapped>
void DUVFHolderExpirePending(BUXCObjectMap* pending, DUVCSubstrate* substrate, BUXTMatchFunction discard,
                             Scrapped scrapped) {
    if (!pending->count() || !substrate) return;
    const DUVTSubstrateConfigs* configs = substrate->configs();
    double limit = (double)configs->mTTL + (double)configs->mGrace;
    double now = BUXFNowInS();
    for (uint64_t i = 0, n = pending->count(); i < n; ++i) {
        auto* record = static_cast<Record*>(pending->fetchAtIndex(i));
        if (!record) continue;
        DUVCQuery* query = record->query();
        double age = now - (query ? query->stp() : record->timeStamp());
        if (age > limit) {
            record->setDiscard(true);
            scrapped(query);
        }
    }
    pending->removeEachMatchWithFunction_andContext(discard, nullptr);
}

// Capacity of the candidate deque a scan starts with, and beyond which it does not keep its room.
constexpr uint64_t kDUVHolderScanRoom = 16;
constexpr uint64_t kDUVHolderScanKeptRoom = 1024;

template <class Collect>
bool DUVFHolderScan(DUVBElemental* holder, BUXCObjectDeque* reusable, DUVCQuery* query, Collect collect) {
    if (!holder || !query) return false;
    BUXCObjectDeque* candidates = reusable;
    BUXTRef<BUXCObjectDeque> own;
    if (!candidates || candidates->count()) {
        BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
        own = BUXTRef<BUXCObjectDeque>::adopt(deque ? deque->initWithCapacity(kDUVHolderScanRoom) : nullptr);
        if (!own) return false;
        candidates = own.get();
    }
    struct Emptied {
        BUXCObjectDeque* deque;
        ~Emptied() {
            deque->clear();
            // A scan that met a very large answer does not keep its room for the next one.
            if (deque->capacity() > kDUVHolderScanKeptRoom) deque->resize(kDUVHolderScanRoom);
        }
    } emptied{candidates};
    const uint64_t n = collect(candidates);
    if (candidates->count() == 0) return false;
    DUVFHolderAnswerCandidates(holder, query, candidates, n, DUVFHolderReplyTTL(query));
    return true;
}
