// HTTP client: 10,000 small keep-alive GET requests to a loopback server, over 1 or 4
// connections (distinct host names 127.0.0.1 to 127.0.0.4), with a pipelining depth of 1 or 4;
// and, for comparison, curl fetching the same 10,000 URLs over 1 connection (one after another
// on a kept connection) and over 4 (--parallel). The rate counter is requests per second.
//
// The client takes port 80 from the services database, so the program moves itself into a
// network namespace of its own (root only) before anything starts; everything stays on its
// loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bux/invocation.h"
#include "bux/message.h"
#include "bux/release_pool.h"
#include "web/http_client.h"

namespace {

// Requests per iteration. The same number is the count Completion waits for and the upper end of
// curl's URL range, so the two benchmarks stay comparable.
constexpr int kRequests = 10000;
// Listeners the server opens, one per loopback address. The connections argument must not exceed
// it, or requests would go to a host where nobody listens.
constexpr int kMostHosts = 4;

// A new network namespace starts with its loopback interface down, so moving into it is not
// enough: the interface has to be brought up before the server can be reached. Returns false when
// any step fails, and the benchmarks then skip themselves.
bool EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // The flags read above are kept and only these two added, because SIOCSIFFLAGS sets the whole
    // word.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

// Before main: the process has one thread, and every thread made later shares the namespace.
const bool gPrivateNetwork = [] {
    // With SIGPIPE ignored, writing to a connection the other side has closed returns an error
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    return EnterPrivateNetwork();
}();

// Answers every request with the same small response; one thread per connection.
class LoopbackServer {
public:
    // Opens one listener per address and starts the accepting thread only once all of them listen,
    // so that thread sees a complete list. After a failure no thread exists, which the destructor
    // allows for with joinable().
    bool Start() {
        for (uint32_t i = 0; i < kMostHosts; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            struct sockaddr_in address;
            memset(&address, 0, sizeof(address));
            address.sin_family = AF_INET;
            // The offset is added in host byte order, before htonl, so i = 0 to 3 gives the last
            // octets 1 to 4.
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + i);
            address.sin_port = htons(80);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0) {
                return false;
            }
            mListeners.push_back(fd);
        }
        mThread = std::thread([this] { Accept(); });
        return true;
    }

    // The order matters. The accepting thread is stopped and joined first, so no connection can be
    // added afterwards. Shutting down the open sockets then makes the blocked reads return, which
    // lets the connection threads finish. The listeners are closed only when nothing polls them
    // any more.
    ~LoopbackServer() {
        mStopping = true;
        for (int fd : mListeners) shutdown(fd, SHUT_RDWR);
        if (mThread.joinable()) mThread.join();
        {
            // Held only for this block: each Serve thread takes the same mutex on its way out, so
            // joining them while holding it would deadlock.
            std::lock_guard<std::mutex> guard(mMutex);
            for (int fd : mOpen) shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : mConnections) t.join();
        for (int fd : mListeners) close(fd);
    }

private:
    void Accept() {
        std::vector<pollfd> fds;
        for (int fd : mListeners) fds.push_back({fd, POLLIN, 0});
        while (!mStopping) {
            // The timeout of 100 ms bounds how long the loop can go without looking at mStopping.
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (auto& p : fds) {
                if (!(p.revents & POLLIN)) continue;
                int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                // The descriptor is recorded before its thread starts, so Serve finds it in mOpen
                // when it removes it. Finished threads stay in mConnections until the destructor
                // joins them.
                std::lock_guard<std::mutex> guard(mMutex);
                mOpen.push_back(fd);
                mConnections.emplace_back([this, fd] { Serve(fd); });
            }
        }
    }

    // Treats each blank line as the end of a request, which holds for GETs without a body. With
    // pipelining one read may carry several: after two and a half requests, two answers go out in
    // a single send and the half stays in the buffer for the next read.
    void Serve(int fd) {
        static const std::string kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
        std::string buffer;
        char chunk[16384];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof(chunk));
            // Ends on a close by the client, on an error, and on the destructor's shutdown.
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            std::string out;
            size_t at;
            while ((at = buffer.find("\r\n\r\n")) != std::string::npos) {
                buffer.erase(0, at + 4);
                out += kAnswer;
            }
            if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
        }
        std::lock_guard<std::mutex> guard(mMutex);
        // Closing and erasing happen under one lock, so the destructor cannot shut down a number
        // that is already closed and perhaps in use for another descriptor.
        close(fd);
        mOpen.erase(std::find(mOpen.begin(), mOpen.end(), fd));
    }

    std::vector<int> mListeners;
    std::atomic<bool> mStopping{false};
    std::thread mThread;
    // Guards mOpen throughout, and mConnections while the accepting thread runs.
    std::mutex mMutex;
    std::vector<int> mOpen;
    std::vector<std::thread> mConnections;
};

