// Fuzz target of kindling a frozen folder the substrate did not write.
//
// Input: up to eight files, each a 16-bit little-endian length and that many bytes. The first is
// the folder's ".contents.bin"; the others are named, in order, after the GUIDs that the contents
// list (so that mutations of an elemental's file reach its decoding). One substrate, made once,
// kindles the folder twice. Properties checked besides the sanitizers' (no crash, no read or write
// outside memory, no endless decoding): only elementals are ever attached, the second kindle of
// the same folder attaches nothing more, and everything kindled can be detached again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "active/scheduler.h"
#include "bux/binary_coder.h"
#include "bux/guid.h"
#include "bux/release_pool.h"
#include "bux/stream.h"
#include "bux/string.h"
#include "bux/tuple.h"
#include "reasoning/substrate/substrate.h"

namespace {

std::string gFolder;
DUVCSubstrate* gSubstrate = nullptr;

constexpr size_t kMostFiles = 8;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "frozen_folder: %s\n", what);
    abort();
}

void clearFolder() {
    if (gFolder.empty()) return;
    unlink((gFolder + "/.contents.bin").c_str());
}

void finish() {
    if (gSubstrate) {
        gSubstrate->shutdown();
        gSubstrate->release();
        gSubstrate = nullptr;
    }
    clearFolder();
    rmdir(gFolder.c_str());
}

bool writeFile(const std::string& path, const uint8_t* bytes, size_t length) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes, 1, length, f) == length;
    return fclose(f) == 0 && ok;
}

// The GUID texts the contents list, read as kindling reads them: objects until the first that is
// not a GUID.
std::vector<std::string> listedGuids(const uint8_t* bytes, size_t length) {
    std::vector<std::string> guids;
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytes_length(bytes, length);
    BUXCBinaryDecoder* made = BUXCBinaryDecoder::alloc();
    BUXTRef<BUXCBinaryDecoder> decoder = BUXTRef<BUXCBinaryDecoder>::adopt(made ? made->init() : nullptr);
    if (!memory || !decoder || !decoder->beginWithSource(memory)) return guids;
    while (guids.size() + 1 < kMostFiles) {
        BUXBObject* object = decoder->decodeObject();
        if (!object || !object->isSubclassOfClass(BUXCGuid::staticClass())) break;
        BUXCString* text = static_cast<BUXCGuid*>(object)->toString();
        if (text) guids.push_back(text->chars());
    }
    decoder->cease();
    return guids;
}

bool checkElemental(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject*,
                    BUXCDictionary*, BUXBObject*) {
    if (object && !object->isSubclassOfClass(DUVBElemental::staticClass())) fail("a non-elemental was attached");
    return true;
}

// The GUIDs of every attached elemental, after checking that each is one.
std::vector<BUXTRef<BUXCGuid>> attached() {
    gSubstrate->scheduler()->coalesce_withFunction_argument_sequentially_async(gSubstrate->broadcastGroup(),
                                                                               checkElemental, nullptr, false, false);
    std::vector<BUXTRef<BUXCGuid>> guids;
    BUXCObjectDeque* rows = gSubstrate->listAll();
    for (uint64_t i = 0; rows && i < rows->count(); ++i) {
        auto* row = static_cast<BUXCObjectTuple*>(rows->atIndex(i));
        guids.push_back(BUXTRef<BUXCGuid>::retain(static_cast<BUXCGuid*>(row->fetchAtIndex(0))));
    }
    return guids;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    gFolder = std::string(base) + "/quor_fuzz_frozen_" + std::to_string(getpid());
    mkdir(gFolder.c_str(), 0700);
    DUVTSubstrateSetup setup = kSubstrateSetup;
    setup.mRuntime.mScheduler.mThreads = 2;
    setup.mRuntime.mScheduler.mCPUMask = 0;
    setup.mRuntime.mScheduler.mSpins = 50;
    setup.mRuntime.mOffloader.mCPUMask = 0;
    setup.mPulse = 0;
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    DUVCSubstrate* substrate = DUVCSubstrate::alloc();
    gSubstrate = substrate ? substrate->initWithSetup_andOptions(&setup, nullptr) : nullptr;
    if (pool) pool->release();
    if (!gSubstrate) fail("no substrate");
    atexit(finish);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    std::vector<std::pair<const uint8_t*, size_t>> files;
    size_t at = 0;
    while (files.size() < kMostFiles && at + 2 <= size) {
        size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
        at += 2;
        if (length > size - at) length = size - at;
        files.emplace_back(data + at, length);
        at += length;
    }
    if (files.empty()) return 0;

    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    clearFolder();
    if (!writeFile(gFolder + "/.contents.bin", files[0].first, files[0].second)) fail("cannot write the contents");
    std::vector<std::string> guids = listedGuids(files[0].first, files[0].second);
    for (size_t i = 1; i < files.size() && i <= guids.size(); ++i) {
        if (!writeFile(gFolder + "/" + guids[i - 1] + ".bin", files[i].first, files[i].second))
            fail("cannot write an elemental's file");
    }

    BUXCString* folder = BUXCString::stringWithChars(gFolder.c_str());
    gSubstrate->kindle(folder);
    size_t first = attached().size();
    gSubstrate->kindle(folder);
    std::vector<BUXTRef<BUXCGuid>> kindled = attached();
    if (kindled.size() != first) fail("a second kindle attached more");
    for (auto& guid : kindled) {
        if (!gSubstrate->detachWithGuid_async(guid, false)) fail("a kindled elemental does not detach");
    }
    if (!attached().empty()) fail("elementals left after detaching every one");

    for (size_t i = 1; i < files.size() && i <= guids.size(); ++i) unlink((gFolder + "/" + guids[i - 1] + ".bin").c_str());
    if (pool) pool->release();
    return 0;
}
