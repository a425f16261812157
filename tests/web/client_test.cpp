// The HTTP client against real servers on loopback. The client takes its ports from the services
// database ("http" 80, "https" 443), so these tests run in the process's own network namespace
// (web_support.h) and are skipped where one cannot be made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bux/invocation.h"
#include "bux/message.h"
#include "bux/release_pool.h"
#include "web/http_client.h"
#include "web/web_support.h"

namespace {

using web_test::Response;
using web_test::Server;
using web_test::Step;
using web_test::WaitUntil;

// One whole answer with a two-byte body. Handlers send it as it is or cut it up to play a slow
// peer. It lives as long as the program, so a handler can name it without capturing it.
const std::string kJson = Response("200 OK", "Content-Type: application/json\r\n", "{}");

std::string Text(BUXCString* s) { return s ? std::string(s->chars(), s->length()) : std::string("<none>"); }

std::string Body(WWWCHttpContent* content) {
    if (!content) return "<none>";
    if (content->data()) return std::string(reinterpret_cast<const char*>(content->data()->bytes()), content->data()->length());
    std::ifstream in(content->path()->chars(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The values go in by position, so a field added in the middle of the struct would shift the ones
// behind it. 1024 is the largest body kept in memory, and the 0 after it sets no limit on body
// size. Tests take this copy and change by name the fields they are about.
WWWTHttpClientSetup DefaultSetup() { return WWWTHttpClientSetup{2.0f, 4, 4, 4, 1024, 0, false, nullptr, 0.0f, 0.0f}; }

// Routines the client has resolved, in order.
struct Resolutions {
    // Record may run on one of the client's threads while the test thread is polling Count, so
    // both hold this lock around the vector.
    std::mutex mutex;
    // The references keep resolved routines alive. Without them a freed routine's address could be
    // reused by a later one, and Count, which compares pointers, would mix the two up.
    std::vector<BUXTRef<BUXCRoutine>> routines;

    static void Record(BUXBObject* routine, void* context) {
        auto* self = static_cast<Resolutions*>(context);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->routines.push_back(BUXTRef<BUXCRoutine>::retain(static_cast<BUXCRoutine*>(routine)));
    }
    // Returns a number and not just whether the routine was seen, so that tests can also catch a
    // routine resolved twice.
    size_t Count(BUXCRoutine* routine) {
        std::lock_guard<std::mutex> guard(mutex);
        size_t n = 0;
        for (auto& r : routines) n += r.get() == routine;
        return n;
    }
};

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!web_test::HasPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    }

    // Runs even when SetUp skipped the test or an ASSERT ended it early, so there may be no client
    // here; tests that stop their own client set mClient to null too. The client is joined first,
    // while the servers and mResolved, which its callbacks write to, still exist.
    void TearDown() override {
        if (mClient) mClient->stopAndJoin();
        mClient = nullptr;
        mServer.Stop();
        mTlsServer.Stop();
    }

    // An ASSERT that fails in here leaves this helper only, not the test that called it. A test
    // that needs a second client must first stop and drop the one it has, as the loops below do.
    void StartClient(const WWWTHttpClientSetup& setup) {
        mClient = BUXTRef<WWWCHttpClient>::retain(WWWCHttpClient::clientWithSetup(&setup));
        ASSERT_TRUE(mClient);
        ASSERT_TRUE(mClient->start());
    }

    // Builds a GET, hands it to the client with Record as its callback, and returns a borrowed
    // pointer that mRoutines keeps valid until the fixture goes. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    BUXCRoutine* Submit(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
        WWWCAddress* address = WWWCAddress::addressWithString(BUXCString::stringWithChars(url.c_str()));
        EXPECT_NE(address, nullptr) << url;
        WWWCHttpRequest* request = WWWCHttpRequest::requestWithMethod_andAddress(kWWWHttpMethodGet, address);
        for (auto& [label, value] : headers) {
            // The value is the first argument and the label the second. Both are built from
            // pointer and length, since one test sends a value with a NUL in the middle.
            request->headers()->store_forLabel(BUXCString::stringWithBytes_length(value.data(), value.size()),
                                               BUXCString::stringWithBytes_length(label.data(), label.size()));
        }
        BUXCRoutine* routine = BUXCRoutine::routineWithInput(request);
        // 0 is the status of success, so a routine starts at -1; otherwise one that was not
        // answered would look like one that went well.
        routine->setStatus(-1);
        mRoutines.push_back(BUXTRef<BUXCRoutine>::retain(routine));
        EXPECT_TRUE(mClient->submit_withInvocation(
            routine, BUXCInvocation::invocationWithFunction_andContext(Resolutions::Record, &mResolved)));
        return routine;
    }

    // Polls until Record has seen the routine, and returns false if that takes longer than ms.
    // Read status and output after this: the lock shared with Record makes what the resolving
    // thread wrote before its callback visible to the test thread.
    bool Wait(BUXCRoutine* routine, int ms = 5000) {
        return WaitUntil([&] { return mResolved.Count(routine) > 0; }, ms);
    }

    // The cast is unchecked. After a failed connection the output can be a string with the cause,
    // so use this where a response is expected and Cause, further down, for the failures.
    static WWWCHttpResponse* Output(BUXCRoutine* routine) { return static_cast<WWWCHttpResponse*>(routine->output()); }

    Server mServer;
    Server mTlsServer;
    // Declared before mClient, so it is destroyed after it: the client's invocations carry this
    // object's address.
    Resolutions mResolved;
    BUXTRef<WWWCHttpClient> mClient;
    std::vector<BUXTRef<BUXCRoutine>> mRoutines;
};

// The bytes are captured by value because the handler is kept by the server and called long after
// a temporary argument is gone.
web_test::Handler Always(const std::string& bytes) {
    return [bytes](const std::string&, int) { return std::vector<Step>{{bytes}}; };
}

TEST_F(ClientTest, SendsTheRequestTextAndReadsTheAnswer) {
    ASSERT_TRUE(mServer.Start(80, Always(kJson)));
    StartClient(DefaultSetup());
    BUXCRoutine* r = Submit("http://localhost/a?b=1", {{"User-Agent", "u"}});
    ASSERT_TRUE(Wait(r));
    ASSERT_EQ(r->status(), 0);
    // Compares the whole request, so it pins the order as well as the text: Host and Connection
    // come from the client, then the caller's own headers, then the empty line.
    EXPECT_EQ(mServer.Requests().at(0), "GET /a?b=1 HTTP/1.1\r\nHost: localhost\r\nConnection: Keep-Alive\r\nUser-Agent: u\r\n\r\n");
    ASSERT_NE(Output(r), nullptr);
    EXPECT_EQ(Output(r)->status(), 200u);
    EXPECT_EQ(Text(Output(r)->content()->type()), "application/json");
    EXPECT_EQ(Body(Output(r)->content()), "{}");
    EXPECT_EQ(mResolved.Count(r), 1u);
}

TEST_F(ClientTest, KeepsTheConnectionForLaterRequests) {
    ASSERT_TRUE(mServer.Start(80, Always(kJson)));
    StartClient(DefaultSetup());
    for (int i = 0; i < 3; ++i) {
        BUXCRoutine* r = Submit("http://localhost/k" + std::to_string(i));
        // Waiting before the next submit means that the requests do not overlap. The single
        // accepted connection is therefore due to reuse, not to pipelining.
        ASSERT_TRUE(Wait(r));
        EXPECT_EQ(r->status(), 0);
    }
    EXPECT_EQ(mServer.Accepted(), 1);
}

// Four requests are submitted together at depth 1 and then at depth 4. The most the server sees
// waiting at once must equal the depth exactly: more would break the limit, fewer would mean that
// the client does not use it.
TEST_F(ClientTest, PipelinesUpToTheConfiguredDepth) {
    for (uint32_t depth : {1u, 4u}) {
        // Each round has a server of its own, so its counters start at zero and port 80 is bound
        // afresh. The client is stopped at the end of the round, before this server is destroyed.
        Server server;
        server.GatherRequests(4, 500);
        ASSERT_TRUE(server.Start(80, Always(kJson)));
        WWWTHttpClientSetup setup = DefaultSetup();
        setup.mMaxRequest = depth;
        StartClient(setup);
        std::vector<BUXCRoutine*> routines;
        for (int i = 0; i < 4; ++i) routines.push_back(Submit("http://localhost/p" + std::to_string(i)));
        for (BUXCRoutine* r : routines) {
            ASSERT_TRUE(Wait(r));
            EXPECT_EQ(r->status(), 0);
        }
        EXPECT_EQ(server.MostPipelined(), static_cast<int>(depth));
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), 4u);
        // The eight characters of "GET /p0 " include the space behind the target. The requests
        // must arrive in the order they were submitted.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(requests[i].substr(0, 8), "GET /p" + std::to_string(i) + " ");
        mClient->stopAndJoin();
        mClient = nullptr;
    }
}

