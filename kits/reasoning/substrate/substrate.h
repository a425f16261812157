// The substrate: the runtime that hosts elementals and routes their messages.
//
// A substrate owns an active-object runtime (scheduler, offloader, timer, queue), a pacer that
// pulses every elemental, the registries of primitives, volatiles and constants, a globals
// dictionary, the channels of the labels and the bursts of bundled statements with the
// operative thread that flushes them.
//
// Channels: every label L with members has three scheduler groups, L".p" (providers: queries
// and scraps), L".c" (consumers: squibs and replies) and L".o" (observers: a copy of those four).
// Membership flags are the shift roles of reasoning/messages/messages.h (1 provider, 2 consumer,
// 4 observer). Every attached elemental is also in the pulse group and the broadcast group.
//
// Every operation may be called from any thread. The operations that wait for elementals
// (lists, locate, peek, poke, statistics, unload, remove, wipe, freeze, save) must not be called
// from an elemental's worker: they wait for work that the calling worker would have to serve.
// Code on a worker uses the asynchronous ones.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "active/runtime.h"
#include "bux/deque.h"
#include "bux/dictionary.h"
#include "bux/object_map.h"
#include "bux/pointer_map.h"
#include "bux/string.h"
#include "reasoning/messages/messages.h"
#include "reasoning/primitives/primitive.h"
#include "reasoning/substrate/elemental.h"
#include "reasoning/unify/sources.h"

class DUVBTerm;
class DUVCKnowledge;
class DUVCManifesto;
class DUVCPrototype;
class DUVCReader;
class DUVCStatement;
class DUVCWriter;

// How a substrate is made; read by the initializer, not kept.
struct DUVTSubstrateSetup {
    TUJTActiveRuntimeSetup mRuntime;
    uint32_t mPulse;        // ms between pulses (DUVBElemental::onPulsated); 0 = no pulse
    uint32_t mBurstSize;    // statements in a burst before it is injected
    float mBurstTimeout;    // s of idleness after which a burst is injected
};

// The defaults: 2 scheduler threads with a 750 µs spin window; an offloader of 0 to 4 workers
// with a 750 ms idle time-out; none of them pinned (CPU masks 0: a pinned worker waits for its
// CPU while other programs hold it, even when other CPUs are idle); pulse 500 ms; bursts of 1024
// statements or 0.25 s.
extern const DUVTSubstrateSetup kSubstrateSetup;

// The read-only numbers elementals consult (`DUVCSubstrate::configs`); fixed at initialization.
struct DUVTSubstrateConfigs {
    float mTTL;            // s: lifetime of the squibs the substrate makes (option "ttl", 15.0)
    float mGrace;          // s (option "grace", 0.5)
    uint32_t mSspr;        // statements per reply of reasoners (option "sspr", 8)
    uint32_t mPulse;       // the option "pulse" (750); the pacing uses the setup's period
    uint32_t mBurstSize;   // from the setup
    float mBurstTimeout;   // from the setup
    uint32_t mMemory;      // MB of memory a console question may add before it is given up (option
                           // "memory", 1024; read within 16 to 1048576)
};

// What `DUVCSubstrate::queryStats` fills.
struct DUVTSubstrateStats {
    bool mDirty;            // a counter changed since the previous queryStats
    uint64_t mQueries;      // queries sent
    uint64_t mReplies;      // statements carried by replies sent
    uint64_t mPublished;    // statements carried by squibs published
    uint64_t mScrapped;     // awaited contexts carried by scraps sent
    uint64_t mBleeps;       // bleeps accepted by the scheduler
    uint64_t mFlashes;      // flashes accepted by the scheduler
    uint32_t mElementals;   // attaches accepted minus detaches accepted
    uint32_t mKnowledges;   // sums of the elementals' onQueryingStatistics
    uint32_t mStatements;
    uint32_t mPrototypes;
    double mUptime;         // s since the substrate was initialized
};

// Causes of a freeze or a kindle that failed, besides errno values and the causes of
// bux/user_file.h (negative, so they never meet an errno; below the file causes).
enum : int {
    kDUVFrozenNotCoded = -16,             // an elemental that takes part in freezing did not code
    kDUVFrozenNoContents = -17,           // the folder holds no ".contents.bin": never frozen
    kDUVFrozenContentsNotRegular = -18,   // ".contents.bin" is a folder, a FIFO, a device
    kDUVFrozenContentsUnreadable = -19,   // ".contents.bin" does not open (its permissions)
    kDUVFrozenContentsUndecodable = -20,  // ".contents.bin" does not decode
};

