// The soup store: a processor that keeps the statements of its label in a soup file and answers
// each query with every stored statement that unifies with it.
//
// It takes statements like a fact holder (asserted, repealed, loaded from knowledge blocks),
// keeps the soup's indexes in line with its "index" property (a position or a list of them),
// and runs the maintenance flashes optimize, stats, compact, validate and clear. With
// "offloaded" every soup operation is queued, in order, to one action on the runtime's
// offloader, so a large file never blocks the store's worker; answers still leave from the
// worker (batches and ends come back by selector).
//
// One soup object per file: stores open their file through `DUVCSBFStoreFile`, which keeps one
// open soup per file (device and inode) for the whole process. Two stores naming the same file,
// or a store attached again while its old action still works on the file, share that one soup;
// the file is closed when the last of them lets it go. Every soup call (each operation, the
// statistics read) holds that file object's lock, so the worker and an offloaded action never
// touch a soup at once. A "filepath" naming an existing file that is not a soup is never
// written: the store says it failed to open its file and stays empty.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "active/action.h"
#include "active/work_tally.h"
#include "bux/message.h"
#include "bux/stack_queue.h"
#include "reasoning/messages/messages.h"
#include "reasoning/elementals/processor.h"
#include "reasoning/soup/soup.h"

class DUVCSBFStore;
class TUJCActiveOffloader;

// The operations queued to the offloaded action (the message code's uid).
enum : uint32_t {
    kDUVSBFStoreAssert = 0,
    kDUVSBFStoreRepeal = 1,
    kDUVSBFStoreQuery = 2,
    kDUVSBFStoreIndex = 3,
    kDUVSBFStoreLoad = 4,
    kDUVSBFStoreOptimize = 5,
    kDUVSBFStoreStats = 6,
    kDUVSBFStoreCompact = 7,
    kDUVSBFStoreValidate = 8,
    kDUVSBFStoreClear = 9,
};

// One open soup file, shared by everything that names it. Lock it (objectLock) around every
// call on its soup.
class DUVCSBFStoreFile : public BUXBObject {
    BUX_CLASS(DUVCSBFStoreFile, BUXBObject)

public:
    // The open soup of the file when one is open anywhere in the process, else the file opened
    // (or created) afresh; nothing when it cannot be had or is not a soup. Pooled.
    static DUVCSBFStoreFile* fileWithPath(BUXCString* path);
    // How many files are open (for tests).
    static uint32_t openCount();

    DUVCSoup* soup() const { return iSoup.get(); }
    void dealloc() override;

private:
    BUXTRef<DUVCSoup> iSoup;
    dev_t iDevice = 0;
    ino_t iInode = 0;
    bool iRegistered = false;
};

class DUVCSBFStoreAction : public TUJBActiveAction {
    BUX_CLASS(DUVCSBFStoreAction, TUJBActiveAction)

public:
    static DUVCSBFStoreAction* actionWithSoup(DUVCSBFStoreFile* soup);
    // Retains the file and makes the queue.
    DUVCSBFStoreAction* initWithSoup(DUVCSBFStoreFile* soup);
    // Pushes under the queue's lock, with a hold on the work tally the caller works under (what
    // the operation answers counts on it); NO for nothing or when the push fails.
    bool enqueue(BUXCMessage* message);
    // Runs the queued operations in order until the queue is empty; 0.
    int32_t onExecutedBy_withAncillary(TUJCActiveScheduler* scheduler, BUXCDictionary* ancillary) override;
    // The queue's count, under its lock.
    uint64_t pending();
    // Marks the action as submitted (true) unless it already is; under the queue's lock.
    bool markScheduled();
    // For a store that lets go of its action: submits it once more when operations were queued
    // after its last run found the queue empty, so nothing queued before a detach is lost.
    void runLeftovers(TUJCActiveOffloader* offloader);
    // Runs every queued operation on the calling thread, in order, holding the soup (the store's
    // worker, before an operation that must be done when it answers). The action takes its next
    // operation only while it holds the soup too, so none runs out of its turn.
    void runQueued();

