// The chatter on loopback only: its advertisements go to a test socket on 127.0.0.1 instead of
// the broadcast address, and the "peers" are test sockets on 127.0.0.2, which is not one of this
// host's interface addresses.
#include "active/chatter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bux/release_pool.h"
#include "../bux/thread_support.h"

namespace {

using namespace threaded;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kPeerHost = 0x7F000002;

// The test sockets bind port 0, which lets the system choose, so the real port has to be read back
// with getsockname. It is returned in host byte order.
uint16_t boundPort(int fd) {
    struct sockaddr_in address;
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A port that was free a moment ago.
uint16_t freePort() {
    // Binding port 0 makes the system pick an unused port; the probe is released before returning
    // so that the chatter can bind the same number.
    BUXCUDPSocket* probe = BUXCUDPSocket::alloc()->initWithPort_andHost(0, kLoopback);
    uint16_t port = boundPort(probe->recvFD());
    probe->release();
    return port;
}

// True only when something can be read; a timeout (0) and a poll error (-1) both give false.
bool readable(int fd, int ms) {
    struct pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, ms) > 0;
}

// Turns each callback into a line of text. Callbacks come on the chatter's worker thread while the
// test thread reads, so events is touched only under the mutex. The test assigns payload without
// the lock, and does so only once the worker's thread has ended.
class RecordingDelegate : public BUXBObject, public TUJTActiveChatterDelegate {
    BUX_CLASS(RecordingDelegate, BUXBObject)

public:
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<uint8_t> payload;  // what the next advertisements carry
    std::atomic<bool> allow{true};
    std::atomic<bool> keepWatching{true};

    void add(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    size_t count(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }

    bool chatter_mayPublishAdvertisement(TUJCActiveChatter*, BUXCData** data) override {
        std::lock_guard<std::mutex> guard(mutex);
        // With an empty payload *data is left as the caller set it, and the advertisement goes out
        // as a bare header.
        if (!payload.empty()) *data = BUXCData::dataWithBytes_length(payload.data(), payload.size());
        return allow;
    }
    void chatter_didPublishAdvertisement(TUJCActiveChatter*, BUXCData* data) override {
        add("published " + std::to_string(data ? data->length() : 0));
    }
    void chatter_didReceiveAdvertisement_fromHost(TUJCActiveChatter*, BUXCData* data, uint32_t host) override {
        // A missing payload is written as "null", which keeps it apart from data of length zero. A
        // host other than the peer adds a suffix, so the exact comparisons in the tests would fail
        // on it.
        std::string text = data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : "null";
        add("received " + text + (host == kPeerHost ? "" : " from elsewhere"));
    }
    bool chatter_didNotHearAdvertisementFromHost(TUJCActiveChatter*, uint32_t host) override {
        add(host == kPeerHost ? "silent" : "silent elsewhere");
        // The answer decides whether the chatter goes on watching this host for silence.
        return keepWatching;
    }
    BUXBObject* chatterDelegateObject() override { return this; }
};
BUX_IMPLEMENT_CLASS(RecordingDelegate);

// An advertisement as a peer would send it.
std::vector<uint8_t> advertisement(const std::string& payload, int lengthDelta = 0) {
    // The header takes 24 bytes: packet number at 0, kind at 4, length at 6, a second number at 8,
    // and zeros from 12 on. The payload follows at 24.
    std::vector<uint8_t> d(24 + payload.size());
    uint32_t packet = 1, number = 1;
    // The length field leaves out the first 8 bytes: payload "a" gives 17 in a datagram of 25.
    // lengthDelta falsifies the field only, never the bytes sent.
    uint16_t kind = 15, length = static_cast<uint16_t>(16 + payload.size() + lengthDelta);
    memcpy(&d[0], &packet, 4);
    memcpy(&d[4], &kind, 2);
    memcpy(&d[6], &length, 2);
    memcpy(&d[8], &number, 4);
    memcpy(d.data() + 24, payload.data(), payload.size());
    return d;
}

struct ChatterTest : ::testing::Test {
    RecordingDelegate* delegate = RecordingDelegate::new_();
    BUXCUDPSocket* listener = BUXCUDPSocket::alloc()->initWithPort_andHost(0, kLoopback);  // gets advertisements
    BUXCUDPSocket* peer = BUXCUDPSocket::alloc()->initWithPort_andHost(0, kPeerHost);      // sends them
    TUJCActiveChatter* chatter = nullptr;
    TUJTActiveChatterSetup setup{};

