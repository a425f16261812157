// Fuzz target of the HTTP client's response parser.
//
// The first input byte chooses how the rest is cut into reads (1 to 64 bytes each) and how many
// reads make one readiness event; the rest is what a server sent on one connection. Three
// routines are kept in flight, as with pipelining. Properties checked: nothing crashes or reads
// outside its buffers (the sanitizers watch); the parser answers 0 or 12 only; a routine is
// answered with 0 or 2 only, and with 0 always carries a response whose body is no larger than
// the input; every temporary body file is gone once the responses are.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bux/log.h"
#include "bux/message.h"
#include "bux/release_pool.h"
#include "web/http_client.h"

namespace {

bool QuietLog(const char*) { return true; }

WWWCHttpClient* gClient = nullptr;

void Fail(const char* what) {
    fprintf(stderr, "http_response: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    BUXFLogSetRoute(QuietLog);
    BUXCAutoreleasePool::new_();  // the outermost pool of the fuzzing thread, kept for the run
    // Small limits, so that short inputs reach the file bodies and the size cap.
    WWWTHttpClientSetup setup{2.0f, 4, 4, 4, 64, 4096, false, nullptr, 0.0f, 0.0f};
    gClient = WWWCHttpClient::alloc()->initWithSetup(&setup);
    if (!gClient) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = (data[0] & 63) + 1;
    const size_t readsPerEvent = (data[0] >> 6) + 1;
    ++data;
    --size;
    std::vector<std::string> files;
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    {
        BUXTRef<WWWCHttpHost> host =
            BUXTRef<WWWCHttpHost>::retain(WWWCHttpHost::hostWithName(BUXCString::stringWithChars("http://h")));
        std::vector<BUXTRef<BUXCRoutine>> routines;
        auto keepInFlight = [&] {
            while (host->iQSent->count() < 3) {
                BUXCRoutine* routine = BUXCRoutine::routineWithInput(nullptr);
                routine->setStatus(-1);
                host->iQSent->push(routine);
                routines.push_back(BUXTRef<BUXCRoutine>::retain(routine));
            }
        };
        keepInFlight();
        bool failed = false;
        size_t reads = 0;
        for (size_t at = 0; at < size && !failed; at += piece) {
            size_t n = size - at < piece ? size - at : piece;
            uint32_t status = WWWFHttpClientFeed(gClient, host, data + at, n);
            if (status != 0 && status != kBUXStatusMalformed) Fail("the parser answered neither 0 nor 12");
            failed = status != 0;
            if (!failed && ++reads % readsPerEvent == 0) WWWFHttpClientBreak(gClient, host);
            keepInFlight();
        }
        if (!failed) WWWFHttpClientFinishAtClose(gClient, host);
        for (auto& routine : routines) {
            int32_t status = routine->status();
            if (status != -1 && status != 0 && status != kBUXStatusNoMemory) Fail("a routine got an unknown status");
            auto* response = static_cast<WWWCHttpResponse*>(routine->output());
            if (status == 0 && !response) Fail("an answered routine has no response");
            if (status == -1 && response) Fail("an unanswered routine has a response");
            WWWCHttpContent* content = response ? response->content() : nullptr;
            if (content && content->size() > size) Fail("a body larger than the input");
            if (content && content->path()) files.emplace_back(content->path()->chars());
        }
        WWWFHttpClientResetResponse(host);
    }
    pool->release();
    for (const std::string& path : files) {
        if (access(path.c_str(), F_OK) == 0) Fail("a temporary body file outlived its response");
    }
    return 0;
}