TEST_F(ClientTest, AHostWaitsUntilAnAdmittedOneHasNothingLeft) {
    // Written by the server's handler and read by the test. It starts at -1 so that a second
    // request that did not arrive can be told from one that came while the first connection was
    // still open, which stores 0.
    std::atomic<int> closedBeforeSecond{-1};
    ASSERT_TRUE(mServer.Start(80, [&](const std::string&, int number) {
        // The client closes the first connection before its second host connects; the server's
        // own thread may hear of the close a moment after this request arrived.
        if (number == 1) closedBeforeSecond = mServer.WaitForClosedByPeer(1, 1000) ? mServer.ClosedByPeer() : 0;
        return std::vector<Step>{{"", 200}, {kJson}};
    }));
    WWWTHttpClientSetup setup = DefaultSetup();
    setup.mMaxConnect = 1;
    StartClient(setup);
    BUXCRoutine* first = Submit("http://localhost/one");
    BUXCRoutine* second = Submit("http://127.0.0.1/two");
    ASSERT_TRUE(Wait(first));
    ASSERT_TRUE(Wait(second));
    EXPECT_EQ(first->status(), 0);
    EXPECT_EQ(second->status(), 0);
    EXPECT_EQ(mServer.Accepted(), 2);
    // The first connection was closed to make room before the second host sent anything.
    EXPECT_EQ(closedBeforeSecond.load(), 1);
    EXPECT_EQ(mServer.Requests().at(1).substr(0, 9), "GET /two ");
}

