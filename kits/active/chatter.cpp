/*
 * Runs the advertising, listening and peer tracking behind a chatter. The chatter builds a private
 * record and a worker that points back to it, then starts the worker's thread; from there ticks
 * send advertisements and look for silent peers, while socket signals feed received datagrams into
 * the peer table. The delegate is the state that callers may change while the thread runs, so the
 * worker takes it with a reference under the chatter's lock and calls it with the lock released.
 * The record has to outlive the thread, which is why teardown joins the worker first.
 */
#include "active/chatter.h"

#include <cstring>

#include "active/scheduler.h"
#include "bux/hash.h"
#include "bux/log.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"

BUX_IMPLEMENT_CLASS(TUJCActiveChatterPeer);
BUX_IMPLEMENT_CLASS(TUJCActiveChatterPacket);
BUX_IMPLEMENT_CLASS(TUJCActiveChatterWorker);
BUX_IMPLEMENT_CLASS(TUJCActiveChatter);

struct TUJTActiveChatterPrivate {
    // Not retained: the chatter owns this record, and a reference back would keep the chatter
    // alive for good.
    TUJCActiveChatter* mOwner = nullptr;
    BUXTRef<TUJCActiveScheduler> mScheduler;
    // Filled in before the worker starts and not changed afterwards, so the worker reads it
    // without a lock.
    TUJTActiveChatterSetup mSetup{};
    BUXTRef<TUJCActiveChatterWorker> mWorker;
    // Changed and read under the owner's lock.
    TUJTActiveChatterDelegate* mDelegate = nullptr;
    BUXTRef<BUXBObject> mDelegateObject;
};

