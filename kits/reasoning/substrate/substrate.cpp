// The substrate's set-up and teardown, its registries and term sources, its channels and routed
// sends, and the bursts with their operative.
#include "reasoning/substrate/substrate.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <mutex>

#include "active/message.h"
#include "active/teardown.h"
#include "bux/array.h"
#include "bux/console.h"
#include "bux/log.h"
#include "bux/refusal.h"
#include "bux/toolbox.h"
#include "reasoning/primitives/table.h"
#include "reasoning/substrate/substrate_parts.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/statement.h"
#include "reasoning/terms/term.h"

// Routes knowledge between elementals by label. Each label has a channel naming three scheduler
// groups, for its providers, consumers and observers; disclosing and withholding move a GUID in
// and out of them. Queries and scraps go to the providers, squibs and replies to the consumers,
// and a channel's observers get the same routed message. The channel lock keeps counts, join
// stamps and posts in step. Replies can be gathered per thread and sent as one message. Single
// statements are bundled per label under the bursts' own lock, and a block is injected when it is
// full or, by the operative, when it has lain idle.
BUX_IMPLEMENT_CLASS(DUVCSubstrate);
BUX_IMPLEMENT_CLASS(DUVCSubstrateChannel);
BUX_IMPLEMENT_CLASS(DUVCSubstrateKBurst);
BUX_IMPLEMENT_CLASS(DUVCSubstrateOperative);

const DUVTSubstrateSetup kSubstrateSetup = {
    {{2, 0, 750, nullptr, nullptr, nullptr}, {0, 4, 750, 0}},
    500,
    1024,
    0.25f,
};

namespace {

// A string of the label followed by the suffix, held for the caller.
BUXTRef<BUXCString> suffixed(BUXCString* label, const char* suffix) {
    // For the label "cat" and the suffix ".p" this makes "cat.p". Adopting takes over the
    // reference that alloc and init gave, so nothing waits in the release pool. Without memory the
    // result is empty, which the caller must check.
    BUXCString* text = BUXCString::alloc();
    return BUXTRef<BUXCString>::adopt(text ? text->initWithFormat("%s%s", label->chars(), suffix) : nullptr);
}

// A routed message: code (-1, tag, 0), the payload, the source, no target and no context.
BUXTRef<TUJCActiveMessage> wrap(BUXBObject* payload, uint32_t tag, BUXCGuid* source, BUXCGuid* target) {
    // The tag alone tells the kinds apart, since uid and ctx are the same for all of them. The
    // receiver reads it back from the message, so the posting calls need no code of their own. The
    // result is empty when there is no memory.
    TUJCActiveMessage* message = TUJCActiveMessage::alloc();
    return BUXTRef<TUJCActiveMessage>::adopt(
        message ? message->initWithCode_payload_source_target_andContext(BUXTCode::make(kDUVElementalCodeUid, tag, 0),
                                                                         payload, source, target, nullptr)
                : nullptr);
}

// The default fact holder: the class named by the option "lettered", else DUVCLettered.
BUXTClass* factHolderClass(BUXCDictionary* options) {
    BUXTClass* fallback = BUXTClass::classNamed("DUVCLettered");
    BUXBObject* named = options ? options->objectForKey(BUX_STR("lettered")) : nullptr;
    // A value under "lettered" that is not a string counts as no option at all and prints nothing;
    // only a string that names no class is reported.
    if (!named || !named->isSubclassOfClass(BUXCString::staticClass())) return fallback;
    const char* name = static_cast<BUXCString*>(named)->chars();
    BUXTClass* cls = BUXTClass::classNamed(name);
    if (!cls) {
        BUXFConsoleRefuse("warning: elemental class %s specified in JSON file is unknown ...", name);
        return fallback;
    }
    // The check prints its own warning when it refuses the class, so nothing is printed here
    // before falling back.
    return DUVFElementalClassMayBeMade(cls, name) ? cls : fallback;
}

}  // namespace

// --- channels and bursts ---

DUVCSubstrateChannel* DUVCSubstrateChannel::channelWithLabel(BUXCString* label) {
    DUVCSubstrateChannel* channel = alloc();
    return BUXFAutorelease(channel ? channel->initWithLabel(label) : nullptr);
}

// The three group names are made once and kept, so joins and posts under the channel lock build no
// strings. On failure the object releases itself and answers nullptr, as the other initializers
// here do, so a caller may use only what the initializer returns and never the pointer it was
// called on.
DUVCSubstrateChannel* DUVCSubstrateChannel::initWithLabel(BUXCString* label) {
    if (!BUXBObject::init() || !label) {
        release();
        return nullptr;
    }
    iPLabel = suffixed(label, ".p");
    iCLabel = suffixed(label, ".c");
    iOLabel = suffixed(label, ".o");
    if (!iPLabel || !iCLabel || !iOLabel) {
        release();
        return nullptr;
    }
    return this;
}

// The kinds are tested in a fixed order, consumer first. A mask of provider and consumer together
// therefore gives the ".c" group alone; ask for one kind at a time.
BUXCString* DUVCSubstrateChannel::groupOfKind(uint8_t kind) const {
    if (kind & kDUVShiftConsumer) return iCLabel.get();
    if (kind & kDUVShiftProvider) return iPLabel.get();
    if (kind & kDUVShiftObserver) return iOLabel.get();
    return nullptr;
}

DUVCSubstrateKBurst* DUVCSubstrateKBurst::burstWithLabel(BUXCString* label) {
    DUVCSubstrateKBurst* burst = alloc();
    return BUXFAutorelease(burst ? burst->initWithLabel(label) : nullptr);
}

// A new record holds no block yet. bundle_withSize makes the block when a statement comes, and a
// tick that meets a record without a block removes the record.
DUVCSubstrateKBurst* DUVCSubstrateKBurst::initWithLabel(BUXCString* label) {
    if (!BUXBObject::init() || !label) {
        release();
        return nullptr;
    }
    iLabel.reset(label);
    return this;
}

// The internals are borrowed: the substrate must stop and join the operative before it deletes
// them, as dealloc does. The deque made here belongs to the ticks, which fill and clear it each
// time instead of making a new one.
DUVCSubstrateOperative* DUVCSubstrateOperative::initWithPrivate(DUVTSubstratePrivate* internals) {
    if (!BUXBOperative::init()) return nullptr;
    mPrivate = internals;
    BUXCObjectDeque* knowledges = BUXCObjectDeque::alloc();
    mKnowledges = BUXTRef<BUXCObjectDeque>::adopt(knowledges ? knowledges->initWithCapacity(8) : nullptr);
    if (!mKnowledges) {
        release();
        return nullptr;
    }
    return this;
}

void DUVCSubstrateOperative::wake() {
    // The timeout is set before the nudge, so the operative finds the tick period in place once it
    // is roused. An idle operative has a timeout of 0, set when the last record went.
    setTimeout(kDUVSubstrateBurstTickMS);
    nudge();
}

void DUVCSubstrateOperative::onStarting() { TUJFMarkRuntimeThread(); }

void DUVCSubstrateOperative::onTimedOutAt(int64_t now) { onTickedAt(now); }