// The text of a freeze's or a kindle's failure cause, for a console line.
const char* DUVFFrozenErrorText(int error);

struct DUVTSubstratePrivate;

class DUVCSubstrate : public BUXBObject, public DUVTTermSources {
    BUX_CLASS(DUVCSubstrate, BUXBObject)

public:
    // --- set-up ---
    // Builds the runtime, the registries, the pacer and the burst operative. Options (all
    // optional): "ttl", "grace" (reals), "sspr", "pulse" (unsigned), "lettered" (the class name
    // of the default fact holder). Nothing when any part cannot be made.
    DUVCSubstrate* initWithSetup_andOptions(const DUVTSubstrateSetup* setup, BUXCDictionary* options);
    static DUVCSubstrate* substrateWithSetup_andOptions(const DUVTSubstrateSetup* setup, BUXCDictionary* options);
    void dealloc() override;

    TUJBActiveRuntime* runtime() const;
    TUJCActiveScheduler* scheduler() const;
    // "builtins", "volatiles", "options" and what others store (the application's "httpclient").
    BUXCDictionary* globals() const;
    BUXCPointerMap* primitives() const;
    BUXCPointerMap* volatiles() const;
    // Used under the map's own lock.
    BUXCObjectMap* constants() const;
    const DUVTSubstrateConfigs* configs() const;
    // The labels of the pulse group and of the broadcast group (every attached elemental).
    BUXCString* pulseGroup() const;
    BUXCString* broadcastGroup() const;

    // Stores a primitive under a name (replacing one of that name); true on success. Called
    // before the first question: the map is read without a lock afterwards.
    bool registerPrimitive_withLabel(DUVTPrimitiveFunction function, BUXCString* name);

    // The term sources of the toolbox (constants under the map's lock; fresh volatiles).
    BUXTRef<DUVBTerm> constantValueForLabel(BUXCString* label) override;
    DUVBTerm* volatileValueForLabel(BUXCString* label) override;

    // --- channels and routing ---
    // Joins the GUID into the groups the flags name and announces it with a shift to the
    // opposite group (providers <-> consumers; observers to observers).
    bool disclose_withGuid_andFlags(BUXCString* label, BUXCGuid* guid, uint8_t flags);
    bool withhold_withGuid_andFlags(BUXCString* label, BUXCGuid* guid, uint8_t flags);
    // Flags 3: provider and consumer.
    bool disclose_withGuid(BUXCString* label, BUXCGuid* guid);
    bool withhold_withGuid(BUXCString* label, BUXCGuid* guid);
    // Routed sends, asynchronous: squibs and replies to the consumers of their label, queries
    // and scraps to its providers, and a copy to its observers. True when sent, and when the
    // label has no channel (nothing is sent); false for nothing or a refused delivery.
    bool publish_source(DUVCSquib* squib, BUXCGuid* source);
    bool inquire_source(DUVCQuery* query, BUXCGuid* source);
    bool answers_source(DUVCReply* reply, BUXCGuid* source);
    bool neglect_source(DUVCScrap* scrap, BUXCGuid* source);
    // A query sent to one elemental only (a provider that joined after the query was routed).
    bool inquire_source_target(DUVCQuery* query, BUXCGuid* source, BUXCGuid* target);
    // `inquire_source` that also gives the label's count of provider joins when the query was
    // routed (0 without a channel): every provider whose join stamp is at most that count got
    // the query.
    bool inquire_source_joins(DUVCQuery* query, BUXCGuid* source, uint64_t* joins);
    // Queries of one label routed together to its providers as one message, each counted as a
    // query; `joins` as for inquire_source_joins. The asker sends them so only where nobody but
    // the providers hears them (see servesInPlace_label); every provider takes them in order,
    // as it would take each alone.
    bool inquireAll_source_joins(DUVCQueries* queries, BUXCGuid* source, uint64_t* joins);
    // Replies of one label routed together to its consumers as one message, counted by their
    // statements as each reply would be.
    bool answersAll_source(DUVCReplies* replies, BUXCGuid* source);
    // The stamp of the provider's latest join to the label's providers (the label's count of
    // provider joins then); 0 when it is not one of them.
    uint64_t joinStampOfProvider_label(BUXCGuid* guid, BUXCString* label);
    // The label's count of provider joins so far (0 when it never had a provider).
    uint64_t providerJoinsOfLabel(BUXCString* label);
    // Direct sends: to one elemental, or to every elemental when the target is nothing.
    bool message_source_target(DUVCBleep* bleep, BUXCGuid* source, BUXCGuid* target);
    bool message_target(DUVCBleep* bleep, BUXCGuid* target);
    bool flash_source_target(DUVCFlash* flash, BUXCGuid* source, BUXCGuid* target);
    bool flash_target(DUVCFlash* flash, BUXCGuid* target);
    // To every provider of the label; false when the label has no channel.
    bool flash_targets(DUVCFlash* flash, BUXCString* label);
    // Adds the statement to its label's burst; 0 is the configured burst size. A burst that
    // reaches the size is injected at once; an idle one after the burst time-out. Always true.
    bool bundle_withSize(DUVCStatement* statement, uint32_t size);
    // The group label of a kind of a label's channel (1 providers, 2 consumers, 4 observers),
    // held for the caller; nothing when the label has no channel.
    BUXTRef<BUXCString> groupOfLabel_kind(BUXCString* label, uint8_t kind);

