// The web API puller against loopback servers (plain and TLS) on a real substrate: the URL it
// composes, what it sends, what it publishes, and how a failed, closed, timed-out or stale fetch
// keeps the last good statement.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/web_puller.h"
#include "bux/toolbox.h"
#include "webapi/webapi_support.h"

using namespace holders;
using web_test::Response;
using web_test::Step;
using webapi::Always;

namespace {

// Runs a puller through its fetch cycle: a tick composes the URL and sends a request, the answer
// is decoded, and a statement of time, status, headers and content is held and published. The
// tests watch three places: the requests recorded by the loopback server, the squibs that reach
// the probe, and the captured output. Published statements are checked in tests that first consume
// the label "pull". State inside the puller is read on its worker, and a fetch counts as ended
// once no request is pending.
class PullerTest : public webapi::WebWorld {
protected:
    // Puts the label "pull" before the properties. It does not consume that label, so a test that
    // counts published statements has to do so itself before the first fetch.
    QORCWebAPIPuller* attach(const std::string& properties) {
        QORCWebAPIPuller* puller = QORCWebAPIPuller::pullerWithManifesto(manifesto(("pull " + properties).c_str()));
        EXPECT_NE(puller, nullptr) << properties;
        if (!puller) return nullptr;
        EXPECT_TRUE(world().attach(puller));
        return puller;
    }

    std::string url(QORCWebAPIPuller* puller) {
        std::string out = "<none>";
        world().onWorker(puller, [&] {
            BUXCString* composed = QORFWebAPIPullerGetUrl(puller, puller->existingProperties());
            if (composed) out = composed->chars();
        });
        return out;
    }

    // The pending request is looked at on the worker and only its presence is handed back, so no
    // pointer to it leaves that thread.
    bool pending(QORCWebAPIPuller* puller) {
        bool out = false;
        world().onWorker(puller, [&] { out = puller->pending() != nullptr; });
        return out;
    }

    // Runs one fetch and waits (bounded) until it has ended: answered, failed or given up.
    void fetch(QORCWebAPIPuller* puller) {
        // The tick must have set the pending request by the time it returns, or the wait below
        // would end at once. The settle afterwards lets what the fetch set off be handled before
        // the caller looks at output or squibs.
        tick(puller);
        EXPECT_TRUE(web_test::WaitUntil([&] { return !pending(puller); }, 20000));
        world().settle({puller});
    }

    // Returned as text, so a test can compare the statement before and after a fetch without
    // holding on to an object the puller may replace.
    std::string statement(QORCWebAPIPuller* puller) {
        std::string out;
        world().onWorker(puller, [&] { out = show(puller->statement()); });
        return out;
    }
};

// The request text the client sends for a GET of the target on localhost with the extra headers
// (the default user agent last).
std::string Get(const std::string& target, const std::string& headers = "") {
    // Tests compare this with the server's record byte for byte, so the order of the headers and
    // the user agent text matter here. Get("/h", "X-Key: k\r\n") puts X-Key between Connection and
    // User-Agent; a request with its own user agent has to be spelled out in full instead.
    std::string out = "GET ";
    out.append(target).append(" HTTP/1.1\r\nHost: localhost\r\nConnection: Keep-Alive\r\n").append(headers);
    out.append("User-Agent: quor/0.4.0-X (linux-gnu)\r\n\r\n");
    return out;
}

}  // namespace