TEST_F(ClientTest, ClosesIdleConnections) {
    ASSERT_TRUE(mServer.Start(80, Always(kJson)));
    WWWTHttpClientSetup setup = DefaultSetup();
    // This time-out also decides how long a connection without work is kept. The second request
    // then has to open a new connection, which makes two accepted in all.
    setup.mDNSTimeout = 0.2f;
    StartClient(setup);
    BUXCRoutine* r = Submit("http://localhost/idle");
    ASSERT_TRUE(Wait(r));
    // Closed after 0.2 s without work (a busy machine may take longer), not kept for ever.
    ASSERT_TRUE(mServer.WaitForClosedByPeer(1, 20000));
    BUXCRoutine* again = Submit("http://localhost/again");
    ASSERT_TRUE(Wait(again));
    EXPECT_EQ(again->status(), 0);
    EXPECT_EQ(mServer.Accepted(), 2);
}

TEST_F(ClientTest, CancellingAQueuedRoutineAnswersItAtOnce) {
    // The server holds the first answer back until the test lets it go (at the latest when it
    // ends: the server outlives the test's own variables).
    auto answer = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(mServer.Start(80, [answer](const std::string&, int) {
        WaitUntil([&] { return answer->load(); }, 60000);
        return std::vector<Step>{{kJson}};
    }));
    // The destructor also runs when an ASSERT leaves the test early, and it runs before TearDown.
    // The handler is then released at once and does not sit out its 60 seconds while the server is
    // being stopped.
    struct LetGo {
        std::shared_ptr<std::atomic<bool>> answer;
        ~LetGo() { *answer = true; }
    } letGo{answer};
    WWWTHttpClientSetup setup = DefaultSetup();
    // One request at a time: while the first is unanswered, the second stays in the client's queue
    // and has not been sent when it is cancelled.
    setup.mMaxRequest = 1;
    StartClient(setup);
    BUXCRoutine* first = Submit("http://localhost/first");
    BUXCRoutine* second = Submit("http://localhost/second");
    ASSERT_TRUE(mServer.WaitForRequests(1, 20000));
    ASSERT_TRUE(mClient->cancel(second));
    ASSERT_TRUE(Wait(second));
    EXPECT_EQ(mResolved.Count(first), 0u) << "answered before the first";
    EXPECT_EQ(second->status(), static_cast<int32_t>(kWWWHttpStatusCancelled));
    *answer = true;
    ASSERT_TRUE(Wait(first));
    EXPECT_EQ(first->status(), 0);
    // Gives a wrongly sent second request time to reach the server. Only the first may be there,
    // and the cancelled routine must not have been resolved again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(mServer.Requests().size(), 1u);
    EXPECT_EQ(mResolved.Count(second), 1u);
}

