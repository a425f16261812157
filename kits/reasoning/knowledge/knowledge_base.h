// The knowledge base: the in-memory store of one elemental's knowledge.
//
// It holds knowledges (labelled blocks of rules and facts) in slots, and can index term positions:
// every held knowledge then gets a catalog per indexed position (see catalog.h), and a goal whose
// term at an indexed position is keyable is answered from one bucket plus the catalog's loose
// statements instead of from every statement. Indexes never change which statements a goal finds
// nor their order; they only spare the look at statements that cannot answer.
//
// Facts are identified by their hash only to find where to look: two statements are the same fact
// when their labels and terms are equal (`DUVCStatement::isSameFactAs`), so two facts whose hashes
// collide are both kept, and asserting or repealing one never touches the other. Each slot keeps a
// fact table (statement hash -> the statements of that hash) so that asserting into a large
// knowledge does not walk all of it.
//
// Besides the positions indexed on request, a position is indexed on demand: when a goal holds a
// keyable term at a position that no catalog of a knowledge covers, and that knowledge holds at
// least `demandMinimum` statements, the knowledge gets a catalog for the position then (the first
// such position of the goal), so that the next goals binding it read one bucket instead of every
// statement. These catalogs are kept current like the others, answer exactly what a scan would,
// and are not indexes in the sense of `countIndexes`, `queryIndexes` and `isIndexedWith`.
//
// Statements put into a held knowledge's statement deque directly (not through `assert`) are
// noticed by their count: when a knowledge's number of statements differs from what its slot
// filed, the slot's fact table and catalogs are rebuilt before they are next used.
//
// Not shared: the base belongs to the elemental that made it and is used on its worker only. The
// statements it holds are shared read-only with other elementals; `assert` changes a held
// statement's truth value through the statement's atomic setter.
#pragma once

#include <cstdint>
#include <vector>

#include "bux/deque.h"
#include "bux/object_table.h"
#include "reasoning/knowledge/catalog.h"
#include "reasoning/knowledge/goal_terms.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/predicate.h"
#include "reasoning/terms/prototype.h"
#include "reasoning/terms/statement.h"
#include "reasoning/unify/sources.h"

// The counts a knowledge base reports.
struct DUVTKnowledgeStats {
    uint32_t mKnowledges;
    uint32_t mStatements;
    uint32_t mPrototypes;
};

// One knowledge slot: the held knowledge (retained; nothing for a free slot), its catalogs keyed
// by term position (owned; nothing until a position is indexed), its fact table (owned; made when
// a fact is first looked up by identity, so that a knowledge only read by goals does without it)
// and the number of statements that catalogs and fact table account for.
struct DUVTKnowledgeBaseSlot {
    DUVCKnowledge* mKnowledge;
    BUXCObjectTable* mCatalogs;
    DUVTStatementTable* mFacts;
    uint64_t mFiled;
};

// One index slot.
struct DUVTKnowledgeBaseIndex {
    uint8_t mUsed;
    uint32_t mPosition;
};

// A knowledge with fewer statements is scanned rather than indexed on demand.
constexpr uint64_t kDUVKnowledgeBaseDemandMinimum = 16;

// Where a base of one knowledge reads a look-up by final symbols and strings
// (`DUVCKnowledgeBase::noteSameAtoms`): the slot, its knowledge and that knowledge's only catalog,
// and the base's layout count when the note was made.
struct DUVTSameAtomsNote {
    DUVCKnowledge* mKnowledge = nullptr;
    DUVCCatalog* mCatalog = nullptr;
    uint64_t mLayout = 0;
    uint32_t mSlot = 0;
};

