// DUVTAskedOnce: the sub-queries of one record that went alone to another label, kept so that an
// identical sub-query of another goal of the record waits on the first one's answers instead of
// going out again (a join over facts asks the same check once per answer of the goals before it:
// a question over students and their courses asked `#course(c)` tens of thousands of times for two
// thousand courses). The first is the leader; the others follow it, by their goals' positions.
// Every answer the leader gets is handed to its followers too, and one that follows after answers
// came takes those at once. Kept in the record's rare part, so it goes with the record.
#pragma once

#include <cstdint>
#include <vector>

#include "bux/object_memory.h"
#include "reasoning/solver/flat_index.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"

struct DUVTAskedOnce {
    struct Asked : BUXTSmallBlockNew {
        // What was asked: the label, flags and limit of the first, the terms of the second (a
        // premise and the terms it was asked by, or a predicate and its own terms).
        BUXTRef<DUVCPredicate> mAsked;
        BUXTRef<DUVCList> mTerms;
        uint64_t mLeader = 0;  // the leader's goal position, its sub-query's context
        uint64_t mJoins = 0;   // the label's count of joins when the leader was routed
        uint32_t mHash = 0;    // what it asks, hashed (DUVFAskedOnceHashOf)
        std::vector<uint64_t, BUXTSmallBlockAllocator<uint64_t>> mFollowers;
        // Every answer the leader has had so far, in the order they came.
        std::vector<BUXTRef<DUVCStatement>, BUXTSmallBlockAllocator<BUXTRef<DUVCStatement>>> mAnswers;
    };
    // A goal that follows an entry, by its position.
    struct Following {
        uint64_t mPosition;
        Asked* mEntry;
    };

    DUVTAskedOnce() = default;
    DUVTAskedOnce(const DUVTAskedOnce&) = delete;
    DUVTAskedOnce& operator=(const DUVTAskedOnce&) = delete;
    ~DUVTAskedOnce();

    // The entry asking what `asked` asks, or nothing (`hash`: askedHash's for it).
    Asked* find(DUVCPredicate* asked, uint32_t hash) const { return find(asked, asked->terms(), hash); }
    // The same for the premise `shape` asked by `terms`.
    Asked* find(DUVCPredicate* shape, DUVCList* terms, uint32_t hash) const;
    // The entry whose leader is the goal at `position`, or nothing.
    Asked* led(uint64_t position) const {
        uint32_t at = mByLeader.find(positionHash(position), [position](Asked* e) { return e->mLeader == position; });
        return at == mByLeader.kNone ? nullptr : mByLeader.valueAt(at);
    }
    // The entry the goal at `position` follows, or nothing.
    Asked* followed(uint64_t position) const {
        uint32_t at =
            mByFollower.find(positionHash(position), [position](const Following& f) { return f.mPosition == position; });
        return at == mByFollower.kNone ? nullptr : mByFollower.valueAt(at).mEntry;
    }
    // The goal at `position` follows the entry; false when memory runs out.
    bool follow(Asked* entry, uint64_t position);
    // The last follower of the entry follows it no more.
    void unfollow(Asked* entry);
    // No later goal may follow the entry (its answers could not all be kept for one).
    void forget(Asked* entry);
    // Whether every goal that follows the entry lies before `end` (withdrawn with its leader).
    bool followedBefore(const Asked* entry, uint64_t end) const {
        for (uint64_t position : entry->mFollowers)
            if (position >= end) return false;
        return true;
    }
    // A new entry led by the goal at `position`; nothing when memory runs out.
    Asked* lead(DUVCPredicate* asked, uint32_t hash, uint64_t position, uint64_t joins) {
        return lead(asked, asked->terms(), hash, position, joins);
    }
    Asked* lead(DUVCPredicate* shape, DUVCList* terms, uint32_t hash, uint64_t position, uint64_t joins);
    // Whether any sub-query may be followed.
    bool empty() const { return mByHash.empty(); }

private:
    static uint32_t positionHash(uint64_t position) {
        return static_cast<uint32_t>((position * 0x9e3779b97f4a7c15ull) >> 32);
    }

    // Every entry, owned here; the indexes find them by what they ask, by their leaders'
    // positions and by their followers'.
    std::vector<Asked*, BUXTSmallBlockAllocator<Asked*>> mAsked;
    DUVTFlatIndex<Asked*> mByHash;
    DUVTFlatIndex<Asked*> mByLeader;
    DUVTFlatIndex<Following> mByFollower;
};

// Whether a sub-query may be shared so, and its hash when it may: no frame, the terms each final
// or a variable without a constraint or pinning (such a variable stands for any value: the answers
// are the label's statements whatever it is named).
bool DUVFAskedOnceHash(DUVCPredicate* asked, uint32_t* hash);
// The same for the premise `shape` asked by `terms` (its label, flags and limit, those terms), as
// a sub-query gathered as its parts asks it; the limit final.
bool DUVFAskedOnceHashOf(DUVCPredicate* shape, DUVCList* terms, uint32_t* hash);
