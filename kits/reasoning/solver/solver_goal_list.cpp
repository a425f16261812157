// A record's goal list and the waiting branches and first answers it holds.

#include "reasoning/solver/solver_records.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bux/object_memory.h"
#include "reasoning/solver/solver_records_parts.h"

// --- goal lists ---

namespace {

// The room a page takes next: a few entries at first, half as many again after, then four more
// at a time, up to its 64 positions. A join's pages are kept until its question ends with about
// 32 entries (a two-way join's) or 43 (a three-way join's): grown by four they are left with two
// entries unused on average (a copy of a few hundred bytes more per page), where growing by half
// left five and eleven.
uint32_t grownPageCapacity(uint32_t capacity) {
    // Even capacities go 2, 4, 6, 10, 16, then 20, 24 and so on. The step is rounded to an even
    // number and is at least 2; the cap at 64 matters for a page that began with an odd capacity.
    uint32_t step = capacity < 16 ? std::max<uint32_t>(2, (capacity / 2 + 1) & ~1u) : 4;
    return std::min<uint32_t>(64, capacity + step);
}

}  // namespace

// Keys are compared by address and in order, so the same keys in another order make a different
// bound. Entries past mCount are ignored.
bool DUVTBFSolverGoalList::Bound::operator==(const Bound& other) const {
    if (mCount != other.mCount) return false;
    for (uint32_t i = 0; i < mCount; ++i)
        if (mKeys[i] != other.mKeys[i] || mFrom[i] != other.mFrom[i]) return false;
    return true;
}

// Drops the references the page itself holds, on its parent and its bound's keys. It does not let
// go of the entries, so the caller must have done that or moved them out first. mAfter is left
// alone because the list owns those records.
void DUVTBFSolverGoalList::freePage(Page* page) {
    if (page->mParent) page->mParent->release();
    for (uint32_t i = 0; i < page->mBound.mCount; ++i) page->mBound.mKeys[i]->release();
    BUXFSmallBlockFree(page, pageBytes(page->mCapacity));
}

// Turns a list kept as one position or a small block into pages. A nonzero iPageSlots marks the
// paged form. The list's own fields change only once both allocations have succeeded, so a false
// return leaves it as it was. Entries move with the references they hold, so nothing is retained
// or released.
bool DUVTBFSolverGoalList::paged() {
    if (iPageSlots != 0) return true;
    constexpr uint32_t slots = 2;
    auto* pages = static_cast<Page**>(BUXFSmallBlockAlloc(slots * sizeof(Page*)));
    if (!pages) return false;
    pages[0] = pages[1] = nullptr;
    if (iCount > 1) {
        // The small block's entries in use go to the first page, with room for a few more.
        uintptr_t* small = iSmall;
        // Empty positions take no room in a page. With positions 0 and 3 in use, used is 2, room
        // is 6 and mUsed ends as binary 1001, with the two entries side by side.
        uint32_t used = 0;
        for (uint32_t i = 0; i < iCount; ++i) used += small[i] != 0;
        if (used != 0) {
            uint32_t room = used + 4;
            auto* page = static_cast<Page*>(BUXFSmallBlockAlloc(pageBytes(room)));
            if (!page) {
                BUXFSmallBlockFree(pages, slots * sizeof(Page*));
                return false;
            }
            *page = Page{0, used, room, nullptr, 0, {}, nullptr};
            uint32_t at = 0;
            for (uint32_t i = 0; i < iCount; ++i) {
                if (!small[i]) continue;
                page->entries()[at++] = small[i];
                page->mUsed |= uint64_t(1) << i;
            }
            pages[0] = page;
        }
        BUXFSmallBlockFree(small, kSmall * sizeof(uintptr_t));
    } else if (iCount != 0 && iOne != 0) {
        // Room for four at once: a list paged from its one position (a join's first answer kept
        // as a branch) mostly takes more at once, which a page of two would grow for at once.
        constexpr uint32_t room = 4;
        auto* page = static_cast<Page*>(BUXFSmallBlockAlloc(pageBytes(room)));
        if (!page) {
            BUXFSmallBlockFree(pages, slots * sizeof(Page*));
            return false;
        }
        *page = Page{1, 1, room, nullptr, 0, {}, nullptr};
        page->entries()[0] = iOne;
        pages[0] = page;
    }
    iPages = pages;
    iPageSlots = slots;
    return true;
}

