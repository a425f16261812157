// Throughput of the binary object coder, in stream bytes per second, over memory streams:
// - many small records: a root object holding 10,000 small objects of five fields each (four
//   unkeyed values and one keyed), about 1.2 MB of stream;
// - large buffers: a root object holding 16 buffers of 1 MiB.
// Encoding reuses one grown memory stream, so the figures are those of the coder rather than of
// buffer growth; decoding makes every object anew, as a real load does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/release_pool.h"

namespace {

// A key with a fixed, non-zero hash.
class BenchCoderKey : public BUXBObject {
    BUX_CLASS(BenchCoderKey, BUXBObject)

public:
    uint32_t hashCode() override { return 0x5eed; }
};
BUX_IMPLEMENT_CLASS(BenchCoderKey);

BenchCoderKey* gKey = nullptr;

BUXBObject* key() {
    if (!gKey) gKey = BenchCoderKey::new_();
    return gKey;
}

class BenchCoderSmall : public BUXBObject {
    BUX_CLASS(BenchCoderSmall, BUXBObject)

public:
    uint32_t id = 0;
    int64_t offset = 0;
    double weight = 0;
    bool flag = false;
    uint16_t tag = 0;

    bool encodeWithCoder(BUXBEncoder* coder) override {
        return coder->encodeUint32(id) && coder->encodeSint64(offset) && coder->encodeReal64(weight) &&
               coder->encodeBool(flag) && coder->encodeUint16_forKey(tag, key());
    }
    BUXBObject* initWithCoder(BUXBDecoder* coder) override {
        tag = coder->decodeUint16ForKey(key());
        if (!coder->decodeUint32(&id) || !coder->decodeSint64(&offset) || !coder->decodeReal64(&weight) ||
            !coder->decodeBool(&flag)) {
            release();
            return nullptr;
        }
        return this;
    }
};
BUX_IMPLEMENT_CLASS(BenchCoderSmall, &BUXPEncodable);

// A root that holds a count, then its children (small objects) or its buffers.
class BenchCoderRoot : public BUXBObject {
    BUX_CLASS(BenchCoderRoot, BUXBObject)

public:
    std::vector<BUXTRef<BUXBObject>> children;
    std::vector<std::vector<uint8_t>> buffers;

    bool encodeWithCoder(BUXBEncoder* coder) override {
        if (!coder->encodeUint32(static_cast<uint32_t>(children.size())) ||
            !coder->encodeUint32(static_cast<uint32_t>(buffers.size()))) {
            return false;
        }
        for (const auto& child : children) {
            if (!coder->encodeObject(child)) return false;
        }
        for (const auto& buffer : buffers) {
            if (!coder->encodeUint64(buffer.size()) || !coder->encodeBuffer_length(buffer.data(), buffer.size())) {
                return false;
            }
        }
        return true;
    }
    BUXBObject* initWithCoder(BUXBDecoder* coder) override {
        uint32_t nChildren = coder->decodeUint32();
        uint32_t nBuffers = coder->decodeUint32();
        children.reserve(nChildren);
        for (uint32_t i = 0; i < nChildren; ++i) {
            BUXBObject* child = coder->decodeObject();
            if (!child) {
                release();
                return nullptr;
            }
            children.push_back(BUXTRef<BUXBObject>::retain(child));
        }
        buffers.resize(nBuffers);
        for (auto& buffer : buffers) {
            uint64_t n = coder->decodeUint64();
            if (n > coder->lengthOfBuffer()) {
                release();
                return nullptr;
            }
            buffer.resize(n);
            if (coder->decodeBuffer_length(buffer.data(), n) != n) {
                release();
                return nullptr;
            }
        }
        return this;
    }
};
BUX_IMPLEMENT_CLASS(BenchCoderRoot, &BUXPEncodable);

BenchCoderRoot* smallRecordsRoot() {
    BenchCoderRoot* root = BUXFAutorelease(BenchCoderRoot::new_());
    for (uint32_t i = 0; i < 10000; ++i) {
        BenchCoderSmall* s = BenchCoderSmall::new_();
        s->id = i;
        s->offset = -static_cast<int64_t>(i) * 1000;
        s->weight = i * 0.25;
        s->flag = i % 2;
        s->tag = static_cast<uint16_t>(i);
        root->children.push_back(BUXTRef<BUXBObject>::adopt(s));
    }
    return root;
}

BenchCoderRoot* largeBuffersRoot() {
    BenchCoderRoot* root = BUXFAutorelease(BenchCoderRoot::new_());
    for (int i = 0; i < 16; ++i) root->buffers.emplace_back(size_t(1) << 20, static_cast<uint8_t>(i));
    return root;
}

// Encodes the root once into `memory`, from position 0; returns the stream length.
uint64_t encodeOnce(BUXCMemoryIO* memory, BUXBObject* root) {
    memory->seek(0);
    BUXCBinaryEncoder* encoder = BUXCBinaryEncoder::new_();
    bool ok = encoder->beginWithTarget(memory) && encoder->encodeObject(root) && encoder->cease();
    encoder->release();
    return ok ? memory->position() : 0;
}

void encodeBench(benchmark::State& state, BenchCoderRoot* (*make)()) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    BUXBObject* root = make();
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 1 << 20);
    uint64_t size = encodeOnce(memory, root);
    if (size == 0) state.SkipWithError("encoding failed");
    for (auto _ : state) benchmark::DoNotOptimize(encodeOnce(memory, root));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["stream_bytes"] = static_cast<double>(size);
    pool->release();
}

void decodeBench(benchmark::State& state, BenchCoderRoot* (*make)()) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    // Owned here: the pool is drained after every decode.
    BUXCMemoryIO* memory = BUXCMemoryIO::alloc()->initWithLength_andBlockSize(0, 1 << 20);
    uint64_t size = encodeOnce(memory, make());
    if (size == 0) state.SkipWithError("encoding failed");
    memory->setLength(size);
    for (auto _ : state) {
        memory->seek(0);
        BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::new_();
        decoder->beginWithSource(memory);
        BUXBObject* root = decoder->decodeObject();
        if (!root) state.SkipWithError("decoding failed");
        decoder->release();
        pool->sink();  // the decoded objects go here
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    memory->release();
    pool->release();
}

void BM_EncodeSmallRecords(benchmark::State& state) { encodeBench(state, smallRecordsRoot); }
void BM_DecodeSmallRecords(benchmark::State& state) { decodeBench(state, smallRecordsRoot); }
void BM_EncodeLargeBuffers(benchmark::State& state) { encodeBench(state, largeBuffersRoot); }
void BM_DecodeLargeBuffers(benchmark::State& state) { decodeBench(state, largeBuffersRoot); }

BENCHMARK(BM_EncodeSmallRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSmallRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLargeBuffers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLargeBuffers)->Unit(benchmark::kMillisecond);

}  // namespace