// A request that has gone out cannot be taken back, so its answer still arrives, about 200 ms
// later. The client must read and discard it before it can match the next answer to the next
// request. One accepted connection shows that it did so without reconnecting.
TEST_F(ClientTest, CancellingASentRoutineDropsItsLateAnswer) {
    ASSERT_TRUE(mServer.Start(80, [](const std::string&, int) { return std::vector<Step>{{"", 200}, {kJson}}; }));
    StartClient(DefaultSetup());
    BUXCRoutine* sent = Submit("http://localhost/slow");
    ASSERT_TRUE(mServer.WaitForRequests(1, 3000));
    ASSERT_TRUE(mClient->cancel(sent));
    ASSERT_TRUE(Wait(sent));
    EXPECT_EQ(sent->status(), static_cast<int32_t>(kWWWHttpStatusCancelled));
    BUXCRoutine* next = Submit("http://localhost/next");
    ASSERT_TRUE(Wait(next));
    EXPECT_EQ(next->status(), 0);
    EXPECT_EQ(mResolved.Count(sent), 1u);
    EXPECT_EQ(sent->output(), nullptr);
    EXPECT_EQ(mServer.Accepted(), 1);
}

// The depth of 1 leaves one routine sent and one still queued when the client stops, and both must
// be answered. The server would need two seconds for the first, so neither can finish normally
// before that.
TEST_F(ClientTest, StoppingAnswersEveryHeldRoutineAsCancelled) {
    ASSERT_TRUE(mServer.Start(80, [](const std::string&, int) { return std::vector<Step>{{"", 2000}, {kJson}}; }));
    WWWTHttpClientSetup setup = DefaultSetup();
    setup.mMaxRequest = 1;
    StartClient(setup);
    BUXCRoutine* sent = Submit("http://localhost/sent");
    BUXCRoutine* queued = Submit("http://localhost/queued");
    ASSERT_TRUE(mServer.WaitForRequests(1, 3000));
    // There is no Wait after this call: each held routine must have been resolved by the time it
    // returns. TearDown calls it again on the same client, so a repeated call has to work.
    mClient->stopAndJoin();
    for (BUXCRoutine* r : {sent, queued}) {
        EXPECT_EQ(mResolved.Count(r), 1u);
        EXPECT_EQ(r->status(), static_cast<int32_t>(kWWWHttpStatusCancelled));
    }
}

TEST_F(ClientTest, FailuresReachTheRoutine) {
    ASSERT_TRUE(mServer.Start(80, [](const std::string& request, int) {
        if (request.find("/hangup") != std::string::npos) return std::vector<Step>{{"", 0, true}};
        if (request.find("/old") != std::string::npos) return std::vector<Step>{{"HTTP/1.0 200 OK\r\n\r\n"}};
        return std::vector<Step>{{kJson}};
    }));
    // One client serves all the cases, one after the other, so the last one also shows that it
    // still works after the failures before it.
    StartClient(DefaultSetup());
    struct Case {
        const char* url;
        int32_t status;
    } cases[] = {
        {"http://localhost:8080/x", 5},       // a host with a port does not resolve
        {"http://nowhere.invalid/x", 5},      // no such name
        {"http://127.0.0.2/x", 5},            // nobody listens there
        {"http://localhost/hangup", 0},       // the peer closed before answering: no output
        {"http://localhost/old", 12},         // not an HTTP/1.1 answer
        {"http://localhost/fine", 0},
    };
    for (const Case& c : cases) {
        BUXCRoutine* r = Submit(c.url);
        ASSERT_TRUE(Wait(r)) << c.url;
        EXPECT_EQ(r->status(), c.status) << c.url;
        if (std::string(c.url).find("hangup") != std::string::npos) {
            EXPECT_EQ(r->output(), nullptr);
        }
    }
}

