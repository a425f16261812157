// The web API puller against loopback servers (plain and TLS) on a real substrate: the URL it
// composes, what it sends, what it publishes, and how a failed, closed, timed-out or stale fetch
// keeps the last good statement.
#include <gtest/gtest.h>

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

class PullerTest : public webapi::WebWorld {
protected:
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

    bool pending(QORCWebAPIPuller* puller) {
        bool out = false;
        world().onWorker(puller, [&] { out = puller->pending() != nullptr; });
        return out;
    }
};

// The request text the client sends for a GET of the target on localhost with the extra headers
// (the default user agent last).
std::string Get(const std::string& target, const std::string& headers = "") {
    std::string out = "GET ";
    out.append(target).append(" HTTP/1.1\r\nHost: localhost\r\nConnection: Keep-Alive\r\n").append(headers);
    out.append("User-Agent: quor/0.4.0-X (linux-gnu)\r\n\r\n");
    return out;
}

}  // namespace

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
    size_t expected = 0;
    for (const Case& c : cases) {
        QORCWebAPIPuller* puller = attach(std::string("{url = \"") + c.url + "\"}");
        ASSERT_NE(puller, nullptr);
        tick(puller);
        ASSERT_TRUE(squibsReach(++expected)) << c.url;
        auto* statement = static_cast<DUVCStatement*>(world().probe()->squibs().back()->statements()->fetchAtIndex(0));
        DUVCList* terms = statement->terms();
        ASSERT_EQ(terms->count(), 4u);
        double now = BUXFNowInS();
        EXPECT_NEAR(terms->fetchAtIndex(0)->asNumber()->value()->real(), now, 10.0);  // no Last-Modified: now
        EXPECT_EQ(show(terms->fetchAtIndex(1)), "200");
        EXPECT_NE(show(terms->fetchAtIndex(2)).find("X-Served = \"yes\""), std::string::npos)
            << show(terms->fetchAtIndex(2));
        EXPECT_EQ(show(terms->fetchAtIndex(3)), c.content);
    }
    ASSERT_EQ(mServer.Requests().size(), 1u);
    EXPECT_EQ(mServer.Requests()[0], Get("/a"));
    EXPECT_EQ(mTlsServer.Requests().size(), 1u);
}