// A walk over the statements that answer one goal, handed out a few at a time in the order
// `collectAllMatchingStatements_with` gives them all at once (see `beginMatching_with`). Each
// knowledge's part of the walk is fixed when the walk begins: where its candidates are read (a
// catalog's bucket and loose list, or every statement) and how many there are then. Statements
// added later are not handed out. The walk holds the goal, the knowledges and catalogs it reads
// and a binding table, so it stays safe when knowledges, catalogs or statements go away between
// two steps. A removal shifts the positions of the statements after it, though, so a walk read
// by position could pass a statement over or meet it twice: before the base loses statements or
// re-files them (a repeal, an unload, a re-indexing), the walk's owner has the base hold the
// walk (`holdMatching`), which copies the candidates left into the walk itself. A held walk goes
// on over that copy whatever the base does meanwhile, leaving out the candidates the base no
// longer holds when it reaches them.
class DUVTMatchWalk {
public:
    DUVTMatchWalk() = default;
    DUVTMatchWalk(const DUVTMatchWalk&) = delete;
    DUVTMatchWalk& operator=(const DUVTMatchWalk&) = delete;

    // Whether statements may be left to hand out.
    bool going() const { return iHeld ? iHeldAt < iHeld->count() : iNext < iParts.size(); }
    // Whether it reads its own copy of the candidates left.
    bool held() const { return iHeld.get() != nullptr; }
    // The candidates left to look at: as many matches at most are left to hand out.
    uint64_t candidatesLeft() const {
        if (iHeld) return iHeld->count() - iHeldAt;
        uint64_t n = 0;
        for (size_t p = iNext; p < iParts.size(); ++p)
            n += (iParts[p].mBucketEnd - iParts[p].mBucketAt) + (iParts[p].mLooseEnd - iParts[p].mLooseAt);
        return n;
    }
    // Lets go of everything (the room for parts is kept for the next walk).
    void clear();

private:
    friend class DUVCKnowledgeBase;
    friend struct DUVTCatalogSpan;
    // One knowledge's part: its slot and knowledge (skipped when the slot no longer holds it),
    // and either a catalog with the counts of its bucket and loose list and the next
    // position in each, or (no catalog) the count of statements and the next position.
    struct Part {
        uint32_t mSlot = 0;
        BUXTRef<DUVCKnowledge> mKnowledge;
        BUXTRef<DUVCCatalog> mCatalog;
        uint64_t mBucketEnd = 0;
        uint64_t mLooseEnd = 0;
        uint64_t mBucketAt = 0;
        uint64_t mLooseAt = 0;
    };
    BUXTRef<DUVCPredicate> iGoal;
    BUXTRef<DUVCVariables> iTable;
    std::vector<Part> iParts;
    size_t iNext = 0;
    // A held walk: the candidates left when it was held, in walk order, and the next one.
    BUXTRef<BUXCObjectDeque> iHeld;
    uint64_t iHeldAt = 0;
};

class DUVCKnowledgeBase : public BUXBObject {
    BUX_CLASS(DUVCKnowledgeBase, BUXBObject)

public:
    // Empty, one knowledge slot, no index.
    static DUVCKnowledgeBase* base();
    DUVCKnowledgeBase* init() override;
    // Empty with n knowledge slots.
    DUVCKnowledgeBase* initWithCapacity(uint64_t n);
    // `init` and `append`; nothing when the append fails.
    static DUVCKnowledgeBase* baseWithKnowledge(DUVCKnowledge* knowledge);
    DUVCKnowledgeBase* initWithKnowledge(DUVCKnowledge* knowledge);

    // Where unification finds constants and volatiles; not retained.
    DUVTTermSources* substrate() const { return iSubstrate; }
    void setSubstrate(DUVTTermSources* substrate) { iSubstrate = substrate; }

    // --- knowledges ---