// Finds the entry in use at a position, or null when the position is empty or out of range. The
// pointer holds only until the list next changes, as a page's entries shift and the page itself
// can move when it grows.
uintptr_t* DUVTBFSolverGoalList::slotAt(uint64_t index) {
    if (index >= iCount) return nullptr;
    if (iPageSlots == 0) {
        uintptr_t& slot = unpagedAt(index);
        return slot ? &slot : nullptr;
    }
    Page* page = iPages[index >> kPageBits];
    uint64_t bit = uint64_t(1) << (index & (kPagePositions - 1));
    if (!page || !(page->mUsed & bit)) return nullptr;
    // An entry's place is the number of used positions below its own. With mUsed binary 10110,
    // position 4 has two used bits below it, so its entry is entries()[2].
    return &page->entries()[bitsIn(page->mUsed & (bit - 1))];
}

// Stores a raw entry and hands back the one it replaced, without touching any reference count: the
// caller retains the new one and lets go of the old. The index must be below iCount. It can fail
// only when a page has to be made or grown, and then the entries are unchanged and *was is not
// written.
bool DUVTBFSolverGoalList::put(uint64_t index, uintptr_t entry, uintptr_t* was) {
    if (iPageSlots == 0) {
        uintptr_t& slot = unpagedAt(index);
        *was = slot;
        slot = entry;
        return true;
    }
    if (uintptr_t* slot = slotAt(index)) {
        *was = *slot;
        *slot = entry;
        return true;
    }
    Page*& page = iPages[index >> kPageBits];
    // A full page must grow before the shift below, which writes one entry past the current count.
    // A page with all 64 positions in use has no empty position, so it does not get here.
    if (!page || page->mCount == page->mCapacity) {
        uint32_t capacity = page ? grownPageCapacity(page->mCapacity) : 2;
        auto* grown = static_cast<Page*>(page ? BUXFSmallBlockRealloc(page, pageBytes(page->mCapacity),
                                                                      pageBytes(capacity))
                                              : BUXFSmallBlockAlloc(pageBytes(capacity)));
        if (!grown) return false;
        if (!page) *grown = Page{0, 0, 0, nullptr, 0, {}, nullptr};
        grown->mCapacity = capacity;
        page = grown;
    }
    uint64_t bit = uint64_t(1) << (index & (kPagePositions - 1));
    uint32_t rank = static_cast<uint32_t>(bitsIn(page->mUsed & (bit - 1)));
    uintptr_t* entries = page->entries();
    // Makes a gap that keeps the entries in position order. Putting position 2 into a page with
    // mUsed binary 1001 gives rank 1: the entry of position 3 moves from place 1 to place 2, and
    // mUsed becomes 1101.
    std::memmove(entries + rank + 1, entries + rank, size_t(page->mCount - rank) * sizeof(uintptr_t));
    entries[rank] = entry;
    page->mUsed |= bit;
    ++page->mCount;
    *was = 0;
    return true;
}