// Collects the outcomes of one iteration. It lives on the benchmark's stack and the invocation
// holds a bare pointer to it, so it must stay in place until all kRequests callbacks have run.
struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    int answered = 0;
    int failed = 0;

    static void Record(BUXBObject* object, void* context) {
        auto* self = static_cast<Completion*>(context);
        auto* routine = static_cast<BUXCRoutine*>(object);
        std::lock_guard<std::mutex> guard(self->mutex);
        // A request counts as failed on a nonzero status or a missing output; the HTTP status of
        // the response is not looked at.
        if (routine->status() != 0 || !routine->output()) ++self->failed;
        // Notifying with the mutex held keeps the waiting thread from going on and destroying this
        // object while notify_all is still running.
        if (++self->answered == kRequests) self->done.notify_all();
    }
};

void Quor_KeepAliveGets(benchmark::State& state) {
    if (!gPrivateNetwork) {
        state.SkipWithError("needs a network namespace of its own (root)");
        return;
    }
    const int connections = static_cast<int>(state.range(0));
    const uint32_t depth = static_cast<uint32_t>(state.range(1));
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    LoopbackServer server;
    if (!server.Start()) {
        state.SkipWithError("cannot listen on port 80");
        return;
    }
    WWWTHttpClientSetup setup{2.0f, kMostHosts, depth, 4, 1024, 0, false, nullptr, 0.0f, 0.0f};
    WWWCHttpClient* client = WWWCHttpClient::alloc()->initWithSetup(&setup);
    client->start();
    // One request per host, made once and reused for every iteration, so building them is not
    // timed. The vector holds bare pointers; the outer pool is released only after the client has
    // stopped.
    std::vector<WWWCHttpRequest*> requests;
    for (int h = 0; h < connections; ++h) {
        std::string url = "http://127.0.0." + std::to_string(h + 1) + "/item?id=" + std::to_string(h);
        WWWCAddress* address = WWWCAddress::addressWithString(BUXCString::stringWithChars(url.c_str()));
        WWWCHttpRequest* request = WWWCHttpRequest::requestWithMethod_andAddress(kWWWHttpMethodGet, address);
        request->headers()->store_forLabel(BUX_STR("quor/bench (linux-gnu)"), BUX_STR("User-Agent"));
        requests.push_back(request);
    }
    int failed = 0;
    for (auto _ : state) {
        Completion completion;
        BUXCInvocation* invocation = BUXCInvocation::invocationWithFunction_andContext(Completion::Record, &completion);
        BUXCAutoreleasePool* round = BUXCAutoreleasePool::new_();
        for (int i = 0; i < kRequests; ++i) {
            // Spreads the requests over the hosts in turn: with 4 connections each host gets 2,500
            // of the 10,000. Each submission has its own routine, since that is where its status
            // and output are reported.
            BUXCRoutine* routine = BUXCRoutine::routineWithInput(requests[static_cast<size_t>(i % connections)]);
            // A submission is refused while the loop's command pipe is full: try again shortly.
            while (!client->submit_withInvocation(routine, invocation)) std::this_thread::yield();
        }
        std::unique_lock<std::mutex> lock(completion.mutex);
        // The count is tested under the mutex, so a last answer that arrives before the wait
        // begins is not missed.
        completion.done.wait(lock, [&] { return completion.answered == kRequests; });
        failed += completion.failed;
        lock.unlock();
        round->release();
    }
    // The client is stopped before it is released and before the server goes out of scope, so the
    // server closes its side last.
    client->stopAndJoin();
    client->release();
    pool->release();
    if (failed) state.SkipWithError("some requests failed");
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(kRequests) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is used because the benchmark thread mostly sleeps while other threads work, which its
// CPU time would not show.
BENCHMARK(Quor_KeepAliveGets)
    ->ArgNames({"connections", "depth"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({4, 1})
    ->Args({4, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void Curl_KeepAliveGets(benchmark::State& state) {
    if (!gPrivateNetwork) {
        state.SkipWithError("needs a network namespace of its own (root)");
        return;
    }
    if (system("command -v curl > /dev/null 2>&1") != 0) {
        state.SkipWithError("curl is not installed");
        return;
    }
    const int connections = static_cast<int>(state.range(0));
    LoopbackServer server;
    if (!server.Start()) {
        state.SkipWithError("cannot listen on port 80");
        return;
    }
    // curl reuses its connection for globbed URLs; --parallel opens up to N at once. It does not
    // pipeline.
    std::string command = "curl -s -H 'User-Agent: quor/bench (linux-gnu)' ";
    if (connections > 1) command += "--parallel --parallel-max " + std::to_string(connections) + " ";
    // curl itself expands the bracketed range into 10,000 URLs; the single quotes keep the shell
    // from touching it. All go to one host, so unlike the client's run, 4 connections here share
    // an address. The time includes starting the shell and curl.
    command += "'http://127.0.0.1/item?id=[1-" + std::to_string(kRequests) + "]' > /dev/null 2>&1";
    for (auto _ : state) {
        // Any nonzero exit ends the run, so a partly failed fetch does not count as a result.
        if (system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(kRequests) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(Curl_KeepAliveGets)->ArgName("connections")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