    void setVerbose(bool verbose) { iVerbose = verbose; }
    void setSubstrate(DUVCSubstrate* substrate) { iSubstrate = substrate; }
    void setSender(BUXCGuid* sender) { iSender = BUXTRef<BUXCGuid>::retain(sender); }
    void setLabel(BUXCString* label) { iLabel = BUXTRef<BUXCString>::retain(label); }
    DUVCSBFStoreFile* soup() const { return iSoup.get(); }

private:
    // One queued operation; the soup is held.
    void execute(BUXCMessage* message);
    // The next queued operation and its hold, or nothing (the action then counts as no longer
    // submitted).
    BUXTRef<BUXCMessage> next(TUJTWorkHold* hold);
    // Takes the next queued operation and its hold; call with the queue's lock.
    BUXTRef<BUXCMessage> pop(TUJTWorkHold* hold);

    bool iVerbose = false;
    DUVCSubstrate* iSubstrate = nullptr;  // not owned
    BUXTRef<BUXCGuid> iSender;
    BUXTRef<DUVCSBFStoreFile> iSoup;
    BUXTRef<BUXCObjectQueue> iMQueue;
    std::deque<TUJTWorkHold> iHolds;  // one per queued operation, in the same order; under the queue's lock
    BUXTRef<BUXCString> iLabel;
    bool iScheduled = false;  // submitted and not yet found its queue empty; under the queue's lock
};

struct DUVTSBFStorePrivate {
    DUVCSBFStore* mOwner = nullptr;           // not retained
    BUXTRef<DUVCSBFStoreFile> mSoup;          // nothing while detached or when the file failed
    BUXTRef<DUVCSBFStoreAction> mAction;      // the one offloaded action, while it has work
    bool mOffloaded = false;                  // "offloaded", read when attached
};

class DUVCSBFStore : public DUVBProcessor {
    BUX_CLASS(DUVCSBFStore, DUVBProcessor)

public:
    static DUVCSBFStore* storeWithManifesto(DUVCManifesto* manifesto);

    // {query, array or nothing}: answers what the array holds, or the query's own terms with
    // truth 0 when nothing matched and "no.match" is fail; then forgets the query.
    void onSearchOver(BUXBObject* tuple);
    // {query, array}: answers one full batch.
    void onSearchSink(BUXBObject* tuple);
    // The offloaded action has run: resubmitted while operations wait in it, forgotten otherwise.
    void onActionCompleted(BUXBObject* action);

    bool onRepealedStatement(DUVCStatement* statement) override;
    bool onAssertedStatement(DUVCStatement* statement) override;
    bool onLoadingKnowledge(DUVCKnowledge* knowledge) override;
    void onScrappedQuery(DUVCQuery* query) override;
    void onProcessQuery(DUVCQuery* query) override;
    // optimize, stats, compact, validate, clear.
    void onReceivedFlash_withSource(DUVCFlash* flash, BUXCGuid* source) override;
    // "index" is checked and applied; everything else goes to the elemental's hook.
    DUVBTerm* onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) override;
    // One knowledge, the soup's statements, no rules.
    void onQueryingStatistics(DUVTKnowledgeStats* stats) override;
    // Opens the soup and applies "validate" and "index".
    void onAttached() override;
    // Lets the soup go (and forgets the pending action, which finishes what it holds).
    void onDetached() override;

    DUVCSBFStore* initWithManifesto(DUVCManifesto* manifesto) override;
    DUVCSBFStore* initWithCoder(BUXBDecoder* coder) override;

    DUVCSBFStoreFile* soup() const { return iPrivate.mSoup.get(); }
    DUVCSBFStoreAction* pendingAction() const { return iPrivate.mAction.get(); }

    static void buxRegisterMethods(BUXTClass* cls);

private:
    bool setUpPrivate();
    // Queues an operation to the action (made and submitted when there is none).
    bool scheduleAction(uint32_t operation, BUXBObject* payload);

    DUVTSBFStorePrivate iPrivate;
};

// The term positions a term names: a number itself, a list its numbers in order; none else.
std::vector<uint32_t> DUVFSBFStoreTerm2Uints(DUVBTerm* term);
// Whether the soup's indexes differ from the wanted positions.
bool DUVFSBFStoreNeedIndexing(DUVCSoup* soup, const std::vector<uint32_t>& wanted);
// Deletes the indexes not wanted (ascending), then creates the wanted ones missing (in order).
void DUVFSBFStoreExecIndexing(DUVCSoup* soup, const std::vector<uint32_t>& wanted);
// Prints the statistics line.
void DUVFSBFStoreExecStats(DUVCSoup* soup, BUXCString* label);
