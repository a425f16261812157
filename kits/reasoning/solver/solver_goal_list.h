// A record's goal list, and the compact forms a waiting branch and a waiting first answer are kept
// in (their code is in solver_goal_list.cpp). Part of the solver's state (solver_records.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "bux/object_memory.h"
#include "reasoning/solver/solver_conclusions.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/context.h"
#include "reasoning/terms/prototype.h"
#include "reasoning/terms/statement.h"

class DUVCBFSolverGoal;
class DUVCBFSolverQuery;
class DUVCQuery;

// Where a compact branch's bindings come from, shared by the branches of a record that bind the
// same variables, in the same order, to terms at the same places of their answers. Variable
// `mKeys[i]` (retained) takes the term at place `mFrom[i] & 31` of the branch's answer number
// `mFrom[i] >> 5` (counted from the first it took). A record keeps the few it needs in a list.
struct DUVTBranchLayout {
    static constexpr uint32_t kMax = 8;
    BUXCString* mKeys[kMax] = {};
    uint8_t mFrom[kMax] = {};
    uint32_t mCount = 0;
    std::unique_ptr<DUVTBranchLayout> mNext;

    DUVTBranchLayout() = default;
    DUVTBranchLayout(const DUVTBranchLayout&) = delete;
    DUVTBranchLayout& operator=(const DUVTBranchLayout&) = delete;
    ~DUVTBranchLayout();
    bool sameAs(const DUVTBranchLayout& other) const;
};

// A compact branch: a branch that waits for the answers of one of its rule's premises, kept far
// smaller than a goal. A join keeps one for every answer of each premise before the last until its
// question ends.
//
// It keeps what the branch is made again from when something reaches it (a reply, a provider
// joining, a withdrawal):
// - the goal it branched from (its parent, which still waits on an earlier premise with the
//   bindings it had then);
// - the answers it took since, one per premise from the parent's on;
// - the bindings those answers added, in order: either the pairs themselves, which follow the
//   entry in the same block (then the answers after the first), or, where each binding is a term
//   of one of the answers, a layout its record shares among its branches;
// - the label's count of joins when its sub-query was routed.
// - the sub-query it waits on where the branch keeps it (one of the solver's own label, which the
//   solver may answer in place and whose record names the branch as its asker's goal); nothing
//   where it is made again from the premise and the bindings.
// A three-way join's branch on the last premise keeps the first premise's goal as its parent and
// two answers, so that the branch between them can be compact too.
//
// Most branches of a join need not even this: the goal list keeps them as their answer alone
// (DUVTBFSolverGoalList::placeAnswer), or as their last answer after the compact branch they were
// made from (placeAfter). This entry is for a branch that cannot be kept so.
struct DUVTWaitingBranch {
    DUVCBFSolverGoal* mParent;  // retained; or where the parent is kept as its rule (parentKept)
    DUVCStatement* mAnswer;     // retained: the answer at the parent's premise
    uint64_t mJoins;
    DUVCQuery* mQuery;          // retained: the sub-query kept, or nothing
    const DUVTBranchLayout* mLayout;  // the record's: where the bindings come from (mBindings 0)
    uint32_t mBindings;
    uint16_t mTaken;            // answers taken since the parent (at least 1)
    bool mCut;                  // withdrawn by a cut
    // The bindings the answers added: key, term, key, term ... (retained).
    BUXBObject** pairs() { return reinterpret_cast<BUXBObject**>(this + 1); }
    // The answers after the first, at the parent's premises after its own (retained).
    DUVCStatement** more() { return reinterpret_cast<DUVCStatement**>(pairs() + 2 * size_t(mBindings)); }

    // A parent that waits on its first premise, answered in full by a call, may itself be kept as
    // its rule (DUVTWaitingFirst, at an earlier position of the same record) while its branches
    // wait: each level of a recursion keeps one such parent. The entry then names the parent's
    // position (shifted, with the lowest bit set, which no object's address has) and holds no
    // reference; the parent is made again from its rule when a branch needs it.
    bool parentKept() const { return (reinterpret_cast<uintptr_t>(mParent) & 1) != 0; }
    uint64_t parentAt() const { return uint64_t(reinterpret_cast<uintptr_t>(mParent) >> 1); }
    void keepParentAt(uint64_t at) { mParent = reinterpret_cast<DUVCBFSolverGoal*>((uintptr_t(at) << 1) | 1); }

