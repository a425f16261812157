// DUVTAskedOnce: the sub-queries of one record that went alone to another label, kept so that an
// identical sub-query of another goal of the record waits on the first one's answers instead of
// going out again (a join over facts asks the same check once per answer of the goals before it:
// a question over students and their courses asked `#course(c)` tens of thousands of times for two
// thousand courses). The first is the leader; the others follow it, by their goals' positions.
// Every answer the leader gets is handed to its followers too, and one that follows after answers
// came takes those at once. Kept in the record's rare part, so it goes with the record.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "bux/object_memory.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/statement.h"

struct DUVTAskedOnce {
    struct Asked {
        // What was asked: the label, flags and limit of the first, the terms of the second (a
        // premise and the terms it was asked by, or a predicate and its own terms).
        BUXTRef<DUVCPredicate> mAsked;
        BUXTRef<DUVCList> mTerms;
        uint64_t mLeader = 0;  // the leader's goal position, its sub-query's context
        uint64_t mJoins = 0;   // the label's count of joins when the leader was routed
        std::vector<uint64_t> mFollowers;
        // Every answer the leader has had so far, in the order they came.
        std::vector<BUXTRef<DUVCStatement>> mAnswers;
    };
    // Owned one by one, so that an entry stays where it is while others are added.
    std::vector<std::unique_ptr<Asked>> mAsked;
    std::unordered_multimap<uint32_t, Asked*> mByHash;
    std::unordered_map<uint64_t, Asked*> mByLeader;
    std::unordered_map<uint64_t, Asked*> mByFollower;

    // The entry asking what `asked` asks, or nothing (`hash`: askedHash's for it).
    Asked* find(DUVCPredicate* asked, uint32_t hash) const { return find(asked, asked->terms(), hash); }
    // The same for the premise `shape` asked by `terms`.
    Asked* find(DUVCPredicate* shape, DUVCList* terms, uint32_t hash) const;
    // The entry whose leader is the goal at `position`, or nothing.
    Asked* led(uint64_t position) const {
        auto found = mByLeader.find(position);
        return found != mByLeader.end() ? found->second : nullptr;
    }
    // The entry the goal at `position` follows, or nothing.
    Asked* followed(uint64_t position) const {
        auto found = mByFollower.find(position);
        return found != mByFollower.end() ? found->second : nullptr;
    }
    // The goal at `position` follows the entry; false when memory runs out.
    bool follow(Asked* entry, uint64_t position);
    // The last follower of the entry follows it no more.
    void unfollow(Asked* entry);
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
};

// Whether a sub-query may be shared so, and its hash when it may: no frame, the terms each final
// or a variable without a constraint or pinning (such a variable stands for any value: the answers
// are the label's statements whatever it is named).
bool DUVFAskedOnceHash(DUVCPredicate* asked, uint32_t* hash);
// The same for the premise `shape` asked by `terms` (its label, flags and limit, those terms), as
// a sub-query gathered as its parts asks it; the limit final.
bool DUVFAskedOnceHashOf(DUVCPredicate* shape, DUVCList* terms, uint32_t* hash);