// Takes the block out of each record under the bursts' lock, then injects them with the lock
// released, idle or not. It uses a list of its own because mKnowledges belongs to the ticks. The
// emptied records stay in the map, and a later tick removes those still empty.
void DUVCSubstrateOperative::flushAll() {
    BUXCObjectMap* bursts = mPrivate->mBursts;
    BUXTRef<BUXCObjectDeque> knowledges;
    {
        BUXTObjectLockGuard guard(bursts);
        BUXCObjectDeque* made = BUXCObjectDeque::alloc();
        // One more than the count, so that the capacity asked for is not 0 when there are no
        // records.
        knowledges = BUXTRef<BUXCObjectDeque>::adopt(made ? made->initWithCapacity(bursts->count() + 1) : nullptr);
        if (!knowledges) return;
        for (uint64_t i = 0; i < bursts->count(); i++) {
            auto* burst = static_cast<DUVCSubstrateKBurst*>(bursts->fetchAtIndex(i));
            // The record lets go of its block only once the list holds it. A failed append leaves
            // the block where it was, for a later tick or flush.
            if (burst->iKnowledge && knowledges->append(burst->iKnowledge) == kBUXStatusOK) burst->iKnowledge = nullptr;
        }
    }
    for (uint64_t i = 0; i < knowledges->count(); i++) {
        mPrivate->mSubstrate->inject_spawn(static_cast<DUVCKnowledge*>(knowledges->atIndex(i)), false);
    }
}

// Collects the idle blocks under the lock and injects them after releasing it, so threads that
// bundle statements do not wait for the injection. A record survives the tick that empties it: if
// a statement comes before the next tick, the record is used again, otherwise that tick removes
// it.
void DUVCSubstrateOperative::onTickedAt(int64_t) {
    DUVTSubstratePrivate* internals = mPrivate;
    BUXCObjectMap* bursts = internals->mBursts;
    const double now = BUXFNowInS();
    const double timeout = internals->mConfigs.mBurstTimeout;
    {
        BUXTObjectLockGuard guard(bursts);
        uint64_t i = 0;
        while (i < bursts->count()) {
            auto* burst = static_cast<DUVCSubstrateKBurst*>(bursts->fetchAtIndex(i));
            if (!burst->iKnowledge) {
                // The next record moves into index i, so i must not advance here or that record
                // would be skipped.
                bursts->removeAtIndex(i);
                continue;
            }
            // Each append renews iLastTouch, so this measures idleness and not the age of the
            // block. With a timeout of 0.5, a block last added to at 10.0 goes at the first tick
            // from 10.5 on, while one that keeps growing stays until it is full.
            if (now - burst->iLastTouch >= timeout && mKnowledges->append(burst->iKnowledge) == kBUXStatusOK) {
                burst->iKnowledge = nullptr;
            }
            i++;
        }
        // The last record gone: no more ticks, decided together with the removal, so that
        // whoever sees no record also sees the operative idle.
        if (bursts->count() == 0) setTimeout(0);
    }
    for (uint64_t i = 0; i < mKnowledges->count(); i++) {
        internals->mSubstrate->inject_spawn(static_cast<DUVCKnowledge*>(mKnowledges->atIndex(i)), false);
    }
    mKnowledges->clear();
    BUXTObjectLockGuard guard(bursts);
    if (bursts->count() == 0) setTimeout(0);
}

// --- set-up and teardown ---

DUVCSubstrate* DUVCSubstrate::substrateWithSetup_andOptions(const DUVTSubstrateSetup* setup, BUXCDictionary* options) {
    DUVCSubstrate* substrate = alloc();
    return BUXFAutorelease(substrate ? substrate->initWithSetup_andOptions(setup, options) : nullptr);
}

// Builds the internals in order of need, with the operative's thread started last. Any failure
// releases the substrate, and dealloc copes with a half-built one because it checks each part
// before using it.
DUVCSubstrate* DUVCSubstrate::initWithSetup_andOptions(const DUVTSubstrateSetup* setup, BUXCDictionary* options) {
    if (!BUXBObject::init()) return nullptr;
    iPrivate = new (std::nothrow) DUVTSubstratePrivate();
    if (!iPrivate || !setup) {
        release();
        return nullptr;
    }
    DUVTSubstratePrivate* p = iPrivate;
    p->mSubstrate = this;
    DUVTSubstrateConfigs& configs = p->mConfigs;
    // Without options, and for each key the options lack, the default given here holds. The burst
    // size, the burst timeout and the pacer's period come from the setup instead.
    configs.mTTL = static_cast<float>(options ? options->realForKey_withDefault(BUX_STR("ttl"), 15.0) : 15.0);
    configs.mGrace = static_cast<float>(options ? options->realForKey_withDefault(BUX_STR("grace"), 0.5) : 0.5);
    configs.mSspr = static_cast<uint32_t>(options ? options->uintForKey_withDefault(BUX_STR("sspr"), 8) : 8);
    configs.mPulse = static_cast<uint32_t>(options ? options->uintForKey_withDefault(BUX_STR("pulse"), 750) : 750);
    configs.mBurstSize = setup->mBurstSize;
    configs.mBurstTimeout = setup->mBurstTimeout;
    uint64_t memory = options ? options->uintForKey_withDefault(BUX_STR("memory"), 1024) : 1024;
    // Clamped to 16 at the least and 1048576 at the most before it is narrowed to 32 bits: 4
    // becomes 16, and 2000000 becomes 1048576. takeKeptRoom reads it as units of 2^20 bytes.
    configs.mMemory = static_cast<uint32_t>(memory < 16 ? 16 : memory > 1048576 ? 1048576 : memory);
    p->mStartTime = BUXFNowInS();

    TUJCActiveRuntime* runtime = TUJCActiveRuntime::alloc();
    p->mRuntime = BUXTRef<TUJBActiveRuntime>::adopt(runtime ? runtime->initWithSetup(&setup->mRuntime) : nullptr);
    // The scheduler is the runtime's own and is kept here as a plain pointer, so it must not be
    // used once mRuntime has been let go.
    if (p->mRuntime) p->mScheduler = p->mRuntime->scheduler();

    BUXCDictionary* ancillary = BUXCDictionary::alloc();
    p->mAncillary = BUXTRef<BUXCDictionary>::adopt(ancillary ? ancillary->initWithCapacity(1) : nullptr);
    BUXCDictionary* globals = BUXCDictionary::alloc();
    p->mGlobals = BUXTRef<BUXCDictionary>::adopt(globals ? globals->initWithCapacity(8) : nullptr);
    BUXCObjectMap* constants = BUXCObjectMap::alloc();
    p->mConstants = BUXTRef<BUXCObjectMap>::adopt(constants ? constants->initWithCapacity(8) : nullptr);
    BUXCObjectMap* channels = BUXCObjectMap::alloc();
    p->mChannels = BUXTRef<BUXCObjectMap>::adopt(channels ? channels->initWithCapacity(16) : nullptr);
    BUXCObjectMap* bursts = BUXCObjectMap::alloc();
    p->mBursts = BUXTRef<BUXCObjectMap>::adopt(bursts ? bursts->initWithCapacity(4) : nullptr);
    DUVCSubstrateOperative* operative = DUVCSubstrateOperative::alloc();
    p->mOperative = BUXTRef<DUVCSubstrateOperative>::adopt(operative ? operative->initWithPrivate(p) : nullptr);
    if (!p->mRuntime || !p->mScheduler || !p->mAncillary || !p->mGlobals || !p->mConstants || !p->mChannels ||
        !p->mBursts || !p->mOperative) {
        release();
        return nullptr;
    }

    BUXCPointerMap* primitives = nullptr;
    BUXCPointerMap* volatiles = nullptr;
    // Each map is adopted before the result is tested, so a map made by a registration that then
    // failed is still released with the internals. Once one step fails, the later ones are not
    // run.
    bool registered = makePrimitives(p->mGlobals, &primitives);
    p->mPrimitives = BUXTRef<BUXCPointerMap>::adopt(primitives);
    registered = registered && makeVolatiles(p->mGlobals, &volatiles);
    p->mVolatiles = BUXTRef<BUXCPointerMap>::adopt(volatiles);
    registered = registered && makeConstants(p->mConstants);
    if (!registered) {
        release();
        return nullptr;
    }

    // This is a global and not a member, so a substrate made later replaces the choice for the
    // earlier ones too.
    DUVKGlobals.mFactHolderClass = factHolderClass(options);
    if (options && p->mGlobals->storeObject_forKey(options, BUX_STR("options")) != kBUXStatusOK) {
        release();
        return nullptr;
    }

    TUJCActivePacer* pacer = TUJCActivePacer::alloc();
    p->mPacer = BUXTRef<TUJCActivePacer>::adopt(pacer ? pacer->initWithScheduler(p->mScheduler) : nullptr);
    // Generated names keep these two groups apart from the label groups, whose names are built
    // from labels and a suffix.
    p->mPulseGroup.reset(BUXFUniqueString());
    p->mBroadcastGroup.reset(BUXFUniqueString());
    if (!p->mPacer || !p->mPulseGroup || !p->mBroadcastGroup) {
        release();
        return nullptr;
    }
    // With a pulse of 0 nothing is registered and mPacing stays false, which tells dealloc that
    // there is nothing to uncoalesce.
    if (setup->mPulse != 0) {
        if (!p->mPacer->coalesce_withFunction_argument_sequentially_priority_every(p->mPulseGroup, DUVFElementalOnPulse,
                                                                                 nullptr, false, 127, setup->mPulse)) {
            release();
            return nullptr;
        }
        p->mPacing = true;
    }
    // The ancillary's "substrate" key is where an elemental finds its substrate while it is being
    // attached, so this must be stored before any elemental joins. The scheduler's properties hold
    // the same pointer under the same key.
    if (p->mAncillary->storeVoid_forKey(this, BUX_STR("substrate")) != kBUXStatusOK ||
        p->mScheduler->properties()->storeVoid_forKey(this, BUX_STR("substrate")) != kBUXStatusOK) {
        release();
        return nullptr;
    }
    // Started last because its thread works on the internals, which must be complete by then.
    if (!p->mOperative->start()) {
        release();
        return nullptr;
    }
    return this;
}