    void start(uint32_t cycle, uint32_t timeout) {
        // A fresh port for each test; sendFromPeer later reads it from setup, so start must run
        // first.
        setup = {freePort(), 0, 0, cycle, timeout};
        chatter = TUJCActiveChatter::alloc()->initWithSetup_scheduler_andTarget(
            &setup, nullptr, BUXTIP4Endpoint{kLoopback, boundPort(listener->recvFD())});
        ASSERT_NE(chatter, nullptr);
        // The worker may send its first advertisement before this line, so that one can pass
        // without the delegate being asked or told.
        chatter->setDelegate(delegate);
    }
    void TearDown() override {
        // The chatter goes before the delegate it calls back. It is null when start never ran or
        // failed.
        if (chatter) chatter->release();
        listener->release();
        peer->release();
        delegate->release();
    }
    // The next advertisement the chatter sent, or nothing within the time.
    std::vector<uint8_t> nextAdvertisement(int ms = 5000) {
        if (!readable(listener->recvFD(), ms)) return {};
        uint8_t buffer[1024];
        BUXTIP4Endpoint source{};
        uint64_t n = listener->recv_bytesInto_source(sizeof(buffer), buffer, &source);
        return std::vector<uint8_t>(buffer, buffer + n);
    }
    void sendFromPeer(const std::vector<uint8_t>& datagram) {
        ASSERT_EQ(peer->send_bytesFrom_target(datagram.size(), datagram.data(), BUXTIP4Endpoint{kLoopback, setup.mPortNum}),
                  datagram.size());
    }
};

uint32_t field32(const std::vector<uint8_t>& d, size_t at) {
    uint32_t v;
    // Copied because the field may be unaligned in the buffer; at + 4 must lie within the
    // datagram.
    memcpy(&v, &d[at], 4);
    return v;
}
uint16_t field16(const std::vector<uint8_t>& d, size_t at) {
    uint16_t v;
    memcpy(&v, &d[at], 2);
    return v;
}

TEST_F(ChatterTest, AdvertisementLayoutAndCounters) {
    start(0, 1000);  // advertises once, at start, before the delegate may be set
    std::vector<uint8_t> first = nextAdvertisement();
    // No payload, so the header alone: 24 bytes, with 16 in the length field.
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(field32(first, 0), 1u);
    EXPECT_EQ(field16(first, 4), 15u);
    EXPECT_EQ(field16(first, 6), 16u);
    EXPECT_EQ(field32(first, 8), 1u);

    TUJCActiveChatterWorker* worker = chatter->worker();
    // The next sends run on this thread, with the worker's own thread ended.
    worker->stopAndJoin();
    delegate->payload.assign(100, 'p');
    EXPECT_TRUE(worker->sendAdvertisement());
    std::vector<uint8_t> second = nextAdvertisement();
    // 24 + 100 bytes in all, and 16 + 100 in the length field.
    ASSERT_EQ(second.size(), 124u);
    EXPECT_EQ(field16(second, 6), 116u);
    EXPECT_EQ(field32(second, 0), 2u);

    delegate->allow = false;  // suppressed, yet a success, and the numbers do not move
    EXPECT_TRUE(worker->sendAdvertisement());
    EXPECT_TRUE(nextAdvertisement(200).empty());
    delegate->allow = true;
    delegate->payload.assign(513, 'x');
    // 513 bytes of payload are refused with false, unlike the suppressed send above, which returns
    // true.
    EXPECT_FALSE(worker->sendAdvertisement());
    EXPECT_TRUE(nextAdvertisement(200).empty());
    delegate->payload.clear();
    EXPECT_TRUE(worker->sendAdvertisement());
    // The two sends so far took 1 and 2; neither the suppressed nor the refused one used up a
    // number, so this is 3.
    EXPECT_EQ(field32(nextAdvertisement(), 0), 3u);
    EXPECT_EQ(delegate->count("published 100"), 1u);
}

TEST_F(ChatterTest, PeersAreReportedWhenNewChangedOrBack) {
    start(0, 1000);
    ASSERT_FALSE(nextAdvertisement().empty());
    sendFromPeer(advertisement("a"));
    sendFromPeer(advertisement("a"));  // the same payload again: not reported
    sendFromPeer(advertisement("bb"));
    sendFromPeer(advertisement(""));   // the payload went away: reported with none
    // Damaged datagrams are dropped: a length beyond what arrived, below the header, another kind.
    sendFromPeer(advertisement("zz", 5));
    // The one before claims 16 + 2 + 5 = 23 where 18 arrived; this one claims 15, less than the 16
    // that an empty payload has.
    sendFromPeer(advertisement("zz", -3));
    std::vector<uint8_t> other = advertisement("zz");
    // Byte 4 is the low byte of the kind on a little-endian host, which turns 15 into 14.
    other[4] = 14;
    sendFromPeer(other);
    // A valid datagram sent last acts as a marker: had a damaged one been accepted, its "zz" would
    // be reported ahead of "c".
    sendFromPeer(advertisement("c"));
    // Keeps only the received lines, since when published or silent lines appear depends on
    // timing.
    auto received = [&] {
        std::vector<std::string> events = delegate->snapshot();
        events.erase(std::remove_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("received", 0) != 0; }),
                     events.end());
        return events;
    };
    ASSERT_TRUE(waitFor([&] { return received().size() >= 4; }));
    EXPECT_EQ(received(), (std::vector<std::string>{"received a", "received bb", "received null", "received c"}));
}

TEST_F(ChatterTest, SilentPeerIsReportedOnceAndAgainWhenBack) {
    start(40, 100);
    sendFromPeer(advertisement("a"));
    ASSERT_TRUE(waitFor([&] { return delegate->count("silent") == 1; }));
    // The payload is unchanged, yet it is reported again because the peer had been reported silent
    // in between.
    sendFromPeer(advertisement("a"));
    ASSERT_TRUE(waitFor([&] { return delegate->count("received a") == 2; }));
    ASSERT_TRUE(waitFor([&] { return delegate->count("silent") == 2; }));
    // A delegate that stops watching is never asked again, even after the peer comes back.
    delegate->keepWatching = false;
    sendFromPeer(advertisement("a"));
    // The third report is the first one answered with false, which ends the watching.
    ASSERT_TRUE(waitFor([&] { return delegate->count("silent") == 3; }));
    sendFromPeer(advertisement("a"));
    // Arrivals are still reported after watching has ended: four sends, four reports.
    ASSERT_TRUE(waitFor([&] { return delegate->count("received a") == 4; }));
    // Leaves time for a fourth silent report to show up, if one were to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(delegate->count("silent"), 3u);
}

}  // namespace