// Adds a position at the end, moving from the single position to the small block and then to pages
// as the count grows. A null goal still takes up a position. The goal is retained only once
// nothing more can fail, so on false the caller has no reference to undo.
bool DUVTBFSolverGoalList::append(DUVCBFSolverGoal* goal) {
    // One more would wrap the count to zero.
    if (iCount == UINT32_MAX) return false;
    uint64_t index = iCount;
    if (index == 0 && iPageSlots == 0) {
        if (goal) goal->retain();
        iOne = reinterpret_cast<uintptr_t>(goal);
        iCount = 1;
        return true;
    }
    if (index < kSmall && iPageSlots == 0) {
        if (index == 1) {
            auto* small = static_cast<uintptr_t*>(BUXFSmallBlockAlloc(kSmall * sizeof(uintptr_t)));
            if (!small) return false;
            // The rest of the block must be zero, since zero is what marks an empty position.
            small[0] = iOne;
            for (uint32_t i = 1; i < kSmall; ++i) small[i] = 0;
            iSmall = small;
        }
        if (goal) goal->retain();
        iSmall[index] = reinterpret_cast<uintptr_t>(goal);
        iCount = static_cast<uint32_t>(index + 1);
        return true;
    }
    if (!paged()) return false;
    uint64_t slot = index >> kPageBits;
    // The new index is at most one page past the current slots, so doubling once is enough. The
    // added slots are cleared because a null slot means a page with no entries.
    if (slot >= iPageSlots) {
        uint32_t slots = iPageSlots * 2;
        auto* pages = static_cast<Page**>(
            BUXFSmallBlockRealloc(iPages, size_t(iPageSlots) * sizeof(Page*), size_t(slots) * sizeof(Page*)));
        if (!pages) return false;
        std::memset(pages + iPageSlots, 0, size_t(slots - iPageSlots) * sizeof(Page*));
        iPages = pages;
        iPageSlots = slots;
    }
    ++iCount;
    if (!goal) return true;
    // The last position in use: at the end of its page, where there is room.
    Page* page = iPages[slot];
    // No position above this one can be in use, so its rank equals mCount and no entries need to
    // shift.
    if (page && page->mCount < page->mCapacity) {
        page->entries()[page->mCount++] = reinterpret_cast<uintptr_t>(goal);
        page->mUsed |= uint64_t(1) << (index & (kPagePositions - 1));
        goal->retain();
        return true;
    }
    uintptr_t was = 0;
    if (!put(index, reinterpret_cast<uintptr_t>(goal), &was)) {
        --iCount;
        return false;
    }
    goal->retain();
    return true;
}

// Drops whatever an entry owns, choosing by its low tag bits; a zero entry owns nothing.
void DUVTBFSolverGoalList::letGo(uintptr_t entry) {
    switch (entry & kTags) {
        case 0:
            if (entry) reinterpret_cast<DUVCBFSolverGoal*>(entry)->release();
            break;
        case kBranch:
            // Branches and first answers share one tag and are told apart by their first word,
            // which is null in a DUVTWaitingFirst. A branch must therefore have its mParent set
            // before it is placed in a list.
            if (*reinterpret_cast<void* const*>(entry & ~kTags))
                DUVTWaitingBranch::destroy(reinterpret_cast<DUVTWaitingBranch*>(entry & ~kTags));
            else
                DUVTWaitingFirst::destroy(reinterpret_cast<DUVTWaitingFirst*>(entry & ~kTags));
            break;
        default:
            answerOf(entry)->release();
            break;
    }
}

// Clears a position but keeps it counted, so later positions do not move. The entry is out of the
// list before its reference is dropped.
void DUVTBFSolverGoalList::empty(uint64_t index) {
    if (index >= iCount) return;
    uintptr_t entry;
    if (iPageSlots == 0) {
        uintptr_t& slot = unpagedAt(index);
        entry = slot;
        slot = 0;
    } else {
        Page*& page = iPages[index >> kPageBits];
        uint64_t bit = uint64_t(1) << (index & (kPagePositions - 1));
        if (!page || !(page->mUsed & bit)) return;
        uint32_t rank = static_cast<uint32_t>(bitsIn(page->mUsed & (bit - 1)));
        uintptr_t* entries = page->entries();
        entry = entries[rank];
        // Closes the gap. With mUsed binary 1101, emptying position 2 moves the entry of position
        // 3 from place 2 back to place 1.
        std::memmove(entries + rank, entries + rank + 1, size_t(page->mCount - rank - 1) * sizeof(uintptr_t));
        page->mUsed &= ~bit;
        // Freeing the page also forgets its shared parent, joins and bound, so answers with
        // different ones can be placed there later.
        if (--page->mCount == 0) {
            freePage(page);
            page = nullptr;
        }
    }
    letGo(entry);
}

// The list takes its own reference to the goal. If there is no memory for the entry, the position
// stays as it was and the caller is not told.
void DUVTBFSolverGoalList::place(uint64_t index, DUVCBFSolverGoal* goal) {
    if (index >= iCount) return;
    if (!goal) {
        empty(index);
        return;
    }
    uintptr_t was = 0;
    if (!put(index, reinterpret_cast<uintptr_t>(goal), &was)) return;
    // Retained before the old entry is let go, so placing the goal that is already there cannot
    // free it.
    goal->retain();
    letGo(was);
}

