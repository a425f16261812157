// DUVBLiterate: the elemental that owns a knowledge base and reasons with it. Reasoners, solvers
// and inferrers derive from it.
//
// It takes part in the substrate's offer in turn of facts, rules and knowledge, saves its
// knowledge as one manifesto, and searches its knowledge base for statements and rules that
// answer a goal or a statement. Its rules ask questions of other labels, so it is a consumer of
// every label its rules' goals use: the count of each label goes up once per held rule asking it
// (whether it came with its knowledge or was added later) and down as each goes; a label is
// disclosed (consumer flag 2) when its count becomes 1 and withheld when it leaves, but only while
// the literate is attached. Attaching discloses every counted label, detaching withholds them and
// keeps the counts for a later attach.
//
// Everything runs on the literate's worker: the knowledge base and the counts need no lock.
#pragma once

#include <cstdint>

#include "bux/deque.h"
#include "bux/object_map.h"
#include "reasoning/knowledge/knowledge_base.h"
#include "reasoning/substrate/elemental.h"
#include "reasoning/terms/bindings.h"

class DUVCWriter;
class DUVBLiterate;

// The literate's private record.
struct DUVTLiteratePrivate {
    DUVBLiterate* mOwner = nullptr;     // not retained
    bool mAttached = false;             // true between onAttached and onDetached
    BUXTRef<DUVCKnowledgeBase> mBase;   // all the literate's knowledge
    BUXTRef<BUXCObjectMap> mCounts;     // goal label (string) -> BUXCNumber count of registrations
    uint64_t mTriggerRules = 0;         // rules of the held knowledges with a trigger goal
    bool mQuiet = false;                // the counted labels are noted quiet with the substrate
};

class DUVBLiterate : public DUVBElemental {
    BUX_CLASS(DUVBLiterate, DUVBElemental)

public:
    // --- offer-in-turn hooks ---
    bool onRevokedPrototype(DUVCPrototype* prototype) override;
    // With a "p.limit" number: NO at 0 or once the base holds that many rules; otherwise whether
    // the base already holds the same rule (the rule itself is not added here).
    bool onDefinedPrototype(DUVCPrototype* prototype) override;
    bool onRepealedStatement(DUVCStatement* statement) override;
    // With an "s.limit" number: NO at 0 or once the base holds that many statements. Otherwise
    // the base's assert; when the base refuses, a knowledge holding only the statement is
    // appended.
    bool onAssertedStatement(DUVCStatement* statement) override;
    // One manifesto of the label, the properties (with "class" added when missing) and the
    // merged knowledge.
    bool onSavingKnowledge(DUVCWriter* writer) override;
    // Removes every knowledge of that source; detaches itself when that leaves the base empty.
    // Answers whether something was removed. The counts are left as they are.
    bool onUnloadingKnowledge(BUXCString* source) override;
    bool onLoadingKnowledge(DUVCKnowledge* knowledge) override;
    void onQueryingStatistics(DUVTKnowledgeStats* stats) override;
    void onDetached() override;
    void onAttached() override;

    // --- searches: each candidate of the whole base (labels not compared), appended to the
    // deque when it matches; NO when an append fails (matching stops there), else YES. ---

    // Rules whose entry point has the goal's term count and unifies with the goal's terms;
    // stops after the first collected rule that is cutting.
    bool searchWithPredicate_andCollectMatchingPrototypes(DUVCPredicate* predicate, BUXCObjectDeque* deque);
    // Statements with the goal's term count, a value the goal's limit accepts and terms that
    // unify with the goal's.
    bool searchWithPredicate_andCollectMatchingStatements(DUVCPredicate* predicate, BUXCObjectDeque* deque);
    // Rules with a trigger goal that the statement fires.
    bool searchWithStatement_andCollectMatchingPredicates(DUVCStatement* statement, BUXCObjectDeque* deque);
    // Rules whose entry point unifies with the statement's terms; stops after a cutting rule.
    bool searchWithStatement_andCollectMatchingPrototypes(DUVCStatement* statement, BUXCObjectDeque* deque);
    // Statements whose terms unify with the statement's terms.
    bool searchWithStatement_andCollectMatchingStatements(DUVCStatement* statement, BUXCObjectDeque* deque);

    // --- knowledge ---
    // Removes the knowledge from the base and withholds its goal labels; the base's answer.
    bool remove(DUVCKnowledge* knowledge);
    // Appends the knowledge to the base and discloses its goal labels; later changes of its
    // rules keep the counts right.
    bool append(DUVCKnowledge* knowledge);

