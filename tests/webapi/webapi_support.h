// A world for the web elementals: a substrate with a probe (the fact holders' test world), an HTTP
// client stored in its globals as the shell does, and loopback servers (plain on port 80, TLS on
// 443) in the test process's own network namespace.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "holders/holders_support.h"
#include "web/http_client.h"
#include "web/web_support.h"

namespace webapi {

class WebWorld : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the client (trusting the test authority) and stores it under "httpclient".
    void StartClient();
    // Stops the client: every fetch it still holds is answered (cancelled).
    void StopClient();
    holders::World& world() { return *mWorld; }

    // The statements the probe received in squibs, printed, in order.
    std::vector<std::string> published();
    // Waits (bounded) until the probe holds n squibs.
    bool squibsReach(size_t n, int ms = 5000);
    // Runs the elemental's timer hook on its worker.
    void tick(DUVBElemental* elemental);
    // What the process printed on standard output between the two calls.
    void captureOutput();
    std::string capturedOutput();

    std::unique_ptr<holders::World> mWorld;
    web_test::Server mServer;
    web_test::Server mTlsServer;
    web_test::TestPki mPki;
    BUXTRef<WWWCHttpClient> mClient;
    bool mCapturing = false;
};

// A handler that answers every request with the same bytes.
web_test::Handler Always(const std::string& bytes);
// A JSON answer with the given extra headers.
std::string Json(const std::string& body, const std::string& headers = "", const std::string& status = "200 OK");

}  // namespace webapi
