/*
 * Fixture code for tests that run an HTTP client against local servers. SetUp builds the world, a
 * test calls StartClient once it wants fetches, and results are read back from the squibs the
 * world's probe collected. TearDown ends any open capture, then stops the client, then the
 * servers, and destroys the world last.
 */
#include "webapi/webapi_support.h"

#include <cstdio>

#include "bux/toolbox.h"
#include "reasoning/messages/messages.h"
#include "reasoning/terms/statement.h"

namespace webapi {

using holders::World;
using holders::WorldSetup;

void WebWorld::SetUp() {
    // A skipped test still reaches TearDown, with mWorld and mClient null.
    if (!web_test::HasPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    WorldSetup setup;
    setup.pulse = 0;
    mWorld = std::make_unique<World>(setup);
    ASSERT_TRUE(mWorld->ok());
}

void WebWorld::TearDown() {
    // gtest allows one stdout capture at a time, so one left open by an early exit would break the
    // next test's.
    if (mCapturing) capturedOutput();
    StopClient();
    mServer.Stop();
    mTlsServer.Stop();
    mWorld.reset();
}

void WebWorld::StartClient() {
    ASSERT_TRUE(mPki.Ok());
    WWWTHttpClientSetup setup{2.0f, 4, 4, 4, 1024, 0, false, mPki.CAFile().c_str(), 0.0f, 0.0f};
    mClient = BUXTRef<WWWCHttpClient>::retain(WWWCHttpClient::clientWithSetup(&setup));
    ASSERT_TRUE(mClient);
    ASSERT_TRUE(mClient->start());
    ASSERT_EQ(mWorld->substrate()->globals()->storeObject_forKey(mClient.get(), holders::str("httpclient")),
              kBUXStatusOK);
}

void WebWorld::StopClient() {
    if (mClient) mClient->stopAndJoin();
}

std::vector<std::string> WebWorld::published() {
    std::vector<std::string> out;
    for (DUVCSquib* squib : mWorld->probe()->squibs()) {
        // Takes just the first statement of each squib.
        out.push_back(holders::show(squib->statements()->fetchAtIndex(0)));
    }
    return out;
}

bool WebWorld::squibsReach(size_t n, int ms) {
    return web_test::WaitUntil([&] { return mWorld->probe()->squibs().size() >= n; }, ms);
}

void WebWorld::tick(DUVBElemental* elemental) {
    mWorld->onWorker(elemental, [&] { elemental->onTicked(170); });
}

void WebWorld::captureOutput() {
    // Pushes out text buffered earlier, which would otherwise land in the capture.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    mCapturing = true;
}

std::string WebWorld::capturedOutput() {
    fflush(stdout);
    mCapturing = false;
    return ::testing::internal::GetCapturedStdout();
}

web_test::Handler Always(const std::string& bytes) {
    // Copies bytes, so the handler can outlive the caller's string.
    return [bytes](const std::string&, int) { return std::vector<web_test::Step>{{bytes}}; };
}

std::string Json(const std::string& body, const std::string& headers, const std::string& status) {
    return web_test::Response(status, "Content-Type: application/json\r\n" + headers, body);
}

}  // namespace webapi
