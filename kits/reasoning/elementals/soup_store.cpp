/*
 * Keeps statements in a soup file and answers queries from it. Stores that name the same file
 * share one DUVCSBFStoreFile, whose object lock is held around each operation on the soup. A store
 * runs its operations itself or, when "offloaded", queues them as messages on a DUVCSBFStoreAction
 * that the runtime's offloader executes, with the exec helpers serving both ways. Where both locks
 * are needed, the file is locked before the action's queue. Attaching opens the file, and without
 * one changes are turned down and queries end with no matches.
 */
#include "reasoning/elementals/soup_store.h"

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <strings.h>
#include <utility>

#include "active/offloader.h"
#include "active/runtime.h"
#include "active/scheduler.h"
#include "bux/array.h"
#include "bux/console.h"
#include "bux/refusal.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"
#include "bux/tuple.h"
#include "reasoning/elementals/properties.h"
#include "reasoning/messages/messages.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/terms/builders.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/knowledge.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(DUVCSBFStoreFile);
BUX_IMPLEMENT_CLASS(DUVCSBFStoreAction);
BUX_IMPLEMENT_CLASS(DUVCSBFStore, &BUXPEncodable);
DUV_ELEMENTAL_STANDS_ALONE(DUVCSBFStore);

// ---------------------------------------------------------------------------------------------
// One open soup per file

namespace {

// The open files by device and inode. Never destroyed, so a file let go during exit still finds
// it.
struct FileRegistry {
    // Guards the map, and is also held while a soup is being opened or closed, so a lookup never
    // sees a file halfway through either.
    std::mutex mMutex;
    // Signalled by dealloc; fileWithPath waits on it when it finds an entry that can no longer be
    // retained.
    std::condition_variable mGone;
    std::map<std::pair<dev_t, ino_t>, DUVCSBFStoreFile*> mOpen;  // not retained
};

FileRegistry& registry() {
    static FileRegistry* shared = new FileRegistry;
    return *shared;
}

}  // namespace

// Two paths that lead to one file, such as a link and its target, get the same object, because the
// key is the device and inode and not the text. The result is autoreleased, so a caller that keeps
// it must retain it.
DUVCSBFStoreFile* DUVCSBFStoreFile::fileWithPath(BUXCString* path) {
    if (!path) return nullptr;
    FileRegistry& files = registry();
    std::unique_lock<std::mutex> lock(files.mMutex);
    // Each wait is followed by a new stat and a new lookup, since the path may name another file,
    // or none, by the time the thread wakes.
    for (;;) {
        struct stat info;
        if (stat(path->chars(), &info) != 0) break;
        auto found = files.mOpen.find({info.st_dev, info.st_ino});
        if (found == files.mOpen.end()) break;
        // A file whose last holder is letting it go is closed under the registry's lock: wait
        // for that, so that the file is never open twice.
        if (found->second->retain()) return BUXFAutorelease(found->second);
        files.mGone.wait(lock);
    }
    // Opened (or created) with the registry locked, so nobody else opens it meanwhile.
    DUVCSoup* soup = DUVCSoup::alloc();
    soup = soup ? soup->initWithPath(path) : nullptr;
    if (!soup) return nullptr;
    DUVCSBFStoreFile* file = alloc();
    file = file ? static_cast<DUVCSBFStoreFile*>(file->init()) : nullptr;
    if (!file) {
        soup->release();
        return nullptr;
    }
    // Found in the registry by later openers, which hold no reference to it.
    file->buxMarkCustomCount();
    file->iSoup = BUXTRef<DUVCSoup>::adopt(soup);
    struct stat info;
    // The file may have been created just now by the soup, so its device and inode have to be
    // asked for again. If that fails, the object works but stays out of the registry, and
    // iRegistered tells dealloc there is nothing to remove.
    if (stat(path->chars(), &info) == 0) {
        file->iDevice = info.st_dev;
        file->iInode = info.st_ino;
        file->iRegistered = files.mOpen.emplace(std::make_pair(info.st_dev, info.st_ino), file).second;
    }
    return BUXFAutorelease(file);
}

uint32_t DUVCSBFStoreFile::openCount() {
    FileRegistry& files = registry();
    std::lock_guard<std::mutex> lock(files.mMutex);
    return static_cast<uint32_t>(files.mOpen.size());
}

