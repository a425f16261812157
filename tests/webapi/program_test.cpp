// The HTTP client's settings and its slow or misbehaving peers, through the real program: a
// configuration file sets up the client, a knowledge file makes the web elementals, and the
// servers run in this test on the loopback of the test process's own network namespace (which
// the program inherits).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/session.h"
#include "web/web_support.h"

namespace {

using e2e::Quor;
using e2e::Scratch;
using web_test::Response;
using web_test::Server;
using web_test::Step;

const std::string kJson = Response("200 OK", "Content-Type: application/json\r\n", R"({"n": 1})");

// A puller that tells what it does, fetching when first asked.
std::string Puller(const std::string& label, const std::string& url) {
    return label + " {class = QORCWebAPIPuller, url = \"" + url + "\", verbose = yes}\n";
}

std::string Config(const std::string& httpclient) {
    return R"({"runtime": {"httpclient": {"maxconnect": 4)" + (httpclient.empty() ? "" : ", " + httpclient) + "}}}";
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!web_test::HasPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own (root)";
        ASSERT_TRUE(mPki.Ok());
    }

    // Starts the program with the configuration's "httpclient" members and the knowledge.
    std::unique_ptr<Quor> Start(const std::string& httpclient, const std::string& knowledge) {
        mFolder.write("quor.json", Config(httpclient));
        mFolder.write("web.txt", knowledge);
        auto quor = std::make_unique<Quor>(Quor::Mode::Pipes, mFolder.path(), std::vector<std::string>{"web.txt"});
        EXPECT_TRUE(quor->ready()) << quor->output();
        EXPECT_TRUE(quor->waitFor("load : loading completed")) << quor->output();
        return quor;
    }

    Scratch mFolder;
    web_test::TestPki mPki;
};

TEST_F(ProgramTest, ASelfSignedServerIsRefusedUnlessItsCertificateIsTrustedOrCheckingIsOff) {
    std::string pem;
    SSL_CTX* context = mPki.SelfSignedContext("localhost", &pem);
    ASSERT_NE(context, nullptr);
    Server server;
    ASSERT_TRUE(server.Start(443, [](const std::string&, int) { return std::vector<Step>{{kJson}}; }, context));
    const struct {
        std::string httpclient;
        bool answered;
    } cases[] = {
        {"", false},
        {R"("cafile": ")" + pem + "\"", true},
        {R"("insecure": true)", true},
        {R"("insecure": false, "cafile": "")", false},
    };
    for (const auto& c : cases) {
        auto quor = Start(c.httpclient, Puller("doc", "https://localhost/doc"));
        quor->type("#doc(:time, :status, :headers, :content)");
        if (c.answered) {
            EXPECT_TRUE(quor->waitFor(", 200 , {} , {n = 1} ) := 1.00")) << c.httpclient << "\n" << quor->output();
        } else {
            // The verbose line names the cause and the host; the failure line follows.
            EXPECT_TRUE(quor->waitFor("doc : sorry, something went wrong")) << c.httpclient << "\n" << quor->output();
            EXPECT_NE(quor->output().find("doc : certificate verify failed: self-signed certificate (localhost)\n"),
                      std::string::npos)
                << quor->output();
        }
        quor->type("/bye");
        // A fetch that failed is a failed line of the script: status 1.
        EXPECT_EQ(quor->finish(), c.answered ? 0 : 1);
    }
}

TEST_F(ProgramTest, MaxbodyBoundsTheBodiesTheClientTakes) {
    const std::string big = R"({"s": ")" + std::string(300, 'x') + "\"}";
    Server server;
    ASSERT_TRUE(server.Start(80, [&](const std::string& request, int) {
        bool large = request.find("/big") != std::string::npos;
        return std::vector<Step>{{Response("200 OK", "Content-Type: application/json\r\n", large ? big : "{\"n\": 1}")}};
    }));
    // 200 bytes: the small document fits, the large one fails (in memory or in a file alike).
    for (const char* maxcontent : {"1024", "16"}) {
        auto quor = Start(std::string(R"("maxbody": 200, "maxcontent": )") + maxcontent,
                          Puller("small", "http://localhost/small") + Puller("large", "http://localhost/big"));
        quor->type("#small(:time, :status, :headers, :content)");
        EXPECT_TRUE(quor->waitFor(", 200 , {} , {n = 1} ) := 1.00")) << quor->output();
        quor->type("#large(:time, :status, :headers, :content)");
        EXPECT_TRUE(quor->waitFor("large : sorry, something went wrong")) << quor->output();
        quor->type("/bye");
        EXPECT_EQ(quor->finish(), 1);
        EXPECT_EQ(quor->output().find("xxxxxxxx"), std::string::npos);
    }
}