// Takes things down in the reverse order of their dependence. When TUJFDeallocElsewhere answers
// true, this call must touch nothing more. The operative stops first because its ticks inject into
// the substrate; then the elementals are detached, and the pacer and the runtime go after them.
void DUVCSubstrate::dealloc() {
    if (TUJFDeallocElsewhere(this)) return;
    if (DUVTSubstratePrivate* p = iPrivate) {
        if (p->mOperative) p->mOperative->stopAndJoin();
        // Detaching makes elementals withhold their labels, which reads the channels and takes the
        // locks in the internals. Those must therefore outlive this call, and are deleted only at
        // the end.
        if (p->mScheduler) p->mScheduler->detachAll();
        if (p->mPacer && p->mPacing) p->mPacer->uncoalesce(p->mPulseGroup);
        // The pacer goes before the runtime whose scheduler it delivers to.
        p->mPacer = nullptr;
        p->mRuntime = nullptr;
        delete p;
        iPrivate = nullptr;
    }
    super::dealloc();
}

TUJBActiveRuntime* DUVCSubstrate::runtime() const { return iPrivate->mRuntime.get(); }
TUJCActiveScheduler* DUVCSubstrate::scheduler() const { return iPrivate->mScheduler; }
BUXCDictionary* DUVCSubstrate::globals() const { return iPrivate->mGlobals.get(); }
BUXCPointerMap* DUVCSubstrate::primitives() const { return iPrivate->mPrimitives.get(); }
BUXCPointerMap* DUVCSubstrate::volatiles() const { return iPrivate->mVolatiles.get(); }
BUXCObjectMap* DUVCSubstrate::constants() const { return iPrivate->mConstants.get(); }
const DUVTSubstrateConfigs* DUVCSubstrate::configs() const { return &iPrivate->mConfigs; }
BUXCString* DUVCSubstrate::pulseGroup() const { return iPrivate->mPulseGroup.get(); }
BUXCString* DUVCSubstrate::broadcastGroup() const { return iPrivate->mBroadcastGroup.get(); }

// --- registries and term sources ---

bool DUVCSubstrate::registerPrimitive_withLabel(DUVTPrimitiveFunction function, BUXCString* name) {
    if (!function || !name) return false;
    // The function pointer is kept as a plain pointer in the map, so whoever fetches it must cast
    // it back to exactly DUVTPrimitiveFunction before calling it.
    return iPrivate->mPrimitives->store_forKey(reinterpret_cast<void*>(function), name) == kBUXStatusOK;
}

BUXTRef<DUVBTerm> DUVCSubstrate::constantValueForLabel(BUXCString* label) {
    if (!label) return nullptr;
    BUXCObjectMap* constants = iPrivate->mConstants;
    BUXTObjectLockGuard guard(constants);
    // Retained while the lock is still held. Otherwise another thread could replace the constant
    // and free the term between the look-up and the caller's use of it.
    return BUXTRef<DUVBTerm>::retain(static_cast<DUVBTerm*>(constants->fetchForKey(label)));
}

// The map holds functions and not values: the function runs at each look-up, with the substrate as
// its argument, so two calls may give different terms. An unknown label gives nullptr.
DUVBTerm* DUVCSubstrate::volatileValueForLabel(BUXCString* label) {
    if (!label) return nullptr;
    void* function = iPrivate->mVolatiles->fetchForKey(label);
    return function ? reinterpret_cast<DUVTVolatileFunction>(function)(this) : nullptr;
}

// --- membership ---

namespace {

// Posts a shift of one GUID to a group: the GUID in the attached or the detached array. A
// shift that cannot be made is not sent.
void postShift(TUJCActiveScheduler* scheduler, BUXCString* label, BUXCGuid* guid, uint8_t flag, bool attached,
               BUXCString* group) {
    BUXCObjectArray* one = BUXCObjectArray::alloc();
    BUXTRef<BUXCObjectArray> members = BUXTRef<BUXCObjectArray>::adopt(one ? one->initWithCapacity(1) : nullptr);
    BUXCObjectArray* none = BUXCObjectArray::alloc();
    BUXTRef<BUXCObjectArray> empty = BUXTRef<BUXCObjectArray>::adopt(none ? none->initWithCapacity(1) : nullptr);
    // A shift carries both arrays, so the unused one is an empty array and not nullptr. For a join
    // the GUID is in the attached array and the detached one is empty; for a leave they change
    // places.
    if (!members || !empty || members->append(guid) != kBUXStatusOK) return;
    DUVCShift* made = DUVCShift::alloc();
    BUXTRef<DUVCShift> shift = BUXTRef<DUVCShift>::adopt(
        made ? made->initWithLabel_attached_detached_andFlags(label, attached ? members.get() : empty.get(),
                                                              attached ? empty.get() : members.get(), flag)
             : nullptr);
    if (!shift) return;
    BUXTRef<TUJCActiveMessage> message = wrap(shift, kDUVElementalTagShift, guid, nullptr);
    if (!message) return;
    scheduler->coalesce_withFunction_argument_sequentially_async(group, DUVFElementalOnMessaged, message, false, true);
}

}  // namespace