    // --- answering in place ---
    // A consumer that acts only on replies to its own queries says so after disclosing the label
    // as a consumer (joined YES), and before withholding it (joined NO).
    void noteQuietConsumer_joined(BUXCString* label, bool joined);
    // Whether a message of the label from an elemental that consumes it may be handled by that
    // elemental itself instead of being routed, because nobody else would act on it: no
    // observer and no consumer but the caller that acts on replies to others' queries, and, with
    // `soleProvider`, exactly one provider (the caller, for its own label). `quiet`: the caller
    // itself was noted as a quiet consumer of the label.
    bool servesInPlace_label(BUXCString* label, bool soleProvider, bool quiet);
    // Counts queries (`query`) or reply statements that an elemental handled in place, as routed
    // sends would have been counted.
    void countInPlace_query(uint64_t count, bool query);
    // Whether a reply of the label would reach nobody: the label has no consumer and no observer
    // (a reply routed then is only counted, `*counted`, or, where nobody ever joined the label,
    // not even that).
    bool repliesReachNobody_label(BUXCString* label, bool* counted);
    // Whether an observer (or /spy) hears the label.
    bool observed_label(BUXCString* label);
    // Counts the awaited contexts of scraps that an elemental left unsent because they would
    // have reached nothing (a solver's own label, see DUVBBFSolver::bfOwnScrapsReachOnlyItself),
    // as routed scraps are counted.
    void countScrappedInPlace(uint64_t count);
    // The label's one provider, where a consumer of the label may ask it alone, without routing
    // its queries and their replies, because nobody else would act on them (servesInPlace_label
    // with `soleProvider`): the stamp of that provider's join, or 0 when the label is not so.
    // `joins` receives the label's count of provider joins, and `provider`, when given and the
    // stamp is not 0, the provider's GUID.
    uint64_t soleProviderInPlace_label(BUXCString* label, bool quiet, uint64_t* joins, BUXTRef<BUXCGuid>* provider);

    // --- questions across solvers ---
    // A solver files each record it keeps for an asker under the record's GUID with the root of
    // its question, and takes it out when the record goes; a solver asked by another solver's
    // record reads the root there, so that a recursion through several solvers is one question
    // (whose identical sub-queries share one solving). Nothing (or false) for an unknown record.
    bool fileRoot_forRecord(BUXCGuid* root, BUXCGuid* record);
    BUXTRef<BUXCGuid> rootForRecord(BUXCGuid* record);
    void forgetRootForRecord(BUXCGuid* record);
    // A question given up: no solver asks anything more for a record of its root. A root is
    // remembered for twice the ttl, longer than any record of it lives.
    // Asked for every conclusion and reply of a question: while no root is given up, the answer
    // is read from one count here, without a call; afterwards from copies each thread keeps,
    // without a lock (substrate_roots.cpp).
    void abandonRoot(BUXCGuid* root);
    bool isRootAbandoned(BUXCGuid* root) {
        return root && iAbandonedCount.load(std::memory_order_acquire) != 0 && isNotedAbandoned(root);
    }
    // Whether a query or reply of the record (its context's GUID) works for a question given up:
    // the record's root is, or the record was filed under such a root when it went (its queries
    // may still wait in a provider's queue). A provider drops such queries unanswered. One load
    // while no root is given up.
    bool isAskerAbandoned(BUXCGuid* record) {
        return record && iAbandonedCount.load(std::memory_order_acquire) != 0 && isNotedAbandonedAsker(record);
    }
    bool anyRootAbandoned() const { return iAbandonedCount.load(std::memory_order_acquire) != 0; }
    // Moves on each time a root is given up: a provider that keeps work of its own for askers (a
    // holder's walks) looks for work of given-up questions only when it changed.
    uint64_t abandonings() const { return iAbandonings.load(std::memory_order_acquire); }
    // A record of the question left work undone for lack of time (a sub-query it did not send).
    void noteRootOutOfTime(BUXCGuid* root);
    bool isRootOutOfTime(BUXCGuid* root);