TEST_F(ProgramTest, ASlowResponseTimesOutAndTheRequestBehindItIsAnswered) {
    Server server;
    ASSERT_TRUE(server.Start(80, [](const std::string& request, int) {
        if (request.find("/drip") == std::string::npos) return std::vector<Step>{{kJson}};
        // One byte every half second: the whole answer would take most of a minute.
        std::vector<Step> steps;
        for (char c : kJson) steps.push_back(Step{std::string(1, c), 500});
        return steps;
    }));
    auto quor = Start(R"("responsetimeout": 1)",
                      "drip {class = QORCWebAPIPuller, url = \"http://localhost/drip\", verbose = yes, "
                      "pull.on.attach = yes}\n"
                      "fast {class = QORCWebAPIGetter, url.host = \"http://localhost\", url.path = \"/fast\"}\n");
    // The drip's request went out at attach; this one is sent after it, on the same connection.
    ASSERT_TRUE(server.WaitForRequests(1, 10000));
    quor->type("#fast({}, :answer)");
    EXPECT_TRUE(quor->waitFor("drip : no response within 1s (localhost)")) << quor->output();
    EXPECT_TRUE(quor->waitFor("drip : sorry, something went wrong")) << quor->output();
    EXPECT_TRUE(quor->waitFor(", 200, {}, {n = 1}] ) := 1.00")) << quor->output();
    quor->type("/bye");
    // The drip's fetch failed.
    EXPECT_EQ(quor->finish(), 1);
}

TEST_F(ProgramTest, AStalledHandshakeHoldsBackNeitherAnotherHostNorTheEnd) {
    // It takes the connection and never says a word: the handshake would wait for its whole
    // time-out, ten minutes here.
    Server silent;
    ASSERT_TRUE(silent.Start(443, [](const std::string&, int) { return std::vector<Step>{}; }));
    Server server;
    ASSERT_TRUE(server.Start(80, [](const std::string&, int) { return std::vector<Step>{{kJson}}; }));
    auto quor = Start(R"("handshaketimeout": 600)",
                      "stall {class = QORCWebAPIPuller, url = \"https://localhost/x\", verbose = yes, "
                      "pull.on.attach = yes}\n"
                      "other {class = QORCWebAPIGetter, url.host = \"http://localhost\", url.path = \"/y\"}\n");
    ASSERT_TRUE(web_test::WaitUntil([&] { return silent.Accepted() > 0; }, 10000));
    quor->type("#other({}, :answer)");
    ASSERT_TRUE(quor->waitFor(", 200, {}, {n = 1}] ) := 1.00")) << quor->output();
    // Answered while the handshake is still waiting.
    EXPECT_EQ(quor->output().find("stall : sorry"), std::string::npos) << quor->output();
    // The program ends without waiting for the handshake: finish gives up (and fails) long
    // before its time-out.
    quor->type("/bye");
    // The fetch the quit cut short is no failure of the script.
    EXPECT_EQ(quor->finish(), 0) << quor->output();
}

TEST_F(ProgramTest, AShortHandshakeTimeoutFailsTheFetchAndSaysSo) {
    Server silent;
    ASSERT_TRUE(silent.Start(443, [](const std::string&, int) { return std::vector<Step>{}; }));
    auto quor = Start(R"("handshaketimeout": 0.5)", Puller("stall", "https://localhost/x"));
    quor->type("#stall(:time, :status, :headers, :content)");
    EXPECT_TRUE(quor->waitFor("stall : handshake timed out (localhost)")) << quor->output();
    EXPECT_TRUE(quor->waitFor("stall : sorry, something went wrong")) << quor->output();
    quor->type("/bye");
    EXPECT_EQ(quor->finish(), 1);
}

TEST_F(ProgramTest, AStatusOutsideThreeDigitsIsRefused) {
    Server server;
    ASSERT_TRUE(server.Start(80, [](const std::string& request, int) {
        std::string status = request.find("/huge") != std::string::npos ? "99999999999 OK" : "200 OK";
        return std::vector<Step>{{Response(status, "Content-Type: application/json\r\n", "{}")}};
    }));
    auto quor = Start("", Puller("huge", "http://localhost/huge") + Puller("fine", "http://localhost/fine"));
    quor->type("#huge(:time, :status, :headers, :content)");
    EXPECT_TRUE(quor->waitFor("huge : sorry, something went wrong")) << quor->output();
    quor->type("#fine(:time, :status, :headers, :content)");
    EXPECT_TRUE(quor->waitFor(", 200 , {} , {} ) := 1.00")) << quor->output();
    quor->type("/bye");
    // The refused status failed its fetch.
    EXPECT_EQ(quor->finish(), 1);
    EXPECT_EQ(quor->output().find("1215752191"), std::string::npos) << quor->output();
}

}  // namespace