// Takes ownership of the branch in every case: when it cannot be stored it is destroyed, so the
// caller must not use it afterwards unless it finds it in the list.
void DUVTBFSolverGoalList::place(uint64_t index, DUVTWaitingBranch* branch) {
    if (index >= iCount) {
        DUVTWaitingBranch::destroy(branch);
        return;
    }
    if (!branch) {
        empty(index);
        return;
    }
    uintptr_t was = 0;
    if (!put(index, reinterpret_cast<uintptr_t>(branch) | kBranch, &was)) {
        DUVTWaitingBranch::destroy(branch);
        return;
    }
    letGo(was);
}

// Takes ownership as the branch form does, but a null first leaves the position as it is instead
// of emptying it.
void DUVTBFSolverGoalList::place(uint64_t index, DUVTWaitingFirst* first) {
    uintptr_t was = 0;
    if (index >= iCount || !first || !put(index, reinterpret_cast<uintptr_t>(first) | kBranch, &was)) {
        DUVTWaitingFirst::destroy(first);
        return;
    }
    letGo(was);
}

// Keeps a branch as just its tagged answer, with the parent, joins and bound held once by the page
// for all such answers on it. On false nothing was taken and the caller still owns its reference.
// On true, adopt means that reference passed to the list; otherwise the list retained its own.
bool DUVTBFSolverGoalList::placeAnswer(uint64_t index, DUVCBFSolverGoal* parent, DUVCStatement* answer,
                                       uint64_t joins, const Bound& bound, bool adopt) {
    if (!parent || !answer || (reinterpret_cast<uintptr_t>(answer) & kTags) || bound.mCount > kBoundMax ||
        index >= iCount || !paged())
        return false;
    Page* page = iPages[index >> kPageBits];
    // Once a page has a parent, all three shared values must match, because a different set would
    // change how the answers already there are read.
    if (page && page->mParent && (page->mParent != parent || page->mJoins != joins || !(page->mBound == bound)))
        return false;
    uintptr_t tagged = reinterpret_cast<uintptr_t>(answer) | kAnswer;
    uint64_t bit = uint64_t(1) << (index & (kPagePositions - 1));
    if (page && page->mParent && !(page->mUsed & ~(bit - 1)) && page->mCount < page->mCapacity) {
        // An empty position after every one in use on its page, which has room (a join's branches
        // come in order): its entry goes at the end.
        if (!adopt) answer->retain();
        page->entries()[page->mCount++] = tagged;
        page->mUsed |= bit;
        return true;
    }
    uintptr_t* slot = slotAt(index);
    if (!slot) {
        // An empty position takes its entry (a branch made as its answer from the start).
        uintptr_t none = 0;
        if (!put(index, reinterpret_cast<uintptr_t>(answer) | kAnswer, &none)) return false;
        slot = slotAt(index);
        // put may have made the page or moved it while growing, so it is read again. The slot is
        // then zeroed so that the letGo below does not release the answer just stored.
        page = iPages[index >> kPageBits];
        *slot = 0;
    }
    // The first such answer on the page sets the shared values. The references taken here are the
    // ones freePage drops.
    if (!page->mParent) {
        parent->retain();
        page->mParent = parent;
        page->mJoins = joins;
        page->mBound = bound;
        for (uint32_t i = 0; i < bound.mCount; ++i) bound.mKeys[i]->retain();
    }
    if (!adopt) answer->retain();
    uintptr_t was = *slot;
    *slot = tagged;
    letGo(was);
    return true;
}

// Finds or makes the list's one record for these joins and bound. Equal values give the same
// record, which lets placeAfter compare records by address. The list owns them and frees them in
// clear, so pages can point to them without counting.
const DUVTBFSolverGoalList::After* DUVTBFSolverGoalList::afterLike(uint64_t joins, const Bound& bound) {
    for (After* after = iAfters; after; after = after->mNext)
        if (after->mJoins == joins && after->mBound == bound) return after;
    auto* made = new (std::nothrow) After;
    if (!made) return nullptr;
    made->mJoins = joins;
    made->mBound = bound;
    for (uint32_t i = 0; i < bound.mCount; ++i) bound.mKeys[i]->retain();
    made->mNext = iAfters;
    iAfters = made;
    return made;
}

// Pages keep plain pointers to these records, so this must run only when no page will be read
// again.
void DUVTBFSolverGoalList::freeAfters() {
    After* after = iAfters;
    iAfters = nullptr;
    while (after) {
        After* next = after->mNext;
        for (uint32_t i = 0; i < after->mBound.mCount; ++i) after->mBound.mKeys[i]->release();
        delete after;
        after = next;
    }
}

