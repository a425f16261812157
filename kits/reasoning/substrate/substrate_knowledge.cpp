// The substrate's knowledge operations. The substrate never decides itself which elemental
// keeps a statement or a rule: it offers the item in turn to the providers of its label (a
// sequential relay of the scheduler over the label's providers' group), and the first provider
// whose hook takes it keeps it. What nobody takes goes to a new elemental: a default fact holder
// for statements and knowledge, a backward-chaining solver for a rule.
#include "bux/console.h"
#include "bux/number.h"
#include "bux/refusal.h"
#include "bux/tuple.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/substrate/substrate_parts.h"
#include "reasoning/terms/atoms.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/prototype.h"
#include "reasoning/terms/statement.h"

namespace {

// The class of the backward-chaining solver that takes rules nobody else takes.
constexpr const char* kSolverClassName = "DUVCBFSolver";

DUVCSubstrate* substrateOf(TUJCActiveScheduler* scheduler) {
    return scheduler ? static_cast<DUVCSubstrate*>(scheduler->properties()->voidForKey(BUX_STR("substrate"))) : nullptr;
}

// A relay of an offer function over a group; counted while under way, so that shutdown can
// wait for it. With `wait` the call returns when the relay has ended.
bool startRelay(DUVCSubstrate* substrate, BUXCString* group, TUJTActiveFunction function, BUXBObject* argument,
                bool wait = false) {
    substrate->internals()->relayStarted();
    if (substrate->scheduler()->coalesce_withFunction_argument_andAncillary_sequentially_async(group, function, argument,
                                                                                               nullptr, true, !wait)) {
        return true;
    }
    substrate->internals()->relayEnded();
    return false;
}

// The answer of an offer function: a provider that stops the relay, or the final call, ends it.
bool relayAnswer(DUVCSubstrate* substrate, TUJBActiveObject* object, bool passOn) {
    if (substrate && (!object || !passOn)) substrate->internals()->relayEnded();
    return passOn;
}

BUXTRef<BUXCObjectDeque> makeDeque(uint64_t capacity) {
    BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
    return BUXTRef<BUXCObjectDeque>::adopt(deque ? deque->initWithCapacity(capacity) : nullptr);
}

// A squib of the label holding a new deque of the statements given, with the substrate's TTL.
BUXTRef<DUVCSquib> makeSquib(DUVCSubstrate* substrate, BUXCString* label, BUXCObjectDeque* statements) {
    DUVCSquib* squib = DUVCSquib::alloc();
    return BUXTRef<DUVCSquib>::adopt(
        squib ? squib->initWithLabel_statements_andTTL(label, statements, substrate->configs()->mTTL) : nullptr);
}

BUXTRef<DUVCSquib> makeSquibOf(DUVCSubstrate* substrate, DUVCStatement* statement) {
    BUXTRef<BUXCObjectDeque> statements = makeDeque(1);
    if (!statements || !statement || statements->append(statement) != kBUXStatusOK) return nullptr;
    return makeSquib(substrate, statement->label(), statements);
}

BUXTRef<BUXCObjectTuple> makeTuple(uint64_t capacity) {
    BUXCObjectTuple* tuple = BUXCObjectTuple::alloc();
    return BUXTRef<BUXCObjectTuple>::adopt(tuple ? tuple->initWithCapacity(capacity) : nullptr);
}

// An elemental of the class made with its manifesto initializer; nothing when the class is no
// elemental class or the initializer fails.
BUXTRef<DUVBElemental> makeElemental(BUXTClass* cls, DUVCManifesto* manifesto) {
    if (!cls || !manifesto || !cls->isSubclassOfClass(DUVBElemental::staticClass())) return nullptr;
    auto* elemental = static_cast<DUVBElemental*>(cls->alloc());
    return BUXTRef<DUVBElemental>::adopt(elemental ? elemental->initWithManifesto(manifesto) : nullptr);
}

BUXTRef<DUVCManifesto> manifestoOf(DUVCKnowledge* knowledge) {
    DUVCManifesto* manifesto = DUVCManifesto::alloc();
    return BUXTRef<DUVCManifesto>::adopt(manifesto ? manifesto->initWithKnowledge(knowledge) : nullptr);
}

// A knowledge block of the label holding the statements (a new deque) and no rules.
BUXTRef<DUVCKnowledge> makeKnowledge(BUXCString* label, BUXCObjectDeque* statements) {
    BUXTRef<BUXCObjectDeque> held = makeDeque(statements ? statements->count() : 1);
    BUXTRef<BUXCObjectDeque> prototypes = makeDeque(1);
    if (!held || !prototypes) return nullptr;
    for (uint64_t i = 0; statements && i < statements->count(); i++) {
        if (held->append(statements->atIndex(i)) != kBUXStatusOK) return nullptr;
    }
    DUVCKnowledge* knowledge = DUVCKnowledge::alloc();
    return BUXTRef<DUVCKnowledge>::adopt(
        knowledge ? knowledge->initWithLabel_prototypes_andStatements(label, prototypes, held) : nullptr);
}

void publishOne(DUVCSubstrate* substrate, BUXCString* label, DUVCStatement* statement, BUXCGuid* source) {
    BUXTRef<BUXCObjectDeque> statements = makeDeque(1);
    if (!statements || statements->append(statement) != kBUXStatusOK) return;
    BUXTRef<DUVCSquib> squib = makeSquib(substrate, label, statements);
    if (squib) substrate->publish_source(squib, source);
}

// --- what nobody takes ---

// Work for a spawned holder goes before the questions queued on its worker (they go at 0).
constexpr uint8_t kHandOnPriority = 127;

bool servedNothing(TUJCActiveScheduler*, TUJBActiveObject*, BUXBObject*, BUXTCode, BUXBObject*, BUXCDictionary*,
                   BUXBObject*) {
    return true;
}

// The holder spawned last for the label, when an offer begun while the label had `joins`
// provider joins could not have asked it: it had not joined by then, or has not joined yet.
// Under mSpawnedLock.
BUXTRef<BUXCGuid> unaskedSpawned(DUVCSubstrate* substrate, BUXCString* label, uint64_t joins) {
    DUVTSubstratePrivate* p = substrate->internals();
    auto found = p->mSpawned.find(label->chars());
    if (found == p->mSpawned.end()) return nullptr;
    uint64_t stamp = substrate->joinStampOfProvider_label(found->second.get(), label);
    return stamp == 0 || stamp > joins ? found->second : nullptr;
}

// Where what no provider of the label took goes: the holder spawned for the label before, which
// the offer (begun at `joins` provider joins) could not ask, or else a new default fact holder of
// the knowledge `make` gives, attached and joined into the group named by the block's source
// (`*spawned`). `fresh` always makes a new one. Nothing when no holder can be made or attached.
// The holder is made, attached and noted under one lock, so that two offers at once never make
// two; attaching from there never waits. A caller off the workers then waits until the new
// holder has joined the label's providers: a question it asks next finds it. A worker cannot wait.
template <typename Make>
BUXTRef<BUXCGuid> holderFor(DUVCSubstrate* substrate, BUXCString* label, uint64_t joins, bool fresh, Make make,
                            BUXTRef<DUVBElemental>* spawned) {
    DUVTSubstratePrivate* p = substrate->internals();
    BUXTRef<BUXCGuid> guid;
    try {
        std::lock_guard<std::mutex> guard(p->mSpawnedLock);
        if (!fresh) {
            guid = unaskedSpawned(substrate, label, joins);
            if (guid) return guid;
        }
        BUXTRef<DUVCKnowledge> knowledge = make();
        BUXTRef<DUVCManifesto> manifesto = knowledge ? manifestoOf(knowledge) : nullptr;
        BUXTRef<DUVBElemental> holder = makeElemental(DUVKGlobals.mFactHolderClass, manifesto);
        if (!holder || !substrate->attach_async(holder, true)) return nullptr;
        if (BUXCString* source = knowledge->source()) substrate->scheduler()->join_into(holder->guid(), source);
        guid = BUXTRef<BUXCGuid>::retain(holder->guid());
        *spawned = holder;
        p->mSpawned[label->chars()] = guid;
    } catch (const std::bad_alloc&) {
        if (!*spawned) return nullptr;
    }
    if (TUJCActiveScheduler::current() == nullptr)
        substrate->scheduler()->schedule_withCode_function_argument_async_priority(guid, kNullActiveCode, servedNothing,
                                                                                   nullptr, false, kHandOnPriority);
    return guid;
}

// What a relay could not give to the holder spawned for the label goes to it on its worker,
// before the questions queued there; off the workers the call waits for it. Counted as a relay
// under way. False when it cannot be sent (the holder has left).
bool handOn(DUVCSubstrate* substrate, BUXCGuid* holder, TUJTActiveFunction function, BUXBObject* argument) {
    substrate->internals()->relayStarted();
    const bool onWorker = TUJCActiveScheduler::current() != nullptr;
    if (substrate->scheduler()->schedule_withCode_function_argument_async_priority(holder, kNullActiveCode, function,
                                                                                   argument, onWorker,
                                                                                   kHandOnPriority))
        return true;
    substrate->internals()->relayEnded();
    return false;
}

// A provider takes from the squib what its hook accepts (published from it unless silent);
// the squib keeps the rest.
void takeStatements(DUVCSubstrate* substrate, DUVBElemental* provider, DUVCSquib* squib, bool silent) {
    BUXCObjectDeque* statements = squib->statements();
    uint64_t i = 0;
    while (i < statements->count()) {
        auto* statement = static_cast<DUVCStatement*>(statements->atIndex(i));
        if (provider->onAssertedStatement(statement)) {
            if (!silent) publishOne(substrate, squib->label(), statement, provider->guid());
            statements->removeAtIndex(i);
        } else {
            i++;
        }
    }
}

bool handOnStatements(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* argument, bool silent);

bool handOnLoudly(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                  BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    return handOnStatements(scheduler, object, argument, false);
}

bool handOnSilently(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                    BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    return handOnStatements(scheduler, object, argument, true);
}

// Statements nobody took: to the holder spawned for their label that the offer could not ask,
// or to a new holder.
void holdStatements(DUVCSubstrate* substrate, DUVCSquib* squib, uint64_t joins, bool fresh, bool silent) {
    BUXTRef<DUVBElemental> spawned;
    BUXTRef<BUXCGuid> holder = holderFor(
        substrate, squib->label(), joins, fresh, [&] { return makeKnowledge(squib->label(), squib->statements()); },
        &spawned);
    if (!holder) return;
    if (spawned) {
        // Nobody changes the squib's statements any more: it can go out as it is.
        if (!silent) substrate->publish_source(squib, holder);
        return;
    }
    if (!handOn(substrate, holder, silent ? handOnSilently : handOnLoudly, squib))
        holdStatements(substrate, squib, joins, true, silent);
}

bool handOnStatements(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* argument, bool silent) {
    DUVCSubstrate* substrate = substrateOf(scheduler);
    auto* squib = static_cast<DUVCSquib*>(argument);
    if (!substrate || !squib) return false;
    if (object) takeStatements(substrate, static_cast<DUVBElemental*>(object), squib, silent);
    // What the holder refused goes to a holder of its own.
    if (squib->statements()->count() != 0) holdStatements(substrate, squib, 0, true, silent);
    substrate->internals()->relayEnded();
    return true;
}

bool handOnKnowledge(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                     BUXBObject* argument, BUXCDictionary*, BUXBObject*);

// A knowledge block nobody took: to the holder spawned for its label that the offer could not
// ask, or to a new holder (always with `fresh`).
bool holdKnowledge(DUVCSubstrate* substrate, DUVCKnowledge* knowledge, uint64_t joins, bool fresh) {
    BUXTRef<DUVBElemental> spawned;
    BUXTRef<BUXCGuid> holder = holderFor(
        substrate, knowledge->label(), joins, fresh, [&] { return BUXTRef<DUVCKnowledge>::retain(knowledge); },
        &spawned);
    if (!holder) return false;
    if (spawned || handOn(substrate, holder, handOnKnowledge, knowledge)) return true;
    return holdKnowledge(substrate, knowledge, joins, true);
}

bool handOnKnowledge(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                     BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    DUVCSubstrate* substrate = substrateOf(scheduler);
    auto* knowledge = static_cast<DUVCKnowledge*>(argument);
    if (!substrate || !knowledge) return false;
    auto* holder = static_cast<DUVBElemental*>(object);
    if (holder && holder->onLoadingKnowledge(knowledge)) {
        if (BUXCString* source = knowledge->source()) scheduler->join_into(holder->guid(), source);
    } else {
        holdKnowledge(substrate, knowledge, 0, true);
    }
    substrate->internals()->relayEnded();
    return true;
}

// The assert relay, over a tuple of the squib and the label's provider joins when it began: a
// provider takes what its hook accepts; the final call holds what is left.
bool assertOffer(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* argument, bool silent) {
    DUVCSubstrate* substrate = substrateOf(scheduler);
    auto* tuple = static_cast<BUXCObjectTuple*>(argument);
    if (!substrate || !tuple) return false;
    auto* squib = static_cast<DUVCSquib*>(tuple->fetchAtIndex(0));
    auto* joins = static_cast<BUXCNumber*>(tuple->fetchAtIndex(1));
    if (object) {
        takeStatements(substrate, static_cast<DUVBElemental*>(object), squib, silent);
        return relayAnswer(substrate, object, squib->statements()->count() != 0);
    }
    relayAnswer(substrate, nullptr, true);
    if (squib->statements()->count() != 0) holdStatements(substrate, squib, joins->uint(), false, silent);
    return true;
}

// Offers an argument in turn to the providers of the label, or (no providers' group) calls the
// function at once as the final call.
// Statements offered from outside the workers (a console command, an offloaded primitive) are
// with their providers when the call returns: a provider that keeps them in a file has written
// them, so what the caller then reports as done survives the process. A worker cannot wait for
// a relay that may need its own turn, so from a worker the offer goes on on its own.
// Such a caller waits a few seconds at most: a store that has not confirmed by then is said to
// have not, and the offer goes on on its own.
constexpr uint32_t kConfirmWaitMS = 5000;

bool offer(DUVCSubstrate* substrate, BUXCString* label, TUJTActiveFunction function, BUXBObject* argument) {
    BUXTRef<BUXCString> group = substrate->groupOfLabel_kind(label, kDUVShiftProvider);
    if (group && TUJCActiveScheduler::current() == nullptr) {
        TUJTWaitBound bound(kConfirmWaitMS);
        bool started = startRelay(substrate, group, function, argument, true);
        if (started && bound.expired())
            BUXFConsoleRefuse("sorry, the providers of %s have not confirmed the statement yet", label->chars());
        return started;
    }
    if (group) return startRelay(substrate, group, function, argument, false);
    substrate->internals()->relayStarted();
    return function(substrate->scheduler(), nullptr, nullptr, kNullActiveCode, argument, nullptr, nullptr);
}

// Offers the squib's statements to the providers of its label. The label's provider joins are
// read first: a holder spawned for the label that joined after them was not asked.
bool offerStatements(DUVCSubstrate* substrate, DUVCSquib* squib, bool silent) {
    BUXTRef<BUXCObjectTuple> tuple = makeTuple(2);
    BUXCNumber* joins = BUXCNumber::numberWithUint(substrate->providerJoinsOfLabel(squib->label()));
    if (!tuple || !joins) return false;
    tuple->store_atIndex(squib, 0);
    tuple->store_atIndex(joins, 1);
    return offer(substrate, squib->label(), silent ? DUVFSubstrateStatementSilentAssert : DUVFSubstrateStatementAssert,
                 tuple);
}

bool changeOffer(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* argument, bool silent) {
    DUVCSubstrate* substrate = substrateOf(scheduler);
    auto* tuple = static_cast<BUXCObjectTuple*>(argument);
    if (!substrate || !tuple) return false;
    auto* old = static_cast<DUVCSquib*>(tuple->fetchAtIndex(0));
    auto* replacement = static_cast<DUVCSquib*>(tuple->fetchAtIndex(1));
    BUXCObjectDeque* olds = old->statements();
    BUXCObjectDeque* news = replacement->statements();
    if (object) {
        auto* provider = static_cast<DUVBElemental*>(object);
        BUXTRef<BUXCObjectDeque> accepted = silent ? nullptr : makeDeque(1);
        while (olds->count() != 0 && news->count() != 0) {
            auto* before = static_cast<DUVCStatement*>(olds->head());
            auto* after = static_cast<DUVCStatement*>(news->head());
            if (!provider->onRepealedStatement(before) || !provider->onAssertedStatement(after)) break;
            if (accepted) accepted->append(after);
            olds->removeHead();
            news->removeHead();
        }
        if (accepted && accepted->count() != 0) {
            BUXTRef<DUVCSquib> squib = makeSquib(substrate, provider->label(), accepted);
            if (squib) substrate->publish_source(squib, provider->guid());
        }
        return relayAnswer(substrate, object, news->count() != 0);
    }
    relayAnswer(substrate, nullptr, true);
    if (news->count() == 0) return true;
    return offerStatements(substrate, replacement, silent);
}

// A new backward-chaining solver holding the rule under the label; false when it cannot be made.
bool spawnSolver(DUVCSubstrate* substrate, BUXCString* label, DUVCPrototype* prototype) {
    BUXTRef<DUVCKnowledge> knowledge = makeKnowledge(label, nullptr);
    if (!knowledge || knowledge->prototypes()->append(prototype) != kBUXStatusOK) return false;
    BUXTRef<DUVCManifesto> manifesto = manifestoOf(knowledge);
    BUXTRef<DUVBElemental> solver = makeElemental(BUXTClass::classNamed(kSolverClassName), manifesto);
    if (!solver) return false;
    // Noted before the attach: once attached, the solver may join and leave at any time.
    DUVTSubstratePrivate* p = substrate->internals();
    {
        std::lock_guard<std::mutex> guard(p->mDefinedLock);
        try {
            p->mDefined.push_back({BUXTRef<BUXCString>::retain(label), BUXTRef<BUXBObject>::retain(prototype),
                                   DUVFGuidKey(solver->guid()), BUXTRef<BUXCGuid>::retain(solver->guid())});
        } catch (const std::bad_alloc&) {
        }
    }
    if (substrate->attach_async(solver, true)) return true;
    std::lock_guard<std::mutex> guard(p->mDefinedLock);
    const DUVTGuidKey key = DUVFGuidKey(solver->guid());
    for (size_t i = p->mDefined.size(); i-- > 0;)
        if (p->mDefined[i].mSolver == key) p->mDefined.erase(p->mDefined.begin() + static_cast<std::ptrdiff_t>(i));
    return false;
}

// Whether a solver made by an earlier define holds the same rule of the label while this
// define's offer could not ask it: it had not joined the label's providers when the offer began
// (`joins` is the label's count of provider joins then). A solver that had joined was asked and
// did not hold the rule any more (revoked): it is forgotten here.
bool definedElsewhere(DUVCSubstrate* substrate, BUXCString* label, DUVCPrototype* prototype, uint64_t joins) {
    DUVTSubstratePrivate* p = substrate->internals();
    std::vector<BUXTRef<BUXCGuid>> solvers;
    {
        std::lock_guard<std::mutex> guard(p->mDefinedLock);
        for (const auto& rule : p->mDefined) {
            if (rule.mLabel->compareTo(label) != 0) continue;
            if (!DUVFPrototypesAreSame(static_cast<DUVCPrototype*>(rule.mRule.get()), prototype)) continue;
            try {
                solvers.push_back(rule.mGuid);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    bool held = false;
    for (const auto& guid : solvers) {
        // Read outside the rules' lock: withholding takes the two locks the other way round.
        uint64_t stamp = substrate->joinStampOfProvider_label(guid.get(), label);
        if (stamp == 0 || stamp > joins) {
            held = true;
            continue;
        }
        std::lock_guard<std::mutex> guard(p->mDefinedLock);
        const DUVTGuidKey key = DUVFGuidKey(guid.get());
        for (size_t i = p->mDefined.size(); i-- > 0;) {
            const auto& rule = p->mDefined[i];
            if (rule.mSolver == key && rule.mLabel->compareTo(label) == 0 &&
                DUVFPrototypesAreSame(static_cast<DUVCPrototype*>(rule.mRule.get()), prototype))
                p->mDefined.erase(p->mDefined.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return held;
}

}  // namespace

// --- the offer functions ---

bool DUVFSubstrateStatementAssert(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                                  BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    return assertOffer(scheduler, object, argument, false);
}

bool DUVFSubstrateStatementSilentAssert(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*,
                                        BUXTCode, BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    return assertOffer(scheduler, object, argument, true);
}

bool DUVFSubstrateStatementRepeal(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                                  BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    DUVCSubstrate* substrate = substrateOf(scheduler);
    auto* squib = static_cast<DUVCSquib*>(argument);
    if (!object || !squib) return relayAnswer(substrate, nullptr, true);
    auto* provider = static_cast<DUVBElemental*>(object);
    BUXCObjectDeque* statements = squib->statements();
    uint64_t i = 0;
    while (i < statements->count()) {
        if (provider->onRepealedStatement(static_cast<DUVCStatement*>(statements->atIndex(i)))) {
            statements->removeAtIndex(i);
        } else {
            i++;
        }
    }
    return relayAnswer(substrate, object, statements->count() != 0);
}

bool DUVFSubstrateStatementChange(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                                  BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    return changeOffer(scheduler, object, argument, false);
}

bool DUVFSubstrateStatementSilentChange(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*,
                                        BUXTCode, BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    return changeOffer(scheduler, object, argument, true);
}

bool DUVFSubstrateStatementDefine(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                                  BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    auto* tuple = static_cast<BUXCObjectTuple*>(argument);
    if (!tuple) return false;
    auto* prototype = static_cast<DUVCPrototype*>(tuple->fetchAtIndex(1));
    DUVCSubstrate* substrate = substrateOf(scheduler);
    if (object) {
        return relayAnswer(substrate, object, !static_cast<DUVBElemental*>(object)->onDefinedPrototype(prototype));
    }
    relayAnswer(substrate, nullptr, true);
    auto* label = static_cast<BUXCString*>(tuple->fetchAtIndex(0));
    auto* joins = static_cast<BUXCNumber*>(tuple->fetchAtIndex(2));
    if (substrate && !(joins && definedElsewhere(substrate, label, prototype, joins->uint())))
        spawnSolver(substrate, label, prototype);
    return true;
}

bool DUVFSubstrateStatementRevoke(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                                  BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    DUVCSubstrate* substrate = substrateOf(scheduler);
    if (!object) return relayAnswer(substrate, nullptr, true);
    return relayAnswer(substrate, object,
                       !static_cast<DUVBElemental*>(object)->onRevokedPrototype(static_cast<DUVCPrototype*>(argument)));
}

bool DUVFSubstrateStatementInject(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                                  BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    auto* tuple = static_cast<BUXCObjectTuple*>(argument);
    if (!tuple) return false;
    auto* knowledge = static_cast<DUVCKnowledge*>(tuple->fetchAtIndex(0));
    auto* taken = static_cast<BUXCNumber*>(tuple->fetchAtIndex(1));
    DUVCSubstrate* substrate = substrateOf(scheduler);
    if (!knowledge || !taken || !substrate) return false;
    if (object) {
        if (taken->bool_()) return relayAnswer(substrate, object, false);
        auto* provider = static_cast<DUVBElemental*>(object);
        BUXCString* label = provider->label();
        if (!label || label->compareToString(knowledge->label()) != 0) return true;
        if (!provider->onLoadingKnowledge(knowledge)) return true;
        if (BUXCString* source = knowledge->source()) scheduler->join_into(provider->guid(), source);
        taken->setBool(true);
        return relayAnswer(substrate, object, false);
    }
    relayAnswer(substrate, nullptr, true);
    auto* joins = static_cast<BUXCNumber*>(tuple->fetchAtIndex(2));
    if (!taken->bool_()) holdKnowledge(substrate, knowledge, joins ? joins->uint() : 0, false);
    return true;
}

bool DUVFSubstrateUnload(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode,
                         BUXBObject* argument, BUXCDictionary*, BUXBObject*) {
    auto* elemental = static_cast<DUVBElemental*>(object);
    auto* source = static_cast<BUXCString*>(argument);
    if (elemental && source && elemental->encodable() && elemental->onUnloadingKnowledge(source)) {
        scheduler->drop_from(elemental->guid(), source);
    }
    return true;
}

bool DUVFSubstrateForget(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*,
                         BUXCDictionary*, BUXBObject*) {
    auto* elemental = static_cast<DUVBElemental*>(object);
    DUVCSubstrate* substrate = substrateOf(scheduler);
    if (elemental && substrate && elemental->encodable()) substrate->detachWithGuid_async(elemental->guid(), true);
    return true;
}

bool DUVFSubstrateRemove(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*,
                         BUXCDictionary*, BUXBObject*) {
    auto* elemental = static_cast<DUVBElemental*>(object);
    DUVCSubstrate* substrate = substrateOf(scheduler);
    if (elemental && substrate) substrate->detachWithGuid_async(elemental->guid(), true);
    return true;
}

bool DUVFSubstrateWipeAll(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*,
                          BUXCDictionary*, BUXBObject*) {
    auto* elemental = static_cast<DUVBElemental*>(object);
    DUVCSubstrate* substrate = substrateOf(scheduler);
    if (elemental && substrate && elemental->encodable()) substrate->detachWithGuid_async(elemental->guid(), true);
    return true;
}

// --- the operations ---

bool DUVCSubstrate::assert_(DUVCStatement* statement) { return assert_silent(statement, false); }

bool DUVCSubstrate::assert_silent(DUVCStatement* statement, bool silent) {
    BUXTRef<DUVCSquib> squib = makeSquibOf(this, statement);
    if (!squib) return false;
    return offerStatements(this, squib, silent);
}

bool DUVCSubstrate::asserts_silent(BUXCObjectDeque* statements, bool silent) {
    if (!statements || statements->count() == 0) return false;
    auto* first = static_cast<DUVCStatement*>(statements->head());
    // The relay takes statements out of its squib: it gets a deque of its own.
    BUXTRef<BUXCObjectDeque> held = makeDeque(statements->count());
    if (!held || !first) return false;
    for (uint64_t i = 0; i < statements->count(); i++) {
        if (held->append(statements->atIndex(i)) != kBUXStatusOK) return false;
    }
    BUXTRef<DUVCSquib> squib = makeSquib(this, first->label(), held);
    if (!squib) return false;
    return offerStatements(this, squib, silent);
}

bool DUVCSubstrate::repeal(DUVCStatement* statement) {
    if (!statement) return false;
    BUXTRef<BUXCString> group = groupOfLabel_kind(statement->label(), kDUVShiftProvider);
    if (!group) return true;
    BUXTRef<DUVCSquib> squib = makeSquibOf(this, statement);
    if (!squib) return false;
    return startRelay(this, group, DUVFSubstrateStatementRepeal, squib);
}

bool DUVCSubstrate::change_with_silent(DUVCStatement* old, DUVCStatement* replacement, bool silent) {
    if (!old || !replacement) return false;
    BUXTRef<BUXCString> group = groupOfLabel_kind(old->label(), kDUVShiftProvider);
    if (!group) return assert_silent(replacement, silent);
    BUXTRef<DUVCSquib> after = makeSquibOf(this, replacement);
    BUXTRef<DUVCSquib> before = makeSquibOf(this, old);
    BUXTRef<BUXCObjectTuple> tuple = makeTuple(2);
    if (!after || !before || !tuple) return false;
    tuple->store_atIndex(before, 0);
    tuple->store_atIndex(after, 1);
    return startRelay(this, group, silent ? DUVFSubstrateStatementSilentChange : DUVFSubstrateStatementChange, tuple);
}

bool DUVCSubstrate::define_withLabel(DUVCPrototype* prototype, BUXCString* label) {
    if (!prototype || !label) return false;
    BUXTRef<BUXCObjectTuple> tuple = makeTuple(3);
    BUXCNumber* joins = BUXCNumber::numberWithUint(providerJoinsOfLabel(label));
    if (!tuple || !joins) return false;
    tuple->store_atIndex(label, 0);
    tuple->store_atIndex(prototype, 1);
    tuple->store_atIndex(joins, 2);
    BUXTRef<BUXCString> group = groupOfLabel_kind(label, kDUVShiftProvider);
    if (group) return startRelay(this, group, DUVFSubstrateStatementDefine, tuple);
    internals()->relayStarted();
    DUVFSubstrateStatementDefine(scheduler(), nullptr, nullptr, kNullActiveCode, tuple, nullptr, nullptr);
    return true;
}

bool DUVCSubstrate::revoke_withLabel(DUVCPrototype* prototype, BUXCString* label) {
    if (!prototype) return false;
    BUXTRef<BUXCString> group = groupOfLabel_kind(label, kDUVShiftProvider);
    if (!group) return true;
    return startRelay(this, group, DUVFSubstrateStatementRevoke, prototype);
}

bool DUVCSubstrate::inject(DUVCKnowledge* knowledge) { return inject_spawn(knowledge, false); }

bool DUVCSubstrate::inject_spawn(DUVCKnowledge* knowledge, bool spawn) {
    if (!knowledge) return false;
    const uint64_t joins = providerJoinsOfLabel(knowledge->label());
    BUXTRef<BUXCString> group = spawn ? nullptr : groupOfLabel_kind(knowledge->label(), kDUVShiftProvider);
    if (!group) return holdKnowledge(this, knowledge, joins, spawn);
    BUXCNumber* flag = BUXCNumber::alloc();
    BUXTRef<BUXCNumber> taken = BUXTRef<BUXCNumber>::adopt(flag ? flag->initWithBool(false) : nullptr);
    // The relay finds the substrate through its scheduler: a reference held by the relay would
    // let the last release of the substrate (and of its scheduler) happen on a worker.
    BUXTRef<BUXCObjectTuple> tuple = makeTuple(3);
    BUXCNumber* joinsNow = BUXCNumber::numberWithUint(joins);
    if (!taken || !tuple || !joinsNow) return false;
    tuple->store_atIndex(knowledge, 0);
    tuple->store_atIndex(taken, 1);
    tuple->store_atIndex(joinsNow, 2);
    return startRelay(this, group, DUVFSubstrateStatementInject, tuple);
}

bool DUVCSubstrate::load(DUVCManifesto* manifesto) { return load_async(manifesto, true); }

bool DUVCSubstrate::load_async(DUVCManifesto* manifesto, bool async) {
    bool injected = false;
    BUXTRef<DUVBElemental> elemental = elementalOfManifesto(manifesto, &injected);
    if (!elemental) return injected;
    if (!attach_async(elemental, async)) return false;
    if (BUXCString* source = manifesto->knowledge() ? manifesto->knowledge()->source() : nullptr)
        scheduler()->join_into(elemental->guid(), source);
    return true;
}

BUXTRef<DUVBElemental> DUVCSubstrate::elementalOfManifesto(DUVCManifesto* manifesto, bool* injected) {
    *injected = false;
    if (!manifesto) return nullptr;
    DUVCKnowledge* knowledge = manifesto->knowledge();
    BUXTClass* cls = nullptr;
    if (DUVCFrame* properties = manifesto->properties()) {
        DUVBTerm* spawn = properties->fetchForString(BUX_STR("spawn"));
        DUVCSymbol* no = spawn ? spawn->asSymbol() : nullptr;
        if (no && no->value()->compareToChars_caseSensitive("no", false) == 0) {
            *injected = knowledge && inject(knowledge);
            return nullptr;
        }
        DUVBTerm* named = properties->fetchForString(BUX_STR("class"));
        DUVCSymbol* symbol = named ? named->asSymbol() : nullptr;
        if (symbol) {
            cls = BUXTClass::classNamed(symbol->chars());
            // Only classes that stand alone as elementals are made by name; the block is skipped.
            // A name no class registers is said, and the block is made as if it named none.
            if (!cls) DUVFElementalReportUnknownClass(symbol->chars(), manifesto->label());
            if (cls && !DUVFElementalClassMayBeMade(cls, symbol->chars())) return nullptr;
        }
    }
    if (!cls) {
        bool rules = knowledge && knowledge->prototypes() && knowledge->prototypes()->count() != 0;
        cls = rules ? BUXTClass::classNamed(kSolverClassName) : DUVKGlobals.mFactHolderClass;
    }
    return makeElemental(cls, manifesto);
}

bool DUVCSubstrate::load_source_error(DUVCReader* reader, BUXCString* source, BUXCString** error) {
    if (error) *error = nullptr;
    if (!reader) return false;
    // Everything is read before anything is unloaded: a file that does not read leaves the
    // knowledge loaded from it before as it was.
    BUXTRef<BUXCObjectDeque> manifestos = makeDeque(8);
    if (!manifestos) return false;
    BUXCString* failure = nullptr;
    uint32_t status = kBUXStatusOK;
    while (status == kBUXStatusOK) {
        DUVCManifesto* manifesto = nullptr;
        status = reader->fetch_error(&manifesto, &failure);
        if (status == kBUXStatusOK && manifesto && manifestos->append(manifesto) != kBUXStatusOK) return false;
    }
    // 10 is the end of the text; anything else (a syntax error, no read open) loads nothing.
    if (status != kBUXStatusFull || failure) {
        if (error) *error = failure;
        return false;
    }
    if (source) unload(source);
    // The file's elementals are attached together and waited for once: a wait for each would
    // cost a worker's round trip a block.
    BUXTRef<BUXCObjectDeque> elementals = makeDeque(manifestos->count());
    if (!elementals) return false;
    for (uint64_t i = 0; i < manifestos->count(); i++) {
        bool injected = false;
        BUXTRef<DUVBElemental> elemental =
            elementalOfManifesto(static_cast<DUVCManifesto*>(manifestos->atIndex(i)), &injected);
        if (elemental) elementals->append(elemental);
    }
    attachAll(elementals);
    if (source)
        for (uint64_t i = 0; i < elementals->count(); i++) {
            auto* elemental = static_cast<DUVBElemental*>(elementals->atIndex(i));
            if (scheduler()->knows(elemental->guid())) scheduler()->join_into(elemental->guid(), source);
        }
    return true;
}

bool DUVCSubstrate::unload(BUXCString* source) {
    if (!source) return false;
    return scheduler()->coalesce_withFunction_argument_sequentially_async(source, DUVFSubstrateUnload, source, false,
                                                                          false);
}

bool DUVCSubstrate::forget(BUXCString* label) {
    BUXTRef<BUXCString> group = groupOfLabel_kind(label, kDUVShiftProvider);
    if (!group) return true;
    return scheduler()->coalesce_withFunction_argument_sequentially_async(group, DUVFSubstrateForget, nullptr, false,
                                                                          true);
}

bool DUVCSubstrate::remove(DUVBTerm* term) {
    if (!term) return false;
    if (DUVCString* text = term->asString()) {
        BUXCGuid* guid = BUXCGuid::guidFromString(text->text());
        return guid && detachWithGuid_async(guid, false);
    }
    DUVCSymbol* symbol = term->asSymbol();
    if (!symbol) return false;
    if (BUXBObject* identifier = scheduler()->dealias(symbol->value())) {
        if (identifier->isSubclassOfClass(BUXCGuid::staticClass())) {
            return detachWithGuid_async(static_cast<BUXCGuid*>(identifier), false);
        }
    }
    BUXTRef<BUXCString> group = groupOfLabel_kind(symbol->value(), kDUVShiftProvider);
    if (!group) return false;
    return scheduler()->coalesce_withFunction_argument_sequentially_async(group, DUVFSubstrateRemove, nullptr, false,
                                                                          false);
}

bool DUVCSubstrate::wipe() {
    return scheduler()->coalesce_withFunction_argument_sequentially_async(broadcastGroup(), DUVFSubstrateWipeAll,
                                                                          nullptr, false, false);
}
