/*
 * Keeps a map from path to watched entry, each entry holding the existence and modification time
 * last seen, and turns differences from that record into callbacks. A tick works in two passes:
 * under the map's lock the entries are examined and the changed ones collected in a deque, then
 * the lock is dropped and the callbacks run. Recall and restart refresh the record through one
 * shared look while still holding the lock, so a poll cannot compare against a half-made entry.
 * The deque is filled and emptied within a single tick and carries nothing over to the next.
 */
#include "bux/fs_watcher.h"

#include "bux/deque.h"
#include "bux/object_map.h"
#include "bux/string.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(BUXCFSWatcherEntry);
BUX_IMPLEMENT_CLASS(BUXCFSWatcher);

// Consumes the receiver when no entry is given: it releases itself and returns nothing, so the
// caller must go on with the returned pointer only. The entry is retained, but the context is kept
// as a bare pointer and has to stay valid for as long as callbacks can come.
BUXCFSWatcherEntry* BUXCFSWatcherEntry::initWithEntry_callback_context(BUXBFSEntry* entry, BUXTFSWatcherCallback callback,
                                                                       void* context) {
    if (!entry) {
        release();
        return nullptr;
    }
    iEntry = BUXTRef<BUXBFSEntry>::retain(entry);
    iCallback = callback;
    iContext = context;
    return this;
}

void BUXCFSWatcher::look(BUXCFSWatcherEntry* watched, BUXBFSEntry* entry) {
    BUXTFSTime time;
    watched->iExists = entry->getTime(&time);
    // A missing entry keeps its old time; poll overwrites that time when the entry comes back
    // instead of comparing with it.
    if (watched->iExists) watched->iLastChange = time.mModification;
}

// One entry's look during a poll: notes it in the deque given when it appeared, changed or
// vanished.
void BUXCFSWatcher::poll(BUXBObject* object, void* context) {
    BUXCFSWatcherEntry* watched = static_cast<BUXCFSWatcherEntry*>(object);
    BUXTFSTime time;
    const bool read = watched->iEntry->getTime(&time);
    bool changed = false;
    // Testing iExists first makes a return count as a change even when the time is the same: seen
    // at 100, gone, then back at 100 is caught here, where the comparison below would find no
    // difference.
    if (read && !watched->iExists) {
        watched->iExists = true;
        watched->iLastChange = time.mModification;
        changed = true;
    } else if (read && time.mModification != watched->iLastChange) {
        // A step back in time counts too, as when an older file is moved into place: 200 followed
        // by 150 is a change. A further write within the recorded second leaves the time equal and
        // goes unnoticed.
        watched->iLastChange = time.mModification;
        changed = true;
    } else if (!read && watched->iExists) {
        watched->iExists = false;
        changed = true;
    }
    // A change seen while the entry is suspended is absorbed here, under the map's lock: noted,
    // it could be reported after a restart that came in before the callbacks ran.
    if (changed && watched->iEnabled.load(std::memory_order_acquire))
        static_cast<BUXCObjectDeque*>(context)->append(watched);
}

void BUXCFSWatcher::onTickedAt(int64_t) {
    {
        // The lock ends with this block. Held during the callbacks, it would make other threads
        // that recall, forget or suspend wait for as long as a callback runs.
        BUXTObjectLockGuard guard(iMap);
        iMap->iterateWithFunction_andContext(poll, iChanged.get());
    }
    // The noted entries stay alive through the deque while callbacks forget them.
    for (uint64_t i = 0; i < iChanged->count(); ++i) {
        BUXCFSWatcherEntry* watched = static_cast<BUXCFSWatcherEntry*>(iChanged->fetchAtIndex(i));
        // Tested again because an earlier callback or another thread may have suspended the entry
        // since the poll noted it. Forgetting a path does not clear the flag, so an entry
        // forgotten after being noted still gets this one callback.
        if (watched->iEnabled.load(std::memory_order_acquire) && watched->iCallback)
            watched->iCallback(watched->iEntry, watched->iContext);
    }
    // Without this the next tick would report the same entries again, and forgotten ones would be
    // kept alive.
    iChanged->clear();
}

void BUXCFSWatcher::forgetAll() {
    BUXTObjectLockGuard guard(iMap);
    iMap->clear();
}

uint32_t BUXCFSWatcher::suspend(BUXCString* path) {
    if (!path) return kBUXStatusNoMemory;
    BUXTObjectLockGuard guard(iMap);
    BUXCFSWatcherEntry* watched = static_cast<BUXCFSWatcherEntry*>(iMap->fetchForKey(path));
    if (!watched) return kBUXStatusNoMemory;
    watched->iEnabled.store(false, std::memory_order_release);
    return kBUXStatusOK;
}

uint32_t BUXCFSWatcher::restart(BUXCString* path, BUXBFSEntry* entry) {
    if (!path) return kBUXStatusNoMemory;
    BUXTObjectLockGuard guard(iMap);
    BUXCFSWatcherEntry* watched = static_cast<BUXCFSWatcherEntry*>(iMap->fetchForKey(path));
    if (!watched) return kBUXStatusNoMemory;
    // The look comes before the flag is set, so whoever sees the entry enabled also finds the
    // fresh reference. When an entry is given only its times are used; callbacks still receive the
    // one stored at recall.
    look(watched, entry ? entry : watched->iEntry.get());
    watched->iEnabled.store(true, std::memory_order_release);
    return kBUXStatusOK;
}

