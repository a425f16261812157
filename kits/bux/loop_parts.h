// Pieces shared by the loop threads that take 16-byte command records (service, looper,
// conductor): reading whole records from a non-blocking pipe, writing one record, the slots of
// attached signal channels and tickers, and the two ways other threads hand them messages
// (posted into a list, sent through works and awaited).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "bux/channel.h"
#include "bux/list.h"
#include "bux/message.h"
#include "bux/ticker.h"
#include "bux/works.h"

// A command record as it travels through a loop's pipe, in the machine's byte order. The
// reserved word is neither set by writers nor read by the loops.
struct BUXTLoopCommand {
    uint32_t mCommand;
    uint32_t mReserved;
    uint64_t mArgument;
};
static_assert(sizeof(BUXTLoopCommand) == 16, "a loop command record is 16 bytes");

// Readable as poll reports it for command pipes and channels.
constexpr short kBUXLoopReadable = POLLIN | POLLPRI;

// Reads whole records of `size` bytes from a non-blocking descriptor until a read returns
// nothing, calling serve(record) for each. Writers put whole records in with one write each,
// so a read that ends inside a record leaves its rest for the next read.
template <size_t size, class F>
void BUXFLoopReadRecords(int fd, F serve) {
    uint8_t buffer[64 * size];
    size_t held = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer + held, sizeof(buffer) - held);
        if (n <= 0) break;
        held += static_cast<size_t>(n);
        size_t used = 0;
        for (; held - used >= size; used += size) serve(buffer + used);
        held -= used;
        if (held) memmove(buffer, buffer + used, held);
    }
}

// One write of a whole command record; true when it went in.
bool BUXFLoopWriteCommand(BUXCPipe* pipe, uint32_t command, uint64_t argument);

// The next object of a works, passing over the entries that `dequeue` drops (queued twice, or
// resolved or withdrawn while queued), so that one of them never ends a drain early.
BUXBObject* BUXFLoopNextWorksItem(BUXCObjectWorks* works);

// Hands a message to a loop through its send works and waits until the loop has resolved it
// (true), without limit or at most ms. The send command is written when the works go to one
// entry; registering and deciding to write form one step under the works' lock, so that of two
// concurrent senders exactly one writes it. A message not delivered in time is withdrawn.
bool BUXFLoopSendMessage(BUXCObjectWorks* works, BUXCPipe* pipe, uint32_t command, BUXCMessage* message, bool timed,
                         uint32_t ms);

// Appends an entry to a loop's post list under the owner's lock and writes the post command
// when the list has just gone to one entry; an entry whose command cannot be written is taken
// back, so that the next poster writes it.
bool BUXFLoopPost(BUXBObject* owner, BUXCObjectList* posts, BUXCPipe* pipe, uint32_t command, BUXBObject* entry);

// Takes the head of a loop's post list (retained) under the owner's lock; nothing when empty.
BUXTRef<BUXBObject> BUXFLoopTakePost(BUXBObject* owner, BUXCObjectList* posts);

// A post entry: the message and a second object (an invocation or a sender), or the message
// alone. Nothing when it cannot be made.
BUXTRef<BUXBObject> BUXFLoopPostEntry(BUXCMessage* message, BUXBObject* second);

// Delivers the message of a post entry whose second element is an invocation: an invocation
// without an object gets the message's payload (or the message); `deliver` runs, then the
// invocation. Other entries are handed to `deliver` with their second element.
template <class F>
void BUXFLoopDeliverPostEntry(BUXBObject* entry, F deliver);

// Signal channels attached to a loop, each polled for its read flags.
template <uint32_t N>
struct BUXTLoopChannels {
    struct Slot {
        BUXTRef<BUXBObject> mChannel;
        uint32_t mUid = 0;
        int mFD = -1;
        int16_t mEvents = 0;
    };
    Slot mSlots[N];
    bool mChanged = true;