    // The most answers an entry takes.
    static constexpr uint32_t kTakenMax = 8;
    // Makes an entry with room for `bindings` bindings and `taken` answers (zeroed); nothing when
    // memory runs out.
    static DUVTWaitingBranch* make(uint32_t bindings, uint32_t taken = 1);
    // Releases what the entry holds and frees it.
    static void destroy(DUVTWaitingBranch* branch);
};

// A goal of a record made for an incoming query that waits on its rule's first premise, asked of
// another label and answered in full by a call (a fact holder asked by the solver itself), once it
// took those answers: kept as its rule alone, since no reply to it is due. Every other part of it
// is made again from the record's query (the rule's entry point bound to the terms asked, as the
// goal was first made, its fresh variables named as they were) when something reaches it after
// all: a reply, a provider joining, a withdrawal. Each level of a recursion keeps one for every
// rule whose first premise a fact holder answered, until its question ends. It shares its
// goal-list tag with DUVTWaitingBranch, told apart by its first word (a compact branch's parent is
// never nothing).
// Four words, a 32-byte block on 64-bit processors: whether a cut withdrew it is the top bit of
// the word that keeps the count of joins (no count reaches it).
// A goal that parents compact branches is kept so too (compactParents), also where its sub-query
// went as a message (the bit below the cut's says so): a reply that reaches it makes it a goal
// again as any late reply does.
struct DUVTWaitingFirst {
    void* mNoParent;        // always nothing
    DUVCPrototype* mRule;   // retained
    uint64_t mPinning;      // the pinning of the goal's bindings
    uint64_t mJoinsCut;     // the label's count of provider joins when its query was routed; kCut, kMessage

    static constexpr uint64_t kCut = uint64_t(1) << 63;
    static constexpr uint64_t kMessage = uint64_t(1) << 62;
    uint64_t joins() const { return mJoinsCut & ~(kCut | kMessage); }
    // Withdrawn by a cut.
    bool cut() const { return (mJoinsCut & kCut) != 0; }
    void markCut() { mJoinsCut |= kCut; }
    // Its sub-query went as a message (else a fact holder answered it in full by a call).
    bool askedByMessage() const { return (mJoinsCut & kMessage) != 0; }
    void markAskedByMessage() { mJoinsCut |= kMessage; }

    // An entry for the rule (retained); nothing when memory runs out.
    static DUVTWaitingFirst* make(DUVCPrototype* rule, uint64_t joins, uint64_t pinning);
    static void destroy(DUVTWaitingFirst* first);
};

// A record's goals at positions that never move (a completed goal leaves its position empty).
//
// Most records hold one goal for as long as they live (a forward start waiting for its
// sub-query's answers), so the first goal sits in the list itself. A level of a recursion holds
// a few (its rules' goals and a branch): up to kSmall positions sit in one small block, an entry
// each. Further positions go in pages of 64: a page has a bit per position and an entry per
// position in use, so an empty position costs a bit. A join takes two positions per answer of
// its first premise (a waiting branch, and the empty one its answer's goal left).
//
// A position holds a goal, a compact branch (DUVTWaitingBranch), a goal waiting on its first
// premise kept as its rule (DUVTWaitingFirst), or a branch kept as nothing but the answer it
// took. For the last kind, the page keeps what the branches share: the goal they
// branched from, the label's count of joins, and which of the answer's terms bind which variables
// (a join's branches all bind the same variables to terms at the same places). The bindings are
// made again from the answer when they are needed.
class DUVTBFSolverGoalList {
public:
    DUVTBFSolverGoalList() = default;
    DUVTBFSolverGoalList(const DUVTBFSolverGoalList&) = delete;
    DUVTBFSolverGoalList& operator=(const DUVTBFSolverGoalList&) = delete;
    ~DUVTBFSolverGoalList() { clear(); }