TEST_F(ClientTest, RefusesHeadersThatWouldBreakTheRequest) {
    ASSERT_TRUE(mServer.Start(80, Always(kJson)));
    StartClient(DefaultSetup());
    // Each entry would change the shape of the request if it were written out as given. For
    // example, "1\r\nX-Evil: 2" would end the X-A line and start another header. A bare LF, a NUL,
    // a colon in the label and an empty label are refused as well.
    const std::vector<std::pair<std::string, std::string>> bad[] = {
        {{"X-A", "1\r\nX-Evil: 2"}},
        {{"X-A", "1\nX-Evil: 2"}},
        {{"X-A", std::string("1\0X", 3)}},
        {{"X-Evil: 2\r\nX-A", "1"}},
        {{"X:A", "1"}},
        {{"", "1"}},
    };
    for (const auto& headers : bad) {
        BUXCRoutine* r = Submit("http://localhost/bad", headers);
        ASSERT_TRUE(Wait(r));
        EXPECT_EQ(r->status(), static_cast<int32_t>(kBUXStatusMalformed)) << headers[0].first;
    }
    // The request line is split at spaces, so "GET /a b HTTP/1.1" would have one part too many.
    BUXCRoutine* target = Submit("http://localhost/a b");
    ASSERT_TRUE(Wait(target));
    EXPECT_EQ(target->status(), static_cast<int32_t>(kBUXStatusMalformed));
    // A colon and a space are allowed in a value, since the first colon of the line already ended
    // the label. The count below shows that no refused request reached the server.
    BUXCRoutine* good = Submit("http://localhost/good", {{"X-A", "a: b"}});
    ASSERT_TRUE(Wait(good));
    EXPECT_EQ(good->status(), 0);
    ASSERT_EQ(mServer.Requests().size(), 1u);
    EXPECT_NE(mServer.Requests()[0].find("X-A: a: b\r\n"), std::string::npos);
}

TEST_F(ClientTest, ReadsSlowChunkedAndCloseDelimitedBodies) {
    ASSERT_TRUE(mServer.Start(80, [](const std::string& request, int) {
        if (request.find("/chunks") != std::string::npos) {
            // The pieces are cut at awkward places: between the CR and LF of the size line "5",
            // and between the last chunk "0" and the empty line that ends the body. The pauses
            // make it likely that they arrive as separate reads.
            return std::vector<Step>{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r", 30},
                                     {"\nhello\r\n", 30},
                                     {"6\r\n world\r\n0\r\n", 30},
                                     {"\r\n"}};
        }
        // With neither a length nor chunks, only the close marks the end of the body, so the text
        // before the pause must not be delivered as a finished answer.
        return std::vector<Step>{{"HTTP/1.1 200 OK\r\n\r\nuntil", 30}, {" the end", 0, true}};
    }));
    StartClient(DefaultSetup());
    BUXCRoutine* chunks = Submit("http://localhost/chunks");
    ASSERT_TRUE(Wait(chunks));
    ASSERT_EQ(chunks->status(), 0);
    EXPECT_EQ(Body(Output(chunks)->content()), "hello world");
    BUXCRoutine* closing = Submit("http://localhost/closing");
    ASSERT_TRUE(Wait(closing));
    ASSERT_EQ(closing->status(), 0);
    EXPECT_EQ(Body(Output(closing)->content()), "until the end");
}

