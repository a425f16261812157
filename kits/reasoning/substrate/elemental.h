// The elemental: the agent that a substrate hosts (fact holders, solvers, observers, stores and
// the application's own agents).
//
// An elemental is an active object. Once the substrate attaches it, the scheduler owns it and
// runs everything it does on one worker thread, one delivery at a time, so its own state needs
// no lock. Elementals never call each other: what reaches an elemental comes through four plain
// functions that the substrate hands to the scheduler (messages, timer ticks, property peeks and
// pokes, below) and through the substrate's offer-in-turn of knowledge, which calls the `on...`
// offer hooks directly on the elemental's worker. The one exception is a fact holder asked by a
// solver on the same worker through the contract in resident_holder.h.
//
// A subclass overrides the hooks it needs; each has a working base behaviour. The message hooks
// receive the message object (shared with other receivers, never changed) and the sender's GUID.
#pragma once

#include <cstdint>

#include "active/object.h"
#include "active/scheduler.h"
#include "bux/guid.h"
#include "bux/string.h"
#include "reasoning/knowledge/knowledge_base.h"

class BUXCDictionary;
class DUVBTerm;
class DUVCBleep;
class DUVCFlash;
class DUVCFrame;
class DUVCKnowledge;
class DUVCManifesto;
class DUVCPrototype;
class DUVCQuery;
class DUVCReply;
class DUVCReplies;
class DUVCQueries;
class DUVCScrap;
class DUVCShift;
class DUVCSquib;
class DUVCStatement;
class DUVCSubstrate;
class DUVCWriter;

// The code of every message the substrate routes: uid -1, and one of these tags (ctx 0).
constexpr uint32_t kDUVElementalCodeUid = 0xFFFFFFFFu;           // -1
constexpr uint32_t kDUVElementalTagShift = 0xFFFFFFFFu;          // -1
constexpr uint32_t kDUVElementalTagBleep = 0xFFFFFFFEu;          // -2
constexpr uint32_t kDUVElementalTagScrap = 0xFFFFFFFDu;          // -3
constexpr uint32_t kDUVElementalTagReply = 0xFFFFFFFCu;          // -4
constexpr uint32_t kDUVElementalTagQuery = 0xFFFFFFFBu;          // -5
constexpr uint32_t kDUVElementalTagSquib = 0xFFFFFFFAu;          // -6
constexpr uint32_t kDUVElementalTagQueries = 0xFFFFFFF7u;        // -9: queries of one label together
constexpr uint32_t kDUVElementalTagReplies = 0xFFFFFFF6u;        // -10: replies of one label together
constexpr uint32_t kDUVElementalTagTimer = 0xFFFFFFF1u;          // -15: a timer tick, no message
constexpr uint32_t kDUVElementalTagFlash = 0xFFFFFFF0u;          // -16

class DUVBElemental : public TUJBActiveObject {
    BUX_CLASS(DUVBElemental, TUJBActiveObject)

public:
    // --- construction and identity ---
    // Retains the four values; nothing without a GUID.
    DUVBElemental* initWithGuid_label_alias_andProperties(BUXCGuid* guid, BUXCString* label, BUXCString* alias,
                                                          DUVCFrame* properties);
    // The manifesto initializer that the substrate calls for a class it makes by name: a fresh
    // GUID, the manifesto's label, the alias from the symbol property "alias" (none when absent
    // or not a symbol) and the manifesto's properties. Subclasses override it with their own
    // (covariant) form and build on it or on `initWithGuid_label_alias_andProperties`.
    virtual DUVBElemental* initWithManifesto(DUVCManifesto* manifesto);
    // GUID, [label], [alias], [properties], u32 flags; nothing when the GUID does not decode.
    DUVBElemental* initWithCoder(BUXBDecoder* coder) override;
    bool encodeWithCoder(BUXBEncoder* coder) override;