// Removing the entry and closing the soup happen under one hold of the registry's lock. An opener
// waiting in fileWithPath can therefore go on only when the file is closed, and then opens it
// anew.
void DUVCSBFStoreFile::dealloc() {
    {
        FileRegistry& files = registry();
        std::lock_guard<std::mutex> lock(files.mMutex);
        if (iRegistered) {
            auto found = files.mOpen.find({iDevice, iInode});
            // The entry is erased only if it still points to this object, so another object's
            // registration is never removed.
            if (found != files.mOpen.end() && found->second == this) files.mOpen.erase(found);
        }
        // Closed before anyone may open the file again.
        iSoup = nullptr;
        // Waiters may be waiting for different files, so all of them are woken and each looks up
        // its own entry again.
        files.mGone.notify_all();
    }
    super::dealloc();
}

// ---------------------------------------------------------------------------------------------
// The operations, shared by the worker (inline) and the action (offloaded). The caller holds
// the file's lock.

namespace {

// Turns a missing label into an empty string, so that it can be passed to a %s format.
const char* chars(BUXCString* text) { return text ? text->chars() : ""; }

void execValidate(DUVCSoup* soup, const char* label, bool verbose) {
    if (verbose) BUXFConsolePrintf("%s - validating ...", label);
    double start = BUXFNowInS();
    if (soup->validate()) {
        if (verbose) BUXFConsolePrintf("%s - validated in %0.2fs", label, BUXFNowInS() - start);
    } else {
        // A failure is reported whether or not verbose is set; only the progress lines depend on
        // it.
        BUXFConsoleRefuse("%s - validation failed ...", label);
    }
}

// A null index gives an empty list of wanted positions, which means that the indexes the soup has
// are dropped. When the soup already matches, nothing is printed or changed.
void execIndexing(DUVCSoup* soup, const char* label, DUVBTerm* index, bool talk) {
    std::vector<uint32_t> wanted = DUVFSBFStoreTerm2Uints(index);
    if (!DUVFSBFStoreNeedIndexing(soup, wanted)) return;
    if (talk) BUXFConsolePrintf("%s - (re)indexing ...", label);
    double start = BUXFNowInS();
    DUVFSBFStoreExecIndexing(soup, wanted);
    if (talk) BUXFConsolePrintf("%s - (re)indexed in %0.2fs", label, BUXFNowInS() - start);
}

void execOptimize(DUVCSoup* soup, const char* label, bool talk) {
    if (talk) BUXFConsolePrintf("%s - optimizing ...", label);
    double start = BUXFNowInS();
    soup->optimize();
    if (talk) BUXFConsolePrintf("%s - optimized in %0.2fs", label, BUXFNowInS() - start);
    // Checked even when talk is off, so a soup left invalid by optimizing is always reported.
    if (!soup->isValid()) BUXFConsoleRefuse("%s : sorry, something went wrong. Try optimizing it again", label);
}

void execCompact(DUVCSoup* soup, const char* label, bool talk) {
    if (talk) BUXFConsolePrintf("%s - compacting ...", label);
    double start = BUXFNowInS();
    soup->compact();
    if (talk) BUXFConsolePrintf("%s - compacted in %0.2fs", label, BUXFNowInS() - start);
}

void execLoad(DUVCSoup* soup, const char* label, DUVCKnowledge* knowledge, bool verbose) {
    BUXCObjectDeque* statements = knowledge ? knowledge->statements() : nullptr;
    uint64_t n = statements ? statements->count() : 0;
    // The capped count is for printing only, and the loop below runs to the full n. A knowledge of
    // 5000000000 clauses would be printed as 4294967295.
    uint32_t count = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    if (verbose) BUXFConsolePrintf("%s - asserting %u statements", label, count);
    double start = BUXFNowInS();
    for (uint64_t i = 0; i < n; ++i) {
        BUXBObject* clause = statements->fetchAtIndex(i);
        // A knowledge may hold clauses of other classes; they are passed over, since the soup
        // takes statements only.
        if (clause && clause->isSubclassOfClass(DUVCStatement::staticClass())) {
            soup->assert_(static_cast<DUVCStatement*>(clause));
        }
    }
    double elapsed = BUXFNowInS() - start;
    // Prints the average time and then the total: 200 clauses in 0.5 seconds give 0.002500
    // (0.500000). An empty knowledge prints 0.0 as the average instead of dividing by zero.
    if (verbose) BUXFConsolePrintf("%s - asserted %u statements %f (%f)", label, count, n ? elapsed / n : 0.0, elapsed);
}

// A final statement is repealed as it stands. One that is not final serves as a pattern: a
// predicate with its label and terms goes to wipeout together with the sources its terms are
// substituted from. The answer is false when that predicate cannot be made.
bool execRepeal(DUVCSoup* soup, DUVCStatement* statement, DUVTTermSources* sources) {
    if (statement->isFinal()) return soup->repeal(statement);
    DUVCPredicate* pattern = DUVCPredicate::predicateWithLabel_terms(statement->label(), statement->terms());
    return pattern && soup->wipeout_withSubstrate(pattern, sources);
}

// Collects the query's matches; the tuple that ends the search, or nothing when the containers
// cannot be made.
BUXTRef<BUXCObjectTuple> collectQuery(DUVCSoup* soup, DUVCQuery* query, DUVTTermSources* sources,
                                      DUVTProcessorSearch* search) {
    BUXTRef<BUXCObjectTuple> over = DUVFProcessorSearchBegin(search, query);
    if (!over) return nullptr;
    // Without a soup the search is still begun and finished, so the asker gets a proper end with
    // no matches. onProcessQuery relies on this when no file is open.
    if (soup) soup->collect_withSubstrate_callback_andContext(query->predicate(), sources, DUVFProcessorSearchCollect,
                                                              search);
    DUVFProcessorSearchFinish(search, over.get());
    return over;
}

// Reads the stored term without substituting it, unlike DUVFElementalProperty. An absent property
// reads as false.
bool readBoolean(DUVBElemental* elemental, const char* name) {
    DUVCFrame* properties = elemental->existingProperties();
    DUVBTerm* term = properties ? properties->fetchForString(BUXCString::stringWithChars(name)) : nullptr;
    bool value = false;
    if (term) DUVFAtomToBoolean(term, &value);
    return value;
}

}  // namespace