    // The most bindings a branch kept as its answer adds.
    static constexpr uint32_t kBoundMax = 4;
    // The bindings an answer adds to its parent's, as places in the answer's terms: variable
    // `mKeys[i]` is bound to the answer's term at `mFrom[i]`, in that order.
    struct Bound {
        BUXCString* mKeys[kBoundMax] = {};
        uint8_t mFrom[kBoundMax] = {};
        uint32_t mCount = 0;
        bool operator==(const Bound& other) const;
    };
    // A waiting branch as it is kept: the goal it branched from, the answer it took there, the
    // label's count of joins when its sub-query was routed, whether a cut withdrew it, and its
    // compact entry when it keeps the answer's bindings itself, else where they are made from
    // (its page's, good until the list changes).
    struct Waiting {
        DUVCBFSolverGoal* mParent = nullptr;
        DUVCStatement* mAnswer = nullptr;
        uint64_t mJoins = 0;
        bool mCut = false;
        DUVTWaitingBranch* mKept = nullptr;
        const Bound* mBound = nullptr;
        // A branch kept after the compact branch at an earlier position (placeAfter): the answer
        // it took after that one's, and the bindings that answer added (those of the answers
        // before it are the earlier branch's, above).
        DUVCStatement* mLast = nullptr;
        const Bound* mLastBound = nullptr;
        // The sub-query it waits on, where it keeps it (a compact entry's own, never one kept
        // after another): nothing where the query is made again when needed.
        DUVCQuery* mQuery = nullptr;
        // Where the parent is kept as its rule (DUVTWaitingBranch::parentKept): its position, and
        // the entry there while it is not made a goal again (mParent is nothing then; the goal
        // made again while it is one).
        uint64_t mParentAt = UINT64_MAX;
        const DUVTWaitingFirst* mFirst = nullptr;
        // The answers taken since the parent (mAnswer the first); the branch waits on the
        // parent's premise after them.
        uint32_t taken() const { return (mKept ? mKept->mTaken : 1) + (mLast ? 1 : 0); }
        DUVCStatement* takenAt(uint32_t i) const {
            uint32_t before = mKept ? mKept->mTaken : 1;
            if (i == before) return mLast;
            return i == 0 ? mAnswer : mKept->more()[i - 1];
        }
    };

