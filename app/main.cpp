// quor: the console program. Until the shell exists it prints its usage line and exits.
#include <cstdio>

#include "bux/release_pool.h"

#ifndef QUOR_PLATFORM_TAG
#define QUOR_PLATFORM_TAG "x64"
#endif

int main() {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    printf("usage: quor.%s [-s <JSON file>] [-l <log file>] [-q \"<query to be executed>\"] "
           "<-c key=value> <files to load>\n",
           QUOR_PLATFORM_TAG);
    if (pool) pool->release();
    return 0;
}
