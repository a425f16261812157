// BUXCFSWatcher: watches files and folders by polling. On every tick of its own loop thread it
// asks each watched entry whether it exists and when it was last modified (whole seconds),
// compares with what it saw at the last look, and calls the callback of each entry that
// appeared, changed or vanished, in that order, one after another on the watcher's thread.
//
// Recall, forget, suspend and restart may be called from any thread: they take the map's own
// (recursive) lock, which the poll holds while it examines entries but not while it calls the
// callbacks, so a callback may itself recall, forget, suspend or restart. A suspended entry is
// still looked at on every tick, so what happens to it meanwhile is absorbed and never
// reported; restarting reads its times again before callbacks resume.
//
// Statuses: 0; 2 for a path or entry that is not watched, or out of memory; 5 for a path that
// does not exist (recall) or is not watched (forget); 17 for a path already watched.
#pragma once

#include <atomic>

#include "bux/deque.h"
#include "bux/fs.h"
#include "bux/loop.h"
#include "bux/object_map.h"

// Called on the watcher's thread with the watched file or folder.
typedef void (*BUXTFSWatcherCallback)(BUXBFSEntry* entry, void* context);

// One watched entry.
class BUXCFSWatcherEntry : public BUXBObject {
    BUX_CLASS(BUXCFSWatcherEntry, BUXBObject)

public:
    BUXCFSWatcherEntry* initWithEntry_callback_context(BUXBFSEntry* entry, BUXTFSWatcherCallback callback, void* context);

    BUXTRef<BUXBFSEntry> iEntry;
    BUXTFSWatcherCallback iCallback = nullptr;
    void* iContext = nullptr;
    bool iExists = false;      // at the last look
    double iLastChange = 0;    // modification time at the last look that found it
    std::atomic<bool> iEnabled{true};
};

class BUXCFSWatcher : public BUXBOperative {
    BUX_CLASS(BUXCFSWatcher, BUXBOperative)

public:
    // The poll.
    void onTickedAt(int64_t at) override;
    void onFlashed_at(uint32_t, int64_t) override {}
    // Stops watching every path.
    void forgetAll();
    uint32_t suspendPath(BUXCString* path);
    // Takes the entry's present state as the new reference, then enables its callback.
    uint32_t restartPath(BUXCString* path);
    uint32_t forgetPath(BUXCString* path);
    // Watches an existing file or folder under the path.
    uint32_t recallPath_withCallback_andContext(BUXCString* path, BUXTFSWatcherCallback callback, void* context);
    // The entry forms, keyed by the entry's full path (2 when it has none).
    uint32_t suspendEntry(BUXBFSEntry* entry);
    // Reads the times of the entry given.
    uint32_t restartEntry(BUXBFSEntry* entry);
    uint32_t forgetEntry(BUXBFSEntry* entry);
    // Watches the entry under its full path, replacing any watch under the same path.
    uint32_t recallEntry_withCallback_andContext(BUXBFSEntry* entry, BUXTFSWatcherCallback callback, void* context);
    // The polling period in milliseconds; 0 stops the polling.
    uint32_t interval() const { return getTick(); }
    void setInterval(uint32_t ms) { setTick(ms); }

    BUXCFSWatcher* init() override;
    static BUXCFSWatcher* watcher();

private:
    // Reads the entry's state as a poll would record it, without reporting.
    static void look(BUXCFSWatcherEntry* watched, BUXBFSEntry* entry);
    static void poll(BUXBObject* object, void* context);
    uint32_t restart(BUXCString* path, BUXBFSEntry* entry);
    uint32_t suspend(BUXCString* path);

    BUXTRef<BUXCObjectMap> iMap;
    BUXTRef<BUXCObjectDeque> iChanged;
};
