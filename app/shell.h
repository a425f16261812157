// The console shell's program-wide state and its configuration.
//
// The shell state is made at start-up (main.cpp) and shared by the main loop, the console
// primitives and the commands and load tasks that run on the console offloader. The flags are
// atomics (the interrupt handler writes gQuit); the two queues are guarded by their own object
// lock around every push and pop. The file watcher is reached through `QORFWatcher`, which hands
// out a retained reference under a lock, so that a load task still running at shutdown never uses
// a watcher that is being released.
#pragma once

#include <atomic>
#include <cstdint>

#include "bux/dictionary.h"
#include "bux/fs_watcher.h"
#include "bux/object.h"
#include "bux/offloader.h"
#include "bux/stack_queue.h"
#include "bux/string.h"
#include "bux/string_cache.h"
#include "json/value.h"
#include "reasoning/substrate/substrate.h"
#include "web/http_client.h"

class DUVCContext;
class DUVCReader;
class QORCBGTaskContext;
class QORCObserver;
class QORCQuestioner;

// --- Shell state ----------------------------------------------------------------------------

// Set by the interrupt handler or by /bye; ends the main loop.
extern std::atomic<bool> gQuit;
// The console-read hand-off: "console.gets" sets gRead and waits; the main loop reads a line at
// the ">- " prompt, stores it (retained) in gReadString and only then clears gRead.
extern std::atomic<bool> gRead;
extern BUXCString* gReadString;
// Command terms queued by "console.exec" (capacity 4, grows).
extern BUXCObjectQueue* gExecsQueue;
// Paths of changed files from the watcher (capacity 16, grows); only with live reload.
extern BUXCObjectQueue* gRLoadQueue;
// The live-reload file watcher; none when live reload is off.
extern BUXCFSWatcher* gFSWatcher;

// The watcher, retained (the caller releases it), or nothing when live reload is off or ended.
BUXCFSWatcher* QORFWatcher();
// Stores (retaining) or clears the watcher, releasing the one stored before.
void QORFSetWatcher(BUXCFSWatcher* watcher);

// Pushes onto or pops from one of the shell's queues under the queue's own lock. The popped object
// is handed to the caller's release pool; nothing when the queue is missing or empty.
bool QORFQueuePush(BUXCObjectQueue* queue, BUXBObject* object);
BUXBObject* QORFQueuePop(BUXCObjectQueue* queue);

// The objects the main routine holds from start-up to shutdown; the commands, the main loop and
// the load tasks reach them here. Written on the main thread before the first task is submitted.
struct QORTShell {
    DUVCSubstrate* substrate = nullptr;
    BUXCStringCache* cache = nullptr;
    DUVCReader* reader = nullptr;
    BUXCOffloader* offloader = nullptr;
    QORCQuestioner* questioner = nullptr;
    QORCObserver* observer = nullptr;
    // The elemental that runs the exports (alias "exporter"); none while the program has none.
    DUVBElemental* exporter = nullptr;
    WWWCHttpClient* httpClient = nullptr;
    // The context of the current console question, none before the first.
    DUVCContext* question = nullptr;
    // The batch of loads started from the command line; a -q question waits until it completes.
    QORCBGTaskContext* startupBatch = nullptr;
    // The -q text, until the main loop has run it.
    BUXCString* pendingQuestion = nullptr;
};

extern QORTShell gShell;

// --- Configuration --------------------------------------------------------------------------

// The live-reload setting: whether changed files are reloaded, and the watcher's polling period.
struct QORTLiveReloadSetup {
    bool mEnabled;      // default NO
    float mInterval;    // ms, default 500
};

// The configuration frame at a path: an empty frame when there is no path or nothing there, or
// when the file does not read (which is told on the console with the file's name and the place of
// the parsing error).
YOXCFrame* ReadConfigFile(BUXCString* path);
// `ReadConfigFile` of "<name>.json".
YOXCFrame* ReadConfigExec(BUXCString* name);
// A JSON file's frame, or an empty frame when it cannot be read or parsed (the reader logs parse
// errors). Autoreleased.
YOXCFrame* QORFReadJSON(BUXCString* path);
// Fills the setup record, the HTTP client setup, the live-reload setting and the options
// dictionary (autoreleased; nothing when the "substrate" section holds a malformed member) from
// a configuration frame, and sets the reasoning kit's globals (epsilon, scale, sspr) from the
// "substrate" section.
void ProcessConfig(YOXCFrame* config, DUVTSubstrateSetup* setup, WWWTHttpClientSetup* httpSetup,
                   QORTLiveReloadSetup* liveReload, BUXCDictionary** options);