    // --- work kept across questions ---
    // A solver may keep the conclusions of a solving that completed for a question that settled,
    // and answer a later question's identical sub-query with them, while nothing they were drawn
    // from may have changed since. The substrate tells what may have changed, conservatively:
    // - a count of changes: every knowledge change of a fact holder or solver, every provider or
    //   observer joining or leaving a label, every error line of a solver, every question given
    //   up, moves it; what was kept under an older count is dropped;
    //   A query routed to a label with a provider that answers otherwise than from its
    //   knowledge alone (an elemental of another kind than a plain fact holder or solver) moves
    //   it too: a question that asked one leaves nothing kept;
    // - whether a solver's rules called a built-in whose answers are not fixed by its terms, or
    //   an observer or /spy hears any label (it hears every message): nothing is kept or used
    //   while one did or does;
    // - which question settled last with no change from its start on (the console's questions).
    uint64_t knowledgeChanges() const { return iKnowledgeChanges.load(std::memory_order_acquire); }
    void noteKnowledgeChange() { iKnowledgeChanges.fetch_add(1, std::memory_order_acq_rel); }
    // One more (`joined`) or one fewer elemental whose answers may change with no knowledge
    // change though it is of a kind that answers from its knowledge alone (a solver that met such
    // a primitive).
    void noteUnsteady(bool joined);
    // A provider of a kind that answers from its knowledge alone (a plain fact holder or solver)
    // joined the label (`joined`: after it joined as a provider) or leaves it (before it leaves).
    void noteSteadyProvider_label(BUXCString* label, bool joined);
    // One more (`joined`) or one fewer solver whose rules called a built-in on terms not all
    // ground, cut or negated a goal with variables, or holder that answers what it does not hold:
    // its answers to a query may not be the ones it gives to a more general query with the terms
    // put in.
    void noteBindingSensitive(bool joined) { iBindingSensitive.fetch_add(joined ? 1 : -1, std::memory_order_acq_rel); }
    // Whether a solving kept for a query with free terms may answer a query that binds some of
    // them: none of the kind above is attached.
    bool answersBoundFromFree() const { return iBindingSensitive.load(std::memory_order_acquire) == 0; }
    // Whether solvers may keep and use conclusions across questions now.
    bool keepsAcrossQuestions() const {
        return iUnsteady.load(std::memory_order_acquire) == 0 && iObserving.load(std::memory_order_acquire) == 0;
    }
    // A question of the root starts with the knowledge as `changes` counted it, and settled (every
    // record of it complete, nothing given up). `settledUnchanged`: whether the root's question
    // is one of the last that settled, with the count unchanged from its start to now.
    void noteQuestionStarted(BUXCGuid* root, uint64_t changes);
    // How many questions have started (noteQuestionStarted), read without the lock.
    uint64_t questionsStarted() const { return iQuestionsStarted.load(std::memory_order_relaxed); }
    void noteQuestionSettled(BUXCGuid* root);
    bool settledUnchanged(BUXCGuid* root);
    // The room kept conclusions take in all solvers together, bounded by a quarter of the memory a
    // question may add: false (nothing taken) when `bytes` more would pass it.
    bool takeKeptRoom(uint64_t bytes);
    void giveKeptRoom(uint64_t bytes) { iKeptBytes.fetch_sub(bytes, std::memory_order_acq_rel); }