    // Holds the knowledge in the first free slot (growing by one slot when none is free) and
    // builds its catalogs; false for nothing, for a knowledge already held, or out of memory.
    bool append(DUVCKnowledge* knowledge);
    // Lets that very knowledge go with its catalogs; false when it is not held.
    bool remove(DUVCKnowledge* knowledge);
    // Removes every knowledge the function accepts; true when one was removed.
    bool removeAllKnowledgesWithMatchingFunction_andContext(BUXTMatchFunction fn, void* context);
    uint64_t count() const { return iKnowledges.mCount; }
    // The n-th held knowledge in slot order, or nothing.
    DUVCKnowledge* fetchAtIndex(uint64_t n) const;
    void iterateAllKnowledgesWithFunction_andContext(BUXTIterateFunction fn, void* context);
    // Nothing when empty; the knowledge itself when there is one; otherwise a new pooled
    // knowledge labelled like the first, holding every knowledge's statements, then its rules,
    // knowledge by knowledge. Nothing when an append fails.
    DUVCKnowledge* merge();

    // --- indexes ---

    // Indexes the position (true also when it is already); false when out of memory.
    bool createIndexWith(uint32_t position);
    // Stops indexing the position (nothing happens when it is not); always true.
    bool deleteIndexWith(uint32_t position);
    bool isIndexedWith(uint32_t position) const;
    uint64_t countIndexes() const { return iIndexes.mCount; }
    // Copies the indexed positions, in index-slot order, into room for `countIndexes` entries.
    uint64_t queryIndexes(uint32_t* positions) const;
    // The least number of statements a knowledge holds before a goal's bound position is indexed
    // on demand; UINT64_MAX never indexes on demand.
    uint64_t demandMinimum() const { return iDemandMinimum; }
    void setDemandMinimum(uint64_t minimum) { iDemandMinimum = minimum; }

    // --- facts ---

    // When a held statement is the same fact (first in slot order), takes s's truth value when
    // it differs by more than FLT_EPSILON, and answers true (s itself is not stored). Otherwise
    // adds s to the first knowledge without a source, or to a new one labelled like s. False
    // when s cannot be stored (nothing is left half done).
    // (`assert` is the C library's macro, hence the trailing underscore.)
    bool assert_(DUVCStatement* statement);
    // A final statement: removes from each knowledge the first statement that is the same fact;
    // true when one was removed. A pattern: removes from every knowledge every statement with as
    // many terms whose terms unify with the pattern's, and answers false. False with no
    // knowledge.
    bool repeal(DUVCStatement* statement);
    // Whether a knowledge holds that very statement object.
    bool contains(DUVCStatement* statement);
    // The first knowledge in slot order that holds the same fact decides.
    bool contains_value(DUVCStatement* statement, float* value);
    bool contains_statement(DUVCStatement* statement, DUVCStatement** held);
    // Appends every statement that answers the goal (as many terms, a truth value the goal's limit
    // accepts, terms that unify with the goal's), knowledge by knowledge in slot order and in each
    // knowledge's order; labels are not compared. Always true.
    bool collectAllMatchingStatements_with(BUXCObjectDeque* deque, DUVCPredicate* goal);
    void iterateAllStatementsWithFunction_andContext(BUXTIterateFunction fn, void* context);
    uint64_t countStatements() const;
    // Begins a walk over the statements `collectAllMatchingStatements_with` would collect for
    // the goal (indexing on demand as it does); false when the walk could not be set up.
    bool beginMatching_with(DUVTMatchWalk* walk, DUVCPredicate* goal);
    // Appends the walk's next matching statements to the deque: stops after `limit` matches or
    // after looking at `budget` candidates, whichever comes first. True while the walk may have
    // more to hand out; false once it is over.
    bool continueMatching_into_limit_budget(DUVTMatchWalk* walk, BUXCObjectDeque* deque, uint64_t limit,
                                            uint64_t budget);
    // Copies the candidates the walk has left into the walk, so that it hands out what it would
    // have handed out from the base as it is now, whatever the base loses or re-files later (a
    // candidate the base no longer holds when the walk reaches it is left out). Asked before
    // such a change; true also for a walk held already or over; false when out of memory (the
    // walk is then unchanged).
    bool holdMatching(DUVTMatchWalk* walk);
    // The statements that answer the goal when it has few candidates, without a walk: when at most
    // `room` statements are candidates (indexing on demand as a walk does), puts every match into
    // `found` in the order a walk would hand them out, their number into `count`, and answers
    // true. False, with nothing found, when there are more candidates or no goal: the goal is
    // then answered by a walk. The statements are not retained: they are held by the base.
    bool matchFew_into_room_count(DUVCPredicate* goal, DUVCStatement** found, uint64_t room, uint64_t* count);
    // The same for the goal `shape` would be with the terms `terms` in place of its own (its limit
    // read from `shape`): a goal asked by a shared premise and a key found elsewhere, with no
    // predicate made for it.
    bool matchFew_terms_into_room_count(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found,
                                        uint64_t room, uint64_t* count);
    // Where a look-up by final symbols and strings reads while the base holds one knowledge whose
    // only catalog has no loose statements (`matchSameAtoms`'s path), noted for an asker that looks
    // up many keys in a row (a join's keys asked by a call): true with the note made, false when
    // the base does not read so now.
    bool noteSameAtoms(DUVTSameAtomsNote* note) const;
    // matchFew_terms_into_room_count for such terms, read where the note says after a check that
    // the base is still as noted (its layout count unchanged, so the same one knowledge and the
    // same only catalog without loose statements, and that knowledge filed up to its last
    // statement): 1 or 0 as that look-up answers, -1 where the base or
    // the terms are otherwise (the caller then asks the look-up itself).
    int matchNotedAtoms(const DUVTSameAtomsNote& note, DUVCPredicate* shape, const DUVTGoalTerms& terms,
                        DUVCStatement** found, uint64_t room, uint64_t* count) const;
    // Asks the processor to fetch the catalog slots a coming `matchFew_terms_into_room_count` of
    // these terms reads, so that the look-ups of a set of goals wait for memory together instead
    // of one after another. Changes nothing.
    void prefetchFew(const DUVTGoalTerms& terms) const;


