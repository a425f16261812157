// Fuzz target of the JSON reader.
//
// The input is read as a JSON document. Properties checked: nothing crashes or reads outside the
// input (the sanitizers watch), and a document that reads is written, read again and written
// again with the very same text, so everything the writer writes reads back. The frames read are
// also handed to the JSON object decoder and the dictionary loader, which make objects from
// outside data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bux/dictionary.h"
#include "bux/log.h"
#include "bux/release_pool.h"
#include "bux/stream.h"
#include "bux/string_cache.h"
#include "json/decoder.h"
#include "json/dictionary_json.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

bool QuietLog(const char*) { return true; }

YOXCReader* gReader = nullptr;
BUXCStringCache* gCache = nullptr;

std::string Write(YOXCFrame* frame) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(256, 4096);
    if (!memory || !YOXCWriter::writer()->write_intoStream(frame, memory)) {
        fprintf(stderr, "json_reader: the writer failed\n");
        abort();
    }
    return std::string(reinterpret_cast<const char*>(memory->bytes()), memory->position());
}

YOXCFrame* Read(const void* bytes, size_t size) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytesNoCopy_length(const_cast<void*>(bytes), size);
    return memory ? gReader->readFromStream(memory) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    BUXFLogSetRoute(QuietLog);  // parsing errors are expected here
    BUXCAutoreleasePool::new_();  // the outermost pool of the fuzzing thread, kept for the run
    gCache = BUXCStringCache::new_();
    gReader = YOXCReader::alloc()->initWithCache(gCache);
    if (!gReader) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    if (YOXCFrame* frame = Read(data, size)) {
        std::string once = Write(frame);
        YOXCFrame* again = Read(once.data(), once.size());
        if (!again) {
            fprintf(stderr, "json_reader: the writer's text does not read back:\n%s", once.c_str());
            abort();
        }
        std::string twice = Write(again);
        if (twice != once) {
            fprintf(stderr, "json_reader: the text changed:\n%s----\n%s", once.c_str(), twice.c_str());
            abort();
        }
        YOXCDecoder::decoder()->decodeObjectFromFrame(frame);
        BUXCDictionaryJSON::decodeJSON(BUXCDictionary::dictionaryWithCapacity(4), frame);
    }
    pool->release();
    gCache->clear();  // texts of one input are not kept for the next
    return 0;
}