// Puts the GUID into one group per flag and tells the other side: consumers hear of a new
// provider, providers of a new consumer, and observers of a new observer. The channel is made on
// first use. The exclusive lock covers membership, counts and shifts together, so a sender under
// the shared lock sees all of a join or none of it.
bool DUVCSubstrate::disclose_withGuid_andFlags(BUXCString* label, BUXCGuid* guid, uint8_t flags) {
    if (!label || !guid) return false;
    DUVTSubstratePrivate* p = iPrivate;
    TUJCActiveScheduler* scheduler = p->mScheduler;
    std::unique_lock<std::shared_mutex> guard(p->mChannelLock);
    auto* channel = static_cast<DUVCSubstrateChannel*>(p->mChannels->fetchForKey(label));
    if (!channel) {
        DUVCSubstrateChannel* made = DUVCSubstrateChannel::alloc();
        BUXTRef<DUVCSubstrateChannel> fresh =
            BUXTRef<DUVCSubstrateChannel>::adopt(made ? made->initWithLabel(label) : nullptr);
        if (!fresh || p->mChannels->store_forKey(fresh, label) != kBUXStatusOK) return false;
        channel = fresh.get();
    }
    if (flags & kDUVShiftProvider) {
        try {
            // Joins are numbered from 1 and the number is not reused when a provider leaves. With
            // stamps 1 and 2 given out, the next provider gets 3 even if the first has gone. The
            // stamp is stored before the group is joined, so running out of memory here leaves the
            // group and the count as they were.
            uint64_t stamp = ++channel->iJoins;
            channel->iJoinStamps[DUVFGuidKey(guid)] = stamp;
        } catch (const std::bad_alloc&) {
            return false;
        }
        scheduler->join_into(guid, channel->iPLabel);
        postShift(scheduler, label, guid, kDUVShiftProvider, true, channel->iCLabel);
        channel->iPCount++;
    }
    if (flags & kDUVShiftConsumer) {
        scheduler->join_into(guid, channel->iCLabel);
        postShift(scheduler, label, guid, kDUVShiftConsumer, true, channel->iPLabel);
        channel->iCCount++;
    }
    if (flags & kDUVShiftObserver) {
        scheduler->join_into(guid, channel->iOLabel);
        postShift(scheduler, label, guid, kDUVShiftObserver, true, channel->iOLabel);
        channel->iOCount++;
        // Counts observers over all labels together, beside the channel's own count.
        // withhold_withGuid_andFlags takes it back in the same branch that lowers iOCount, so the
        // two stay in step.
        iObserving.fetch_add(1, std::memory_order_acq_rel);
    }
    // A provider joining may answer what was concluded without it; an observer hears every message.
    if (flags & (kDUVShiftProvider | kDUVShiftObserver)) noteKnowledgeChange();
    return true;
}