uint32_t BUXCFSWatcher::suspendPath(BUXCString* path) { return suspend(path); }

uint32_t BUXCFSWatcher::restartPath(BUXCString* path) { return restart(path, nullptr); }

uint32_t BUXCFSWatcher::forgetPath(BUXCString* path) {
    if (!path) return kBUXStatusNotFound;
    BUXTObjectLockGuard guard(iMap);
    return iMap->removeForKey(path) == kBUXStatusOK ? kBUXStatusOK : kBUXStatusNotFound;
}

uint32_t BUXCFSWatcher::recallPath_withCallback_andContext(BUXCString* path, BUXTFSWatcherCallback callback,
                                                            void* context) {
    if (!path) return kBUXStatusNotFound;
    BUXTObjectLockGuard guard(iMap);
    // The lock is held from this check to the store, so two threads recalling the same path cannot
    // both find it free.
    if (iMap->fetchForKey(path)) return kBUXStatusAlreadyPresent;
    bool isFolder = false;
    if (!BUXFDoesFilePathExistsAndIsFolder(path->chars(), &isFolder)) return kBUXStatusNotFound;
    BUXTRef<BUXBFSEntry> entry;
    if (isFolder) {
        BUXCFSFolder* folder = BUXCFSFolder::alloc();
        entry = BUXTRef<BUXBFSEntry>::adopt(folder ? folder->initWithFullPath(path) : nullptr);
    } else {
        BUXCFSFile* file = BUXCFSFile::alloc();
        entry = BUXTRef<BUXBFSEntry>::adopt(file ? file->initWithFullPath(path) : nullptr);
    }
    BUXTRef<BUXCFSWatcherEntry> watched;
    if (entry) {
        BUXCFSWatcherEntry* made = BUXCFSWatcherEntry::alloc();
        // The watcher entry takes its own reference to the file or folder, which lets the local
        // one go at the end of the function.
        watched.reset(made ? made->initWithEntry_callback_context(entry, callback, context) : nullptr, false);
    }
    if (!watched) return kBUXStatusNoMemory;
    const uint32_t status = iMap->store_forKey(watched, path);
    if (status != kBUXStatusOK) return status;
    // Done before the lock is released: a poll meeting the new entry with iExists still false
    // would report a file that was there all along as having appeared.
    look(watched, entry);
    return kBUXStatusOK;
}

uint32_t BUXCFSWatcher::suspendEntry(BUXBFSEntry* entry) { return suspend(entry ? entry->fullPath() : nullptr); }

uint32_t BUXCFSWatcher::restartEntry(BUXBFSEntry* entry) {
    return entry ? restart(entry->fullPath(), entry) : kBUXStatusNoMemory;
}

uint32_t BUXCFSWatcher::forgetEntry(BUXBFSEntry* entry) {
    BUXCString* path = entry ? entry->fullPath() : nullptr;
    if (!path) return kBUXStatusNoMemory;
    return forgetPath(path);
}

uint32_t BUXCFSWatcher::recallEntry_withCallback_andContext(BUXBFSEntry* entry, BUXTFSWatcherCallback callback,
                                                             void* context) {
    BUXCString* path = entry ? entry->fullPath() : nullptr;
    if (!path) return kBUXStatusNoMemory;
    // Existence is not required here, unlike when recalling by path: a missing file can be
    // watched, and its creation is then the first change reported.
    BUXCFSWatcherEntry* made = BUXCFSWatcherEntry::alloc();
    BUXTRef<BUXCFSWatcherEntry> watched =
        BUXTRef<BUXCFSWatcherEntry>::adopt(made ? made->initWithEntry_callback_context(entry, callback, context) : nullptr);
    if (!watched) return kBUXStatusNoMemory;
    BUXTObjectLockGuard guard(iMap);
    const uint32_t status = iMap->store_forKey(watched, path);
    if (status == kBUXStatusOK) look(watched, entry);
    return status;
}

BUXCFSWatcher* BUXCFSWatcher::init() {
    if (!super::init()) return nullptr;
    BUXCObjectMap* map = BUXCObjectMap::alloc();
    iMap = BUXTRef<BUXCObjectMap>::adopt(map ? map->initWithCapacity(8) : nullptr);
    BUXCObjectDeque* deque = BUXCObjectDeque::alloc();
    iChanged = BUXTRef<BUXCObjectDeque>::adopt(deque ? deque->initWithCapacity(8) : nullptr);
    // The tick uses both containers without testing them, so a watcher lacking either must not
    // come into use.
    if (!iMap || !iChanged) {
        release();
        return nullptr;
    }
    return this;
}

BUXCFSWatcher* BUXCFSWatcher::watcher() {
    BUXCFSWatcher* w = alloc();
    return BUXFAutorelease(w ? w->init() : nullptr);
}
