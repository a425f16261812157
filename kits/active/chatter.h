// TUJCActiveChatter: finds peers on the local network. Every advertisement cycle it sends a
// small UDP datagram (the advertisement, with an optional payload from its delegate) to the
// broadcast address on its port, listens on that port for the advertisements of other hosts,
// keeps one peer record per host heard, and tells its delegate when a peer is first heard,
// changes its payload or comes back, and when a watched peer has been silent for too long.
// Everything runs on one listener thread of its own.
//
// Advertisement (little-endian): u32 packet number, u16 kind 15, u16 length (16 + payload size:
// the bytes after offset 8), u32 advertisement number, u32 reserved, f64 sending time in
// seconds, then at most 512 payload bytes. A datagram is used only when it is long enough for
// its header, of kind 15, not from one of this host's addresses, and its length field lies
// between 16 and the bytes that arrived.
#pragma once

#include <atomic>

#include "bux/channel.h"
#include "bux/data.h"
#include "bux/loop.h"
#include "bux/object_table.h"

class TUJCActiveScheduler;
class TUJCActiveChatter;

struct TUJTActiveChatterSetup {
    uint16_t mPortNum;
    uint32_t mRetries;    // kept, not read
    uint32_t mTimeout;    // kept, not read
    uint32_t mAdCycle;    // ms between advertisements and silence checks; 0 advertises once
    uint32_t mAdTimeout;  // ms of silence after which a peer counts as gone
};

enum : uint32_t {
    kTUJChatterHeaderSize = 24,
    kTUJChatterPayloadMax = 512,
    kTUJChatterBufferSize = kTUJChatterHeaderSize + kTUJChatterPayloadMax,
    kTUJChatterKind = 15,
    kTUJChatterHostIPs = 8,
};

// Checks a received datagram: long enough for its header, of the advertisement kind, and with a
// length field between 16 and the bytes that arrived. True with the payload's size.
bool TUJFChatterCheckDatagram(const uint8_t* datagram, uint64_t received, uint16_t* payloadSize);

// What a chatter asks and tells; every operation is called on the chatter's thread.
class TUJTActiveChatterDelegate {
public:
    // Before each advertisement: true allows it, with the payload (or null) left in *data.
    virtual bool chatter_mayPublishAdvertisement(TUJCActiveChatter* chatter, BUXCData** data) = 0;
    virtual void chatter_didPublishAdvertisement(TUJCActiveChatter* chatter, BUXCData* data) = 0;
    // A new peer, a changed payload, or a peer heard again after it counted as gone.
    virtual void chatter_didReceiveAdvertisement_fromHost(TUJCActiveChatter* chatter, BUXCData* data, uint32_t host) = 0;
    // A watched peer fell silent; false stops watching it.
    virtual bool chatter_didNotHearAdvertisementFromHost(TUJCActiveChatter* chatter, uint32_t host) = 0;
    // The delegate as an object, retained by the chatter.
    virtual BUXBObject* chatterDelegateObject() = 0;

protected:
    ~TUJTActiveChatterDelegate() = default;
};

// One host heard. Reads and writes are atomic.
class TUJCActiveChatterPeer : public BUXBObject {
    BUX_CLASS(TUJCActiveChatterPeer, BUXBObject)

public:
    uint32_t host() const { return iHost; }
    void setLast(double seconds) { iLast.store(seconds, std::memory_order_relaxed); }
    double last() const { return iLast.load(std::memory_order_relaxed); }
    uint32_t hash() const { return iHash.load(std::memory_order_relaxed); }
    void setGone(bool gone) { iGone.store(gone, std::memory_order_relaxed); }
    bool gone() const { return iGone.load(std::memory_order_relaxed); }
    void setCare(bool care) { iCare.store(care, std::memory_order_relaxed); }
    bool care() const { return iCare.load(std::memory_order_relaxed); }
    // The last payload, retained and handed to the current pool; null when none.
    BUXCData* data();
    // Retains the new data, releases the old, and takes its hash (0 for none).
    void setData(BUXCData* data);
    TUJCActiveChatterPeer* initWithHost(uint32_t host);
    static TUJCActiveChatterPeer* peerWithHost(uint32_t host);

private:
    uint32_t iHost = 0;
    std::atomic<double> iLast{0};
    BUXTRef<BUXCData> iData;  // guarded by the object lock
    std::atomic<uint32_t> iHash{0};
    std::atomic<bool> iGone{false};
    std::atomic<bool> iCare{true};
};

