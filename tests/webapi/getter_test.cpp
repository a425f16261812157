// The web API getter against loopback servers (plain and TLS) on a real substrate: the URL made
// from a query, the reply, and queries that fail, expire or outlive their elemental.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/web_getter.h"
#include "bux/toolbox.h"
#include "webapi/webapi_support.h"

using namespace holders;
using web_test::Response;
using web_test::Step;
using webapi::Always;

namespace {

// Drives a getter from both ends: queries are asked as goals on the substrate, then the tests
// compare the request text the loopback server recorded with the replies the probe gathered under
// the query's context. A test that talks to a server starts the server first, then the client,
// then attaches the getter and asks. The getter's own state is read on its worker, through the
// helpers or a direct call. Tests that expect no reply cannot wait for one, so they wait for
// another sign, such as an empty in-flight table, or sleep past the moment the answer would come.
class GetterTest : public webapi::WebWorld {
protected:
    // The label "get" is put before the properties, so "{verbose = no}" becomes the manifesto "get
    // {verbose = no}". A manifesto that yields no getter records a failure and returns null, and
    // the callers then stop with an assertion of their own.
    QORCWebAPIGetter* attach(const std::string& properties) {
        if (!mConsuming) world().consume("get");  // replies go to the consumers of the label
        mConsuming = true;
        QORCWebAPIGetter* getter = QORCWebAPIGetter::fetcherWithManifesto(manifesto(("get " + properties).c_str()));
        EXPECT_NE(getter, nullptr) << properties;
        if (!getter) return nullptr;
        EXPECT_TRUE(world().attach(getter));
        return getter;
    }

    // The printed statements of the replies to the context, waiting (bounded) for the first.
    std::vector<std::string> replies(DUVCContext* context, int ms = 5000) {
        // The result of the wait is ignored on purpose: on a time-out the list comes back empty
        // and the caller's size check fails. The wait ends at the first reply, so a second one
        // that comes later is not counted.
        web_test::WaitUntil([&] { return !world().probe()->repliesFor(context).empty(); }, ms);
        std::vector<std::string> out;
        for (DUVCReply* reply : world().probe()->repliesFor(context)) out.push_back(show(reply));
        return out;
    }

    // Keeps the label consumed once however many getters a test attaches. It belongs to the
    // fixture, not to the world: a test that replaces mWorld must do so before its first attach,
    // or the new world would have no consumer for "get".
    bool mConsuming = false;

    // The count is taken on the getter's worker, where its table is used. The local is captured by
    // reference, so this relies on onWorker returning after the function has run.
    uint64_t inFlight(QORCWebAPIGetter* getter) {
        uint64_t out = 0;
        world().onWorker(getter, [&] { out = getter->inFlight()->count(); });
        return out;
    }
};

// The URL names no port, so tests that send with it need mServer on port 80.
const char kSearch[] = R"({url.host = "http://localhost", url.path = "/search"})";

}  // namespace

