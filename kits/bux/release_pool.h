// Per-thread stacks of release pools: an object handed to the current pool is released once
// when the pool is drained (`sink`) or destroyed.
#pragma once

#include "bux/object.h"

class BUXCAutoreleasePool : public BUXBObject {
    BUX_CLASS(BUXCAutoreleasePool, BUXBObject)

public:
    // Appends the object to the pool; returns it, or nothing when a chunk cannot be allocated.
    BUXBObject* push(BUXBObject* object);
    // Releases every object pushed so far, newest chunk first and push order within a chunk.
    void sink();
    BUXBObject* autorelease() override;
    void dealloc() override;
    BUXCAutoreleasePool* init() override;

    // Installs the given pool (or nothing) as the calling thread's current one; returns the old.
    static BUXCAutoreleasePool* swapWith(BUXCAutoreleasePool* pool);
    // Pushes onto the calling thread's current pool; logs and gives nothing when there is none.
    // (The class form of `push`; see docs/architecture.md on name adaptations.)
    static BUXBObject* staticPush(BUXBObject* object);
    static BUXCAutoreleasePool* localPool();

    // Number of objects waiting in the pool (for tests and statistics).
    uint64_t pendingCount() const;

    // Start-up and exit hooks of the pool slot.
    static void startupHook();
    static void exitHook();

    // A chunk of pushed objects (public for the chunk cache of the pool's source file).
    struct Chunk;

protected:
    // An initialised pool counts its own way: releasing destroys it at once, whatever its count,
    // and retaining only logs.
    void customRelease() override;
    BUXBObject* customRetain() override;

private:
    Chunk* iHead = nullptr;
    BUXCAutoreleasePool* iPrevious = nullptr;
};