// A string in url wins over host and path and is used as it stands, even with a space in it; a
// symbol there is passed over and host and path are used. In url.query a frame gives name=value
// pairs, with list items joined by commas, while a string is encoded whole, so "x&y" becomes
// x%26y. Without a usable URL the result is null and one message names the reason.
TEST_F(PullerTest, ComposesTheUrlFromItsProperties) {
    struct Case {
        const char* properties;
        const char* url;
        const char* message;
    } cases[] = {
        {R"({url.host = "https://h", url.path = "/items", url.query = {q = "a b", ids = [1, 2]}})",
         "https://h/items?q=a+b&ids=1,2", ""},
        {R"({url.host = "https://h", url.path = "/items", url.query = "x&y"})", "https://h/items?x%26y", ""},
        {R"({url.host = "https://h", url.path = "/items"})", "https://h/items", ""},
        {R"({url = "http://a/b c", url.host = "https://h", url.path = "/p"})", "http://a/b c", ""},
        {R"({url = symbol, url.host = "https://h", url.path = "/p"})", "https://h/p", ""},
        {R"({url.host = "https://h"})", "<none>", "pull : no url specified\n"},
        {R"({url.host = h, url.path = "/p"})", "<none>", "pull : url.host and url.path must evaluate to strings\n"},
        {R"({url.host = "https://h", url.path = "/p", url.query = {q = f(1)}})", "<none>",
         "pull : url.query's content must evaluate to atoms only\n"},
        {R"({url.host = "https://h", url.path = "/p", url.query = [a]})", "<none>",
         "pull : url.query must evaluate to a frame or a string\n"},
    };
    for (const Case& c : cases) {
        QORCWebAPIPuller* puller = attach(c.properties);
        ASSERT_NE(puller, nullptr);
        // Capturing starts after the attach, so the message compared is the composer's own.
        captureOutput();
        EXPECT_EQ(url(puller), c.url) << c.properties;
        EXPECT_EQ(capturedOutput(), c.message) << c.properties;
    }
}

TEST_F(PullerTest, PublishesTheDecodedDocumentOverHttpAndHttps) {
    ASSERT_TRUE(mServer.Start(80, Always(webapi::Json(R"({"n": 1, "s": "x y"})", "X-Served: yes\r\n"))));
    ASSERT_TRUE(mTlsServer.Start(443, Always(webapi::Json(R"({"n": 2})", "X-Served: yes\r\n")), mPki.ServerContext("localhost")));
    StartClient();
    world().consume("pull");
    struct Case {
        const char* url;
        const char* content;
    } cases[] = {{"http://localhost/a", R"({n = 1, s = "x y"})"}, {"https://localhost/b", "{n = 2}"}};
    // The probe keeps the squibs of both rounds, so the number to wait for grows: 1 after the http
    // case, 2 after the https one.
    size_t expected = 0;
    for (const Case& c : cases) {
        QORCWebAPIPuller* puller = attach(std::string("{url = \"") + c.url + "\"}");
        ASSERT_NE(puller, nullptr);
        tick(puller);
        ASSERT_TRUE(squibsReach(++expected)) << c.url;
        // The newest squib belongs to this round's puller. Its statement has four terms in fixed
        // order: time, status, headers, content.
        auto* statement = static_cast<DUVCStatement*>(world().probe()->squibs().back()->statements()->fetchAtIndex(0));
        DUVCList* terms = statement->terms();
        ASSERT_EQ(terms->count(), 4u);
        double now = BUXFNowInS();
        // Without a date from the server the time is the clock's, so it is compared within ten
        // seconds and not exactly.
        EXPECT_NEAR(terms->fetchAtIndex(0)->asNumber()->value()->real(), now, 10.0);  // no Last-Modified: now
        EXPECT_EQ(show(terms->fetchAtIndex(1)), "200");
        EXPECT_NE(show(terms->fetchAtIndex(2)).find("X-Served = \"yes\""), std::string::npos)
            << show(terms->fetchAtIndex(2));
        EXPECT_EQ(show(terms->fetchAtIndex(3)), c.content);
    }
    // One tick made one request on each server; the plain one is checked down to its last byte.
    ASSERT_EQ(mServer.Requests().size(), 1u);
    EXPECT_EQ(mServer.Requests()[0], Get("/a"));
    EXPECT_EQ(mTlsServer.Requests().size(), 1u);
}


// The three answers carry different bodies, v = 0, 1 and 2, but the first two dates differ only in
// letter case. The second answer is therefore taken as unchanged although its body is new: the
// date decides, not the content. The request is still sent, so the server sees three requests
// while two statements are published.
TEST_F(PullerTest, ASameLastModifiedPublishesNothingAndANewOneItsDate) {
    const char* dates[] = {"Mon, 14 Dec 2026 03:00:00 GMT", "mon, 14 dec 2026 03:00:00 gmt",
                           "Mon, 14 Dec 2026 04:00:00 GMT"};
    // The request number picks the date and the body, so the order of the fetches matters. Each
    // one ends before the next begins.
    ASSERT_TRUE(mServer.Start(80, [&](const std::string&, int n) {
        std::string body = "{\"v\": " + std::to_string(n) + "}";
        return std::vector<Step>{{webapi::Json(body, std::string("Last-Modified: ") + dates[n % 3] + "\r\n")}};
    }));
    StartClient();
    world().consume("pull");
    QORCWebAPIPuller* puller = attach(R"({url = "http://localhost/r", verbose = yes})");
    ASSERT_NE(puller, nullptr);
    fetch(puller);
    // Started after the first fetch, so that the output holds the second one's lines.
    captureOutput();
    fetch(puller);
    EXPECT_NE(capturedOutput().find("pull : content not modified\n"), std::string::npos);
    fetch(puller);
    ASSERT_EQ(mServer.Requests().size(), 3u);
    std::vector<std::string> seen = published();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find("{v = 0}"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].rfind("pull(1797217200, 200, ", 0), 0u) << seen[0];  // 03:00 UTC that day
    EXPECT_NE(seen[1].find("{v = 2}"), std::string::npos) << seen[1];
    // One hour later than the first: 1797217200 + 3600 = 1797220800. The published time comes from
    // the header, not from the clock.
    EXPECT_EQ(seen[1].rfind("pull(1797220800, 200, ", 0), 0u) << seen[1];
}

TEST_F(PullerTest, FailedClosedAndTimedOutFetchesKeepTheLastGoodStatement) {
    // The slow answer comes only when the test ends (the server outlives the test's variables),
    // so the fetch of a fifth of a second times out however busy the machine is; the good one has
    // a minute.
    auto answer = std::make_shared<std::atomic<bool>>(false);
    // The flag is captured as a shared pointer by value, so a handler still waiting after the test
    // body has ended keeps it alive.
    ASSERT_TRUE(mServer.Start(80, [answer](const std::string& request, int) {
        if (request.find("/good") != std::string::npos) return std::vector<Step>{{webapi::Json("{\"ok\": 1}")}};
        if (request.find("/hangup") != std::string::npos) return std::vector<Step>{{"", 0, true}};
        if (request.find("/slow") != std::string::npos) {
            web_test::WaitUntil([&] { return answer->load(); }, 60000);
            return std::vector<Step>{{webapi::Json("{}")}};
        }
        return std::vector<Step>{{"", 0, true}};
    }));
    // Lets the slow answer go on every way out of the test, including a failed ASSERT, which
    // returns early. Otherwise the server's connection thread could sit in its wait for up to a
    // minute.
    struct LetGo {
        std::shared_ptr<std::atomic<bool>> answer;
        ~LetGo() { *answer = true; }
    } letGo{answer};
    StartClient();
    world().consume("pull");
    QORCWebAPIPuller* puller = attach(R"({url = "http://localhost/good", timeout = 60})");
    ASSERT_NE(puller, nullptr);
    fetch(puller);
    ASSERT_EQ(published().size(), 1u);
    // Taken after the good fetch as the text that the failures below must leave unchanged.
    std::string good = statement(puller);
    ASSERT_TRUE(world().substrate()->poke_target_value(str("timeout"), puller->guid(), term("0.2")));
    // Three ways to fail: the server closes without a byte, the answer stays away longer than 0.2
    // s, and the connection goes to port 1, where this test starts no server. They end in the same
    // single line, since verbose is off.
    for (const char* url : {"http://localhost/hangup", "http://localhost/slow", "http://127.0.0.1:1/refused"}) {
        ASSERT_TRUE(world().substrate()->poke_target_value(str("url"), puller->guid(), DUVCString::stringWithChars(url)));
        captureOutput();
        fetch(puller);
        EXPECT_EQ(capturedOutput(), "pull : sorry, something went wrong\n") << url;
        EXPECT_EQ(statement(puller), good) << url;
    }
    // None of the failures published anything; the one squib is that of the good fetch.
    EXPECT_EQ(published().size(), 1u);
}

// A response that is not JSON still publishes: the status 404 is kept, the body "nope" is not, and
// headers and content are empty frames. The verbose line names the type that was turned down.
TEST_F(PullerTest, AnotherContentTypePublishesEmptyFramesWithItsStatus) {
    ASSERT_TRUE(mServer.Start(80, Always(Response("404 Not Found", "Content-Type: text/plain\r\n", "nope"))));
    StartClient();
    world().consume("pull");
    QORCWebAPIPuller* puller = attach(R"({url = "http://localhost/missing", verbose = yes})");
    ASSERT_NE(puller, nullptr);
    captureOutput();
    fetch(puller);
    EXPECT_NE(capturedOutput().find("pull : received un-supported content type (text/plain)\n"), std::string::npos);
    ASSERT_TRUE(squibsReach(1));
    std::string seen = published()[0];
    EXPECT_NE(seen.find(", 404, {}, {})"), std::string::npos) << seen;
}

// The server holds its answer for 300 ms, so both queries arrive before a statement exists. They
// share one context, and that context gets one reply from one request.
TEST_F(PullerTest, AQueryBeforeAnyStatementStartsOneFetchAndIsAnsweredWhenLoaded) {
    ASSERT_TRUE(mServer.Start(80, [](const std::string&, int) {
        return std::vector<Step>{{"", 300}, {webapi::Json("{\"a\": 1}")}};
    }));
    StartClient();
    world().consume("pull");
    QORCWebAPIPuller* puller = attach(R"({url = "http://localhost/q"})");
    ASSERT_NE(puller, nullptr);
    DUVCContext* context = world().ask("#pull(:t, :s, :h, :c)");
    world().askWithContext(goal("#pull(:t, :s, :h, :c)"), context);
    ASSERT_TRUE(web_test::WaitUntil([&] { return !world().probe()->repliesFor(context).empty(); }, 5000));
    // Settles before counting, so that a second reply would have had its chance to arrive.
    world().settle({puller});
    EXPECT_EQ(world().probe()->repliesFor(context).size(), 1u);
    EXPECT_EQ(mServer.Requests().size(), 1u);
    // With a statement held, queries are answered from it without a fetch.
    std::vector<DUVCReply*> replies = world().answers(puller, "#pull(:t, :s, :h, :c)");
    // This query is answered from the held statement, which is why the server's count stays at 1.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(mServer.Requests().size(), 1u);
}

// The pause of 300 ms keeps the first request pending when the second tick comes. The count is
// taken after the fetch has ended, so a second request sent alongside it would show.
TEST_F(PullerTest, ASecondTickWhileAFetchIsPendingSendsNothing) {
    ASSERT_TRUE(mServer.Start(80, [](const std::string&, int) {
        return std::vector<Step>{{"", 300}, {webapi::Json("{}")}};
    }));
    StartClient();
    QORCWebAPIPuller* puller = attach(R"({url = "http://localhost/p"})");
    ASSERT_NE(puller, nullptr);
    tick(puller);
    tick(puller);
    ASSERT_TRUE(web_test::WaitUntil([&] { return !pending(puller); }, 5000));
    EXPECT_EQ(mServer.Requests().size(), 1u);
}

// The number 5 is sent as the text "5", and extra headers keep their order ahead of the user
// agent. A User-Agent among the properties takes the place of the default, so the header is sent
// once.
TEST_F(PullerTest, HeadersGoBeforeTheDefaultUserAgentOrReplaceIt) {
    ASSERT_TRUE(mServer.Start(80, Always(webapi::Json("{}"))));
    StartClient();
    QORCWebAPIPuller* plain = attach(R"({url = "http://localhost/h", headers = {X-Key = "k", X-Num = 5}})");
    QORCWebAPIPuller* own = attach(R"({url = "http://localhost/h", headers = {User-Agent = "mine"}})");
    ASSERT_TRUE(plain && own);
    // The fetches run one after the other, so request 0 is the plain puller's and request 1 the
    // other's.
    fetch(plain);
    fetch(own);
    ASSERT_EQ(mServer.Requests().size(), 2u);
    EXPECT_EQ(mServer.Requests()[0], Get("/h", "X-Key: k\r\nX-Num: 5\r\n"));
    EXPECT_EQ(mServer.Requests()[1], "GET /h HTTP/1.1\r\nHost: localhost\r\nConnection: Keep-Alive\r\nUser-Agent: mine\r\n\r\n");
}

// A line break inside a value would end its header line early: "a\r\nX-Evil: 1" would read as a
// second header. CR and LF together, LF alone and CR alone are each refused while the request is
// being made, so the failure is printed by the time the tick returns and the server sees nothing.
TEST_F(PullerTest, AHeaderThatWouldBreakTheRequestSendsNothing) {
    ASSERT_TRUE(mServer.Start(80, Always(webapi::Json("{}"))));
    StartClient();
    QORCWebAPIPuller* puller = attach(R"({url = "http://localhost/i", verbose = yes})");
    ASSERT_NE(puller, nullptr);
    struct Case {
        const char* label;
        const char* value;
    } cases[] = {{"X-Key", "a\r\nX-Evil: 1"}, {"X-Key", "a\nb"}, {"X-Key", "a\rb"}};
    for (const Case& c : cases) {
        // The frame is built in code so that the value holds the raw control characters.
        DUVCFrame* headers = DUVCFrame::frame();
        headers->store_forString(DUVCString::stringWithChars(c.value), str(c.label));
        ASSERT_TRUE(world().substrate()->poke_target_value(str("headers"), puller->guid(), headers));
        // The poke has to be handled before the tick, and before capturing starts, so that the
        // output is the tick's alone.
        world().settle({puller});
        captureOutput();
        tick(puller);
        EXPECT_EQ(capturedOutput(), "pull : fetching http://localhost/i failed\n") << c.label;
    }
    EXPECT_TRUE(mServer.Requests().empty());
}

TEST_F(PullerTest, PokesOfTickAndUrl) {
    ASSERT_TRUE(mServer.Start(80, Always(webapi::Json("{}"))));
    StartClient();
    QORCWebAPIPuller* puller = attach(R"({url.host = "http://localhost", url.path = "/one", tick = 0.05})");
    ASSERT_NE(puller, nullptr);
    // Two requests show that the timer repeats; one could be a single fetch.
    ASSERT_TRUE(mServer.WaitForRequests(2, 5000));  // the timer fetches
    captureOutput();
    // A value that is no number is refused with a message; the next poke is the one that stops the
    // timer.
    world().substrate()->poke_target_value(str("tick"), puller->guid(), term("abc"));
    world().settle({puller});
    EXPECT_EQ(capturedOutput(), "pull : expecting a number as value to the 'tick' property\n");
    // So small an interval turns the timer off instead of making it fire faster.
    ASSERT_TRUE(world().substrate()->poke_target_value(str("tick"), puller->guid(), term("0.0004")));
    world().settle({puller});
    BUXFSnoozeMS(150);  // a tick under way may still land
    // Counted after the grace sleep. The next 200 ms would hold about four ticks of 0.05 s if the
    // timer were still running.
    size_t stopped = mServer.Requests().size();
    BUXFSnoozeMS(200);
    EXPECT_EQ(mServer.Requests().size(), stopped) << "the timer should have stopped";
    ASSERT_TRUE(world().substrate()->poke_target_value(str("url.path"), puller->guid(), DUVCString::stringWithChars("/two")));
    // With the timer stopped, a tick by hand still fetches, and it uses the path poked just
    // before: exactly one more request, for /two.
    fetch(puller);
    ASSERT_EQ(mServer.Requests().size(), stopped + 1);
    EXPECT_EQ(mServer.Requests().back(), Get("/two"));
}

TEST_F(PullerTest, DetachingDuringAFetchDropsItsAnswer) {
    ASSERT_TRUE(mServer.Start(80, [](const std::string&, int) {
        return std::vector<Step>{{"", 300}, {webapi::Json("{}")}};
    }));
    StartClient();
    world().consume("pull");
    // Owned here only (the world keeps none), so the elemental goes while its fetch is out.
    QORCWebAPIPuller* puller = QORCWebAPIPuller::alloc();
    puller = puller ? puller->initWithManifesto(manifesto(R"(pull {url = "http://localhost/d"})")) : nullptr;
    ASSERT_NE(puller, nullptr);
    // Attached straight on the substrate instead of through the helper, which leaves the test's
    // reference as the one to release.
    ASSERT_TRUE(world().substrate()->attach_async(puller, false));
    tick(puller);
    // Detaching before the request has arrived would test a different case: the fetch has to be
    // under way at the server, which then pauses for 300 ms.
    ASSERT_TRUE(mServer.WaitForRequests(1, 3000));
    ASSERT_TRUE(world().detach(puller));
    puller->release();
    BUXFSnoozeMS(500);  // the answer comes and finds nobody
    EXPECT_TRUE(published().empty());
    // The client goes on serving others.
    QORCWebAPIPuller* other = attach(R"({url = "http://localhost/e"})");
    ASSERT_NE(other, nullptr);
    fetch(other);
    // The single squib is the second puller's; the dropped answer added none.
    EXPECT_EQ(published().size(), 1u);
}

// Without flags a string that reads as a symbol becomes one, so "abc" turns into abc while "x y"
// stays a string. STRINGIFY keeps both as strings, and symbolize makes both symbols, turning the
// space into an underscore: x_y.
TEST_F(PullerTest, PullsOnAttachWhenAskedAndDecodesWithItsFlags) {
    ASSERT_TRUE(mServer.Start(80, Always(webapi::Json(R"({"s": "abc", "t": "x y"})"))));
    StartClient();
    world().consume("pull");
    struct Case {
        const char* flags;
        const char* content;
    } cases[] = {
        {"", R"({s = abc, t = "x y"})"},
        {", flags = [STRINGIFY]", R"({s = "abc", t = "x y"})"},
        {", flags = [symbolize]", "{s = abc, t = x_y}"},
    };
    size_t expected = 0;
    for (const Case& c : cases) {
        ASSERT_NE(attach(std::string(R"({url = "http://localhost/f", pull.on.attach = yes)") + c.flags + "}"), nullptr);
        // No tick is called here: the attach itself starts the fetch. Earlier pullers stay
        // attached but have no timer, so each round adds one squib and the newest is this round's.
        ASSERT_TRUE(squibsReach(++expected)) << c.flags;
        std::string seen = published().back();
        EXPECT_NE(seen.find(std::string(", ") + c.content + ")"), std::string::npos) << c.flags << ": " << seen;
    }
}

// StartClient is left out on purpose. The tick fails at once, with no request left pending, and
// reports it before it returns.
TEST_F(PullerTest, WithoutAClientNothingIsFetchedNorTimed) {
    QORCWebAPIPuller* puller = attach(R"({url = "http://localhost/n", tick = 0.05, verbose = yes})");
    ASSERT_NE(puller, nullptr);
    captureOutput();
    tick(puller);
    EXPECT_EQ(capturedOutput(), "pull : fetching http://localhost/n failed\n");
    EXPECT_FALSE(pending(puller));
    captureOutput();
    // Three periods of the 0.05 s timer. A running timer would print the failure line again, since
    // verbose is on.
    BUXFSnoozeMS(150);
    EXPECT_EQ(capturedOutput(), "") << "no timer runs without a client";
}

TEST_F(PullerTest, VerboseLinesOfAFetchAndOfAMissingUrl) {
    ASSERT_TRUE(mServer.Start(80, Always(webapi::Json("{}"))));
    StartClient();
    world().consume("pull");
    QORCWebAPIPuller* puller = attach(R"({url = "http://localhost/v", verbose = yes})");
    ASSERT_NE(puller, nullptr);
    captureOutput();
    fetch(puller);
    // The whole output is compared, so both the wording and the order of the three lines are
    // fixed: sending, decoding, loaded.
    EXPECT_EQ(capturedOutput(),
              "pull : fetching http://localhost/v\npull : loading received content ...\npull : content loaded\n");
    EXPECT_EQ(published().size(), 1u);
    // A value that reads as no boolean is kept, with its refusal, and the flag stays.
    captureOutput();
    ASSERT_TRUE(world().substrate()->poke_target_value(str("verbose"), puller->guid(), term("maybe")));
    world().settle({puller});
    EXPECT_EQ(capturedOutput(), "pull : expecting a symbol or boolean as value to the 'verbose' property\n");
    QORCWebAPIPuller* lost = attach("{verbose = yes}");
    ASSERT_NE(lost, nullptr);
    captureOutput();
    // The composer reports first that there is no URL, then the tick reports that it gives up.
    // This happens before anything is sent, so nothing is left pending.
    tick(lost);
    EXPECT_EQ(capturedOutput(), "pull : no url specified\npull : failed to resolve URL\n");
    EXPECT_FALSE(pending(lost));
}