    // --- rules ---

    // Whether a knowledge holds the same rule (equal hash, entry point and goals).
    bool defines(DUVCPrototype* prototype);
    // Removes from each knowledge the first rule that is the same; true when one was removed.
    bool revoke(DUVCPrototype* prototype);
    // Appends every rule whose entry point has as many terms as the goal and unifies with the
    // goal's terms; false when an append failed (the walk stops there).
    bool collectAllMatchingPrototypes_with(BUXCObjectDeque* deque, DUVCPredicate* goal);
    void iterateAllPrototypesWithFunction_andContext(BUXTIterateFunction fn, void* context);
    // Each knowledge's goal labels, in slot order; false at the first that fails.
    bool collectAllPrototypesPredicateLabels(BUXCObjectDeque* labels);
    uint64_t countPrototypes() const;

    // --- statistics and coding ---

    void stats(DUVTKnowledgeStats* stats) const;
    // u32 number of knowledges, then each knowledge in slot order. Indexes, catalogs and the
    // substrate are not written: a decoded base has none.
    bool encodeWithCoder(BUXBEncoder* coder) override;
    DUVCKnowledgeBase* initWithCoder(BUXBDecoder* coder) override;

    void dealloc() override;

    // The catalogs of the knowledge's slot keyed by position, or nothing (for tests and
    // statistics; read only).
    BUXCObjectTable* catalogsOf(DUVCKnowledge* knowledge);

private:
    template <class Slot>
    struct Slots {
        Slot* mArray = nullptr;
        uint32_t mCount = 0;
        uint32_t mWidth = 0;
    };