// A number gives one position and a list gives those of its elements that are numbers, in order;
// anything else gives none. The list (1, foo, 3) becomes 1 and 3.
std::vector<uint32_t> DUVFSBFStoreTerm2Uints(DUVBTerm* term) {
    std::vector<uint32_t> positions;
    auto add = [&](DUVCNumber* number) {
        uint64_t value = number->uint();
        // Capped and not cut to 32 bits: 4294967297 would otherwise turn into 1 and name a quite
        // different position.
        positions.push_back(value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value));
    };
    if (!term) return positions;
    if (DUVCNumber* number = term->asNumber()) {
        add(number);
    } else if (term->isList()) {
        DUVCList* list = static_cast<DUVCList*>(term);
        for (uint64_t i = 0; i < list->count(); ++i) {
            DUVBTerm* element = list->fetchAtIndex(i);
            if (DUVCNumber* number = element ? element->asNumber() : nullptr) add(number);
        }
    }
    return positions;
}

namespace {

std::vector<uint32_t> existingIndexes(DUVCSoup* soup) {
    std::vector<uint32_t> positions(soup->countIndexes());
    // The buffer is sized by countIndexes and then cut to the number listIndexes says it wrote. An
    // empty buffer is never passed on.
    positions.resize(positions.empty() ? 0 : soup->listIndexes(positions.data()));
    return positions;
}

bool contains(const std::vector<uint32_t>& positions, uint32_t position) {
    for (uint32_t p : positions) {
        if (p == position) return true;
    }
    return false;
}

}  // namespace

// Compares the two lists as sets, so order and repeats do not matter: wanted 1, 2, 2 against
// existing 2, 1 needs no work. Both directions are required, because wanted 1 against existing 1,
// 2 shows a difference only in the first loop.
bool DUVFSBFStoreNeedIndexing(DUVCSoup* soup, const std::vector<uint32_t>& wanted) {
    if (!soup) return false;
    std::vector<uint32_t> existing = existingIndexes(soup);
    for (uint32_t p : existing) {
        if (!contains(wanted, p)) return true;
    }
    for (uint32_t p : wanted) {
        if (!contains(existing, p)) return true;
    }
    return false;
}

// Brings the soup to the wanted positions with the fewest changes. With existing 1, 2 and wanted
// 2, 3 it deletes 1, leaves 2 alone and creates 3.
void DUVFSBFStoreExecIndexing(DUVCSoup* soup, const std::vector<uint32_t>& wanted) {
    if (!soup) return;
    std::vector<uint32_t> existing = existingIndexes(soup);
    for (uint32_t p : existing) {
        if (!contains(wanted, p)) soup->deleteIndexWith(p);
    }
    for (uint32_t p : wanted) {
        // Asks the soup itself and not the list taken earlier, so a position wanted twice finds
        // the index made the first time and is not created again.
        if (!soup->isIndexedWith(p)) soup->createIndexWith(p);
    }
}

void DUVFSBFStoreExecStats(DUVCSoup* soup, BUXCString* label) {
    DUVTSoupStats stats;
    if (soup) soup->getStats(&stats);
    BUXFConsolePrintf("%s - stats: s:%u i:%u b:%u o:%0.2f f:%0.2f", chars(label), stats.mStatements, stats.mIndexes,
                      stats.mBlocks, stats.mUsage, stats.mContiguity);
}