// Keeps a branch as its last answer plus the distance back to an earlier position, from, which
// supplies the rest. That position is not copied: waitingAt reads it again each time, so changing
// it changes what this branch reads as. The list takes its own reference to the answer on success.
bool DUVTBFSolverGoalList::placeAfter(uint64_t index, uint64_t from, DUVCStatement* answer, uint64_t joins,
                                      const Bound& bound) {
    uintptr_t address = reinterpret_cast<uintptr_t>(answer);
    // The distance shares a word with the address, so the address must fit in its own bits and the
    // distance must be from 1 to kAfterMax.
    if (!kWide || !answer || (address & kTags) || (address & ~kAddress) || bound.mCount > kBoundMax ||
        index >= iCount || from >= index || index - from > kAfterMax || !paged())
        return false;
    uintptr_t before = entryAt(from);
    switch (before & kTags) {
        case 0:
            if (!before) return false;
            break;
        case kBranch:
            // The answer placed here comes on top of those the branch has taken, so a branch
            // already at the limit cannot be built on.
            if (reinterpret_cast<DUVTWaitingBranch*>(before & ~kTags)->mTaken >= DUVTWaitingBranch::kTakenMax)
                return false;
            break;
        default:
            // An answer that itself depends on an earlier position is refused, so a read goes back
            // one step at most.
            if (afterOf(before) != 0) return false;
            break;
    }
    const After* after = afterLike(joins, bound);
    if (!after) return false;
    Page* page = iPages[index >> kPageBits];
    if (page && page->mAfter && page->mAfter != after) return false;
    // For index 70 and from 67 the stored distance is 3, and waitingAt gets back to 67 as 70 - 3.
    // A zero distance is left to placeAnswer's entries, which read the page's own parent and
    // bound.
    uintptr_t tagged = address | kAnswer | (uintptr_t(index - from) << kAfterShift);
    uintptr_t was = 0;
    if (uintptr_t* slot = slotAt(index)) {
        was = *slot;
        *slot = tagged;
    } else if (!put(index, tagged, &was)) {
        return false;
    }
    // Read again, as put may have made or moved the page.
    page = iPages[index >> kPageBits];
    page->mAfter = after;
    answer->retain();
    letGo(was);
    return true;
}

// Tells whether a branch waits at this position and, if asked, describes it. Goals and empty
// positions give false; so does a first answer, which is handed back through first when that is
// given. Otherwise *first is not written. The pointers in *out are borrowed and some point into
// pages, so use them before the list changes.
bool DUVTBFSolverGoalList::waitingAt(uint64_t index, Waiting* out, const DUVTWaitingFirst** first) const {
    uintptr_t entry = entryAt(index);
    uintptr_t tag = entry & kTags;
    if (tag == 0) return false;
    if (tag == kBranch) {
        auto* branch = reinterpret_cast<DUVTWaitingBranch*>(entry & ~kTags);
        if (!branch->mParent) {  // a DUVTWaitingFirst
            if (first) *first = reinterpret_cast<const DUVTWaitingFirst*>(branch);
            return false;
        }
        if (out) {
            *out = Waiting{branch->mParent, branch->mAnswer, branch->mJoins, branch->mCut, branch, nullptr};
            out->mQuery = branch->mQuery;
            parentOf(out);
        }
        return true;
    }
    const Page* page = iPages[index >> kPageBits];
    uint64_t back = afterOf(entry);
    if (back == 0) {
        // With no distance stored, the page's shared values complete the answer.
        if (out) *out = Waiting{page->mParent, answerOf(entry), page->mJoins, tag == kAnswerCut, nullptr, &page->mBound};
        return true;
    }
    // Kept after the branch `back` positions before it: read through that one as it is kept now.
    const After* after = page->mAfter;
    // The joins and the cut mark come from this entry's side, while the parent and any earlier
    // answer come from the position before.
    uint64_t from = index - back;
    uintptr_t before = entryAt(from);
    Waiting made;
    switch (before & kTags) {
        case 0: {
            // The earlier position has been emptied since, so there is nothing left to read this
            // branch from.
            if (!before) return false;
            made = Waiting{reinterpret_cast<DUVCBFSolverGoal*>(before), answerOf(entry), after->mJoins, tag == kAnswerCut,
                           nullptr, &after->mBound};
            break;
        }
        case kBranch: {
            auto* branch = reinterpret_cast<DUVTWaitingBranch*>(before & ~kTags);
            made = Waiting{branch->mParent, branch->mAnswer, after->mJoins, tag == kAnswerCut, branch, nullptr,
                           answerOf(entry), &after->mBound};
            break;
        }
        default: {
            // placeAfter refused this, but the earlier position may have been replaced since by an
            // entry that depends on another.
            if (afterOf(before) != 0) return false;
            const Page* earlier = iPages[from >> kPageBits];
            made = Waiting{earlier->mParent, answerOf(before), after->mJoins, tag == kAnswerCut, nullptr, &earlier->mBound,
                           answerOf(entry), &after->mBound};
            break;
        }
    }
    if (out) {
        *out = made;
        parentOf(out);
    }
    return true;
}

