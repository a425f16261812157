// Service loop: posted messages per second from one poster (the loop drains them in bursts),
// and the round trip of a sent message, which blocks until the loop has delivered it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bux/release_pool.h"
#include "bux/service.h"

namespace {

// Declared first in each benchmark, so its destructor drains the pool only after the service has
// been stopped and released.
struct Pool {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    ~Pool() {
        if (pool) pool->release();
    }
};

class BenchService : public BUXBService {
    BUX_CLASS(BenchService, BUXBService)

public:
    std::atomic<uint64_t> received{0};
    void onMessageReceived(BUXCMessage*) override { received.fetch_add(1, std::memory_order_release); }
};
BUX_IMPLEMENT_CLASS(BenchService);

// The caller owns the started service and ends it with stopAndJoin, then release.
BenchService* startService() {
    auto* service = static_cast<BenchService*>(BenchService::alloc()->init());
    service->start();
    return service;
}

void BM_ServicePostThroughput(benchmark::State& state) {
    Pool pool;
    BenchService* service = startService();
    const int64_t batch = state.range(0);
    // One message made before the timed loop serves every post, so its creation is not measured.
    BUXCMessage* message = BUXCMessage::messageWithCode(BUXTCode::make(1, 0, 0));
    uint64_t posted = 0;
    for (auto _ : state) {
        // Adds what post returns, so a refused post (0) is not waited for below. Both counts run
        // on across iterations: with a batch of 1000 and no refusals, the third iteration waits
        // for 3000.
        for (int64_t i = 0; i < batch; i++) posted += service->post(message);
        while (service->received.load(std::memory_order_acquire) < posted) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(posted));
    service->stopAndJoin();
    service->release();
}
// Rates use wall time, since the delivery being measured runs on the service's thread, not the
// poster's.
BENCHMARK(BM_ServicePostThroughput)->ArgName("batch")->Arg(1000)->UseRealTime();

void BM_ServiceSendRoundTrip(benchmark::State& state) {
    Pool pool;
    BenchService* service = startService();
    BUXCMessage* message = BUXCMessage::messageWithCode(BUXTCode::make(1, 0, 0));
    int64_t sent = 0;
    for (auto _ : state) sent += service->send(message);
    state.SetItemsProcessed(sent);
    service->stopAndJoin();
    service->release();
}
BENCHMARK(BM_ServiceSendRoundTrip)->UseRealTime();

}  // namespace
