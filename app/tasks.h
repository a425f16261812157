// Knowledge file tasks: loading, kindling, reloading, unloading and saving, each run as a routine
// on the console offloader so that the console stays responsive. Every task prints what it did
// and how long it took.
#pragma once

#include <cstdint>

#include "app/shell.h"
#include "bux/code.h"
#include "bux/object.h"

class DUVCFunc;
class DUVCReader;

// The shared context of a batch of load tasks: the substrate and string cache they load with,
// the number of tasks still pending and the time the batch started. The count is changed only
// under the context's own lock; the one task (or submitter) that brings it to zero prints the
// batch's completion line, once, provided a task of the batch ran.
class QORCBGTaskContext : public BUXBObject {
    BUX_CLASS(QORCBGTaskContext, BUXBObject)

public:
    QORCBGTaskContext* initWithSubtrate_andCache(DUVCSubstrate* substrate, BUXCStringCache* cache);
    static QORCBGTaskContext* contextWithSubtrate_andCache(DUVCSubstrate* substrate, BUXCStringCache* cache);

    void setPending(uint32_t count);
    uint32_t pending();
    // Lowers the pending count by one; at zero, prints "load : loading completed in %0.3fs" when
    // a task of the batch ran. `ran` tells whether the caller is a task that ran.
    void countDown(bool ran);
    // Notes that a path of the batch was not loaded (missing, not read, not submitted).
    void markFailed();
    bool failed();

    DUVCSubstrate* substrate() const { return iSubstrate; }
    BUXCStringCache* cache() const { return iSCache; }
    double stamp() const { return iStamp; }

private:
    DUVCSubstrate* iSubstrate = nullptr;  // not retained: it outlives every task
    BUXCStringCache* iSCache = nullptr;   // likewise
    uint32_t iCount = 0;
    double iStamp = 0;
    bool iRan = false;
    bool iFailed = false;
};

// Offloader routines; the argument is the path as a string (the /save functor for the save).
bool QORFCommandLoad(BUXTCode code, void* context, BUXBObject* argument);     // context: QORCBGTaskContext
bool QORFCommandKindle2(BUXTCode code, void* context, BUXBObject* argument);  // context: QORCBGTaskContext
bool QORFCommandReload(BUXTCode code, void* context, BUXBObject* argument);   // context: tuple (substrate, cache)
bool QORFCommandUnload(BUXTCode code, void* context, BUXBObject* argument);   // context: the substrate
bool QORFCommandSave(BUXTCode code, void* context, BUXBObject* argument);     // context: the substrate

// Loads every manifesto of a file into the substrate with the path as the knowledge source. NO
// with the cause when the file cannot be opened or is not a regular file ("No such file or
// directory", "not a regular file"); NO with the substrate's error text when the load fails.
bool QORFLoadFile(DUVCReader* reader, DUVCSubstrate* substrate, BUXCString* path, BUXCString** error);
// Writes knowledge into a file: every elemental with no targets, else the targets in order (a
// string is a GUID, a symbol a label). The file is written beside the target and renamed over it
// only when every write succeeded, so a failed save leaves an existing file whole. A target that
// is not a regular file (after following links) is refused. NO with the file's failure cause in
// *error (BUXFFileErrorText) when the file could not be written, 0 there for other failures.
bool QORFSaveFile(DUVCSubstrate* substrate, BUXCString* path, BUXCObjectDeque* targets, int* error = nullptr);

// Submits a batch of load tasks, one per path (strings), after setting the batch's pending count
// to the number of tasks to run. For the command line's paths, a folder is kindled instead and a
// path where nothing exists prints "sorry, %s doesn't exists" and gets no task. Returns the batch (autoreleased),
// or nothing when it cannot be made ("sorry, out of memory.").
QORCBGTaskContext* QORFSubmitLoads(BUXCObjectDeque* paths, bool fromCommandLine);