    // --- coding: the elemental's form, then the knowledge base ---
    bool encodeWithCoder(BUXBEncoder* coder) override;
    // Also accepts an array of knowledges in the base's place.
    DUVBLiterate* initWithCoder(BUXBDecoder* coder) override;
    void dealloc() override;

    // --- construction ---
    // A new GUID, the manifesto's label, the symbol property "alias" as alias.
    DUVBLiterate* initWithManifesto(DUVCManifesto* manifesto) override;
    // Properties from the manifesto, then its knowledge appended (nothing when that fails).
    DUVBLiterate* initWithGuid_label_alias_andManifesto(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                        DUVCManifesto* manifesto);
    // An empty base and no counts.
    DUVBLiterate* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                         DUVCFrame* properties);

    // --- for subclasses and tests ---
    DUVCKnowledgeBase* knowledgeBase() const { return iPrivate.mBase.get(); }
    // The registrations counted for a goal label (0 when none).
    uint64_t countForLabel(BUXCString* label);
    bool isAttached() const { return iPrivate.mAttached; }
    // YES for an elemental that acts only on replies to its own queries: it is noted so with the
    // substrate for every label it consumes, so that replies nobody else acts on may be handled
    // in place by the elemental that asked. NO here.
    virtual bool takesOnlyOwnReplies() const { return false; }
    // Whether the elemental acts only on replies to its own queries as things stand (its rules and
    // settings): takesOnlyOwnReplies here. A subclass whose answer may change calls refreshQuiet
    // whenever it might have.
    virtual bool takesOnlyOwnRepliesNow() { return takesOnlyOwnReplies(); }
    // Whether the consumed labels are noted quiet with the substrate now (what the substrate's
    // in-place judgements are to be told of the caller).
    bool notedQuiet() const { return iPrivate.mQuiet; }
    // Notes every consumed label quiet, or no longer, where takesOnlyOwnRepliesNow changed.
    void refreshQuiet();
    // The rules held with a trigger goal.
    uint64_t triggerRules() const { return iPrivate.mTriggerRules; }

protected:
    // Counts each label of the deque up (`held`: disclosed as consumer when new) or down
    // (withheld when its count leaves), as a rule that asks them does when it is added or goes.
    void countLabels(BUXCObjectDeque* labels, bool held);
    // A rule added to, or taken out of, a held knowledge without counting its labels, for a
    // subclass that keeps them counted itself; whether the rule was added or taken out.
    bool appendRuleUncounted(DUVCKnowledge* knowledge, DUVCPrototype* rule);
    bool removeRuleUncounted(DUVCKnowledge* knowledge, DUVCPrototype* rule);

private:
    bool setUpPrivate(uint64_t knowledges);

    DUVTLiteratePrivate iPrivate;
};

// The five match functions of the searches. The context is a `DUVTLiterateSearch`.
struct DUVTLiterateSearch {
    DUVTTermSources* mSources;
    BUXBObject* mItem;              // the goal (DUVCPredicate) or the statement searched with
    DUVCVariables* mTable;          // made at the first candidate that unifies; cleared after each
    BUXCObjectDeque* mDeque;        // where matches go
    bool mFailed;                   // an append failed, or the table could not be made: nothing more is matched
    bool mCut;                      // a cutting rule was collected: nothing more is matched
    uint64_t mTerms = 0;            // the item's terms, the size of the table when it is made
};
void DUVFMatchPredicateWithEntrypoints(BUXBObject* prototype, void* search);
void DUVFMatchPredicateWithStatements(BUXBObject* statement, void* search);
void DUVFMatchStatementWithPredicates(BUXBObject* prototype, void* search);
void DUVFMatchStatementWithEntrypoints(BUXBObject* prototype, void* search);
void DUVFMatchStatementWithStatements(BUXBObject* statement, void* search);

// Counting registrations (the context is the literate's private record): each label of the
// deque, in order, counted up (disclosed as consumer when new and attached) or down (withheld
// when its count leaves and attached).
void DUVFLiterateDiscloseALLabels(DUVTLiteratePrivate* record, BUXCObjectDeque* labels);
void DUVFLiterateWithholdALLabels(DUVTLiteratePrivate* record, BUXCObjectDeque* labels);
// The change callback of a held knowledge's rule deque: a rule added discloses its goal labels
// (kind 0), a rule about to go withholds them (kind 1).
void DUVFKnowledgeChange(uint32_t kind, BUXBObject* rule, void* record);
// YES for a knowledge whose source equals the string given as context; NO without a source.
bool DUVFLiterateRemoveMatchingKnowledge(BUXBObject* knowledge, void* source);