    // --- knowledge operations ---
    // Offered in turn to the providers of the label; the first that takes an item keeps it.
    // Statements nobody takes go to a new default fact holder, rules to a new solver.
    bool assert_(DUVCStatement* statement);
    bool assert_silent(DUVCStatement* statement, bool silent);
    bool asserts_silent(BUXCObjectDeque* statements, bool silent);
    bool repeal(DUVCStatement* statement);
    bool change_with_silent(DUVCStatement* old, DUVCStatement* replacement, bool silent);
    bool define_withLabel(DUVCPrototype* prototype, BUXCString* label);
    bool revoke_withLabel(DUVCPrototype* prototype, BUXCString* label);
    bool inject(DUVCKnowledge* knowledge);
    bool inject_spawn(DUVCKnowledge* knowledge, bool spawn);
    // A new elemental from the manifesto (its "class" property, else a solver when it holds
    // rules, else the default fact holder); "spawn" = no injects its knowledge instead.
    bool load(DUVCManifesto* manifesto);
    // The same; with async NO it returns once the elemental is attached and provides its label
    // (never from a scheduler worker: the attach runs on one).
    bool load_async(DUVCManifesto* manifesto, bool async);
    // The elemental a manifesto makes, not attached; nothing for a class that may not be made or
    // for a block whose "spawn" is no (its knowledge is injected: *injected tells whether it was).
    BUXTRef<DUVBElemental> elementalOfManifesto(DUVCManifesto* manifesto, bool* injected);
    // Reads every manifesto of the reader first; only when all read does it unload the source
    // and load them, each attached before it returns (so that a question asked after it finds
    // them; never from a scheduler worker). `error` receives the reader's error (retained for the
    // caller's pool).
    bool load_source_error(DUVCReader* reader, BUXCString* source, BUXCString** error);
    bool unload(BUXCString* source);
    bool forget(BUXCString* label);
    // A string term: a GUID; a symbol: an alias, else a label's providers.
    bool remove(DUVBTerm* term);
    bool wipe();
    // Writes every encodable elemental into the folder (made when missing). Every file is written
    // whole beside its target and renamed over it only once all are written: a freeze that fails
    // leaves the folder as it was (a folder it made is removed again). A path that exists and is
    // not a folder is refused. The cause of a failure in *error (DUVFFrozenErrorText).
    bool freeze(BUXCString* path, int* error = nullptr);
    // Brings back the elementals of a frozen folder. Only a folder is looked into, and only
    // regular files in it are opened (a device or a FIFO never blocks it). The cause of a failure
    // in *error (DUVFFrozenErrorText): the folder's own (missing, not a folder, a loop of links)
    // or its contents' (never frozen, not a regular file, not decoded).
    bool kindle(BUXCString* path, int* error = nullptr);
    bool save_guid(DUVCWriter* writer, BUXCGuid* guid);
    bool save_label(DUVCWriter* writer, BUXCString* label);

    // --- administration ---
    // Attaches the elemental under its GUID; false for a GUID already attached.
    bool attach_async(DUVBElemental* elemental, bool async);
    // Attaches the elementals (a deque) together and returns once each has attached on its worker
    // (never from a scheduler worker); false when none could be attached.
    bool attachAll(BUXCObjectDeque* elementals);
    // False unless the elemental is the one attached under its GUID.
    bool detach_async(DUVBElemental* elemental, bool async);
    bool detachWithGuid_async(BUXCGuid* guid, bool async);
    // Rows: tuples {GUID, class name, label (the alias when none), alias or nothing}, handed to
    // the caller's release pool. `list`: encodable elementals, sorted by label; `listAll`: all,
    // sorted; `listWithLabel`: the label's encodable providers, unsorted (empty for an unknown
    // label). Nothing only when the deque cannot be made.
    BUXCObjectDeque* list();
    BUXCObjectDeque* listAll();
    BUXCObjectDeque* listWithLabel(BUXCString* label);
    // Appends the GUIDs of the label's providers to the container; true when it is not empty.
    bool locate_output(BUXCString* label, BUXCObjectDeque* container);
    // One property of one elemental; the value is handed to the caller's release pool (nothing
    // when the elemental has none: still true). False when the GUID is not attached.
    bool peek_target_value(BUXCString* name, BUXCGuid* guid, DUVBTerm** value);
    bool poke_target_value(BUXCString* name, BUXCGuid* guid, DUVBTerm* value);
    // Every provider of the label; peeked values are appended to the container.
    bool peek_targets_values(BUXCString* name, BUXCString* label, BUXCObjectDeque* container);
    bool poke_targets_value(BUXCString* name, BUXCString* label, DUVBTerm* value);
    // A repeating `onTicked(id)` on the elemental; one tick per GUID and id.
    bool startTimer_target_every(uint32_t timer, BUXCGuid* guid, uint32_t ms);
    bool abortTimer_target(uint32_t timer, BUXCGuid* guid);
    void queryStats(DUVTSubstrateStats* stats);
    // Stops the pulse, detaches every elemental (each detach hook runs) and suspends the
    // scheduler. Afterwards the substrate is only released.
    void shutdown();
    // Whether shutdown has begun.
    bool shuttingDown() const;
    // The program is ending (said before shutdown): what elementals would only free (the records
    // of questions that ended, not let go of yet) may be left to the program's end, which hands
    // the memory back at once.
    void noteProgramEnding();
    bool programEnding() const;