    BUXCGuid* guid() override { return iGuid.get(); }
    // The label, or the alias when there is no label.
    BUXCString* label() const { return iLabel ? iLabel.get() : iAlias.get(); }
    // The label of the elementals this one asks again and again, one question after another
    // (a solver's inner goal of a join), which it would share a worker with; nothing here. The
    // substrate reads it when it attaches the elemental.
    virtual BUXCString* neighbourLabel() { return nullptr; }
    // The stored label alone (nothing for an elemental known only by its alias).
    BUXCString* storedLabel() const { return iLabel.get(); }
    BUXCString* alias() const { return iAlias.get(); }
    DUVCSubstrate* substrate() const { return iSubstrate; }
    // The manifesto properties, made empty (room for 4) on first access; nothing only when that
    // fails.
    DUVCFrame* properties();
    // The properties when there are any, without making them.
    DUVCFrame* existingProperties() const { return iProperties.get(); }
    uint32_t flags() const { return iFlags; }
    void setFlags(uint32_t flags) { iFlags = flags; }
    bool promiscuous() const { return iPromiscuous; }
    void setPromiscuous(bool promiscuous) { iPromiscuous = promiscuous; }
    bool verbose() const { return iVerbose; }
    // Sets the flag and stores the same boolean under "verbose" in the properties.
    void setVerbose(bool verbose);
    uint32_t hashCode() override;
    // Whether the elemental may be frozen, listed by `list` and wiped.
    virtual bool encodable() { return true; }
    // Whether every answer it gives is drawn from its knowledge alone, so that it changes only
    // through a knowledge change the substrate hears of (a plain fact holder or solver): solvers
    // may then keep conclusions drawn from it across questions. Read when it attaches.
    virtual bool answersFromKnowledgeAlone() const { return false; }
    // Tells the substrate that the elemental's knowledge changed (after the change), so that
    // nothing concluded from the knowledge before is answered from what a solver kept.
    void tellKnowledgeChanged();
    // Tells the substrate whether this elemental answers what it does not hold ("no.match" fail:
    // a ground question about a fact it lacks gets truth 0, a question with free terms nothing for
    // it), on attach, on a poked property and on detach.
    void noteAnswersWhatItLacks(bool attached);

    // --- hooks, with their base behaviour ---
    // "verbose" sets the verbose flag from the value (left as it was when the value reads as no
    // boolean); the value is returned unchanged and the caller stores it in the properties.
    virtual DUVBTerm* onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value);
    // The stored value.
    virtual DUVBTerm* onProperty_peekedWithValue(BUXCString* name, DUVBTerm* value);
    virtual void onReceivedShift_withSource(DUVCShift* shift, BUXCGuid* source);
    virtual void onReceivedScrap_withSource(DUVCScrap* scrap, BUXCGuid* source);
    virtual void onReceivedReply_withSource(DUVCReply* reply, BUXCGuid* source);
    virtual void onReceivedQuery_withSource(DUVCQuery* query, BUXCGuid* source);
    virtual void onReceivedSquib_withSource(DUVCSquib* squib, BUXCGuid* source);
    // Queries of one label that came together (they reach an elemental of that label, or a
    // promiscuous one): each in turn to onReceivedQuery_withSource, as if each had come alone.
    virtual void onReceivedQueries_withSource(DUVCQueries* queries, BUXCGuid* source);
    // Replies that came together: each in turn to onReceivedReply_withSource.
    virtual void onReceivedReplies_withSource(DUVCReplies* replies, BUXCGuid* source);
    // The source may be nothing.
    virtual void onReceivedBleep_withSource(DUVCBleep* bleep, BUXCGuid* source);
    virtual void onReceivedFlash_withSource(DUVCFlash* flash, BUXCGuid* source);
    // Offer hooks: true when the elemental takes the item (false in the base).
    virtual bool onRevokedPrototype(DUVCPrototype* prototype);
    virtual bool onDefinedPrototype(DUVCPrototype* prototype);
    virtual bool onRepealedStatement(DUVCStatement* statement);
    virtual bool onAssertedStatement(DUVCStatement* statement);
    // Asks the substrate to detach the elemental (asynchronously); true.
    virtual bool onUnloadingKnowledge(BUXCString* source);
    // Stores a manifesto of the label and (when there are any) the properties through the
    // writer; true when the writer wrote it.
    virtual bool onSavingKnowledge(DUVCWriter* writer);
    virtual bool onLoadingKnowledge(DUVCKnowledge* knowledge);
    // Zeroes the three counts.
    virtual void onQueryingStatistics(DUVTKnowledgeStats* stats);
    // A timer of `DUVCSubstrate::startTimer_target_every` fired.
    virtual void onTicked(uint32_t timer);
    // The substrate's periodic pulse.
    virtual void onPulsated();
    // After the base's own attach work (substrate set, label disclosed, alias registered).
    virtual void onAttached();
    // Before the base's own detach work.
    virtual void onDetached();

    // Attach: takes the substrate from the ancillary key "substrate", discloses the stored label
    // as a provider, registers the alias, reads "verbose", then `onAttached`. Detach:
    // `onDetached`, removes the alias, withholds the label, clears the substrate.
    void onDetachedOf_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                       BUXCDictionary* ancillary) override;
    void onAttachedTo_as_withAncillary(TUJCActiveScheduler* scheduler, BUXBObject* identifier,
                                       BUXCDictionary* ancillary) override;

    // `onPulsated` can be performed by selector (the substrate's pacer delivers it so).
    static void buxRegisterMethods(BUXTClass* cls);

