// Fuzz target of the flat stream reader.
//
// The input is taken as a flat stream; the first byte picks the order in which the reader asks
// for items of each kind, singly and as arrays, strings and buffers. Properties checked: nothing
// crashes or reads outside the input (the sanitizers watch), a failed fetch never moves the
// position, and every value read writes back into the very same item bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bux/flat_stream.h"
#include "bux/release_pool.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// Writes the value back as one item and compares it with the bytes the reader went over.
template <class T, class Store>
void rewrite(const uint8_t* data, uint64_t from, uint64_t to, Store store) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 64);
    BUXCBinaryDeflater* out = BUXCBinaryDeflater::deflater();
    check(out->beginWithTarget(memory));
    check(store(out));
    uint64_t written = memory->position() - 8;
    check(written == to - from);
    check(memcmp(memory->bytes() + 8, data + from, written) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytes_length(data, size);
    BUXCBinaryInflater* in = BUXCBinaryInflater::inflater();
    if (memory && in->beginWithSource(memory)) {
        uint32_t pick = size > 8 ? data[8] : 0;
        for (int round = 0; round < 64 && !memory->isEndReached(); round++) {
            uint64_t p0 = memory->position();
            bool moved = false;
            switch ((pick + round) % 8) {
                case 0: {
                    uint32_t v;
                    if (in->fetchUint32(&v)) {
                        rewrite<uint32_t>(data, p0, memory->position(), [&](BUXCBinaryDeflater* d) { return d->storeUint32(v); });
                        moved = true;
                    }
                    break;
                }
                case 1: {
                    double v;
                    if (in->fetchReal64(&v)) {
                        rewrite<double>(data, p0, memory->position(), [&](BUXCBinaryDeflater* d) { return d->storeReal64(v); });
                        moved = true;
                    }
                    break;
                }
                case 2: {
                    BUXCString* s = nullptr;
                    if (in->fetchString(&s)) {
                        rewrite<int>(data, p0, memory->position(), [&](BUXCBinaryDeflater* d) { return d->storeString(s); });
                        moved = true;
                    }
                    break;
                }
                case 3: {
                    int16_t values[16];
                    if (uint32_t n = in->fetchSint16_count(values, 16)) {
                        rewrite<int>(data, p0, memory->position(), [&](BUXCBinaryDeflater* d) { return d->storeSint16_count(values, n); });
                        moved = true;
                    }
                    break;
                }
                case 4: {
                    uint8_t bytes[32];
                    if (uint32_t n = in->fetchByte_count(bytes, 32)) {
                        rewrite<int>(data, p0, memory->position(), [&](BUXCBinaryDeflater* d) { return d->storeBuffer_length(bytes, n); });
                        moved = true;
                    }
                    break;
                }
                case 5: {
                    bool flags[8];
                    if (uint32_t n = in->fetchBool_count(flags, 8)) {
                        // Any non-zero byte reads as true, so only the count is compared.
                        check(n >= 1 && n <= 8);
                        moved = true;
                    }
                    break;
                }
                case 6: {
                    uint64_t v;
                    if (in->fetchUint64(&v)) {
                        rewrite<uint64_t>(data, p0, memory->position(), [&](BUXCBinaryDeflater* d) { return d->storeUint64(v); });
                        moved = true;
                    }
                    break;
                }
                default: {
                    float v;
                    if (in->fetchReal32(&v)) {
                        rewrite<float>(data, p0, memory->position(), [&](BUXCBinaryDeflater* d) { return d->storeReal32(v); });
                        moved = true;
                    }
                    break;
                }
            }
            if (!moved) check(memory->position() == p0);
        }
        in->cease();
    }
    pool->release();
    return 0;
}