TEST_F(ClientTest, EarlyErrorAnswersDoNotDerailPipelinedOnes) {
    ASSERT_TRUE(mServer.Start(80, [](const std::string& request, int) {
        if (request.find("/missing") != std::string::npos) {
            // The length of 9 covers "not" (3 bytes) and " found" (6 bytes), sent 50 ms apart. If
            // the client answers the routine early, it still has to skip the last 6 bytes, or it
            // would look for the next status line in the middle of this body.
            return std::vector<Step>{{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot", 50}, {" found"}};
        }
        return std::vector<Step>{{kJson}};
    }));
    StartClient(DefaultSetup());
    BUXCRoutine* missing = Submit("http://localhost/missing");
    BUXCRoutine* after = Submit("http://localhost/after");
    ASSERT_TRUE(Wait(missing));
    ASSERT_TRUE(Wait(after));
    EXPECT_EQ(missing->status(), 0);
    EXPECT_EQ(Output(missing)->status(), 404u);
    EXPECT_EQ(after->status(), 0);
    EXPECT_EQ(Body(Output(after)->content()), "{}");
    EXPECT_EQ(mServer.Accepted(), 1);
}

// --- slow peers ---

std::string Cause(BUXCRoutine* routine) {
    BUXBObject* output = routine->output();
    return output && output->isSubclassOfClass(BUXCString::staticClass()) ? Text(static_cast<BUXCString*>(output))
                                                                          : std::string("<none>");
}

TEST_F(ClientTest, ALateResponseFailsAloneAndTheRequestsBehindItGoOutAgain) {
    ASSERT_TRUE(mServer.Start(80, [](const std::string& request, int) {
        if (request.find("/drip") == std::string::npos) return std::vector<Step>{{kJson}};
        // A byte every 200 ms: never idle, never done in time.
        std::vector<Step> steps;
        // kJson has well over 32 bytes, so the whole answer takes more than six seconds, far
        // beyond the 0.5 s allowed. The gaps of 200 ms stay below that limit, so a timer restarted
        // at each read would not fire.
        for (char c : kJson) steps.push_back(Step{std::string(1, c), 200});
        return steps;
    }));
    WWWTHttpClientSetup setup = DefaultSetup();
    setup.mResponseTimeout = 0.5f;
    StartClient(setup);
    BUXCRoutine* drip = Submit("http://localhost/drip");
    BUXCRoutine* sent = Submit("http://localhost/sent");  // pipelined behind the drip
    // Makes sure that the second request is already on the drip's connection when the time-out
    // closes it. Sending it again must still resolve its routine just once.
    ASSERT_TRUE(mServer.WaitForRequests(2, 5000));
    BUXCRoutine* queued = Submit("http://localhost/queued");
    for (BUXCRoutine* r : {drip, sent, queued}) ASSERT_TRUE(Wait(r, 10000));
    EXPECT_EQ(drip->status(), static_cast<int32_t>(kBUXStatusTimedOut));
    EXPECT_EQ(Cause(drip), "no response within 0.5s (localhost)");
    for (BUXCRoutine* r : {sent, queued}) {
        ASSERT_EQ(r->status(), 0);
        EXPECT_EQ(Body(Output(r)->content()), "{}");
        EXPECT_EQ(mResolved.Count(r), 1u);
    }
    // The late answer's connection was closed; the others went on a new one.
    EXPECT_EQ(mServer.Accepted(), 2);
}

TEST_F(ClientTest, AResponseIsTimedFromTheAnswerBeforeIt) {
    // Each answer takes 300 ms: three pipelined ones take 900 ms together, more than the
    // time-out, yet each alone is in time.
    ASSERT_TRUE(mServer.Start(80, [](const std::string&, int) {
        // The pause falls inside each answer, so the wait for the rest counts against that
        // answer's own time.
        return std::vector<Step>{{kJson.substr(0, 10), 300}, {kJson.substr(10)}};
    }));
    WWWTHttpClientSetup setup = DefaultSetup();
    setup.mResponseTimeout = 0.8f;
    StartClient(setup);
    std::vector<BUXCRoutine*> routines;
    for (int i = 0; i < 3; ++i) routines.push_back(Submit("http://localhost/" + std::to_string(i)));
    for (BUXCRoutine* r : routines) {
        ASSERT_TRUE(Wait(r, 10000));
        EXPECT_EQ(r->status(), 0);
    }
}

TEST_F(ClientTest, AStalledHandshakeHoldsBackNoOtherHostAndEndsWithTheClient) {
    // Takes the connection and never answers the client's hello.
    ASSERT_TRUE(mTlsServer.Start(443, [](const std::string&, int) { return std::vector<Step>{}; }));
    ASSERT_TRUE(mServer.Start(80, Always(kJson)));
    // The handshake may take ten minutes: a client that waited for it to end would hold this test
    // until its watchdog ends it.
    WWWTHttpClientSetup setup = DefaultSetup();
    setup.mHandshakeTimeout = 600.0f;
    StartClient(setup);
    BUXCRoutine* stalled = Submit("https://localhost/x");
    // Once the connection is accepted, the client is in the handshake and no longer looking up the
    // name. The plain requests that follow therefore run beside a stalled handshake.
    ASSERT_TRUE(WaitUntil([&] { return mTlsServer.Accepted() > 0; }, 5000));
    for (int i = 0; i < 3; ++i) {
        BUXCRoutine* other = Submit("http://localhost/y" + std::to_string(i));
        ASSERT_TRUE(Wait(other, 5000));
        EXPECT_EQ(other->status(), 0);
    }
    EXPECT_EQ(mResolved.Count(stalled), 0u);
    mClient->stopAndJoin();
    mClient = nullptr;  // the look-up pool joins with it
    EXPECT_EQ(stalled->status(), static_cast<int32_t>(kWWWHttpStatusCancelled));
}

TEST_F(ClientTest, AHandshakeThatTakesTooLongFailsTheConnection) {
    ASSERT_TRUE(mTlsServer.Start(443, [](const std::string&, int) { return std::vector<Step>{}; }));
    WWWTHttpClientSetup setup = DefaultSetup();
    setup.mHandshakeTimeout = 0.3f;
    StartClient(setup);
    BUXCRoutine* stalled = Submit("https://localhost/x");
    ASSERT_TRUE(Wait(stalled, 5000));
    // Status 5 is also what a failed look-up or a refused connection gives, so the text of the
    // cause is what identifies the time-out.
    EXPECT_EQ(stalled->status(), 5);
    EXPECT_EQ(Cause(stalled), "handshake timed out (localhost)");
}

// --- HTTPS ---

class HttpsTest : public ClientTest {
protected:
    web_test::TestPki mPki;
};

TEST_F(HttpsTest, VerifiesThePeerUnlessToldNotTo) {
    ASSERT_TRUE(mPki.Ok());
    // The URL names localhost in each case, so the certificate name decides whether the names
    // match. trustedIssuer chooses who signs the certificate, withTestAuthority whether the client
    // is given the test authority's file. With insecure set, neither matters.
    struct Case {
        const char* certificateName;
        bool trustedIssuer;
        bool withTestAuthority;
        bool insecure;
        int32_t status;
    } cases[] = {
        {"localhost", true, true, false, 0},
        {"other.example", true, true, false, 5},   // a certificate for another name
        {"localhost", false, true, false, 5},      // issued by an unknown authority
        {"localhost", true, false, false, 5},      // the test authority is not trusted by default
        {"localhost", false, true, true, 0},       // insecure: no check at all
        {"other.example", true, false, true, 0},
    };
    for (const Case& c : cases) {
        Server server;
        SSL_CTX* context = mPki.ServerContext(c.certificateName, c.trustedIssuer);
        ASSERT_NE(context, nullptr);
        ASSERT_TRUE(server.Start(443, Always(kJson), context));
        WWWTHttpClientSetup setup = DefaultSetup();
        setup.mInsecure = c.insecure;
        setup.mCAFile = c.withTestAuthority ? mPki.CAFile().c_str() : nullptr;
        StartClient(setup);
        BUXCRoutine* r = Submit("https://localhost/secure");
        ASSERT_TRUE(Wait(r, 15000)) << c.certificateName;
        EXPECT_EQ(r->status(), c.status) << c.certificateName << " trusted " << c.trustedIssuer << " insecure "
                                         << c.insecure;
        if (c.status == 0) {
            EXPECT_EQ(Body(Output(r)->content()), "{}");
        } else {
            // The cause names the check that failed and the host.
            EXPECT_EQ(Cause(r).rfind("certificate verify failed: ", 0), 0u) << Cause(r);
            EXPECT_NE(Cause(r).find(" (localhost)"), std::string::npos) << Cause(r);
        }
        mClient->stopAndJoin();
        mClient = nullptr;
    }
}

TEST_F(HttpsTest, KeepsAndPipelinesTlsConnectionsWithLargeBodies) {
    ASSERT_TRUE(mPki.Ok());
    // 40000 bytes do not fit in one TLS record, which carries at most 16384, so each body spans at
    // least three. It is also above the 1024 kept in memory, so Body reads it back from a file.
    const std::string big(40000, 'z');
    ASSERT_TRUE(mTlsServer.Start(443, Always(Response("200 OK", "", big)), mPki.ServerContext("localhost")));
    WWWTHttpClientSetup setup = DefaultSetup();
    setup.mCAFile = mPki.CAFile().c_str();
    StartClient(setup);
    std::vector<BUXCRoutine*> routines;
    // Six requests at a depth of 4: the last two can go out only when earlier answers are
    // complete, and they must use the same connection.
    for (int i = 0; i < 6; ++i) routines.push_back(Submit("https://localhost/big" + std::to_string(i)));
    for (BUXCRoutine* r : routines) {
        ASSERT_TRUE(Wait(r, 15000));
        ASSERT_EQ(r->status(), 0);
        EXPECT_EQ(Output(r)->content()->size(), big.size());
    }
    EXPECT_EQ(Body(Output(routines.back())->content()), big);
    EXPECT_EQ(mTlsServer.Accepted(), 1);
}

}  // namespace
