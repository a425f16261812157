// Knowledge file tasks on the console offloader.
#include "app/tasks.h"

#include "app/console_loop.h"
#include "app/routines.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "bux/console.h"
#include "bux/deque.h"
#include "bux/guid.h"
#include "bux/refusal.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"
#include "bux/tuple.h"
#include "bux/user_file.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/knowledge/writer.h"
#include "reasoning/terms/terms.h"

BUX_IMPLEMENT_CLASS(QORCBGTaskContext);

namespace {

// A release pool for the length of one task: tasks make many short-lived objects.
class TaskPool {
public:
    TaskPool() : iPool(BUXCAutoreleasePool::new_()) {}
    ~TaskPool() {
        if (iPool) iPool->release();
    }

private:
    BUXCAutoreleasePool* iPool;
};

// Loads and reloads under way, so that a save never writes knowledge that is still loading.
// A load ended by quitting leaves its knowledge missing for good: no save follows it.
struct LoadsInFlight {
    std::mutex lock;
    std::condition_variable ended;
    uint32_t running = 0;
    bool cut = false;

    void begin() {
        std::lock_guard<std::mutex> guard(lock);
        running++;
    }
    void end(bool cutShort) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (running) running--;
            if (cutShort) cut = true;
        }
        ended.notify_all();
    }
    // Waits until no load is under way or the program quits; true when every load ran whole.
    bool settle() {
        std::unique_lock<std::mutex> guard(lock);
        while (running && !gQuit.load()) ended.wait_for(guard, std::chrono::milliseconds(20));
        return running == 0 && !cut;
    }
};

LoadsInFlight gLoads;

}  // namespace

// --- Batch context --------------------------------------------------------------------------

QORCBGTaskContext* QORCBGTaskContext::initWithSubtrate_andCache(DUVCSubstrate* substrate, BUXCStringCache* cache) {
    iSubstrate = substrate;
    iSCache = cache;
    iStamp = BUXFNowInS();
    return this;
}

QORCBGTaskContext* QORCBGTaskContext::contextWithSubtrate_andCache(DUVCSubstrate* substrate,
                                                                  BUXCStringCache* cache) {
    QORCBGTaskContext* context = alloc();
    return BUXFAutorelease(context ? context->initWithSubtrate_andCache(substrate, cache) : nullptr);
}

void QORCBGTaskContext::setPending(uint32_t count) {
    BUXTObjectLockGuard guard(this);
    iCount = count;
}

uint32_t QORCBGTaskContext::pending() {
    BUXTObjectLockGuard guard(this);
    return iCount;
}

void QORCBGTaskContext::countDown(bool ran) {
    BUXTObjectLockGuard guard(this);
    if (ran) iRan = true;
    if (iCount == 0) return;
    if (--iCount == 0 && iRan)
        BUXFConsolePrintf("load : loading completed in %0.3fs", BUXFNowInS() - iStamp);
}

void QORCBGTaskContext::markFailed() {
    BUXTObjectLockGuard guard(this);
    iFailed = true;
}

bool QORCBGTaskContext::failed() {
    BUXTObjectLockGuard guard(this);
    return iFailed;
}

// --- Helpers --------------------------------------------------------------------------------