    bool growKnowledges(uint32_t width);
    int64_t slotOf(DUVCKnowledge* knowledge) const;
    void clearSlot(DUVTKnowledgeBaseSlot* slot);
    // Builds the catalog of a position for a slot (replacing one already there).
    bool buildCatalog(DUVTKnowledgeBaseSlot* slot, uint32_t position);
    // Makes the slot's fact table and catalogs account for every statement of its knowledge.
    bool syncSlot(DUVTKnowledgeBaseSlot* slot);
    bool rebuildSlot(DUVTKnowledgeBaseSlot* slot);
    // Makes (or remakes) the slot's fact table from its knowledge; false when it cannot.
    bool buildFacts(DUVTKnowledgeBaseSlot* slot);
    // Files / unfiles one statement in the slot's fact table and catalogs.
    bool fileStatement(DUVTKnowledgeBaseSlot* slot, DUVCStatement* statement);
    void unfileStatement(DUVTKnowledgeBaseSlot* slot, DUVCStatement* statement);
    // The first statement of the slot that is the same fact as s, or nothing.
    DUVCStatement* findFact(DUVTKnowledgeBaseSlot* slot, DUVCStatement* statement);
    // Builds the slot's catalog for the goal's first keyable position when the slot is large
    // enough; true when one was built.
    bool indexOnDemand(DUVTKnowledgeBaseSlot* slot, const DUVTGoalTerms& terms);
    // The slot's catalog that serves the goal (built on demand when none does yet) and the bucket
    // of its key; nothing when the goal's statements are scanned.
    DUVCCatalog* catalogForGoal(DUVTKnowledgeBaseSlot* slot, const DUVTGoalTerms& terms,
                                const DUVTCatalogBucket** bucket);
    // The same for a slot of one catalog whose position holds a keyable term (the usual look-up
    // by a bound key), read directly; nothing otherwise.
    DUVCCatalog* onlyCatalogForGoal(DUVTKnowledgeBaseSlot* slot, const DUVTGoalTerms& terms,
                                    const DUVTCatalogBucket** bucket);
    // matchFew_terms_into_room_count for final terms that are all symbols and strings (a join's key
    // taken from an answer found elsewhere), told without unifying where every knowledge reads
    // them from one catalog without loose statements and every candidate of their count holds
    // those very objects: 1 or 0 as that look-up answers, -1 where it must decide.
    int matchSameAtoms(DUVCPredicate* shape, const DUVTGoalTerms& terms, DUVCStatement** found, uint64_t room,
                       uint64_t* count);

    DUVTTermSources* iSubstrate = nullptr;
    Slots<DUVTKnowledgeBaseSlot> iKnowledges;
    Slots<DUVTKnowledgeBaseIndex> iIndexes;
    // Positions (below 64) indexed on demand, and the size that makes a knowledge worth it.
    uint64_t iDemanded = 0;
    uint64_t iDemandMinimum = kDUVKnowledgeBaseDemandMinimum;
    // The binding table of `matchFew_into_room_count`, made at its first use and kept.
    BUXTRef<DUVCVariables> iProbe;
    // Counts the changes to where a look-up reads: a slot given or cleared, the slots moved, a
    // catalog made or dropped, a statement filed loose in a catalog. Statements put in, taken out
    // or given another truth through the base leave it as it is (a bucket is read afresh by each
    // look-up), so a noted look-up stays good across them.
    uint64_t iLayout = 0;
};

// Chooses where a goal's candidates are read among a slot's catalogs. Catalogs whose position
// holds no keyable term in the goal are passed over. Among the others the one with the fewest
// candidates is taken (the earlier one on equal counts): its bucket for the goal's term (none
// where no statement has that term there) and its loose list. Every catalog finds the same
// matches in the same order, so the choice changes only how many are examined: a goal bound at
// a child and at a much-parented node (`#hyp(c, root)`) reads the child's one or two facts, not
// the root's many. Returns nothing when no catalog is usable (every statement must be
// examined); otherwise the catalog, with its bucket (possibly nothing) in `bucket`: the
// candidates are that bucket and the catalog's loose list.
DUVCCatalog* DUVFKnowledgeBaseCatalogPick(BUXCObjectTable* catalogs, DUVCPredicate* goal,
                                          const DUVTCatalogBucket** bucket);
// The same for a goal's terms.
DUVCCatalog* DUVFKnowledgeBaseCatalogPick(BUXCObjectTable* catalogs, const DUVTGoalTerms& terms,
                                          const DUVTCatalogBucket** bucket);