    uint64_t count() const { return iCount; }
    // The goal at the position; nothing for an empty one or a waiting branch.
    DUVCBFSolverGoal* at(uint64_t index) const {
        uintptr_t entry = entryAt(index);
        return (entry & kTags) ? nullptr : reinterpret_cast<DUVCBFSolverGoal*>(entry);
    }
    // Whether a waiting branch is at the position, and what it keeps.
    // A goal kept as its rule there is no waiting branch; it is handed back in `first` where asked.
    bool waitingAt(uint64_t index, Waiting* out, const DUVTWaitingFirst** first = nullptr) const;
    // The compact branch entry at the position (not one kept as its answer), or nothing.
    DUVTWaitingBranch* branchAt(uint64_t index) const {
        uintptr_t entry = entryAt(index);
        if ((entry & kTags) != kBranch) return nullptr;
        auto* branch = reinterpret_cast<DUVTWaitingBranch*>(entry & ~kTags);
        return branch->mParent ? branch : nullptr;
    }
    // Whether the position holds nothing (no goal, no waiting branch).
    bool emptyAt(uint64_t index) const { return entryAt(index) == 0; }
    // The goal waiting on its first premise kept at the position, or nothing.
    const DUVTWaitingFirst* firstAt(uint64_t index) const {
        uintptr_t entry = entryAt(index);
        if ((entry & kTags) != kBranch) return nullptr;
        auto* first = reinterpret_cast<const DUVTWaitingFirst*>(entry & ~kTags);
        return first->mNoParent ? nullptr : first;
    }
    // The first position at or after `index` that is not empty (the count when none is).
    uint64_t nextInUse(uint64_t index) const;
    // Appends the goal (retained) or an empty position; false when memory runs out.
    bool append(DUVCBFSolverGoal* goal);
    // Appends an empty position: where its page's slot is made already (a join's every answer
    // takes one), it is only counted.
    bool appendEmpty() {
        if (iPageSlots != 0 && (iCount >> kPageBits) < iPageSlots && iCount != UINT32_MAX) {
            ++iCount;
            return true;
        }
        return append(nullptr);
    }
    // Empties the position (the goal there is released, a waiting branch let go).
    void empty(uint64_t index);
    // Puts the goal (retained) or the compact branch (taken over) at a position in place of what
    // was there.
    void place(uint64_t index, DUVCBFSolverGoal* goal);
    void place(uint64_t index, DUVTWaitingBranch* branch);
    void place(uint64_t index, DUVTWaitingFirst* first);
    // Puts a waiting branch kept as its answer alone (retained) at a position, in place of what is
    // there. The page keeps the parent, the count of joins and the bindings: the first such branch
    // on a page sets them, the others must match. False, with nothing changed, where they do not.
    // With `adopt`, the list takes over the caller's reference to the answer where it succeeds.
    bool placeAnswer(uint64_t index, DUVCBFSolverGoal* parent, DUVCStatement* answer, uint64_t joins,
                     const Bound& bound, bool adopt = false);
    // The common case of placeAnswer, inline because a join's run places a branch for every
    // answer: the position is empty and after every position in use on its page, the page has
    // room, and its branches have this parent, count of joins and bindings. The list takes over
    // the caller's reference to the answer. False, with nothing done, otherwise (placeAnswer may
    // still place it).
    bool placeAnswerAtPageEnd(uint64_t index, DUVCBFSolverGoal* parent, DUVCStatement* answer, uint64_t joins,
                              const Bound& bound) {
        if (iPageSlots == 0 || index >= iCount || (index >> kPageBits) >= iPageSlots || !parent ||
            (reinterpret_cast<uintptr_t>(answer) & kTags))
            return false;
        Page* page = iPages[index >> kPageBits];
        if (!page || page->mParent != parent || page->mJoins != joins || page->mCount >= page->mCapacity ||
            page->mBound.mCount != bound.mCount)
            return false;
        uint64_t bit = uint64_t(1) << (index & (kPagePositions - 1));
        if (page->mUsed & ~(bit - 1)) return false;
        for (uint32_t i = 0; i < bound.mCount; ++i)
            if (page->mBound.mKeys[i] != bound.mKeys[i] || page->mBound.mFrom[i] != bound.mFrom[i]) return false;
        page->entries()[page->mCount++] = reinterpret_cast<uintptr_t>(answer) | kAnswer;
        page->mUsed |= bit;
        return true;
    }
    // Puts a waiting branch at a position as the one answer it took after the branch at the
    // earlier position `from` (the answer retained): the branch is that one plus this answer and
    // the bindings `bound` names in it. A three-way join's branch on its last premise so keeps one
    // answer instead of an entry of its own. The page keeps the count of joins and the bindings
    // (the first such branch sets them, the others must match).
    // False, with nothing changed, where the entry has no room for the distance back (a 32-bit
    // processor, an answer at an address that uses the top 16 bits, more than 65,535 positions),
    // or nothing at `from` can stand for the branch (an empty position, a branch itself kept after
    // another, an entry that holds the most answers). The branch at `from` must stay waiting for as
    // long as this one is kept (a waiting branch is never emptied).
    bool placeAfter(uint64_t index, uint64_t from, DUVCStatement* answer, uint64_t joins, const Bound& bound);
    // Marks the waiting branch at the position withdrawn by a cut.
    void cutWaitingAt(uint64_t index);
    // Releases every goal and the pages.
    void clear();

private:
    // An entry is a pointer with a tag in its low two bits (objects and blocks are aligned to at
    // least 4 bytes): a goal (tag 0), a compact branch (1), or a branch kept as its answer (2; 3
    // once cut). On 64-bit processors the top 16 bits of a branch kept as its answer hold how many
    // positions back the branch it was kept after lies (placeAfter), 0 for none: user-space
    // addresses leave them clear.
    static constexpr uintptr_t kTags = 3;
    static constexpr uintptr_t kBranch = 1;
    static constexpr uintptr_t kAnswer = 2;
    static constexpr uintptr_t kAnswerCut = 3;
    static constexpr bool kWide = sizeof(uintptr_t) == 8;
    static constexpr unsigned kAfterShift = kWide ? 48 : 0;
    static constexpr uintptr_t kAddress = kWide ? (uintptr_t(1) << kAfterShift) - 1 : ~uintptr_t(0);
    static constexpr uint64_t kAfterMax = kWide ? 0xffff : 0;
    static uint64_t afterOf(uintptr_t entry) { return kWide ? uint64_t(entry >> kAfterShift) : 0; }
    static DUVCStatement* answerOf(uintptr_t entry) {
        return reinterpret_cast<DUVCStatement*>(entry & kAddress & ~kTags);
    }
    // The count of joins and the bindings of the branches a page keeps after others, shared by
    // the pages that keep alike ones (the list owns them; a list holds a few at most).
    struct After {
        uint64_t mJoins = 0;
        Bound mBound;  // the keys retained
        After* mNext = nullptr;
    };
    static constexpr uint32_t kPageBits = 6;
    static constexpr uint32_t kPagePositions = 1u << kPageBits;
    struct Page {
        uint64_t mUsed;                 // the positions in use, a bit each
        uint32_t mCount;                // entries in use (the bits set)
        uint32_t mCapacity;             // entries the page has room for
        DUVCBFSolverGoal* mParent;      // retained: the parent of its branches kept as answers
        uint64_t mJoins;                // their count of joins
        Bound mBound;                   // their bindings (the keys retained)
        const After* mAfter;            // the list's: those of its branches kept after others
        uintptr_t* entries() { return reinterpret_cast<uintptr_t*>(this + 1); }
        const uintptr_t* entries() const { return reinterpret_cast<const uintptr_t*>(this + 1); }
    };
    // The bits set (the processors this builds for by default have no instruction for it, and
    // the library's function took longer than the rest of a look-up).
    static uint32_t bitsIn(uint64_t x) {
#if defined(__POPCNT__)
        return static_cast<uint32_t>(__builtin_popcountll(x));
#else
        x = x - ((x >> 1) & 0x5555555555555555ull);
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
        return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
#endif
    }
    uintptr_t entryAt(uint64_t index) const {
        if (index >= iCount) return 0;
        if (iPageSlots == 0) return iCount > 1 ? iSmall[index] : iOne;
        const Page* page = iPages[index >> kPageBits];
        if (!page) return 0;
        uint64_t bit = uint64_t(1) << (index & (kPagePositions - 1));
        if (!(page->mUsed & bit)) return 0;
        return page->entries()[bitsIn(page->mUsed & (bit - 1))];
    }
    // The entry's place at a position in use; nothing for an empty one.
    uintptr_t* slotAt(uint64_t index);
    // Puts an entry (not empty) at a position in place of what was there, which it hands back;
    // false when memory runs out (nothing changed then).
    bool put(uint64_t index, uintptr_t entry, uintptr_t* was);
    bool paged();
    static void letGo(uintptr_t entry);
    // Where a branch's parent is kept as its rule: the branch names it by its position, read here.
    void parentOf(Waiting* out) const;
    static size_t pageBytes(uint32_t capacity) { return sizeof(Page) + size_t(capacity) * sizeof(uintptr_t); }
    static void freePage(Page* page);
    // The list's After like these (made when it has none); nothing when memory runs out.
    const After* afterLike(uint64_t joins, const Bound& bound);
    void freeAfters();
    // Without pages: the entry of the one position, or those of up to kSmall (0 where empty).
    static constexpr uint32_t kSmall = 4;
    // The entry's place at a position without pages.
    uintptr_t& unpagedAt(uint64_t index) { return iCount > 1 ? iSmall[index] : iOne; }
    union {
        uintptr_t iOne = 0;   // no pages, one position: its entry
        uintptr_t* iSmall;    // no pages, two to kSmall positions: kSmall entries
        Page** iPages;        // one slot per 64 positions (nothing where all are empty)
    };
    uint32_t iCount = 0;
    uint32_t iPageSlots = 0;
    After* iAfters = nullptr;
};