namespace {

// Ends a knowledge read once the program is asked to quit.
bool QuitRequested(void*) { return gQuit.load(); }

// Whether knowledge of the source is loaded: the elementals a file brought are grouped under its
// path.
bool isSourceLoaded(DUVCSubstrate* substrate, BUXCString* source) {
    BUXCObjectDeque* groups = substrate->scheduler()->allGroups();
    for (uint64_t i = 0, n = groups ? groups->count() : 0; i < n; i++) {
        BUXBObject* group = groups->fetchAtIndex(i);
        if (group && group->isSubclassOfClass(BUXCString::staticClass()) &&
            static_cast<BUXCString*>(group)->compareTo(source) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool QORFLoadFile(DUVCReader* reader, DUVCSubstrate* substrate, BUXCString* path, BUXCString** error) {
    if (!reader || !substrate || !path || !reader->beginFromPath_error(path, error)) return false;
    bool loaded = substrate->load_source_error(reader, path, error);
    reader->cease();
    return loaded;
}

bool QORFSaveFile(DUVCSubstrate* substrate, BUXCString* path, BUXCObjectDeque* targets, int* error) {
    int ignored = 0;
    if (!error) error = &ignored;
    *error = 0;
    if (!substrate || !path) return false;
    BUXTFileReplacement replacement;
    if (!replacement.begin(path->chars())) {
        *error = replacement.error();
        return false;
    }
    BUXCStreamIO* stream = BUXCStreamIO::alloc();
    stream = stream ? stream->initWithBorrowedFile_readOnly(replacement.file(), false) : nullptr;
    BUXTRef<BUXCStreamIO> output = BUXTRef<BUXCStreamIO>::adopt(stream);
    DUVCWriter* writer = DUVCWriter::alloc();
    writer = writer ? writer->init() : nullptr;
    bool saved = writer && output && writer->beginIntoStream(output.get());
    if (!saved) *error = ENOMEM;
    if (saved) {
        if (!targets) {
            saved = substrate->save_label(writer, nullptr);
        } else {
            for (uint64_t i = 0; saved && i < targets->count(); i++) {
                BUXBObject* target = targets->fetchAtIndex(i);
                DUVCString* text = static_cast<DUVBTerm*>(target)->asString();
                if (text) {
                    BUXCGuid* guid = BUXCGuid::guidFromString(text->value());
                    saved = guid && substrate->save_guid(writer, guid);
                } else if (DUVCSymbol* symbol = static_cast<DUVBTerm*>(target)->asSymbol()) {
                    saved = substrate->save_label(writer, symbol->value());
                } else {
                    saved = false;
                }
            }
        }
        // The elementals could not be reached (the scheduler took no more work).
        if (!saved) *error = ENOMEM;
        // A write that failed (a full disk, the file-size limit) says why.
        if (!writer->cease()) {
            saved = false;
            if (fflush(replacement.file()) != 0 || ferror(replacement.file())) *error = errno ? errno : EIO;
            if (!*error) *error = EIO;
        }
    }
    if (writer) writer->release();
    output = nullptr;
    // The old file is replaced only when every write succeeded; otherwise the temporary goes.
    if (!saved) return false;
    if (!replacement.commit()) {
        *error = replacement.error();
        return false;
    }
    return true;
}

QORCBGTaskContext* QORFSubmitLoads(BUXCObjectDeque* paths, bool fromCommandLine) {
    QORCBGTaskContext* batch = QORCBGTaskContext::contextWithSubtrate_andCache(gShell.substrate, gShell.cache);
    if (!batch) {
        BUXFConsoleRefuse("sorry, out of memory.");
        return nullptr;
    }
    // The paths are checked first and the count set to the tasks that will be submitted, so a
    // fast task can never bring the count to zero while others are still to come.
    std::vector<std::pair<BUXCString*, bool>> runs;
    for (uint64_t i = 0; i < paths->count(); i++) {
        BUXCString* path = static_cast<BUXCString*>(paths->fetchAtIndex(i));
        bool isFolder = false;
        if (fromCommandLine && !BUXFDoesFilePathExistsAndIsFolder(path->chars(), &isFolder)) {
            BUXFConsoleRefuse("sorry, %s doesn't exists", path->chars());
            batch->markFailed();
            continue;
        }
        runs.emplace_back(path, isFolder);
    }
    batch->setPending(static_cast<uint32_t>(runs.size()));
    for (const auto& [path, isFolder] : runs) {
        BUXTOffloaderFunction task = isFolder ? QORFCommandKindle2 : QORFCommandLoad;
        batch->retain();
        // Counted as under way from now, so that a save typed next waits for it.
        gLoads.begin();
        if (!gShell.offloader || !gShell.offloader->submit_withCode_context_argument(task, BUXTCode{}, batch, path)) {
            BUXFConsoleRefuse("sorry, out of memory.");
            gLoads.end(false);
            batch->markFailed();
            batch->countDown(false);
            batch->release();
        }
    }
    return batch;
}

// --- Tasks ----------------------------------------------------------------------------------

bool QORFCommandLoad(BUXTCode, void* context, BUXBObject* argument) {
    TaskPool pool;
    QORCBGTaskContext* batch = static_cast<QORCBGTaskContext*>(context);
    BUXCString* path = static_cast<BUXCString*>(argument);
    double started = BUXFNowInS();
    DUVCReader* reader = DUVCReader::alloc();
    reader = reader ? reader->initWithCache(batch->cache()) : nullptr;
    bool loaded = false;
    if (reader) {
        // An interrupt ends the read where it is: the file is read whole before anything of it
        // is loaded, so a stopped load has loaded nothing.
        reader->setStopCheck(QuitRequested, nullptr);
        BUXFConsolePrintf("load : loading %s ...", path->chars());
        BUXCString* error = nullptr;
        loaded = QORFLoadFile(reader, batch->substrate(), path, &error);
        if (loaded)
            BUXFConsolePrintf("load : loaded  %s in %0.3fs", path->chars(), BUXFNowInS() - started);
        else {
            BUXFConsolePrintf("load : failed to load %s -> %s", path->chars(),
                              error ? error->chars() : "unknown error");
            // A read that the quit stopped is the user's doing, not a file that could not be
            // loaded: Ctrl-C during a load ends the session with status 0, whichever of the
            // main loop's end and this task comes first.
            if (!gQuit.load()) {
                batch->markFailed();
                BUXFNoteRefusal();
            }
        }
        // The file stays watched whatever the outcome, so that fixing it reloads it.
        if (BUXCFSWatcher* watcher = QORFWatcher()) {
            watcher->recallPath_withCallback_andContext(path, QROFFileChangedCB, nullptr);
            watcher->release();
        }
        reader->release();
    }
    gLoads.end(!loaded && gQuit.load());
    batch->countDown(reader != nullptr);
    batch->release();
    return true;
}

bool QORFCommandKindle2(BUXTCode, void* context, BUXBObject* argument) {
    TaskPool pool;
    QORCBGTaskContext* batch = static_cast<QORCBGTaskContext*>(context);
    BUXCString* path = static_cast<BUXCString*>(argument);
    double started = BUXFNowInS();
    BUXFConsolePrintf("kindle : loading %s ...", path->chars());
    int error = 0;
    bool kindled = batch->substrate()->kindle(path, &error);
    if (kindled)
        BUXFConsolePrintf("kindle : completed in %.3fs.", BUXFNowInS() - started);
    else {
        QORFPrintKindleCause(path, error);
        BUXFConsoleRefuse("kindle : failed.");
        batch->markFailed();
    }
    gLoads.end(!kindled && gQuit.load());
    batch->countDown(true);
    batch->release();
    return true;
}

bool QORFCommandReload(BUXTCode, void* context, BUXBObject* argument) {
    TaskPool pool;
    BUXCObjectTuple* tuple = static_cast<BUXCObjectTuple*>(context);
    BUXCString* path = static_cast<BUXCString*>(argument);
    double started = BUXFNowInS();
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(tuple->fetchAtIndex(0));
    BUXCStringCache* cache = static_cast<BUXCStringCache*>(tuple->fetchAtIndex(1));
    DUVCReader* reader = DUVCReader::alloc();
    reader = reader ? reader->initWithCache(cache) : nullptr;
    gLoads.begin();
    bool cut = false;
    if (reader) {
        BUXFConsolePrintf("reload : unloading %s ...", path->chars());
        // The file is read whole before anything is unloaded: a file that does not read keeps the
        // knowledge loaded from its last good version.
        BUXCString* error = nullptr;
        // An interrupt may end the check read, before anything is unloaded; once the old
        // knowledge is gone the new one is loaded whole.
        reader->setStopCheck(QuitRequested, nullptr);
        bool readable = reader->readFromPath_error(path, &error) != nullptr;
        reader->setStopCheck(nullptr, nullptr);
        if (!readable) {
            BUXFConsolePrintf("reload : failed to load %s -> %s", path->chars(),
                              error ? error->chars() : "unknown error");
            // As for a load, a read that the quit stopped is no failure of the file.
            if (!gQuit.load()) BUXFNoteRefusal();
        } else if (!substrate->unload(path)) {
            BUXFConsoleRefuse("reload : failed to unload %s", path->chars());
        } else {
            BUXFConsolePrintf("reload : unloaded %s in %0.3fs", path->chars(), BUXFNowInS() - started);
            BUXFConsolePrintf("reload : loading %s ...", path->chars());
            error = nullptr;
            // Unloaded and not loaded again: the knowledge of the file is missing.
            cut = !QORFLoadFile(reader, substrate, path, &error);
            if (!cut)
                BUXFConsolePrintf("reload : loaded  %s in %0.3fs", path->chars(), BUXFNowInS() - started);
            else
                BUXFConsoleRefuse("reload : failed to load %s -> %s", path->chars(),
                                  error ? error->chars() : "unknown error");
        }
        reader->release();
    }
    gLoads.end(cut && gQuit.load());
    tuple->release();
    return true;
}

bool QORFCommandUnload(BUXTCode, void* context, BUXBObject* argument) {
    TaskPool pool;
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    BUXCString* path = static_cast<BUXCString*>(argument);
    double started = BUXFNowInS();
    BUXFConsolePrintf("unload : unloading %s ...", path->chars());
    // The watch goes first: a poll between the unload and its line would load the file again.
    if (BUXCFSWatcher* watcher = QORFWatcher()) {
        watcher->forgetPath(path);
        watcher->release();
    }
    if (!isSourceLoaded(substrate, path))
        BUXFConsoleRefuse("unload : failed to unload %s -> not loaded", path->chars());
    else if (substrate->unload(path))
        BUXFConsolePrintf("unload : unloaded %s in %0.3fs", path->chars(), BUXFNowInS() - started);
    else
        BUXFConsoleRefuse("unload : failed to unload %s", path->chars());
    return true;
}

bool QORFCommandSave(BUXTCode, void* context, BUXBObject* argument) {
    TaskPool pool;
    DUVCSubstrate* substrate = static_cast<DUVCSubstrate*>(context);
    DUVCFunc* functor = static_cast<DUVCFunc*>(argument);
    double started = BUXFNowInS();
    DUVCList* terms = functor->terms();
    uint64_t count = terms ? terms->count() : 0;
    DUVBTerm* first = count ? terms->fetchAtIndex(0) : nullptr;
    DUVCString* path = first ? first->asString() : nullptr;
    if (!path) {
        BUXFConsoleRefuse("save: sorry, expecting a string as first argument");
        return true;
    }
    BUXCObjectDeque* targets = nullptr;
    if (count > 1) {
        targets = BUXCObjectDeque::dequeWithCapacity(count - 1);
        if (!targets) {
            BUXFConsoleRefuse("save : sorry, out of memory");
            return true;
        }
        auto collect = [targets](DUVBTerm* term) {
            if (term && (term->asString() || term->asSymbol())) targets->append(term);
        };
        for (uint64_t i = 1; i < count; i++) {
            DUVBTerm* term = terms->fetchAtIndex(i);
            if (DUVCList* list = term ? term->asList() : nullptr) {
                for (uint64_t j = 0; j < list->count(); j++) collect(list->fetchAtIndex(j));
            } else {
                collect(term);
            }
        }
    }
    // Terms were given but none names anything to write: nothing is written and the save fails.
    // A save waits for the loads under way: written before they end, the file would lose the
    // knowledge they bring. Quitting meanwhile cancels it and the file stays as it was.
    if (!gLoads.settle()) {
        // Cancelled by the quit, the user's doing: said, not counted as a failure.
        BUXFConsolePrintf("save : cancelled -> the program quit before its knowledge was loaded; %s is left as it was",
                          path->chars());
        BUXFConsolePrintf("save : failed.");
        return true;
    }
    // A GUID names one elemental: one that is not there is said, and nothing is written.
    for (uint64_t i = 0, n = targets ? targets->count() : 0; i < n; i++) {
        DUVCString* text = static_cast<DUVBTerm*>(targets->fetchAtIndex(i))->asString();
        BUXCGuid* guid = text ? BUXCGuid::guidFromString(text->value()) : nullptr;
        if (guid && !substrate->scheduler()->knows(guid)) {
            BUXFConsolePrintf("save : sorry, no elemental is %s", text->chars());
            BUXFConsoleRefuse("save : failed.");
            return true;
        }
    }
    bool saved = false;
    int error = 0;
    if (!targets || targets->count()) {
        BUXCFSWatcher* watcher = QORFWatcher();
        bool suspended = watcher && watcher->suspendPath(path->value()) == kBUXStatusOK;
        saved = QORFSaveFile(substrate, path->value(), targets, &error);
        if (suspended) watcher->restartPath(path->value());
        if (watcher) watcher->release();
    }
    if (saved) {
        BUXFConsolePrintf("save : completed in %.3fs.", BUXFNowInS() - started);
    } else {
        // The cause first when it lies with the file.
        if (error) BUXFConsoleRefuse("save : sorry, cannot write %s -> %s", path->chars(), BUXFFileErrorText(error));
        BUXFConsoleRefuse("save : failed.");
    }
    return true;
}