    // For the substrate's own plain functions and tests.
    DUVTSubstratePrivate* internals() const { return iPrivate; }

private:
    bool routeMessage(BUXBObject* payload, BUXCString* label, uint32_t tag, uint8_t primary, BUXCGuid* source,
                      uint64_t count, std::atomic<uint64_t>* counter, uint64_t* joins = nullptr);
    bool sendDirect(BUXBObject* payload, uint32_t tag, BUXCGuid* source, BUXCGuid* target,
                    std::atomic<uint64_t>* counter);
    BUXCObjectDeque* gather(BUXBObject* group, TUJTActiveFunction function, bool sorted);
    bool isNotedAbandoned(BUXCGuid* root);
    // The files of a freeze, into a folder that exists.
    bool freezeInto(BUXCString* path, int* error);
    bool isNotedAbandonedAsker(BUXCGuid* record);

    DUVTSubstratePrivate* iPrivate = nullptr;
    // How many roots given up are remembered (written under the root lock).
    std::atomic<uint32_t> iAbandonedCount{0};
    std::atomic<uint64_t> iAbandonings{0};
    // Work kept across questions (see above).
    std::atomic<uint64_t> iKnowledgeChanges{1};
    std::atomic<int32_t> iUnsteady{0};
    std::atomic<int32_t> iObserving{0};
    std::atomic<int32_t> iBindingSensitive{0};
    std::atomic<uint64_t> iKeptBytes{0};
    std::mutex iQuestionLock;
    std::array<uint8_t, 16> iStartedRoot{};
    uint64_t iStartedChanges = 0;
    std::atomic<uint64_t> iQuestionsStarted{0};
    // The last questions that settled unchanged, each with the count it settled under (0: none):
    // a question's records may still be going while the next few questions (a script's short
    // ones) start and settle.
    struct Settled {
        std::array<uint8_t, 16> mRoot{};
        uint64_t mChanges = 0;
    };
    static constexpr size_t kSettledKept = 8;
    std::array<Settled, kSettledKept> iSettled{};
    size_t iSettledNext = 0;
};

// Tells the queries asked for a question given up (DUVCSubstrate::isAskerAbandoned) among those
// a provider serves in a row: each asking record is looked up once for its run of queries (told
// by the GUID's address, so the GUIDs asked about live while it is used), and nothing is looked
// up while no question is given up.
class DUVTGivenUpAskers {
public:
    explicit DUVTGivenUpAskers(DUVCSubstrate* substrate)
        : iSubstrate(substrate && substrate->anyRootAbandoned() ? substrate : nullptr) {}
    bool asks(BUXCGuid* asker) {
        if (!iSubstrate || !asker) return false;
        if (asker != iLast) {
            iLast = asker;
            iGivenUp = iSubstrate->isAskerAbandoned(asker);
        }
        return iGivenUp;
    }
    bool asks(DUVCQuery* query) {
        DUVCContext* context = iSubstrate && query ? query->context() : nullptr;
        return context && asks(context->guid());
    }

private:
    DUVCSubstrate* iSubstrate;
    BUXCGuid* iLast = nullptr;
    bool iGivenUp = false;
};

// Gathers, while it lives, the replies of `label` that `source` sends through answers_source on
// this thread (a provider answering queries that came together, on its worker), instead of
// routing each; when it goes they are routed in the order sent: one alone as itself, several as
// one message (answersAll_source). Gatherings do not nest: one made while another is under way
// on the thread gathers nothing (`gathering` NO) and routes nothing itself.
class DUVTSubstrateReplyGathering {
public:
    DUVTSubstrateReplyGathering(DUVCSubstrate* substrate, BUXCGuid* source, BUXCString* label);
    ~DUVTSubstrateReplyGathering();
    DUVTSubstrateReplyGathering(const DUVTSubstrateReplyGathering&) = delete;
    DUVTSubstrateReplyGathering& operator=(const DUVTSubstrateReplyGathering&) = delete;