// Resolves a parent kept as a position in this list instead of a pointer. The low bit marks it and
// the rest is the position: 13 means position 6. If no goal is there, mParent becomes null and
// mFirst gets the first answer at that position, if any.
void DUVTBFSolverGoalList::parentOf(Waiting* out) const {
    if (!(reinterpret_cast<uintptr_t>(out->mParent) & 1)) return;
    uint64_t at = uint64_t(reinterpret_cast<uintptr_t>(out->mParent) >> 1);
    out->mParentAt = at;
    out->mParent = this->at(at);
    out->mFirst = out->mParent ? nullptr : firstAt(at);
}

// Marks a waiting entry as cut in whichever form it is kept. Goals, empty positions and answers
// already cut are unchanged. For an answer only the tag changes, so its address and distance stay
// readable.
void DUVTBFSolverGoalList::cutWaitingAt(uint64_t index) {
    uintptr_t* slot = slotAt(index);
    if (!slot) return;
    uintptr_t tag = *slot & kTags;
    if (tag == kBranch && !reinterpret_cast<DUVTWaitingBranch*>(*slot & ~kTags)->mParent)
        reinterpret_cast<DUVTWaitingFirst*>(*slot & ~kTags)->markCut();
    else if (tag == kBranch)
        reinterpret_cast<DUVTWaitingBranch*>(*slot & ~kTags)->mCut = true;
    else if (tag == kAnswer)
        *slot |= kAnswerCut;
}

// Returns the first position in use at or after index, or iCount when there is none, so a loop can
// go on from the result plus one until it reaches iCount.
uint64_t DUVTBFSolverGoalList::nextInUse(uint64_t index) const {
    if (index >= iCount) return iCount;
    if (iPageSlots == 0) {
        if (iCount == 1) return iOne ? index : iCount;
        while (index < iCount && !iSmall[index]) ++index;
        return index;
    }
    // Rounds up to whole pages: 130 positions need 3. The sum is done in 64 bits so that a count
    // near the 32-bit limit does not wrap.
    uint64_t slots = (uint64_t(iCount) + kPagePositions - 1) >> kPageBits;
    for (uint64_t slot = index >> kPageBits; slot < slots; ++slot) {
        const Page* page = iPages[slot];
        if (!page) continue;
        uint64_t used = page->mUsed;
        // On the starting page, positions before index are masked off. From index 70, bits 0 to 5
        // of page 1 are dropped, and a lowest remaining bit of 9 gives 64 + 9 = 73.
        if (slot == index >> kPageBits) used &= ~uint64_t(0) << (index & (kPagePositions - 1));
        // The test for zero is needed because __builtin_ctzll has no defined result for zero.
        if (used) return (slot << kPageBits) + uint64_t(__builtin_ctzll(used));
    }
    return iCount;
}