// ---------------------------------------------------------------------------------------------
// The action

DUVCSBFStoreAction* DUVCSBFStoreAction::actionWithSoup(DUVCSBFStoreFile* soup) {
    DUVCSBFStoreAction* action = alloc();
    action = action ? action->initWithSoup(soup) : nullptr;
    return action ? BUXFAutorelease(action) : nullptr;
}

DUVCSBFStoreAction* DUVCSBFStoreAction::initWithSoup(DUVCSBFStoreFile* soup) {
    if (!super::init()) return nullptr;
    // Retained for the life of the action, which keeps the soup open for queued work even after
    // the store has let go of the file.
    iSoup = BUXTRef<DUVCSBFStoreFile>::retain(soup);
    BUXCObjectQueue* queue = BUXCObjectQueue::alloc();
    iMQueue = BUXTRef<BUXCObjectQueue>::adopt(queue ? queue->initWithCapacity(8) : nullptr);
    if (!iSoup || !iMQueue) {
        release();
        return nullptr;
    }
    return this;
}

// The message and its work hold go into two queues that must stay in step, so both are changed
// under the queue's lock. The hold goes in first because it is easily taken back: if the push then
// fails, pop_back removes it, and a false answer leaves both queues as they were.
bool DUVCSBFStoreAction::enqueue(BUXCMessage* message) {
    if (!message) return false;
    BUXTObjectLockGuard guard(iMQueue.get());
    try {
        // Takes the hold of the work running now, in the caller, because by the time the message
        // is executed that work is no longer the current one.
        iHolds.push_back(TUJTWorkHold::current());
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (iMQueue->push(message) == kBUXStatusOK) return true;
    iHolds.pop_back();
    return false;
}

// The caller must hold the lock of iMQueue. With an empty queue the result is null and the hold is
// left as it was.
BUXTRef<BUXCMessage> DUVCSBFStoreAction::pop(TUJTWorkHold* hold) {
    BUXTRef<BUXCMessage> message = BUXTRef<BUXCMessage>::retain(static_cast<BUXCMessage*>(iMQueue->pop()));
    if (message && !iHolds.empty()) {
        *hold = std::move(iHolds.front());
        iHolds.pop_front();
    }
    return message;
}

uint64_t DUVCSBFStoreAction::pending() {
    BUXTObjectLockGuard guard(iMQueue.get());
    return iMQueue->count();
}

// Claims the right to submit the action. Only one caller gets true until next finds the queue
// empty and clears the flag, so the action is not with the offloader twice at once.
bool DUVCSBFStoreAction::markScheduled() {
    BUXTObjectLockGuard guard(iMQueue.get());
    if (iScheduled) return false;
    iScheduled = true;
    return true;
}

// Covers messages queued after the last run found the queue empty but before onActionCompleted was
// handled. If a submission is still outstanding, that one will run them and nothing is done here.
void DUVCSBFStoreAction::runLeftovers(TUJCActiveOffloader* offloader) {
    {
        BUXTObjectLockGuard guard(iMQueue.get());
        if (iScheduled || iMQueue->count() == 0) return;
        iScheduled = true;
    }
    // Submitted without a notification, since the store is detaching. The queue's lock is not held
    // during the call, and the claim is given back if the offloader does not take the action.
    if (!offloader || !offloader->submit(this)) {
        BUXTObjectLockGuard guard(iMQueue.get());
        iScheduled = false;
    }
}

// The caller must hold the file's lock and have taken the message off the queue. The operation
// code alone decides what the payload is cast to, so whoever schedules an operation must pair it
// with the right class: a query with Query, a knowledge with Load, a term or null with Index.
void DUVCSBFStoreAction::execute(BUXCMessage* message) {
    const char* label = chars(iLabel.get());
    TUJCActiveScheduler* scheduler = iSubstrate ? iSubstrate->scheduler() : nullptr;
    BUXBObject* payload = message->payload();
    DUVCSoup* soup = iSoup->soup();
    switch (message->uid()) {
        case kDUVSBFStoreAssert:
            if (payload) soup->assert_(static_cast<DUVCStatement*>(payload));
            break;
        case kDUVSBFStoreRepeal:
            if (payload) execRepeal(soup, static_cast<DUVCStatement*>(payload), iSubstrate);
            break;
        case kDUVSBFStoreQuery: {
            // Answers travel back as messages to the sender, so without a scheduler or a sender
            // the query is dropped.
            if (!payload || !scheduler || !iSender) break;
            DUVTProcessorSearch search;
            search.mScheduler = scheduler;
            search.mSender = iSender.get();
            BUXTRef<BUXCObjectTuple> over =
                collectQuery(soup, static_cast<DUVCQuery*>(payload), iSubstrate, &search);
            // The end of the search is scheduled to the store's GUID, where the inline path in
            // onProcessQuery calls onSearchOver directly.
            if (over) scheduler->schedule_withSelector_argument_async(iSender.get(), BUX_SEL(onSearchOver), over.get(), true);
            break;
        }
        case kDUVSBFStoreIndex:
            execIndexing(soup, label, static_cast<DUVBTerm*>(payload), iVerbose);
            break;
        case kDUVSBFStoreLoad:
            execLoad(soup, label, static_cast<DUVCKnowledge*>(payload), iVerbose);
            break;
        case kDUVSBFStoreOptimize:
            execOptimize(soup, label, iVerbose);
            break;
        case kDUVSBFStoreStats:
            DUVFSBFStoreExecStats(soup, iLabel.get());
            break;
        case kDUVSBFStoreCompact:
            execCompact(soup, label, iVerbose);
            break;
        case kDUVSBFStoreValidate:
            execValidate(soup, label, iVerbose);
            break;
        case kDUVSBFStoreClear: {
            if (iVerbose) BUXFConsolePrintf("%s - clearing ...", label);
            double start = BUXFNowInS();
            soup->wipeout();
            if (soup->isValid()) {
                if (iVerbose) BUXFConsolePrintf("%s - cleared in %0.2fs", label, BUXFNowInS() - start);
            } else {
                BUXFConsoleRefuse(iVerbose ? "%s - clearing failed ..." : "%s - clear failed ...", label);
            }
            break;
        }
        default:
            break;
    }
}

// Taking a message and clearing the flag share one hold of the lock. A message queued at the same
// moment is therefore either returned here or arrives with the flag already cleared, so that
// markScheduled can succeed for it.
BUXTRef<BUXCMessage> DUVCSBFStoreAction::next(TUJTWorkHold* hold) {
    BUXTObjectLockGuard guard(iMQueue.get());
    BUXTRef<BUXCMessage> message = pop(hold);
    // Found empty: whatever is queued from now on needs a new submission.
    if (!message) iScheduled = false;
    return message;
}

void DUVCSBFStoreAction::runQueued() {
    // onAssertedStatement already holds this same lock when it calls, so the code depends on
    // object locks being re-entrant for one thread.
    BUXTObjectLockGuard guard(iSoup.get());
    for (;;) {
        BUXTRef<BUXCMessage> message;
        TUJTWorkHold hold;
        {
            // The queue is locked only for the pop, so others can add messages while a long
            // operation runs. This uses pop and not next, leaving iScheduled set: the submission
            // still outstanding will find the queue empty and clear it.
            BUXTObjectLockGuard queueGuard(iMQueue.get());
            message = pop(&hold);
        }
        if (!message) return;
        TUJTWorkScope scope(hold.tally());
        execute(message.get());
    }
}

// Runs messages until the queue is empty, giving up the file's lock between them so that a store's
// worker waiting for the file can get in.
int32_t DUVCSBFStoreAction::onExecutedBy_withAncillary(TUJCActiveScheduler*, BUXCDictionary*) {
    for (;;) {
        // One pool for each operation, so the autoreleased objects of a long queue do not pile up
        // until the end. It is released after the file's lock has been let go.
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        bool ran = false;
        {
            // An operation is taken from the queue while the soup is held, so that the store's
            // worker, which runs what is queued itself before an assert, never runs one out of
            // its turn.
            BUXTObjectLockGuard guard(iSoup.get());
            TUJTWorkHold hold;
            BUXTRef<BUXCMessage> message = next(&hold);
            if (message) {
                // What it answers counts on the work that queued it. Once the offloader closes,
                // queries are dropped unanswered (the program is ending); whatever changes the
                // store still runs.
                TUJTWorkScope scope(hold.tally());
                if (!TUJFActiveOffloaderClosing() || message->uid() != kDUVSBFStoreQuery) execute(message.get());
                ran = true;
            }
        }
        if (pool) pool->release();
        if (!ran) break;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The store: construction

void DUVCSBFStore::buxRegisterMethods(BUXTClass* cls) {
    // onSearchOver and onActionCompleted are reached through BUX_SEL when an offloaded search ends
    // or a submission finishes, so they have to be registered by name.
    BUX_ADD_METHOD(cls, DUVCSBFStore, onSearchOver);
    BUX_ADD_METHOD(cls, DUVCSBFStore, onSearchSink);
    BUX_ADD_METHOD(cls, DUVCSBFStore, onActionCompleted);
}

DUVCSBFStore* DUVCSBFStore::storeWithManifesto(DUVCManifesto* manifesto) {
    DUVCSBFStore* store = alloc();
    store = store ? store->initWithManifesto(manifesto) : nullptr;
    return store ? BUXFAutorelease(store) : nullptr;
}

bool DUVCSBFStore::setUpPrivate() {
    iPrivate.mOwner = this;
    return true;
}

DUVCSBFStore* DUVCSBFStore::initWithManifesto(DUVCManifesto* manifesto) {
    if (!super::initWithManifesto(manifesto)) return nullptr;
    setUpPrivate();
    return this;
}

DUVCSBFStore* DUVCSBFStore::initWithCoder(BUXBDecoder* coder) {
    if (!super::initWithCoder(coder)) return nullptr;
    setUpPrivate();
    return this;
}

// ---------------------------------------------------------------------------------------------
// Attach and detach

void DUVCSBFStore::onAttached() {
    // Everything is reset first, so that a store attached again takes nothing over from its
    // previous attachment, even if no file can be opened this time.
    iPrivate.mOffloaded = false;
    iPrivate.mSoup = nullptr;
    iPrivate.mAction = nullptr;
    DUVBTerm* path = DUVFElementalProperty(this, BUX_STR("filepath"));
    DUVCString* text = path ? path->asString() : nullptr;
    if (text) {
        DUVCSBFStoreFile* file = DUVCSBFStoreFile::fileWithPath(text->value());
        if (file) iPrivate.mSoup = BUXTRef<DUVCSBFStoreFile>::retain(file);
        else BUXFConsoleRefuse("%s - failed to open store file", chars(label()));
    }
    if (iPrivate.mSoup) {
        iPrivate.mOffloaded = readBoolean(this, "offloaded");
        DUVCFrame* properties = existingProperties();
        DUVBTerm* index = properties ? properties->fetchForString(BUX_STR("index")) : nullptr;
        // A value of the wrong type skips validation as well as indexing, but the file stays open
        // and usable. An absent index passes this test and leads to the existing indexes being
        // dropped.
        if (index && !index->asNumber() && !index->isList()) {
            BUXFConsoleRefuse("%s - value for 'index' property must be a list or a number", chars(label()));
        } else {
            if (readBoolean(this, "validate")) {
                if (iPrivate.mOffloaded) {
                    // When offloaded, this call creates the action and the index request below
                    // joins its queue, so validation runs before reindexing, just as it does
                    // inline.
                    if (!scheduleAction(kDUVSBFStoreValidate, nullptr))
                        BUXFConsoleRefuse("%s : sorry, out of memory", chars(label()));
                } else {
                    BUXTObjectLockGuard guard(iPrivate.mSoup.get());
                    execValidate(iPrivate.mSoup->soup(), chars(label()), verbose());
                }
            }
            if (iPrivate.mOffloaded) {
                if (!scheduleAction(kDUVSBFStoreIndex, index))
                    BUXFConsoleRefuse("%s : sorry, out of memory", chars(label()));
            } else {
                BUXTObjectLockGuard guard(iPrivate.mSoup.get());
                execIndexing(iPrivate.mSoup->soup(), chars(label()), index, verbose());
            }
        }
    }
    // Comes last, so that the file is already open when the base class attaches.
    super::onAttached();
}

void DUVCSBFStore::onDetached() {
    // The action keeps its own reference to the file and finishes what was queued to it; a
    // store attached again queues to a new action.
    if (iPrivate.mAction) {
        DUVCSubstrate* substrate = this->substrate();
        iPrivate.mAction->runLeftovers(substrate ? substrate->runtime()->offloader() : nullptr);
    }
    iPrivate.mSoup = nullptr;
    iPrivate.mAction = nullptr;
    // Comes after the leftovers have been handed over, which needs the substrate, and after both
    // references are gone.
    super::onDetached();
}

// ---------------------------------------------------------------------------------------------
// Operations

bool DUVCSBFStore::scheduleAction(uint32_t operation, BUXBObject* payload) {
    // The operation code becomes the message's uid, which execute switches on; the payload may be
    // null for operations that need none.
    BUXCMessage* message = BUXCMessage::messageWithCode_andPayload(BUXTCode::make(operation, 0, 0), payload);
    if (!message) return false;
    // With an action at hand, queuing is enough: a run in progress picks the message up, or
    // onActionCompleted finds it pending and submits the action again.
    if (iPrivate.mAction) return iPrivate.mAction->enqueue(message);
    DUVCSubstrate* substrate = this->substrate();
    if (!iPrivate.mSoup || !substrate) return false;
    DUVCSBFStoreAction* action = DUVCSBFStoreAction::actionWithSoup(iPrivate.mSoup.get());
    if (!action) return false;
    // The action gets its substrate, sender, verbosity and label once, here, because it may
    // outlive the store's attachment.
    action->setSubstrate(substrate);
    action->setSender(guid());
    action->setVerbose(verbose());
    action->setLabel(label());
    // The message must be in the queue before the submission, or the offloader could find the
    // queue empty and finish at once. The action is kept in iPrivate only when all three steps
    // succeed.
    if (!action->enqueue(message) || !action->markScheduled() ||
        !substrate->runtime()->offloader()->submit_andNotify_withSelector(action, guid(), BUX_SEL(onActionCompleted))) {
        return false;
    }
    iPrivate.mAction = BUXTRef<DUVCSBFStoreAction>::retain(action);
    return true;
}

void DUVCSBFStore::onActionCompleted(BUXBObject* object) {
    if (!object || !object->isSubclassOfClass(DUVCSBFStoreAction::staticClass())) return;
    auto* action = static_cast<DUVCSBFStoreAction*>(object);
    // The store may have queued something between the action's last look at its queue and this
    // notification. Such a message has no run coming, so the action is claimed and submitted once
    // more.
    if (action->pending()) {
        DUVCSubstrate* substrate = this->substrate();
        if (!action->markScheduled()) return;  // already submitted again
        if (substrate &&
            substrate->runtime()->offloader()->submit_andNotify_withSelector(action, guid(), BUX_SEL(onActionCompleted))) {
            return;
        }
        BUXFConsoleRefuse("%s : sorry, out of memory", chars(label()));
    }
    // After a detach and a new attach, the notification can come from the earlier action; the
    // comparison keeps it from clearing the current one. Once cleared, the next operation makes a
    // new action.
    if (action == iPrivate.mAction.get()) iPrivate.mAction = nullptr;
}

bool DUVCSBFStore::onRepealedStatement(DUVCStatement* statement) {
    if (!iPrivate.mSoup || !statement) return false;
    if (iPrivate.mOffloaded) {
        if (!scheduleAction(kDUVSBFStoreRepeal, statement)) BUXFConsoleRefuse("%s : sorry, out of memory", chars(label()));
        // Queued work has no outcome yet, so the offloaded answer is false even when the repeal
        // was accepted.
        return false;
    }
    BUXTObjectLockGuard guard(iPrivate.mSoup.get());
    return execRepeal(iPrivate.mSoup->soup(), statement, substrate());
}

bool DUVCSBFStore::onAssertedStatement(DUVCStatement* statement) {
    if (!iPrivate.mSoup || !statement) return false;
    // A statement the store takes is in its file (the file's mapping, or written) when it answers,
    // also offloaded: a process killed right after the answer keeps it. Offloaded, what was
    // queued before it runs first, here, so the operations keep their order.
    BUXTObjectLockGuard guard(iPrivate.mSoup.get());
    // If a repeal of the same fact is waiting in the queue, asserting first would let that repeal
    // remove the new statement later.
    if (iPrivate.mOffloaded && iPrivate.mAction) iPrivate.mAction->runQueued();
    return iPrivate.mSoup->soup()->assert_(statement);
}

bool DUVCSBFStore::onLoadingKnowledge(DUVCKnowledge* knowledge) {
    if (!iPrivate.mSoup || !knowledge) return false;
    if (iPrivate.mOffloaded) {
        // True here means that the load was queued, not that its statements are in the soup yet.
        if (scheduleAction(kDUVSBFStoreLoad, knowledge)) return true;
        BUXFConsoleRefuse("%s : sorry, out of memory", chars(label()));
        return false;
    }
    BUXTObjectLockGuard guard(iPrivate.mSoup.get());
    execLoad(iPrivate.mSoup->soup(), chars(label()), knowledge, false);
    return true;
}

// Gives zero statements when no file is open. For an offloaded store the count leaves out what is
// still waiting in the queue.
void DUVCSBFStore::onQueryingStatistics(DUVTKnowledgeStats* stats) {
    if (!stats) return;
    stats->mKnowledges = 1;
    stats->mStatements = 0;
    stats->mPrototypes = 0;
    if (iPrivate.mSoup) {
        BUXTObjectLockGuard guard(iPrivate.mSoup.get());
        stats->mStatements = iPrivate.mSoup->soup()->count();
    }
}

// ---------------------------------------------------------------------------------------------
// Queries

void DUVCSBFStore::onScrappedQuery(DUVCQuery*) {}

void DUVCSBFStore::onProcessQuery(DUVCQuery* query) {
    if (!query) return;
    if (iPrivate.mSoup && iPrivate.mOffloaded) {
        if (!scheduleAction(kDUVSBFStoreQuery, query)) BUXFConsoleRefuse("%s : sorry, out of memory", chars(label()));
        return;
    }
    DUVTProcessorSearch search;
    // An inline search is tied to this processor, where the action gives its search a scheduler
    // and a sender instead.
    search.mProcessor = this;
    BUXTRef<BUXCObjectTuple> over;
    if (iPrivate.mSoup) {
        // The file stays held even if an answer leads to a detach.
        BUXTRef<DUVCSBFStoreFile> file = iPrivate.mSoup;
        BUXTObjectLockGuard guard(file.get());
        over = collectQuery(file->soup(), query, substrate(), &search);
    } else {
        over = collectQuery(nullptr, query, substrate(), &search);
    }
    // Called after the file's lock has been released, so ending the search does not hold up other
    // users of the file.
    if (over) onSearchOver(over.get());
}

void DUVCSBFStore::onSearchSink(BUXBObject* object) { answerSearchBatch(object); }

void DUVCSBFStore::onSearchOver(BUXBObject* object) { endSearch(object); }

// ---------------------------------------------------------------------------------------------
// Flashes and properties

void DUVCSBFStore::onReceivedFlash_withSource(DUVCFlash* flash, BUXCGuid*) {
    // The functor's label is the command, matched with regard to case: "clear" works while "Clear"
    // is refused as unknown. Without an open file a flash is ignored silently.
    DUVCFunc* functor = flash ? flash->functor() : nullptr;
    if (!functor || !iPrivate.mSoup) return;
    const char* name = functor->label()->chars();
    uint32_t operation;
    if (strcmp(name, "optimize") == 0) operation = kDUVSBFStoreOptimize;
    else if (strcmp(name, "stats") == 0) operation = kDUVSBFStoreStats;
    else if (strcmp(name, "compact") == 0) operation = kDUVSBFStoreCompact;
    else if (strcmp(name, "validate") == 0) operation = kDUVSBFStoreValidate;
    else if (strcmp(name, "clear") == 0) operation = kDUVSBFStoreClear;
    else {
        BUXFConsoleRefuse("%s : sorry, unknown command '%s' (optimize, stats, compact, validate or clear)",
                          chars(label()), name);
        return;
    }
    if (iPrivate.mOffloaded) {
        if (!scheduleAction(operation, nullptr)) BUXFConsoleRefuse("%s : sorry, out of memory", chars(label()));
        return;
    }
    const char* text = chars(label());
    BUXTObjectLockGuard guard(iPrivate.mSoup.get());
    DUVCSoup* soup = iPrivate.mSoup->soup();
    switch (operation) {
        case kDUVSBFStoreOptimize:
            // Run inline, optimize and compact always print their progress; queued to the action,
            // they print it only when the store is verbose.
            execOptimize(soup, text, true);
            break;
        case kDUVSBFStoreStats:
            DUVFSBFStoreExecStats(soup, label());
            break;
        case kDUVSBFStoreCompact:
            execCompact(soup, text, true);
            break;
        case kDUVSBFStoreValidate:
            execValidate(soup, text, verbose());
            break;
        case kDUVSBFStoreClear: {
            if (verbose()) BUXFConsolePrintf("%s - clearing...", text);
            double start = BUXFNowInS();
            soup->wipeout();
            if (!soup->isValid()) BUXFConsoleRefuse("%s - clearing failed ...", text);
            else if (verbose()) BUXFConsolePrintf("%s - cleared in %0.2fs", text, BUXFNowInS() - start);
            break;
        }
        default:
            break;
    }
}

// The name is matched without regard to case, and other properties go to the base class. A value
// that is neither a number nor a list is refused with a null result, leaving the soup's indexes
// alone.
DUVBTerm* DUVCSBFStore::onProperty_pokedWithValue(BUXCString* name, DUVBTerm* value) {
    if (!name || strcasecmp(name->chars(), "index") != 0) return super::onProperty_pokedWithValue(name, value);
    if (value && !value->asNumber() && !value->isList()) {
        BUXFConsoleRefuse("%s - value for 'index' property must be a list or a number", chars(label()));
        return nullptr;
    }
    // Without an open file the value is just accepted, and no indexing takes place here.
    if (iPrivate.mSoup) {
        if (iPrivate.mOffloaded) {
            if (!scheduleAction(kDUVSBFStoreIndex, value)) BUXFConsoleRefuse("%s : sorry, out of memory", chars(label()));
        } else {
            BUXTObjectLockGuard guard(iPrivate.mSoup.get());
            execIndexing(iPrivate.mSoup->soup(), chars(label()), value, true);
        }
    }
    return value;
}