private:
    DUVCSubstrate* iSubstrate = nullptr;  // not owned
    BUXTRef<BUXCGuid> iGuid;
    BUXTRef<BUXCString> iLabel;
    BUXTRef<BUXCString> iAlias;
    BUXTRef<DUVCFrame> iProperties;
    uint32_t iFlags = 0;
    bool iPromiscuous = false;
    bool iVerbose = false;
    bool iSteadyProvider = false;  // counted as such by the substrate while attached
    bool iAnswersWhatItLacks = false;  // counted by the substrate (noteBindingSensitive) while attached
};

// Classes made by name. Knowledge text (a block's "class" property), frozen folders, the console's
// /create and the configuration's default fact holder all make elementals from a class name found
// in outside data. Only classes that stand on their own are made so: concrete classes whose
// manifesto initializer and decoder build everything the elemental needs. Abstract bases (their
// initializers leave unmade what their subclasses add) and the console's own elementals (the
// questioner, the observer, the collector, the evaluator and the exporter, made once by the
// shell and tied to its state) are not. A class that stands alone says so beside its registration
// with DUV_ELEMENTAL_STANDS_ALONE; the mark is the class's own and is not inherited.
int DUVFElementalMarkStandsAlone(const BUXTClass* cls);
bool DUVFElementalClassStandsAlone(const BUXTClass* cls);
// The one check of every road that makes an elemental by name: true when the class stands alone;
// otherwise prints "warning: class %s specified in JSON file is not valid ..." with the name and
// answers false.
bool DUVFElementalClassMayBeMade(const BUXTClass* cls, const char* name);
// A class name that no class registers, met on a road that makes elementals by name: prints
// "<label> : warning: elemental class <name> specified in JSON file is unknown ..." (without the
// label's part when there is none). The road then does what it does for no class at all.
void DUVFElementalReportUnknownClass(const char* name, BUXCString* label);
// The label a coded elemental carries, read from the fields every elemental codes first (for
// an object whose class is not known); nothing when it has none or they do not read.
BUXCString* DUVFElementalCodedLabel(BUXBDecoder* coder);

#define DUV_ELEMENTAL_STANDS_ALONE(Class_) \
    static const int duv_stands_alone_##Class_ = DUVFElementalMarkStandsAlone(Class_::staticClass())

// The four delivery functions (the scheduler's function shape). Each answers true.
// A routed message: the argument is a TUJCActiveMessage whose code tells the kind and whose
// payload is the message object.
bool DUVFElementalOnMessaged(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                             BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group);
// A timer tick: code (uid -1, tag -15, ctx timer id); no argument.
bool DUVFElementalOnTick(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                         BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group);
// A peek: the argument is a tuple (property name, slot). To one elemental the value goes into
// slot 1; over a group slot 1 holds a shared container that the value is appended to under the
// container's lock.
bool DUVFElementalOnPeek(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                         BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group);
// A poke: the argument is a tuple (property name, value). "label", "class", "guid" and "alias"
// are refused.
bool DUVFElementalOnPoke(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                         BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group);
// The pulse: calls `onPulsated`.
bool DUVFElementalOnPulse(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                          BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group);