// Undoes disclose_withGuid_andFlags for the given flags. The counts go down without a test that
// the GUID was a member, so withhold only what was disclosed, and once. The two provider records
// are cleared first, each under its own lock and released again before the channel lock is taken.
// Answers false when the label has no channel.
bool DUVCSubstrate::withhold_withGuid_andFlags(BUXCString* label, BUXCGuid* guid, uint8_t flags) {
    if (!label || !guid) return false;
    DUVTSubstratePrivate* p = iPrivate;
    if (flags & kDUVShiftProvider) {
        // A solver made by a define no longer holds its rule for later defines.
        std::lock_guard<std::mutex> defined(p->mDefinedLock);
        const DUVTGuidKey key = DUVFGuidKey(guid);
        auto& rules = p->mDefined;
        // A solver may stand behind several rules, so the whole list is walked. Going from the
        // back means that an erase moves only entries already looked at.
        for (size_t i = rules.size(); i-- > 0;)
            if (rules[i].mSolver == key) rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (flags & kDUVShiftProvider) {
        // Nor does a spawned holder take what nobody else takes of its label any more.
        std::lock_guard<std::mutex> spawned(p->mSpawnedLock);
        try {
            auto found = p->mSpawned.find(label->chars());
            // The entry goes only when it names this very GUID; a holder spawned for the same
            // label under another GUID keeps its place.
            if (found != p->mSpawned.end() && DUVFGuidKey(found->second.get()) == DUVFGuidKey(guid))
                p->mSpawned.erase(found);
        } catch (const std::bad_alloc&) {
        }
    }
    TUJCActiveScheduler* scheduler = p->mScheduler;
    std::unique_lock<std::shared_mutex> guard(p->mChannelLock);
    auto* channel = static_cast<DUVCSubstrateChannel*>(p->mChannels->fetchForKey(label));
    if (!channel) return false;
    if ((flags & kDUVShiftProvider) && channel->iPCount != 0) {
        channel->iJoinStamps.erase(DUVFGuidKey(guid));
        scheduler->drop_from(guid, channel->iPLabel);
        postShift(scheduler, label, guid, kDUVShiftProvider, false, channel->iCLabel);
        channel->iPCount--;
    }
    if ((flags & kDUVShiftConsumer) && channel->iCCount != 0) {
        scheduler->drop_from(guid, channel->iCLabel);
        postShift(scheduler, label, guid, kDUVShiftConsumer, false, channel->iPLabel);
        channel->iCCount--;
        // Keeps the quiet count within the consumer count. If three consumers were all noted as
        // quiet and one leaves without being un-noted, 3 becomes 2, so the channel never claims
        // more quiet consumers than it has.
        if (channel->iQuietCount > channel->iCCount) channel->iQuietCount = channel->iCCount;
    }
    if ((flags & kDUVShiftObserver) && channel->iOCount != 0) {
        scheduler->drop_from(guid, channel->iOLabel);
        postShift(scheduler, label, guid, kDUVShiftObserver, false, channel->iOLabel);
        channel->iOCount--;
        iObserving.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (flags & (kDUVShiftProvider | kDUVShiftObserver)) noteKnowledgeChange();
    // An unused channel goes, except while the substrate shuts down: then every elemental leaves
    // at once, the workers each in their own order, and the channels all go with the substrate;
    // taking each out of the middle of the ordered map would make that teardown quadratic. An
    // empty channel routes nothing, like a missing one.
    if (channel->iPCount == 0 && channel->iCCount == 0 && channel->iOCount == 0 &&
        !p->mShutDown.load(std::memory_order_acquire))
        p->mChannels->removeForKey(label);
    return true;
}

bool DUVCSubstrate::disclose_withGuid(BUXCString* label, BUXCGuid* guid) {
    return disclose_withGuid_andFlags(label, guid, kDUVShiftProvider | kDUVShiftConsumer);
}

bool DUVCSubstrate::withhold_withGuid(BUXCString* label, BUXCGuid* guid) {
    return withhold_withGuid_andFlags(label, guid, kDUVShiftProvider | kDUVShiftConsumer);
}

// The name is retained under the lock because the channel may be removed as soon as the lock is
// released. Empty when the label has no channel or the kind matches none of the three.
BUXTRef<BUXCString> DUVCSubstrate::groupOfLabel_kind(BUXCString* label, uint8_t kind) {
    if (!label) return nullptr;
    DUVTSubstratePrivate* p = iPrivate;
    std::shared_lock<std::shared_mutex> guard(p->mChannelLock);
    auto* channel = static_cast<DUVCSubstrateChannel*>(p->mChannels->fetchForKey(label));
    return BUXTRef<BUXCString>::retain(channel ? channel->groupOfKind(kind) : nullptr);
}

// --- answering in place ---

void DUVCSubstrate::noteQuietConsumer_joined(BUXCString* label, bool joined) {
    // Order matters. Joining is ignored once the quiet count has reached the consumer count, so
    // note a consumer after it has disclosed the label. Leaving is noted before withholding: with
    // two quiet consumers, withholding first cuts the count to 1 and the note then to 0, though
    // one quiet consumer remains. Too low a count only makes heardByProvidersAlone say no more
    // often.
    if (!label) return;
    DUVTSubstratePrivate* p = iPrivate;
    std::unique_lock<std::shared_mutex> guard(p->mChannelLock);
    auto* channel = static_cast<DUVCSubstrateChannel*>(p->mChannels->fetchForKey(label));
    if (!channel) return;
    if (joined) {
        if (channel->iQuietCount < channel->iCCount) channel->iQuietCount++;
    } else if (channel->iQuietCount != 0) {
        channel->iQuietCount--;
    }
}

// --- work kept across questions ---

void DUVCSubstrate::noteUnsteady(bool joined) {
    // The count is changed before the knowledge change is noted, so whoever sees the new change
    // count also finds the unsteady count up to date.
    iUnsteady.fetch_add(joined ? 1 : -1, std::memory_order_acq_rel);
    noteKnowledgeChange();
}

void DUVCSubstrate::noteSteadyProvider_label(BUXCString* label, bool joined) {
    if (!label) return;
    {
        std::unique_lock<std::shared_mutex> guard(iPrivate->mChannelLock);
        auto* channel = static_cast<DUVCSubstrateChannel*>(iPrivate->mChannels->fetchForKey(label));
        if (!channel) return;
        if (joined)
            channel->iSteadyCount++;
        else if (channel->iSteadyCount != 0)
            channel->iSteadyCount--;
    }
    noteKnowledgeChange();
}

// Only the question started last is remembered. If A starts and then B, settling A records
// nothing, because the started root is B's by then. `changes` is the caller's count of knowledge
// changes, which noteQuestionSettled compares with the count at the end.
void DUVCSubstrate::noteQuestionStarted(BUXCGuid* root, uint64_t changes) {
    if (!root) return;
    std::lock_guard<std::mutex> guard(iQuestionLock);
    std::memcpy(iStartedRoot.data(), root->bytes(), iStartedRoot.size());
    iStartedChanges = changes;
    iQuestionsStarted.fetch_add(1, std::memory_order_relaxed);
}

void DUVCSubstrate::noteQuestionSettled(BUXCGuid* root) {
    if (!root) return;
    std::lock_guard<std::mutex> guard(iQuestionLock);
    bool same = std::memcmp(iStartedRoot.data(), root->bytes(), iStartedRoot.size()) == 0;
    // A question that saw a change leaves nothing; the ones before it hold their own count, which
    // no longer is the count now.
    if (!same || iStartedChanges != knowledgeChanges()) return;
    // The slots form a ring: the index wraps at kSettledKept, so a new record overwrites the
    // oldest one.
    Settled& slot = iSettled[iSettledNext];
    iSettledNext = (iSettledNext + 1) % kSettledKept;
    slot.mRoot = iStartedRoot;
    slot.mChanges = iStartedChanges;
}

// True only for a root that settled at exactly the present change count, so a single knowledge
// change makes all earlier records useless without clearing them. A count of 0 never matches,
// which keeps a slot holding 0 from passing as a settled question.
bool DUVCSubstrate::settledUnchanged(BUXCGuid* root) {
    if (!root) return false;
    std::lock_guard<std::mutex> guard(iQuestionLock);
    const uint64_t now = knowledgeChanges();
    for (const Settled& each : iSettled)
        if (each.mChanges != 0 && each.mChanges == now &&
            std::memcmp(each.mRoot.data(), root->bytes(), each.mRoot.size()) == 0)
            return true;
    return false;
}

bool DUVCSubstrate::takeKeptRoom(uint64_t bytes) {
    const DUVTSubstrateConfigs* limits = configs();
    // A quarter of the memory setting may be used for what is kept: the default 1024 gives 1024 *
    // 2^20 / 4 = 268435456 bytes.
    uint64_t bound = (limits ? uint64_t{limits->mMemory} : 1024u) * (uint64_t{1} << 20) / 4;
    uint64_t now = iKeptBytes.load(std::memory_order_acquire);
    do {
        // Testing bytes against the bound first keeps the subtraction from wrapping, and
        // subtracting instead of adding keeps the sum from overflowing. With a bound of 268435456
        // and 268435000 taken, 456 more fit and 457 are refused.
        if (bytes > bound || now > bound - bytes) return false;
    } while (!iKeptBytes.compare_exchange_weak(now, now + bytes, std::memory_order_acq_rel));
    // When another thread got in between, the failed exchange loads the new total into `now` and
    // the bound is tested again, so threads taking room together cannot pass it.
    return true;
}

namespace {

// Whether nobody but the label's providers and the caller, one of its consumers (`quiet`: noted
// as a quiet one), would act on its messages: no observer, every other consumer quiet.
bool heardByProvidersAlone(const DUVCSubstrateChannel* channel, bool quiet) {
    if (!channel || channel->iOCount != 0 || channel->iCCount == 0) return false;
    // The caller is one of the consumers and is left out of both counts. With three consumers of
    // which two are quiet, a caller that is not quiet gets 2 >= 2, true. A quiet caller gets 1 >=
    // 2, false, because one of the others still listens. The test for no consumers above keeps
    // this subtraction from wrapping.
    uint32_t others = channel->iCCount - 1;
    uint32_t quietOthers = channel->iQuietCount - (quiet && channel->iQuietCount != 0 ? 1 : 0);
    return quietOthers >= others;
}

}  // namespace

// Without `soleProvider` the label may have several providers, or none. With it, exactly one is
// needed. A label without a channel answers false either way.
bool DUVCSubstrate::servesInPlace_label(BUXCString* label, bool soleProvider, bool quiet) {
    if (!label) return false;
    DUVTSubstratePrivate* p = iPrivate;
    std::shared_lock<std::shared_mutex> guard(p->mChannelLock);
    auto* channel = static_cast<DUVCSubstrateChannel*>(p->mChannels->fetchForKey(label));
    if (soleProvider && channel && channel->iPCount != 1) return false;
    return heardByProvidersAlone(channel, quiet);
}

// Answers the sole provider's join stamp, or 0 for no; a stamp is at least 1, so the two cannot be
// confused. `joins` must point somewhere and is 0 whenever the answer is no, while `provider` may
// be nullptr when the GUID is not wanted.
uint64_t DUVCSubstrate::soleProviderInPlace_label(BUXCString* label, bool quiet, uint64_t* joins,
                                                  BUXTRef<BUXCGuid>* provider) {
    *joins = 0;
    if (!label) return 0;
    DUVTSubstratePrivate* p = iPrivate;
    std::shared_lock<std::shared_mutex> guard(p->mChannelLock);
    auto* channel = static_cast<DUVCSubstrateChannel*>(p->mChannels->fetchForKey(label));
    // Both the count and the stamps are tested because they can differ: a GUID disclosed twice as
    // provider counts as 2 in iPCount but has a single stamp.
    if (!heardByProvidersAlone(channel, quiet) || channel->iPCount != 1 || channel->iJoinStamps.size() != 1) return 0;
    const auto& only = *channel->iJoinStamps.begin();
    if (provider) {
        // The channel keeps only the GUID's bytes as a key, so an object is built from them. If
        // that fails the answer is no, and the caller goes on as if there were no sole provider.
        BUXCGuid* made = BUXCGuid::alloc();
        *provider = BUXTRef<BUXCGuid>::adopt(made ? made->initWithBytes(only.first.data()) : nullptr);
        if (!*provider) return 0;
    }
    *joins = channel->iJoins;
    return only.second;
}

// `counted` tells two cases of true apart: without a channel routeMessage would count nothing, so
// it is false, while with a channel it would count the replies even though nobody is there to hear
// them. No label answers false.
bool DUVCSubstrate::repliesReachNobody_label(BUXCString* label, bool* counted) {
    *counted = false;
    if (!label) return false;
    DUVTSubstratePrivate* p = iPrivate;
    std::shared_lock<std::shared_mutex> guard(p->mChannelLock);
    auto* channel = static_cast<DUVCSubstrateChannel*>(p->mChannels->fetchForKey(label));
    if (!channel) return true;
    *counted = true;
    return channel->iCCount == 0 && channel->iOCount == 0;
}

bool DUVCSubstrate::observed_label(BUXCString* label) {
    if (!label) return false;
    std::shared_lock<std::shared_mutex> guard(iPrivate->mChannelLock);
    auto* channel = static_cast<DUVCSubstrateChannel*>(iPrivate->mChannels->fetchForKey(label));
    return channel && channel->iOCount != 0;
}

// Work done in place does not pass through routeMessage, which does the counting for messages.
// Adding it here keeps the totals the same whichever way a question was answered.
void DUVCSubstrate::countInPlace_query(uint64_t count, bool query) {
    DUVTSubstratePrivate* p = iPrivate;
    p->count(query ? &p->mQueries : &p->mReplies, count);
}

void DUVCSubstrate::countScrappedInPlace(uint64_t count) {
    DUVTSubstratePrivate* p = iPrivate;
    p->count(&p->mScrapped, count);
}

// --- routed and direct sends ---

bool DUVCSubstrate::routeMessage(BUXBObject* payload, BUXCString* label, uint32_t tag, uint8_t primary,
                                 BUXCGuid* source, uint64_t count, std::atomic<uint64_t>* counter, uint64_t* joins) {
    // Posts one payload to the label's providers or consumers, and then to its observers if it has
    // some. A label without a channel answers true with nothing sent or counted, since having no
    // listener is no failure; false means a missing argument, no memory or a refused post.
    if (!payload || !label) return false;
    DUVTSubstratePrivate* p = iPrivate;
    // The lock is held over the post, so the channel needs no reference of its own (two locked
    // instructions on a line every sender shares), and no provider joins between reading the
    // count of joins and the scheduler numbering the delivery. A post from an elemental's
    // worker is only gathered into the worker's bundle, so the lock is held briefly.
    std::shared_lock<std::shared_mutex> guard(p->mChannelLock);
    auto* channel = static_cast<DUVCSubstrateChannel*>(p->mChannels->fetchForKey(label));
    // Together with joinStampOfProvider_label this tells who was asked. If a query goes out when
    // the count is 2, a provider with stamp 3 joined afterwards and was not among its receivers.
    if (joins) *joins = channel ? channel->iJoins : 0;
    if (!channel) return true;
    BUXTRef<TUJCActiveMessage> message = wrap(payload, tag, source, nullptr);
    if (!message) return false;
    BUXCString* group = primary == kDUVShiftProvider ? channel->iPLabel.get() : channel->iCLabel.get();
    if (!p->mScheduler->coalesce_withFunction_argument_sequentially_async(group, DUVFElementalOnMessaged, message,
                                                                         false, true)) {
        return false;
    }
    // Counted only once the primary post was accepted, and by `count` and not by message: a squib
    // of 40 statements adds 40.
    p->count(counter, count);
    // Answers of a provider that may change with no knowledge change: nothing the question
    // concludes from them is kept.
    if (primary == kDUVShiftProvider && channel->iSteadyCount != channel->iPCount &&
        (tag == kDUVElementalTagQuery || tag == kDUVElementalTagQueries))
        noteKnowledgeChange();
    // The observers get the very same message object, and it is not added to the count a second
    // time. Whether this post succeeds does not change the answer.
    if (channel->iOCount != 0) {
        p->mScheduler->coalesce_withFunction_argument_sequentially_async(channel->iOLabel, DUVFElementalOnMessaged,
                                                                         message, false, true);
    }
    return true;
}

bool DUVCSubstrate::publish_source(DUVCSquib* squib, BUXCGuid* source) {
    if (!squib) return false;
    BUXCObjectDeque* statements = squib->statements();
    return routeMessage(squib, squib->label(), kDUVElementalTagSquib, kDUVShiftConsumer, source,
                        statements ? statements->count() : 0, &iPrivate->mPublished);
}

bool DUVCSubstrate::inquire_source(DUVCQuery* query, BUXCGuid* source) {
    if (!query) return false;
    return routeMessage(query, query->label(), kDUVElementalTagQuery, kDUVShiftProvider, source, 1,
                        &iPrivate->mQueries);
}

bool DUVCSubstrate::inquire_source_joins(DUVCQuery* query, BUXCGuid* source, uint64_t* joins) {
    if (!query) return false;
    return routeMessage(query, query->label(), kDUVElementalTagQuery, kDUVShiftProvider, source, 1,
                        &iPrivate->mQueries, joins);
}

uint64_t DUVCSubstrate::providerJoinsOfLabel(BUXCString* label) {
    if (!label) return 0;
    std::shared_lock<std::shared_mutex> guard(iPrivate->mChannelLock);
    auto* channel = static_cast<DUVCSubstrateChannel*>(iPrivate->mChannels->fetchForKey(label));
    return channel ? channel->iJoins : 0;
}

// 0 means that the GUID is not a provider of the label at present, or that the label has no
// channel; a real stamp is at least 1.
uint64_t DUVCSubstrate::joinStampOfProvider_label(BUXCGuid* guid, BUXCString* label) {
    if (!guid || !label) return 0;
    std::shared_lock<std::shared_mutex> guard(iPrivate->mChannelLock);
    auto* channel = static_cast<DUVCSubstrateChannel*>(iPrivate->mChannels->fetchForKey(label));
    if (!channel) return 0;
    auto found = channel->iJoinStamps.find(DUVFGuidKey(guid));
    return found != channel->iJoinStamps.end() ? found->second : 0;
}

bool DUVCSubstrate::inquireAll_source_joins(DUVCQueries* queries, BUXCGuid* source, uint64_t* joins) {
    if (!queries) return false;
    return routeMessage(queries, queries->label(), kDUVElementalTagQueries, kDUVShiftProvider, source,
                        queries->count(), &iPrivate->mQueries, joins);
}

namespace {

// The gathering under way on this thread, if any.
thread_local DUVTSubstrateReplyGathering* tGathering = nullptr;

}  // namespace

// Only one gathering can be active on a thread. One made while another is under way stays
// inactive: it takes nothing, sends nothing, and leaves the outer one in place.
DUVTSubstrateReplyGathering::DUVTSubstrateReplyGathering(DUVCSubstrate* substrate, BUXCGuid* source,
                                                         BUXCString* label)
    : iSubstrate(substrate), iSource(source), iLabel(label) {
    if (!substrate || !source || !label || tGathering) return;
    iActive = true;
    tGathering = this;
}

// The thread's gathering is cleared before sending, so that a reply sent on its own from send() is
// routed and not gathered again into an object that is going away.
DUVTSubstrateReplyGathering::~DUVTSubstrateReplyGathering() {
    if (!iActive) return;
    tGathering = nullptr;
    send();
}

// Takes a reply only from the gathering's own source, compared by pointer, and only for its label.
// On false the caller, answers_source, routes the reply itself.
bool DUVTSubstrateReplyGathering::take(DUVCReply* reply, BUXCGuid* source) {
    if (source != iSource || !reply->label()) return false;
    // The same label object is the common case and costs one comparison; the text is compared only
    // when the objects differ.
    if (reply->label() != iLabel && reply->label()->compareTo(iLabel) != 0) return false;
    try {
        iEntries.push_back({BUXTRef<DUVCReply>::retain(reply), nullptr, nullptr, 0, 0.0f, 0, 0});
        return true;
    } catch (const std::bad_alloc&) {
    }
    // No room: what was gathered goes first, so the replies keep their order.
    send();
    return false;
}

// Keeps an answer as bare statements, without building a reply object. False means that nothing
// was kept and the caller still has to answer: no gathering on this thread, another source,
// neither context nor GUID, no statements, or no room. No label is passed, so the statements go
// out under the gathering's label.
bool DUVTSubstrateReplyGathering::takeStatements(BUXCGuid* source, DUVCContext* context, BUXCGuid* guid,
                                                 uint32_t index, DUVCStatement* const* statements, uint64_t count,
                                                 float ttl, uint64_t candidates) {
    DUVTSubstrateReplyGathering* current = tGathering;
    return current && source == current->iSource && (context || guid) && count > 0 &&
           current->keep(context, guid, index, statements, count, ttl, candidates);
}

// Only a hint that saves regrowing, with room for one statement per query. A failed reservation is
// ignored because keep and take make their own room.
void DUVTSubstrateReplyGathering::expect(uint64_t queries) {
    if (!iActive || queries == 0 || queries > UINT32_MAX) return;
    try {
        iEntries.reserve(static_cast<size_t>(queries));
        iStatements.reserve(static_cast<size_t>(queries));
    } catch (const std::bad_alloc&) {
    }
}

// Adds one lean entry that points into the shared statement list by first index and count: with
// five statements already kept and two more coming, the entry holds 5 and 2, meaning indexes 5 and
// 6.
bool DUVTSubstrateReplyGathering::keep(DUVCContext* context, BUXCGuid* guid, uint32_t index,
                                       DUVCStatement* const* statements, uint64_t count, float ttl,
                                       uint64_t candidates) {
    uint64_t first = iStatements.size();
    // The entry stores its first index and count in 32 bits, so the list may not grow past what
    // they can express.
    if (first + count > UINT32_MAX) return false;
    try {
        // Room for both first, so that nothing is kept in part. The lists go with the message,
        // so they start at a block's size (a set is one query, or a reply block's worth of
        // them, each answered by a statement or a few) and double.
        if (iStatements.capacity() < first + count)
            iStatements.reserve(static_cast<size_t>(std::max<uint64_t>({8, first + count, 2 * first})));
        if (iEntries.capacity() == iEntries.size()) iEntries.reserve(std::max<size_t>(8, 2 * iEntries.size()));
        // Without a context the entry holds only a plain pointer to the GUID, so iGuids keeps the
        // GUID alive until the message holds it.
        if (!context) DUVFHoldOncePerRun(iGuids, guid);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Nothing from here on can run out of memory, because the room was reserved above. That
    // matters because the statements are retained by hand: an exception halfway would leave
    // references that nobody releases.
    iEntries.push_back({nullptr, BUXTRef<DUVCContext>::retain(context), context ? nullptr : guid, index, ttl,
                        static_cast<uint32_t>(first), static_cast<uint32_t>(count), candidates});
    for (uint64_t i = 0; i < count; ++i) {
        statements[i]->retain();
        iStatements.push_back(statements[i]);
    }
    // The replies kept in one item share the stamp of the first (the turn's clock).
    if (iStamp == 0.0) iStamp = TUJFTurnNowInS();
    return true;
}

// Sends what was gathered and leaves the gathering empty and ready for more. The lists are swapped
// out first, so nothing is sent twice if a send leads back here, and the stamp returns to 0, which
// keep reads as not yet set.
void DUVTSubstrateReplyGathering::send() {
    if (iEntries.empty()) return;
    std::vector<DUVTRepliesEntry> entries;
    entries.swap(iEntries);
    std::vector<DUVCStatement*> statements;
    statements.swap(iStatements);
    double stamp = iStamp;
    iStamp = 0.0;
    // Held until the message holds them.
    std::vector<BUXTRef<BUXCGuid>> guids;
    guids.swap(iGuids);
    // With a slot given by the caller, the replies are handed over there instead of being routed.
    // The slot is used only while it is empty; a second batch goes out as messages.
    if (iInto && !*iInto) {
        // Kept for the caller; nothing is routed or counted here. Not left to the release pool:
        // the caller lets go of them once handled, while their lines are warm.
        DUVCReplies* made = DUVCReplies::alloc();
        if (!made) {
            // The list holds plain pointers, each with a reference taken in keep. Since no message
            // takes them over, they must be released here one by one.
            for (DUVCStatement* statement : statements) statement->release();
            return;
        }
        *iInto = BUXTRef<DUVCReplies>::adopt(
            made->initWithLabel_entries_statements_stamp(iLabel, std::move(entries), std::move(statements), stamp));
        return;
    }
    // A lone reply that already exists as an object is routed as it is, without a set around it.
    // The thread's gathering is put aside meanwhile, because answers_source would otherwise hand
    // the reply straight back to take().
    if (entries.size() == 1 && entries[0].mReply) {
        DUVTSubstrateReplyGathering* current = tGathering;
        tGathering = nullptr;
        iSubstrate->answers_source(entries[0].mReply.get(), iSource);
        tGathering = current;
        for (DUVCStatement* statement : statements) statement->release();
        return;
    }
    // They go as one message, a single reply kept without an object too: the queries came as a
    // set, so only the label's providers and the asker hear its replies, and the lean form is
    // read back as the replies it stands for.
    BUXTRef<DUVCReplies> together = BUXTRef<DUVCReplies>::retain(DUVCReplies::repliesWithLabel_entries_statements_stamp(
        iLabel, std::move(entries), std::move(statements), stamp));
    if (together && together->count() > 0) {
        iSubstrate->answersAll_source(together.get(), iSource);
        return;
    }
    // One reply, or no memory for the message: each goes alone, past the gathering.
    DUVTSubstrateReplyGathering* current = tGathering;
    tGathering = nullptr;
    for (uint64_t i = 0, n = together ? together->count() : 0; i < n; ++i) {
        BUXTRef<DUVCReply> reply = together->makeReplyAtIndex(i);
        if (reply) iSubstrate->answers_source(reply.get(), iSource);
    }
    tGathering = current;
}

// Goes past the gathering. The counter rises by the number of statements in all the replies
// together, so it agrees with sending each of them alone.
bool DUVCSubstrate::answersAll_source(DUVCReplies* replies, BUXCGuid* source) {
    if (!replies) return false;
    return routeMessage(replies, replies->label(), kDUVElementalTagReplies, kDUVShiftConsumer, source,
                        replies->statementCount(), &iPrivate->mReplies);
}

// A reply that the thread's gathering takes answers true at once, though it is routed and counted
// only when the gathering sends. A failure at that later point does not come back to this caller.
bool DUVCSubstrate::answers_source(DUVCReply* reply, BUXCGuid* source) {
    if (!reply) return false;
    if (tGathering && tGathering->take(reply, source)) return true;
    BUXCObjectArray* statements = reply->statements();
    return routeMessage(reply, reply->label(), kDUVElementalTagReply, kDUVShiftConsumer, source,
                        statements ? statements->count() : 0, &iPrivate->mReplies);
}

bool DUVCSubstrate::neglect_source(DUVCScrap* scrap, BUXCGuid* source) {
    if (!scrap) return false;
    BUXCObjectArray* awaiting = scrap->awaiting();
    return routeMessage(scrap, scrap->label(), kDUVElementalTagScrap, kDUVShiftProvider, source,
                        awaiting ? awaiting->count() : 0, &iPrivate->mScrapped);
}

// Sends past the channels, so a label's observers do not hear it. With a target it goes to that
// one elemental; without one it goes to the broadcast group and counts as a single message however
// many receive it.
bool DUVCSubstrate::sendDirect(BUXBObject* payload, uint32_t tag, BUXCGuid* source, BUXCGuid* target,
                               std::atomic<uint64_t>* counter) {
    if (!payload) return false;
    DUVTSubstratePrivate* p = iPrivate;
    BUXTRef<TUJCActiveMessage> message = wrap(payload, tag, source, target);
    if (!message) return false;
    bool sent = target ? p->mScheduler->schedule_withCode_function_argument_async(target, kNullActiveCode,
                                                                                 DUVFElementalOnMessaged, message, true)
                       : p->mScheduler->coalesce_withFunction_argument_sequentially_async(
                             p->mBroadcastGroup, DUVFElementalOnMessaged, message, false, true);
    if (sent) p->count(counter, 1);
    return sent;
}

// The target is required here. sendDirect takes a missing one to mean broadcast, which would put
// the query to the whole group; the bleeps and flashes below allow exactly that.
bool DUVCSubstrate::inquire_source_target(DUVCQuery* query, BUXCGuid* source, BUXCGuid* target) {
    return target && sendDirect(query, kDUVElementalTagQuery, source, target, &iPrivate->mQueries);
}

bool DUVCSubstrate::message_source_target(DUVCBleep* bleep, BUXCGuid* source, BUXCGuid* target) {
    return sendDirect(bleep, kDUVElementalTagBleep, source, target, &iPrivate->mBleeps);
}

bool DUVCSubstrate::message_target(DUVCBleep* bleep, BUXCGuid* target) {
    return sendDirect(bleep, kDUVElementalTagBleep, nullptr, target, &iPrivate->mBleeps);
}

bool DUVCSubstrate::flash_source_target(DUVCFlash* flash, BUXCGuid* source, BUXCGuid* target) {
    return sendDirect(flash, kDUVElementalTagFlash, source, target, &iPrivate->mFlashes);
}

bool DUVCSubstrate::flash_target(DUVCFlash* flash, BUXCGuid* target) {
    return sendDirect(flash, kDUVElementalTagFlash, nullptr, target, &iPrivate->mFlashes);
}

// Reaches the providers of one label only, with no copy to observers. Unlike routeMessage it
// answers false when the label has no channel, so the caller learns that there was nobody to send
// to.
bool DUVCSubstrate::flash_targets(DUVCFlash* flash, BUXCString* label) {
    if (!flash) return false;
    BUXTRef<BUXCString> group = groupOfLabel_kind(label, kDUVShiftProvider);
    if (!group) return false;
    DUVTSubstratePrivate* p = iPrivate;
    BUXTRef<TUJCActiveMessage> message = wrap(flash, kDUVElementalTagFlash, nullptr, nullptr);
    if (!message) return false;
    bool sent =
        p->mScheduler->coalesce_withFunction_argument_sequentially_async(group, DUVFElementalOnMessaged, message, false, true);
    if (sent) p->count(&p->mFlashes, 1);
    return sent;
}

// --- bursts ---

bool DUVCSubstrate::bundle_withSize(DUVCStatement* statement, uint32_t size) {
    // Adds the statement to its label's open block and injects the block once it has `size`
    // statements; a size of 0 means the configured one. A statement without a label belongs to no
    // block and is passed over.
    if (!statement || !statement->label()) return true;
    DUVTSubstratePrivate* p = iPrivate;
    if (size == 0) size = p->mConfigs.mBurstSize;
    BUXCString* label = statement->label();
    BUXTRef<DUVCKnowledge> full;
    {
        BUXCObjectMap* bursts = p->mBursts;
        BUXTObjectLockGuard guard(bursts);
        auto* burst = static_cast<DUVCSubstrateKBurst*>(bursts->fetchForKey(label));
        if (!burst) {
            DUVCSubstrateKBurst* made = DUVCSubstrateKBurst::alloc();
            BUXTRef<DUVCSubstrateKBurst> fresh =
                BUXTRef<DUVCSubstrateKBurst>::adopt(made ? made->initWithLabel(label) : nullptr);
            if (!fresh || bursts->store_forKey(fresh, label) != kBUXStatusOK) return true;
            burst = fresh.get();
            // Only the first record wakes the operative, which goes on ticking while the map has
            // records. The last removal and the stop happen under this same lock, so a new first
            // record always finds it stopped or about to be woken.
            if (bursts->count() == 1) p->mOperative->wake();
        }
        // The record may be older than its block: a full or idle block is taken out and the record
        // stays, so the next statement of the label starts a new block in it.
        if (!burst->iKnowledge) {
            DUVCKnowledge* made = DUVCKnowledge::alloc();
            burst->iKnowledge = BUXTRef<DUVCKnowledge>::adopt(made ? made->initWithLabel(label) : nullptr);
            if (!burst->iKnowledge) return true;
        }
        BUXCObjectDeque* statements = burst->iKnowledge->statements();
        if (statements->append(statement) != kBUXStatusOK) return true;
        burst->iLastTouch = BUXFNowInS();
        // With a size of 3 the third statement moves the block out. The move leaves the record
        // empty, so neither a tick nor another thread can send the same block again.
        if (statements->count() == size) full = std::move(burst->iKnowledge);
    }
    // Injected after the lock is released, so other labels can be bundled meanwhile, and an
    // injection that leads to more bundling does not meet a lock held here.
    if (full) inject_spawn(full, false);
    return true;
}