// Lets go of everything and leaves an empty, unpaged list that can be appended to again. The saved
// count and slots tell which of the three forms has to be freed.
void DUVTBFSolverGoalList::clear() {
    // Taken out first: a goal's release never reaches its record, but stay consistent anyway.
    uint32_t count = iCount;
    uint32_t slots = iPageSlots;
    iCount = 0;
    iPageSlots = 0;
    if (slots == 0 && count > 1) {
        uintptr_t* small = iSmall;
        iOne = 0;
        for (uint32_t i = 0; i < count; ++i) letGo(small[i]);
        BUXFSmallBlockFree(small, kSmall * sizeof(uintptr_t));
        freeAfters();
        return;
    }
    if (slots == 0) {
        uintptr_t one = iOne;
        iOne = 0;
        if (count) letGo(one);
        freeAfters();
        return;
    }
    Page** pages = iPages;
    iOne = 0;
    for (uint32_t s = 0; s < slots; ++s) {
        Page* page = pages[s];
        if (!page) continue;
        const uintptr_t* entries = page->entries();
        // Entries go before their page, as freePage releases only what the page itself holds.
        for (uint32_t i = 0; i < page->mCount; ++i) letGo(entries[i]);
        freePage(page);
    }
    BUXFSmallBlockFree(pages, size_t(slots) * sizeof(Page*));
    freeAfters();
}

// --- waiting branches and first answers ---

static size_t waitingBytes(uint32_t bindings, uint32_t taken) {
    // The block ends with two pointers for each binding and one for each answer taken after the
    // first. With 3 bindings and 2 taken that is 7 pointers. taken must be at least 1, or the
    // subtraction wraps.
    return sizeof(DUVTWaitingBranch) + (size_t(bindings) * 2 + (taken - 1)) * sizeof(BUXBObject*);
}

// Makes a blank branch for the caller to fill in, or returns null when taken is out of range or
// memory runs out. mBindings and mTaken must not change afterwards, because destroy works out the
// block's size from them.
DUVTWaitingBranch* DUVTWaitingBranch::make(uint32_t bindings, uint32_t taken) {
    static_assert(alignof(DUVTWaitingBranch) >= 4, "a goal list marks a branch in the low bits");
    if (taken == 0 || taken > kTakenMax) return nullptr;
    size_t bytes = waitingBytes(bindings, taken);
    void* block = allocBytes(bytes);
    if (!block) return nullptr;
    // Zeroed so that destroy can run on a branch that is only partly filled: it skips null
    // members.
    std::memset(block, 0, bytes);
    auto* branch = static_cast<DUVTWaitingBranch*>(block);
    branch->mBindings = bindings;
    branch->mTaken = static_cast<uint16_t>(taken);
    return branch;
}

void DUVTWaitingBranch::destroy(DUVTWaitingBranch* branch) {
    if (!branch) return;
    // A parent for which parentKept() is true carries no reference of this branch's, so it must
    // not be released here.
    if (branch->mParent && !branch->parentKept()) branch->mParent->release();
    if (branch->mAnswer) branch->mAnswer->release();
    if (branch->mQuery) branch->mQuery->release();
    BUXBObject** pairs = branch->pairs();
    for (uint32_t i = 0; i < 2u * branch->mBindings; ++i)
        if (pairs[i]) pairs[i]->release();
    DUVCStatement** more = branch->more();
    // mTaken counts mAnswer too, so more() holds one fewer.
    for (uint32_t i = 0; i + 1 < branch->mTaken; ++i)
        if (more[i]) more[i]->release();
    freeBytes(branch, waitingBytes(branch->mBindings, branch->mTaken));
}

// Keeps a first answer as its rule, which is retained, with the joins and pinning. Returns null
// for a null rule or when memory runs out.
DUVTWaitingFirst* DUVTWaitingFirst::make(DUVCPrototype* rule, uint64_t joins, uint64_t pinning) {
    static_assert(alignof(DUVTWaitingFirst) >= 4, "a goal list marks an entry in the low bits");
    static_assert(sizeof(void*) != 8 || sizeof(DUVTWaitingFirst) == 32, "a goal kept as its rule takes 32 bytes");
    void* block = allocBytes(sizeof(DUVTWaitingFirst));
    if (!block || !rule) {
        if (block) freeBytes(block, sizeof(DUVTWaitingFirst));
        return nullptr;
    }
    auto* first = static_cast<DUVTWaitingFirst*>(block);
    rule->retain();
    *first = DUVTWaitingFirst{nullptr, rule, pinning, joins & ~(DUVTWaitingFirst::kCut | DUVTWaitingFirst::kMessage)};
    return first;
}

void DUVTWaitingFirst::destroy(DUVTWaitingFirst* first) {
    if (!first) return;
    if (first->mRule) first->mRule->release();
    freeBytes(first, sizeof(DUVTWaitingFirst));
}