    bool gathering() const { return iActive; }
    // Makes room for the replies to `queries` queries at once (a statement each; more grow the
    // room), so a set's replies are kept without growing it step by step.
    void expect(uint64_t queries);
    // Keeps the reply when it is one this gathering collects (its source and label); NO when
    // it must be routed now.
    bool take(DUVCReply* reply, BUXCGuid* source);
    // Keeps, in its place among the replies, the reply `source` would send to the query of
    // `context` (or, without it, of the context of `guid` and code (index, 0, 0)) with the
    // statements (at least one) and the time to live, without making the reply: the gathering
    // under way on this thread for the source takes it when there is one; NO when the caller
    // must send the reply itself. `candidates`: as DUVCReply::setCandidates.
    static bool takeStatements(BUXCGuid* source, DUVCContext* context, BUXCGuid* guid, uint32_t index,
                               DUVCStatement* const* statements, uint64_t count, float ttl,
                               uint64_t candidates = 0);
    // Routes what was gathered so far.
    void send();
    // Hands what it gathers to the caller instead of routing it: the replies, as the one message
    // routing them together would be (even one reply alone), go into `into` when the gathering
    // sends them; only what comes after that is routed as ever. For a provider that answers an
    // asker directly (DUVBElemental::answerHere_source).
    void keepFor(BUXTRef<DUVCReplies>* into) { iInto = into; }

private:
    bool keep(DUVCContext* context, BUXCGuid* guid, uint32_t index, DUVCStatement* const* statements,
              uint64_t count, float ttl, uint64_t candidates);

    DUVCSubstrate* iSubstrate;
    BUXCGuid* iSource;
    BUXCString* iLabel;
    std::vector<DUVTRepliesEntry> iEntries;
    std::vector<DUVCStatement*> iStatements;  // each held
    std::vector<BUXTRef<BUXCGuid>> iGuids;    // the entries' GUIDs, one hold for a run of one
    double iStamp = 0.0;                      // of the replies kept without an object
    BUXTRef<DUVCReplies>* iInto = nullptr;    // see keepFor
    bool iActive = false;
};

// The substrate's functions of the scheduler's shape.
// Rows of encodable elementals (argument: the deque).
bool DUVFSubstrateFillList(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                           BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group);
// Rows of every elemental.
bool DUVFSubstrateFillListAll(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                              BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group);
// Argument: tuple (providers' group label, container).
bool DUVFSubstrateLocate(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                         BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group);
// Argument: a BUXCPointer to a DUVTKnowledgeStats accumulator.
bool DUVFSubstrateQueryStats(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                             BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group);
// Orders list rows by label (slot 2).
int32_t DUVFSubstrateSortList(BUXBObject* a, BUXBObject* b, void* context);

// The offer functions of the knowledge operations: on a provider (object given) they ask its
// hook and answer whether the relay goes on; the final call (no object) handles what nobody
// took.
#define DUV_SUBSTRATE_FUNCTION(name_)                                                                          \
    bool name_(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier, BUXTCode code, \
               BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group)
// Argument: a DUVCSquib; statements taken are removed from it.
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateStatementAssert);
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateStatementSilentAssert);
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateStatementRepeal);
// Argument: a tuple (old squib, new squib).
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateStatementChange);
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateStatementSilentChange);
// Argument: a tuple (label, prototype).
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateStatementDefine);
// Argument: the prototype.
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateStatementRevoke);
// Argument: a tuple (knowledge, taken flag BUXCNumber, substrate).
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateStatementInject);
// Group functions: unload (argument: the source name), forget, remove, wipe.
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateUnload);
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateForget);
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateRemove);
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateWipeAll);
// Freeze (argument: tuple (folder, contents encoder, failure flag)), save (argument: the writer).
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateFreezeAll);
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateSaveOne);
DUV_SUBSTRATE_FUNCTION(DUVFSubstrateSaveAll);
#undef DUV_SUBSTRATE_FUNCTION

// The elemental of a frozen folder's file "<guid>.bin", decoded (handed to the release pool);
// nothing when the file is missing or does not decode to an elemental.
DUVBElemental* DUVFSubstrateDecode(BUXCString* folder, BUXCGuid* guid);
