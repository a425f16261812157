// Start-up and exit hooks of the foundation. They run before main and after it returns, in a
// fixed order: the release-pool slot, then the log's start time and mutex, then the random seed;
// the exit hooks release the shared null object, then undo the others in reverse.
#include "bux/log.h"
#include "bux/null.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"

namespace {

__attribute__((constructor(102))) void buxFoundationStartup() {
    BUXCAutoreleasePool::startupHook();
    BUXFLogStartupHook();
    BUXFRandomSeed(0);
}

__attribute__((destructor(102))) void buxFoundationExit() {
    BUXCNull::exitHook();
    BUXFLogExitHook();
    BUXCAutoreleasePool::exitHook();
}

}  // namespace