// A frame becomes name=value pairs joined by "&", a list's items are joined by commas, and a space
// turns into "+": {q = [1, "x y"], n = 2} gives q=1,x+y&n=2. A bare string follows the "?" without
// a name. A compound such as f(1) inside the frame is refused with a message, but as the whole
// first term it gives no URL and no message.
TEST_F(GetterTest, ComposesTheUrlFromTheFirstTerm) {
    struct Case {
        const char* properties;
        const char* goal;
        const char* url;
        const char* message;
    } cases[] = {
        {R"({url.host = "https://h", url.path = "/search"})", R"(#get({q = "a&b"}, :r))", "https://h/search?q=a%26b", ""},
        {R"({url.host = "https://h", url.path = "/search"})", R"(#get({q = [1, "x y"], n = 2}, :r))",
         "https://h/search?q=1,x+y&n=2", ""},
        {R"({url.host = "https://h", url.path = "/search"})", R"(#get("x y", :r))", "https://h/search?x+y", ""},
        {R"({url.host = "https://h", url.path = "/search"})", "#get({q = f(1)}, :r)", "<none>",
         "get : query's content must evaluate to atoms or list only\n"},
        {R"({url.host = "https://h", url.path = "/search"})", "#get(f(1), :r)", "<none>", ""},
        {"{verbose = no}", "#get(x, :r)", "<none>",
         "get : property url.host is missing\nget : property url.path is missing\n"},
    };
    for (const Case& c : cases) {
        QORCWebAPIGetter* getter = attach(c.properties);
        ASSERT_NE(getter, nullptr);
        captureOutput();
        std::string url = "<none>";
        world().onWorker(getter, [&] {
            BUXCString* made = QORFWebAPIGetterComposeURL(getter, goal(c.goal)->terms());
            if (made) url = made->chars();
        });
        EXPECT_EQ(url, c.url) << c.goal;
        EXPECT_EQ(capturedOutput(), c.message) << c.goal;
    }
}

TEST_F(GetterTest, AnswersEachQueryWithItsOwnRequestOverHttpAndHttps) {
    ASSERT_TRUE(mServer.Start(80, Always(webapi::Json(R"({"n": 1})", "X-Served: yes\r\n"))));
    ASSERT_TRUE(mTlsServer.Start(443, Always(webapi::Json(R"({"n": 2})")), mPki.ServerContext("localhost")));
    StartClient();
    QORCWebAPIGetter* plain = attach(kSearch);
    QORCWebAPIGetter* secure =
        QORCWebAPIGetter::fetcherWithManifesto(manifesto(R"(sget {url.host = "https://localhost", url.path = "/s"})"));
    ASSERT_TRUE(plain && secure);
    // The attach helper consumes "get" alone, so the second label has to be consumed here before
    // its replies can be collected.
    world().consume("sget");
    ASSERT_TRUE(world().attach(secure));
    DUVCContext* first = world().ask(R"(#get({q = "a&b"}, [:t, :s, :h, :c]))");
    std::vector<std::string> seen = replies(first);
    ASSERT_EQ(seen.size(), 1u);
    // A find that must return 0 is a prefix test: the reply repeats the query's first term as it
    // was asked, not in its encoded form.
    EXPECT_EQ(seen[0].rfind(R"(get({q = "a&b"}, [)", 0), 0u) << seen[0];
    EXPECT_NE(seen[0].find(R"(, 200, {X-Served = "yes"}, {n = 1}]))"), std::string::npos) << seen[0];
    DUVCContext* second = world().ask(R"(#get({q = "a&b"}, :r))");
    ASSERT_EQ(replies(second).size(), 1u);
    ASSERT_EQ(mServer.Requests().size(), 2u);  // nothing cached
    EXPECT_EQ(mServer.Requests()[0].substr(0, 26), "GET /search?q=a%26b HTTP/1");
    // An answered request has left the in-flight table.
    EXPECT_EQ(inFlight(plain), 0u);
    std::vector<std::string> overTls = replies(world().ask("#sget(x, :r)"));
    ASSERT_EQ(overTls.size(), 1u);
    EXPECT_NE(overTls[0].find(", 200, {}, {n = 2}])"), std::string::npos) << overTls[0];
    ASSERT_EQ(mTlsServer.Requests().size(), 1u);
    EXPECT_EQ(mTlsServer.Requests()[0].substr(0, 14), "GET /s?x HTTP/");
}

// An error status is still an answer, unlike a broken connection: the reply carries 404 and the
// X-Served header, while the body "no" is left out and an empty frame stands in its place.
// Content-Type and Content-Length do not show among the headers.
TEST_F(GetterTest, AnotherContentTypeIsAnsweredWithItsHeadersAndNoContent) {
    ASSERT_TRUE(mServer.Start(80, Always(Response("404 Not Found", "Content-Type: text/plain\r\nX-Served: yes\r\n", "no"))));
    StartClient();
    ASSERT_NE(attach(kSearch), nullptr);
    std::vector<std::string> seen = replies(world().ask("#get(x, :r)"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(R"(, 404, {X-Served = "yes"}, {}]))"), std::string::npos) << seen[0];
}

TEST_F(GetterTest, QueriesThatCannotBeAskedGetNoAnswerAndSendNothing) {
    ASSERT_TRUE(mServer.Start(80, Always(webapi::Json("{}"))));
    StartClient();
    QORCWebAPIGetter* getter = attach(kSearch);
    ASSERT_NE(getter, nullptr);
    captureOutput();
    DUVCContext* one = world().ask("#get(x)");
    DUVCContext* bad = world().ask("#get({q = f(1)}, :r)");
    // Both queries must have been handled before the output is read, and their messages are
    // compared in the order of asking.
    world().settle({getter});
    EXPECT_EQ(capturedOutput(),
              "get : expecting at least 2 terms to any query\nget : query's content must evaluate to atoms or list only\n");
    // Leaves time for a wrongly sent request or reply to show up before its absence is checked.
    BUXFSnoozeMS(100);
    EXPECT_TRUE(world().probe()->repliesFor(one).empty());
    EXPECT_TRUE(world().probe()->repliesFor(bad).empty());
    EXPECT_TRUE(mServer.Requests().empty());
}

TEST_F(GetterTest, AFailedOrUnansweredRequestGetsNoAnswer) {
    // This step sends no bytes, does not pause and closes, so the client loses the connection
    // without a response.
    ASSERT_TRUE(mServer.Start(80, [](const std::string&, int) { return std::vector<Step>{{"", 0, true}}; }));
    StartClient();
    QORCWebAPIGetter* getter = attach(kSearch);
    ASSERT_NE(getter, nullptr);
    DUVCContext* closed = world().ask("#get(x, :r)");
    ASSERT_TRUE(mServer.WaitForRequests(1, 3000));
    // No reply will mark the end, so the table is watched instead. The request must have reached
    // the server first: before that, a count of 0 could simply mean that the query had not
    // started.
    ASSERT_TRUE(web_test::WaitUntil([&] { return inFlight(getter) == 0; }, 3000));
    world().settle({getter});
    EXPECT_TRUE(world().probe()->repliesFor(closed).empty());
}

TEST_F(GetterTest, AnExpiredQueryCancelsItsRequestAndTheLateAnswerIsDropped) {
    // The world is rebuilt with short times before anything attaches. Life and grace add up to 0.3
    // s, the sleep of 350 ms goes past that, and the server holds its answer for 600 ms, so the
    // query expires while its request is still out.
    mWorld.reset();
    holders::WorldSetup setup;
    setup.pulse = 0;
    setup.ttl = 0.2f;
    setup.grace = 0.1f;
    mWorld = std::make_unique<holders::World>(setup);
    ASSERT_TRUE(mServer.Start(80, [](const std::string&, int) { return std::vector<Step>{{"", 600}, {webapi::Json("{}")}}; }));
    StartClient();
    QORCWebAPIGetter* getter = attach(kSearch);
    ASSERT_NE(getter, nullptr);
    DUVCContext* context = world().ask("#get(x, :r)");
    ASSERT_TRUE(mServer.WaitForRequests(1, 3000));
    BUXFSnoozeMS(350);
    world().onWorker(getter, [&] { getter->onPulsated(); });  // the expiry sweep
    EXPECT_EQ(inFlight(getter), 0u);
    // By now at least 850 ms have gone by since the request arrived, beyond the server's pause of
    // 600 ms.
    BUXFSnoozeMS(500);  // the answer comes and finds no request
    world().settle({getter});
    EXPECT_TRUE(world().probe()->repliesFor(context).empty());
}

TEST_F(GetterTest, DetachingDuringARequestDropsItsAnswer) {
    ASSERT_TRUE(mServer.Start(80, [](const std::string&, int) { return std::vector<Step>{{"", 300}, {webapi::Json("{}")}}; }));
    StartClient();
    // Made by hand instead of through the attach helper, so that the release below gives up the
    // test's own reference while the request is still out.
    QORCWebAPIGetter* getter = QORCWebAPIGetter::alloc();
    std::string text = "get ";
    text.append(kSearch);
    getter = getter ? getter->initWithManifesto(manifesto(text.c_str())) : nullptr;
    ASSERT_NE(getter, nullptr);
    world().consume("get");
    ASSERT_TRUE(world().substrate()->attach_async(getter, false));
    // The attach is asynchronous; an empty call on the worker waits until the getter is in place
    // before the query is asked.
    world().onWorker(getter, [] {});
    DUVCContext* context = world().ask("#get(x, :r)");
    ASSERT_TRUE(mServer.WaitForRequests(1, 3000));
    ASSERT_TRUE(world().detach(getter));
    getter->release();
    BUXFSnoozeMS(500);
    EXPECT_TRUE(world().probe()->repliesFor(context).empty());
    // The same client and server must still serve a new getter after the dropped answer.
    QORCWebAPIGetter* other = attach(kSearch);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(replies(world().ask("#get(y, :r)")).size(), 1u);
}

// The refusal concerns the flag, not the stored property: after "maybe" the message is printed,
// yet peeking returns "maybe". A later "yes" is accepted and sets the flag.
TEST_F(GetterTest, VerboseTakesOnlyABooleanButEveryValueIsKept) {
    QORCWebAPIGetter* getter = attach(kSearch);
    ASSERT_NE(getter, nullptr);
    captureOutput();
    ASSERT_TRUE(world().substrate()->poke_target_value(str("verbose"), getter->guid(), term("maybe")));
    world().settle({getter});
    EXPECT_EQ(capturedOutput(), "get : expecting a symbol or boolean as value to the 'verbose' property\n");
    DUVBTerm* stored = nullptr;
    ASSERT_TRUE(world().substrate()->peek_target_value(str("verbose"), getter->guid(), &stored));
    EXPECT_EQ(show(stored), "maybe");
    ASSERT_TRUE(world().substrate()->poke_target_value(str("verbose"), getter->guid(), term("yes")));
    world().settle({getter});
    bool verbose = false;
    world().onWorker(getter, [&] { verbose = getter->verbose(); });
    EXPECT_TRUE(verbose);
}