namespace {

constexpr uint32_t kPeerTableCapacity = 8;
constexpr uint32_t kLengthOffset = 8;  // the length field counts the bytes from here on
constexpr uint32_t kLengthMin = kTUJChatterHeaderSize - kLengthOffset;

// Writes the low `width` bytes, lowest first, whatever the byte order of the machine: a length of
// 316 (0x013C) in two bytes becomes 3C 01.
void putLE(uint8_t* at, uint64_t value, int width) {
    for (int i = 0; i < width; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLE(const uint8_t* at, int width) {
    uint64_t value = 0;
    // The cast comes before the shift because a byte promoted to int could not be shifted by 32 or
    // more.
    for (int i = 0; i < width; i++) value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

// Wraps from 4294967295 to 1, so 0 is not used as a number.
uint32_t nextId(uint32_t id) { return id == UINT32_MAX ? 1 : id + 1; }

// The delegate and a reference that keeps it while it is called.
struct HeldDelegate {
    TUJTActiveChatterDelegate* delegate = nullptr;
    BUXTRef<BUXBObject> object;
};

// Copies pointer and reference under one lock so that they belong together. If setDelegate
// replaces the delegate meanwhile, the old one stays alive until the call in progress ends, and
// may thus still hear one last call.
HeldDelegate takeDelegate(TUJTActiveChatterPrivate* internals) {
    BUXTObjectLockGuard guard(internals->mOwner);
    return HeldDelegate{internals->mDelegate, internals->mDelegateObject};
}

}  // namespace

// =============================================================================================
// TUJCActiveChatterPeer

BUXCData* TUJCActiveChatterPeer::data() {
    BUXTObjectLockGuard guard(this);
    // Retained while the lock is held, so a setData on another thread cannot free the data before
    // the caller has it.
    return iData ? static_cast<BUXCData*>(iData->retain()->autorelease()) : nullptr;
}

void TUJCActiveChatterPeer::setData(BUXCData* data) {
    BUXTObjectLockGuard guard(this);
    iData = BUXTRef<BUXCData>::retain(data);
    iHash.store(data ? data->hashCode() : 0, std::memory_order_relaxed);
}

TUJCActiveChatterPeer* TUJCActiveChatterPeer::initWithHost(uint32_t host) {
    if (!BUXBObject::init()) return nullptr;
    iHost = host;
    iLast.store(BUXFNowInS(), std::memory_order_relaxed);
    iCare.store(true, std::memory_order_relaxed);
    return this;
}

TUJCActiveChatterPeer* TUJCActiveChatterPeer::peerWithHost(uint32_t host) {
    TUJCActiveChatterPeer* peer = alloc();
    return peer ? BUXFAutorelease(peer->initWithHost(host)) : nullptr;
}

TUJCActiveChatterPacket* TUJCActiveChatterPacket::packet() { return BUXFAutorelease(new_()); }

// =============================================================================================
// TUJCActiveChatterWorker

TUJCActiveChatterWorker* TUJCActiveChatterWorker::initWithPrivate(TUJTActiveChatterPrivate* internals) {
    if (!BUXBListener::init()) return nullptr;
    iInternals = internals;
    BUXCUDPSocket* socket = BUXCUDPSocket::alloc();
    iSocket = BUXTRef<BUXCUDPSocket>::adopt(socket ? socket->initWithPort(internals->mSetup.mPortNum) : nullptr);
    BUXCObjectTable* table = BUXCObjectTable::alloc();
    iPeers = BUXTRef<BUXCObjectTable>::adopt(table ? table->initWithCapacity(kPeerTableCapacity) : nullptr);
    iTarget.mPort = internals->mSetup.mPortNum;
    if (!iSocket || !iPeers) {
        release();
        return nullptr;
    }
    return this;
}

void TUJCActiveChatterWorker::dealloc() {
    iSocket = nullptr;
    iPeers = nullptr;
    super::dealloc();
}

void TUJCActiveChatterWorker::onStarting() {
    attachSignal(iSocket);
    // With a cycle of 0 no tick is set, so the discovery below is the only one and silent peers
    // are not looked for.
    if (iInternals->mSetup.mAdCycle) setTick(iInternals->mSetup.mAdCycle);
    performDiscovery();
}

void TUJCActiveChatterWorker::onStopping() {
    detachSignal();
    setTick(0);
}

void TUJCActiveChatterWorker::onTickedAt(int64_t) {
    performDiscovery();
    checkForMissingPeers();
}

void TUJCActiveChatterWorker::performDiscovery() {
    uint32_t count = BUXFNetworkGetAllHostIPs(iIPArray, kTUJChatterHostIPs);
    // Read afresh at each discovery, so a changed address is picked up by the next tick. The clamp
    // keeps the loop in onSignaledAt within the array's 8 entries.
    iIPCount = count < kTUJChatterHostIPs ? count : kTUJChatterHostIPs;
    if (!sendAdvertisement()) BUXFLog("TUJCActiveChatterWorker : failed to send advertisement");
}

bool TUJCActiveChatterWorker::sendAdvertisement() {
    HeldDelegate held = takeDelegate(iInternals);
    BUXTRef<BUXCData> payload;
    if (held.delegate) {
        BUXCData* data = nullptr;
        // A refusal by the delegate counts as success: nothing is sent, the numbers stay as they
        // are and no failure is logged. Without a delegate an advertisement with no payload goes
        // out.
        if (!held.delegate->chatter_mayPublishAdvertisement(iInternals->mOwner, &data)) return true;
        payload = BUXTRef<BUXCData>::retain(data);
    }
    uint64_t size = payload ? payload->length() : 0;
    if (size > kTUJChatterPayloadMax) {
        BUXFLog("TUJCActiveChatterWorker : advertisement data must be no bigger than %u bytes", kTUJChatterPayloadMax);
        return false;
    }
    // A payload of 100 bytes gives length 116 and a datagram of 124. The largest, 512, gives 528
    // and 536, which exactly fills iBuffer.
    uint32_t length = kLengthMin + static_cast<uint32_t>(size);
    putLE(iBuffer, iPacId, 4);
    putLE(iBuffer + 4, kTUJChatterKind, 2);
    putLE(iBuffer + 6, length, 2);
    putLE(iBuffer + 8, iAdvId, 4);
    putLE(iBuffer + 12, 0, 4);
    double now = BUXFNowInS();
    uint64_t bits;
    memcpy(&bits, &now, sizeof(bits));
    putLE(iBuffer + 16, bits, 8);
    if (size) memcpy(iBuffer + kTUJChatterHeaderSize, payload->bytes(), static_cast<size_t>(size));
    uint64_t total = length + kLengthOffset;
    // A short send counts as a failure and leaves both numbers unchanged, so the next attempt uses
    // them again.
    if (iSocket->send_bytesFrom_target(total, iBuffer, iTarget) < total) return false;
    iPacId = nextId(iPacId);
    iAdvId = nextId(iAdvId);
    if (held.delegate) held.delegate->chatter_didPublishAdvertisement(iInternals->mOwner, payload);
    return true;
}

bool TUJFChatterCheckDatagram(const uint8_t* datagram, uint64_t received, uint16_t* payloadSize) {
    // The size test comes first, so the fields at offsets 4 and 6 are read only when they have
    // arrived.
    if (!datagram || received < kTUJChatterHeaderSize || getLE(datagram + 4, 2) != kTUJChatterKind) return false;
    uint32_t length = static_cast<uint32_t>(getLE(datagram + 6, 2));
    // The length field must cover the header and no more than what arrived.
    if (length < kLengthMin || length + kLengthOffset > received) return false;
    // With 124 bytes received and length 116, the payload size is 100. Bytes beyond the stated
    // length are ignored, and on failure *payloadSize is left untouched.
    if (payloadSize) *payloadSize = static_cast<uint16_t>(length - kLengthMin);
    return true;
}

void TUJCActiveChatterWorker::onSignaledAt(int64_t) {
    BUXTIP4Endpoint source{};
    uint64_t received = iSocket->recv_bytesInto_source(sizeof(iBuffer), iBuffer, &source);
    uint16_t size = 0;
    if (!TUJFChatterCheckDatagram(iBuffer, received, &size)) return;
    // A broadcast can come back to its sender, so datagrams from this host's own addresses are
    // dropped before they create a peer.
    for (uint32_t i = 0; i < iIPCount; i++) {
        if (iIPArray[i] == source.mHost) return;
    }
    processAdvertisementFrom_withContext_and_bytesOfPayload(source.mHost, iBuffer + 8, size,
                                                            size ? iBuffer + kTUJChatterHeaderSize : nullptr);
}

void TUJCActiveChatterWorker::processAdvertisementFrom_withContext_and_bytesOfPayload(uint32_t host, const uint8_t*,
                                                                                     uint16_t size,
                                                                                     const uint8_t* payload) {
    HeldDelegate held = takeDelegate(iInternals);
    bool hasPayload = payload && size;
    // Peers are keyed by address alone; the source port plays no part.
    auto* peer = static_cast<TUJCActiveChatterPeer*>(iPeers->fetchForKey(host));
    if (peer) {
        // Read before the flag is cleared below, because a return from silence is reported even
        // when the payload is the same.
        bool wasGone = peer->gone();
        peer->setLast(BUXFNowInS());
        peer->setGone(false);
        bool hadPayload = peer->data() != nullptr;
        // Three cases count as a change: a first payload, one with a different hash, and a payload
        // that is no longer sent. The hash test relies on BUXCData::hashCode and
        // BUXFComputeHashcode32 agreeing for the same bytes.
        bool changed = (hasPayload && !hadPayload) || (hasPayload && BUXFComputeHashcode32(payload, size) != peer->hash()) ||
                       (!hasPayload && hadPayload);
        if (changed) peer->setData(hasPayload ? BUXCData::dataWithBytes_length(payload, size) : nullptr);
        if ((changed || wasGone) && held.delegate) {
            held.delegate->chatter_didReceiveAdvertisement_fromHost(iInternals->mOwner, peer->data(), host);
        }
        return;
    }
    BUXCData* data = hasPayload ? BUXCData::dataWithBytes_length(payload, size) : nullptr;
    peer = TUJCActiveChatterPeer::peerWithHost(host);
    if (!peer) return;
    peer->setData(data);
    // If the record cannot be stored the delegate is not told, so the host's next advertisement is
    // treated as a first one again.
    if (iPeers->store_forKey(peer, host) != kBUXStatusOK) return;
    if (held.delegate) held.delegate->chatter_didReceiveAdvertisement_fromHost(iInternals->mOwner, data, host);
}

void TUJCActiveChatterWorker::checkForMissingPeers() {
    HeldDelegate held = takeDelegate(iInternals);
    double now = BUXFNowInS();
    // Milliseconds to seconds: 1500 becomes 1.5. A peer silent for exactly the limit still counts
    // as present.
    float limit = static_cast<float>(iInternals->mSetup.mAdTimeout) / 1000.0f;
    for (uint64_t i = 0; i < iPeers->count(); i++) {
        auto* peer = static_cast<TUJCActiveChatterPeer*>(iPeers->fetchAtIndex(i));
        // Skipping peers already gone means one notice per silence. Their records stay in the
        // table, which is how a return is recognised.
        if (!peer->care() || peer->gone()) continue;
        if (now - peer->last() <= limit) continue;
        peer->setGone(true);
        // After a false answer the peer is skipped by later checks, even once it is heard again,
        // as nothing here sets the flag back. Without a delegate the peer stays watched.
        if (held.delegate) peer->setCare(held.delegate->chatter_didNotHearAdvertisementFromHost(iInternals->mOwner, peer->host()));
    }
}

TUJCActiveChatterPeer* TUJCActiveChatterWorker::peerForHost(uint32_t host) {
    return static_cast<TUJCActiveChatterPeer*>(iPeers->fetchForKey(host));
}

// =============================================================================================
// TUJCActiveChatter

bool TUJCActiveChatter::coalesce_withCode_argument_sequentially_priority_on(BUXBObject*, BUXTCode, BUXBObject*, bool,
                                                                           uint8_t, uint32_t) {
    return false;
}

bool TUJCActiveChatter::schedule_withCode_argument_priority_on(BUXBObject*, BUXTCode, BUXBObject*, uint8_t, uint32_t) {
    return false;
}

TUJTActiveChatterDelegate* TUJCActiveChatter::delegate() {
    BUXTObjectLockGuard guard(this);
    return iInternals ? iInternals->mDelegate : nullptr;
}

void TUJCActiveChatter::setDelegate(TUJTActiveChatterDelegate* delegate) {
    BUXTRef<BUXBObject> old;  // released outside the lock
    BUXTObjectLockGuard guard(this);
    if (!iInternals) return;
    // This copy keeps the old object alive through the assignment below. Since `old` is declared
    // before the guard it is destroyed after it, so the old delegate's cleanup cannot run under
    // the lock.
    old = iInternals->mDelegateObject;
    iInternals->mDelegate = delegate;
    iInternals->mDelegateObject = BUXTRef<BUXBObject>::retain(delegate ? delegate->chatterDelegateObject() : nullptr);
}

// The pointer is borrowed: the chatter keeps the reference, so it is good only while the chatter
// lives.
TUJCActiveChatterWorker* TUJCActiveChatter::worker() { return iInternals ? iInternals->mWorker.get() : nullptr; }

void TUJCActiveChatter::dealloc() {
    if (iInternals) {
        // The worker's thread uses iInternals through a plain pointer, so it must have ended
        // before the record is deleted.
        if (iInternals->mWorker) iInternals->mWorker->stopAndJoin();
        delete iInternals;
        iInternals = nullptr;
    }
    super::dealloc();
}

TUJCActiveChatter* TUJCActiveChatter::initWithSetup_scheduler_andTarget(const TUJTActiveChatterSetup* setup,
                                                                        TUJCActiveScheduler* scheduler,
                                                                        BUXTIP4Endpoint target) {
    if (!BUXBObject::init()) return nullptr;
    if (!setup) {
        release();
        return nullptr;
    }
    iInternals = new (std::nothrow) TUJTActiveChatterPrivate();
    if (!iInternals) {
        release();
        return nullptr;
    }
    iInternals->mOwner = this;
    iInternals->mScheduler = BUXTRef<TUJCActiveScheduler>::retain(scheduler);
    iInternals->mSetup = *setup;
    TUJCActiveChatterWorker* worker = TUJCActiveChatterWorker::alloc();
    // The worker reads its port from the setup while it initialises, so the record must be filled
    // in by now.
    iInternals->mWorker = BUXTRef<TUJCActiveChatterWorker>::adopt(worker ? worker->initWithPrivate(iInternals) : nullptr);
    if (!iInternals->mWorker) {
        release();
        return nullptr;
    }
    // Set before start(), because the new thread sends its first advertisement as soon as it runs
    // onStarting.
    iInternals->mWorker->iTarget = target;
    if (!iInternals->mWorker->start()) {
        release();
        return nullptr;
    }
    return this;
}

TUJCActiveChatter* TUJCActiveChatter::initWithSetup_andScheduler(const TUJTActiveChatterSetup* setup,
                                                                 TUJCActiveScheduler* scheduler) {
    // A null setup gets port 0 only to get past this line; the call below then rejects it and
    // returns null.
    uint16_t port = setup ? setup->mPortNum : 0;
    return initWithSetup_scheduler_andTarget(setup, scheduler, BUXTIP4Endpoint{0xFFFFFFFFu, port});
}

TUJCActiveChatter* TUJCActiveChatter::chatterWithSetup_andScheduler(const TUJTActiveChatterSetup* setup,
                                                                    TUJCActiveScheduler* scheduler) {
    TUJCActiveChatter* chatter = alloc();
    return chatter ? BUXFAutorelease(chatter->initWithSetup_andScheduler(setup, scheduler)) : nullptr;
}