    // Takes the first free slot; the same channel may take two.
    bool attach(BUXTSignaling* channel, uint32_t uid) {
        if (!channel) return false;
        for (Slot& slot : mSlots) {
            if (slot.mChannel) continue;
            slot.mChannel.reset(channel->signalingObject());
            slot.mUid = uid;
            slot.mFD = channel->recvFD();
            int32_t flags = channel->recvFlags();
            slot.mEvents = static_cast<int16_t>(flags ? flags : POLLIN);
            mChanged = true;
            return true;
        }
        return false;
    }
    // Empties the first slot holding the channel.
    bool detach(BUXTSignaling* channel) {
        if (!channel) return false;
        BUXBObject* object = channel->signalingObject();
        for (Slot& slot : mSlots) {
            if (slot.mChannel.get() != object) continue;
            slot = Slot();
            mChanged = true;
            return true;
        }
        return false;
    }
    void detachAll() {
        for (Slot& slot : mSlots) slot = Slot();
        mChanged = true;
    }
    // Refills the poll entries from `first` on with the attached channels when they changed;
    // returns the entry count.
    nfds_t fill(struct pollfd* entries, uint32_t* uids, nfds_t first, nfds_t count) {
        if (!mChanged) return count;
        count = first;
        for (const Slot& slot : mSlots) {
            if (!slot.mChannel) continue;
            uids[count - first] = slot.mUid;
            entries[count++] = {slot.mFD, slot.mEvents, 0};
        }
        mChanged = false;
        return count;
    }
};

// The poll set of a loop: its command pipe, its tick pipe and its attached channels.
template <uint32_t N>
struct BUXTLoopPoll {
    struct pollfd mEntries[2 + N];
    uint32_t mUids[N];
    nfds_t mCount = 2;

    void begin(int commandFD, int tickFD, BUXTLoopChannels<N>* channels) {
        mEntries[0] = {commandFD, kBUXLoopReadable, 0};
        mEntries[1] = {tickFD, kBUXLoopReadable, 0};
        mCount = 2;
        channels->mChanged = true;
    }
    // One poll, refilled first when the channels changed; ms 0 waits without limit. True when
    // something is ready (false also when the poll failed).
    bool wait(BUXTLoopChannels<N>* channels, uint32_t ms) {
        mCount = channels->fill(mEntries, mUids, 2, mCount);
        for (nfds_t i = 0; i < mCount; i++) mEntries[i].revents = 0;
        int timeout = ms == 0 ? -1 : (ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms));
        return poll(mEntries, mCount, timeout) > 0;
    }
    // Calls signaled(uid) for every readable channel; true when there was one.
    template <class F>
    bool forReadyChannels(F signaled) const {
        bool fired = false;
        for (nfds_t i = 2; i < mCount; i++) {
            if (!(mEntries[i].revents & kBUXLoopReadable)) continue;
            fired = true;
            signaled(mUids[i - 2]);
        }
        return fired;
    }
    bool commandsReady() const { return mEntries[0].revents & kBUXLoopReadable; }
    bool ticksReady() const { return mEntries[1].revents & kBUXLoopReadable; }
};

// Drains the current thread's release pool, as a loop does after every wake-up.
void BUXFLoopDrainPool();

// Tickers attached to a loop, each writing its uid into the loop's tick pipe.
template <uint32_t N>
struct BUXTLoopTickers {
    BUXTRef<BUXCTicker> mSlots[N];

    // True also when the ticker is attached already; false for null and when all slots are taken.
    bool attach(BUXCTicker* ticker, BUXCPipe* pipe) {
        if (!ticker) return false;
        BUXTRef<BUXCTicker>* free = nullptr;
        for (BUXTRef<BUXCTicker>& slot : mSlots) {
            if (slot.get() == ticker) return true;
            if (!slot && !free) free = &slot;
        }
        if (!free) return false;
        free->reset(ticker);
        ticker->setPipe(pipe);
        return true;
    }
    bool detach(BUXCTicker* ticker) {
        if (!ticker) return false;
        for (BUXTRef<BUXCTicker>& slot : mSlots) {
            if (slot.get() != ticker) continue;
            ticker->setPipe(nullptr);
            slot = nullptr;
            return true;
        }
        return false;
    }
    void detachAll() {
        for (BUXTRef<BUXCTicker>& slot : mSlots) {
            if (!slot) continue;
            slot->setPipe(nullptr);
            slot = nullptr;
        }
    }
};

// --- inline definitions ---

#include "bux/invocation.h"
#include "bux/tuple.h"

template <class F>
void BUXFLoopDeliverPostEntry(BUXBObject* entry, F deliver) {
    auto* tuple = static_cast<BUXCObjectTuple*>(entry);
    auto* message = static_cast<BUXCMessage*>(tuple->fetchAtIndex(0));
    BUXBObject* second = tuple->fetchAtIndex(1);
    BUXCInvocation* invocation = second && second->isSubclassOfClass(BUXCInvocation::staticClass())
                                     ? static_cast<BUXCInvocation*>(second)
                                     : nullptr;
    if (!invocation) {
        deliver(message, second);
        return;
    }
    if (!invocation->hasObject()) {
        BUXBObject* payload = message->payload();
        invocation->setObject(payload ? payload : message);
    }
    deliver(message, nullptr);
    invocation->invoke();
}
