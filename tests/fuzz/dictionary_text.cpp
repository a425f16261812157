// Fuzz target: the dictionary's key = value text reader. Any bytes must load without a crash or a
// leak, and whatever loaded must be writable again.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bux/dictionary.h"
#include "bux/release_pool.h"
#include "bux/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    FILE* file = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "r") : nullptr;
    if (file) {
        BUXCDictionary* dictionary = BUXCDictionary::dictionaryWithCapacity(4);
        FILE* sink = fopen("/dev/null", "w");
        if (dictionary && sink) {
            dictionary->loadFromOpenFile(file);
            if (!dictionary->saveIntoOpenFile(sink)) __builtin_trap();
        }
        if (sink) fclose(sink);
        fclose(file);
    }
    if (pool) pool->release();
    return 0;
}
