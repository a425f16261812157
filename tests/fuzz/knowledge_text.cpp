// Fuzz target of the knowledge reader and writer.
//
// The input is read as a knowledge file. Properties checked: nothing crashes, hangs or reads
// outside the input (the sanitizers watch), and knowledge that reads is written, read again and
// written again with the very same text, so everything the writer writes reads back; a reader that
// sends every block through the rule processor reads the input to the same text or the same error
// message as the reader that reads plain blocks directly. The input
// (up to its first NUL byte) is also read as a term, a question and a stand-alone statement, as
// the console reads lines; a term that reads goes round the writer the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bux/list.h"
#include "bux/log.h"
#include "bux/release_pool.h"
#include "bux/stream.h"
#include "bux/string_cache.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/knowledge/writer.h"
#include "reasoning/terms/knowledge.h"

namespace {

bool QuietLog(const char*) { return true; }

DUVCReader* gReader = nullptr;
DUVCReader* gRules = nullptr;  // every block through the rule processor
BUXCStringCache* gCache = nullptr;

BUXCMemoryIO* Output() {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithLength_andBlockSize(256, 4096);
    if (!memory) abort();
    return memory;
}

std::string Contents(BUXCMemoryIO* memory) {
    return std::string(reinterpret_cast<const char*>(memory->bytes()), memory->position());
}

std::string Write(BUXCObjectList* manifestos) {
    BUXCMemoryIO* memory = Output();
    for (uint64_t i = 0; i < manifestos->count(); ++i) {
        DUVCManifesto* manifesto = static_cast<DUVCManifesto*>(manifestos->atIndex(i));
        if (!DUVFWriteKnowledge(memory, 0, manifesto->label(), manifesto->knowledge(), manifesto->properties()) ||
            !DUVFWriteString(memory, "\n")) {
            fprintf(stderr, "knowledge_text: the writer failed\n");
            abort();
        }
    }
    return Contents(memory);
}

std::string Write(DUVBTerm* term) {
    BUXCMemoryIO* memory = Output();
    if (!DUVFWriteTerm(memory, 0, term)) {
        fprintf(stderr, "knowledge_text: the writer failed on a term\n");
        abort();
    }
    return Contents(memory);
}

BUXCObjectList* Read(const void* bytes, size_t size, DUVCReader* reader = gReader, std::string* error = nullptr) {
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytesNoCopy_length(const_cast<void*>(bytes), size);
    BUXCString* message = nullptr;
    BUXCObjectList* read = memory ? reader->readFromStream_source_error(memory, nullptr, &message) : nullptr;
    if (error) *error = message ? message->chars() : "";
    return read;
}

void Fail(const char* what, const std::string& once, const std::string& twice) {
    fprintf(stderr, "knowledge_text: %s:\n%s\n----\n%s\n", what, once.c_str(), twice.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    BUXFLogSetRoute(QuietLog);             // parsing errors are expected here
    if (!freopen("/dev/null", "w", stdout)) return 0;  // and so are the directives' console lines
    BUXCAutoreleasePool::new_();  // the outermost pool of the fuzzing thread, kept for the run
    gCache = BUXCStringCache::new_();
    gReader = DUVCReader::alloc()->initWithCache(gCache);
    gRules = DUVCReader::alloc()->initWithCache(gCache);
    if (!gReader || !gRules) abort();
    gRules->setDirectReading(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();

    std::string error;
    std::string rulesError;
    BUXCObjectList* manifestos = Read(data, size, gReader, &error);
    BUXCObjectList* byRules = Read(data, size, gRules, &rulesError);
    if (!manifestos != !byRules || error != rulesError)
        Fail("the rule processor reads otherwise", error, rulesError);
    if (manifestos) {
        std::string once = Write(manifestos);
        if (Write(byRules) != once) Fail("the rule processor reads otherwise", once, Write(byRules));
        BUXCObjectList* again = Read(once.data(), once.size());
        if (!again) Fail("the writer's text does not read back", once, "");
        std::string twice = Write(again);
        if (twice != once) Fail("the text changed", once, twice);
    }

    std::string line(reinterpret_cast<const char*>(data), size);
    line.resize(strlen(line.c_str()));
    BUXCString* string = BUXCString::stringWithChars(line.c_str());
    if (string) {
        if (DUVBTerm* term = gReader->readTermFromString_error(string, nullptr)) {
            std::string once = Write(term);
            DUVBTerm* again = gReader->readTermFromString_error(BUXCString::stringWithChars(once.c_str()), nullptr);
            if (!again) Fail("the writer's term does not read back", once, "");
            std::string twice = Write(again);
            if (twice != once) Fail("the term changed", once, twice);
        }
        gReader->readInquiringFromString_error(string, nullptr);
        gReader->readStatementFromString_error(string, nullptr);
        // A whole question line reads alike with and without the direct path.
        BUXCString* error = nullptr;
        BUXCString* rulesError = nullptr;
        DUVCPredicates* goals = gReader->readWholeInquiringFromString_error(string, &error);
        DUVCPredicates* byRules = gRules->readWholeInquiringFromString_error(string, &rulesError);
        auto text = [](BUXBObject* object) {
            BUXCString* written = object ? object->toString() : nullptr;
            return std::string(written ? written->chars() : "");
        };
        if (!goals != !byRules || text(error) != text(rulesError) || text(goals) != text(byRules))
            Fail("the rule processor reads the question otherwise", text(goals) + text(error),
                 text(byRules) + text(rulesError));
    }

    pool->release();
    gCache->clear();  // texts of one input are not kept for the next
    return 0;
}
