// Start-up and exit hooks of the foundation. They run before main and after it returns, in a
// fixed order: the release-pool slot, then the log's start time and mutex, then the random seed;
// the exit hooks undo them in reverse.
#include "bux/log.h"
#include "bux/release_pool.h"

namespace {

__attribute__((constructor(102))) void buxFoundationStartup() {
    BUXCAutoreleasePool::startupHook();
    BUXFLogStartupHook();
}

__attribute__((destructor(102))) void buxFoundationExit() {
    BUXFLogExitHook();
    BUXCAutoreleasePool::exitHook();
}

}  // namespace