// A holder for one datagram with its source.
class TUJCActiveChatterPacket : public BUXBObject {
    BUX_CLASS(TUJCActiveChatterPacket, BUXBObject)

public:
    void setHost(uint32_t host) { iHost = host; }
    uint32_t host() const { return iHost; }
    void setSize(uint16_t size) { iSize = size; }
    uint16_t size() const { return iSize; }
    uint8_t* data() { return iData; }
    static TUJCActiveChatterPacket* packet();

private:
    uint32_t iHost = 0;
    uint8_t iData[kTUJChatterBufferSize] = {};
    uint16_t iSize = 0;
};

struct TUJTActiveChatterPrivate;

// The chatter's loop: sends, receives and keeps the peers, all on its own thread.
class TUJCActiveChatterWorker : public BUXBListener {
    BUX_CLASS(TUJCActiveChatterWorker, BUXBListener)

public:
    void onSignaledAt(int64_t at) override;
    void onTickedAt(int64_t at) override;
    void onTimedOutAt(int64_t) override {}
    void onFlashed_at(uint32_t, int64_t) override {}
    void onStopping() override;
    void onStarting() override;
    // A datagram from the host: the header's advertisement number and time (not used), the
    // payload size and bytes (null when none).
    void processAdvertisementFrom_withContext_and_bytesOfPayload(uint32_t host, const uint8_t* context, uint16_t size,
                                                                const uint8_t* payload);
    void performDiscovery();
    void checkForMissingPeers();
    bool sendAdvertisement();
    // The peer record of a host, or nothing (for tests and the chatter's owner).
    TUJCActiveChatterPeer* peerForHost(uint32_t host);
    void dealloc() override;
    TUJCActiveChatterWorker* initWithPrivate(TUJTActiveChatterPrivate* internals);

private:
    friend class TUJCActiveChatter;
    TUJTActiveChatterPrivate* iInternals = nullptr;
    BUXTRef<BUXCUDPSocket> iSocket;
    uint8_t iBuffer[kTUJChatterBufferSize] = {};
    uint32_t iIPArray[kTUJChatterHostIPs] = {};
    uint32_t iIPCount = 0;
    uint32_t iPacId = 1;
    uint32_t iAdvId = 1;
    BUXTRef<BUXCObjectTable> iPeers;
    BUXTIP4Endpoint iTarget{0xFFFFFFFFu, 0};  // where advertisements go: the broadcast address
};

class TUJCActiveChatter : public BUXBObject {
    BUX_CLASS(TUJCActiveChatter, BUXBObject)

public:
    // The chatter delivers nothing through a scheduler: both do nothing and answer false.
    bool coalesce_withCode_argument_sequentially_priority_on(BUXBObject* group, BUXTCode code, BUXBObject* argument,
                                                             bool sequentially, uint8_t priority, uint32_t host);
    bool schedule_withCode_argument_priority_on(BUXBObject* identifier, BUXTCode code, BUXBObject* argument,
                                                uint8_t priority, uint32_t host);
    TUJTActiveChatterDelegate* delegate();
    // Retains the new delegate and releases the old one (null clears it).
    void setDelegate(TUJTActiveChatterDelegate* delegate);
    // The loop that sends and listens.
    TUJCActiveChatterWorker* worker();
    void dealloc() override;
    // Copies the setup, retains the scheduler, and starts the worker's thread (whose first
    // discovery sends the first advertisement).
    TUJCActiveChatter* initWithSetup_andScheduler(const TUJTActiveChatterSetup* setup, TUJCActiveScheduler* scheduler);
    // As initWithSetup_andScheduler, with advertisements sent to `target` instead of the
    // broadcast address (a host that must keep them on one network, such as a test on loopback).
    TUJCActiveChatter* initWithSetup_scheduler_andTarget(const TUJTActiveChatterSetup* setup,
                                                         TUJCActiveScheduler* scheduler, BUXTIP4Endpoint target);
    static TUJCActiveChatter* chatterWithSetup_andScheduler(const TUJTActiveChatterSetup* setup,
                                                            TUJCActiveScheduler* scheduler);

private:
    friend class TUJCActiveChatterWorker;
    TUJTActiveChatterPrivate* iInternals = nullptr;
};
