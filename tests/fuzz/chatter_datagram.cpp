// Fuzz target of the chatter's receiver.
//
// Each input is one datagram as the chatter's socket would deliver it (cut to the receive
// buffer); the first byte also picks which of four peer hosts sent it. Checked: nothing crashes
// or reads outside the datagram (the sanitizers watch), a datagram that passes the check never
// claims a payload beyond the bytes received, and the peer table keeps each host's last payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "active/chatter.h"
#include "bux/release_pool.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

TUJCActiveChatterWorker* worker() {
    static TUJCActiveChatter* chatter = [] {
        BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
        // A chatter on a port of the system's choosing whose one advertisement goes to the
        // discard port on loopback; its thread is ended so that only this one touches it.
        TUJTActiveChatterSetup setup = {0, 0, 0, 0, 1000};
        TUJCActiveChatter* made =
            TUJCActiveChatter::alloc()->initWithSetup_scheduler_andTarget(&setup, nullptr, BUXTIP4Endpoint{0x7F000001, 9});
        if (made) made->worker()->stopAndJoin();
        pool->release();
        return made;
    }();
    check(chatter != nullptr);
    return chatter->worker();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    size_t kept = size < size_t{kTUJChatterBufferSize} ? size : size_t{kTUJChatterBufferSize};
    std::vector<uint8_t> datagram(data, data + kept);
    uint16_t payload = 0;
    if (TUJFChatterCheckDatagram(datagram.data(), datagram.size(), &payload)) {
        check(kTUJChatterHeaderSize + payload <= datagram.size());
        uint32_t host = 0x0A000000u + (size ? data[0] % 4 : 0);
        worker()->processAdvertisementFrom_withContext_and_bytesOfPayload(
            host, datagram.data() + 8, payload, payload ? datagram.data() + kTUJChatterHeaderSize : nullptr);
        TUJCActiveChatterPeer* peer = worker()->peerForHost(host);
        check(peer != nullptr);
        BUXCData* held = peer->data();
        check(payload ? held && held->length() == payload && memcmp(held->bytes(), datagram.data() + 24, payload) == 0
                      : held == nullptr);
    }
    pool->release();
    return 0;
}
