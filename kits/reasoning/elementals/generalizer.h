// The generalizer: the base of elementals that learn from facts. It gathers the distinct
// statements that match a learning pattern and offers four hooks, driven by flashes, that a
// subclass fills in to train, validate and clean up a model (the application's neural-network
// elemental is one). The base acquires statements and reports how many it has; it trains
// nothing and answers no query.
//
// Properties (all required):
//   "query"       a functor label(terms): the learning pattern; its term count is the arity;
//   "generalize"  a final list: arity atoms, or a list of lists of arity atoms each;
//   "formatting"  a final list of arity atoms.
// Flashes: acquires (ask the pattern's providers and collect the replies), practice (stop
// listening; the subclass trains), validate, cleanup (the subclass cleans up, then the acquired
// statements are forgotten). Any other flash prints "%s : unknown flash received".
//
// Acquired statements are distinct facts: a second statement of the same label and terms is
// not kept, whatever its truth value, while two different facts whose hashes collide are both
// kept. Everything runs on the generalizer's worker.
#pragma once

#include <cstdint>

#include "bux/deque.h"
#include "bux/object_map.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/elemental.h"
#include "reasoning/terms/compounds.h"

class DUVBGeneralizer;

struct DUVTGeneralizerPrivate {
    DUVBGeneralizer* mOwner = nullptr;       // not retained
    BUXTRef<DUVCPredicate> mPattern;         // from "query"
    BUXTRef<DUVCList> mGeneralize;           // "generalize"
    BUXTRef<DUVCList> mFormatting;           // "formatting"
    BUXTRef<DUVCQuery> mQuery;               // the outstanding acquisition query, or nothing
    BUXTRef<BUXCObjectMap> mStatements;      // statement -> statement, in the order acquired
    uint32_t mReported = 0;                  // the count the pulse printed last
};

class DUVBGeneralizer : public DUVBElemental {
    BUX_CLASS(DUVBGeneralizer, DUVBElemental)

public:
    // The four flash hooks; args is the flash functor's term list, or nothing when it has none.
    virtual void onCleanupWithArgs(DUVCList* args);
    virtual void onValidateWithArgs(DUVCList* args);
    // Stops consuming the pattern's label; subclasses then train on `statements`.
    virtual void onPracticeWithArgs(DUVCList* args);
    // Asks the providers of the pattern's label anew and starts collecting from nothing.
    virtual void onAcquiresWithArgs(DUVCList* args);

    void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source) override;
    void onReceivedFlash_withSource(DUVCFlash* flash, BUXCGuid* source) override;
    // Prints "%s : received %u statements" when the count changed while acquiring.
    void onPulsated() override;
    void onDetached() override;
    void onAttached() override;

    uint32_t arity() const;
    // The acquired statements in the order they came, in a new pooled deque.
    BUXCObjectDeque* statements();
    uint64_t countStatements() const;
    DUVCList* formatting() const { return iPrivate.mFormatting.get(); }
    DUVCList* generalize() const { return iPrivate.mGeneralize.get(); }
    DUVCPredicate* pattern() const { return iPrivate.mPattern.get(); }
    DUVCQuery* acquisition() const { return iPrivate.mQuery.get(); }

    // The elemental's form only: the rest is rebuilt from the properties.
    DUVBGeneralizer* initWithCoder(BUXBDecoder* coder) override;
    // Nothing when a property is missing or of the wrong shape.
    DUVBGeneralizer* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                            DUVCFrame* properties);
    DUVBGeneralizer* initWithManifesto(DUVCManifesto* manifesto) override;

private:
    bool setUpPrivate();

    DUVTGeneralizerPrivate iPrivate;
};

// Every element is an atom (YES for the empty list); `count` receives the element count.
bool DUVFGeneralizerListIsAtomic(DUVCList* list, uint64_t* count);
// Every element is a list; `count` receives the element count.
bool DUVFGeneralizerListIsListic(DUVCList* list, uint64_t* count);
// The shape rule of "generalize" and "formatting" for the arity.
bool DUVFGeneralizerGFListCheck(DUVCList* generalize, DUVCList* formatting, uint32_t arity);
// A statement worth learning from: final, with arity terms, each an atom.
bool DUVFGeneralizerStatementCheck(DUVCStatement* statement, uint32_t arity);
