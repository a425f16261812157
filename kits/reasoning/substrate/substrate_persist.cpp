// Freezing, kindling and saving the population of elementals.
//
// A frozen folder holds ".contents.bin" (the GUIDs of the frozen elementals, one binary-coder
// stream) and one "<guid>.bin" per elemental (the elemental as one coded object). Saving writes
// each elemental's manifesto as knowledge text through a writer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/console.h"
#include "bux/fs.h"
#include "bux/number.h"
#include "bux/refusal.h"
#include "bux/release_pool.h"
#include "bux/stream.h"
#include "bux/tuple.h"
#include "bux/user_file.h"
#include "reasoning/knowledge/writer.h"
#include "reasoning/substrate/substrate.h"
#include "reasoning/substrate/substrate_parts.h"

// How much of a coded elemental is held in memory before it goes to its file.
constexpr uint64_t kSinkWindow = 4u << 20;

// Where a frozen elemental is coded: a window of memory over the end of its file. The coder
// writes forward and goes back only to fill in the lengths of the records it has just closed,
// which are mostly still in the window; what falls behind it is written where it belongs in the
// file. The window goes to the file when the coder goes past it, and at the flush.
class DUVCFrozenSink : public BUXBObject, public BUXTPositionable {
    BUX_CLASS(DUVCFrozenSink, BUXBObject)

public:
    DUVCFrozenSink* initWithFile(int fd) {
        iFd = fd;
        iWindow = static_cast<uint8_t*>(malloc(kSinkWindow));
        if (!iWindow) {
            release();
            return nullptr;
        }
        return this;
    }
    void dealloc() override {
        free(iWindow);
        super::dealloc();
    }
    // Whether every byte reached the file (after the flush), and the cause when not.
    bool ok() const { return iOk; }
    int error() const { return iError; }

    uint64_t fetch_bytesInto_atOffset(uint64_t, void*, uint64_t) override { return 0; }
    uint64_t fetch_bytesInto(uint64_t, void*) override { return 0; }
    uint64_t store_bytesFrom(uint64_t count, const void* source) override {
        uint64_t n = store_bytesFrom_atOffset(count, source, iPosition);
        iPosition += n;
        return n;
    }
    uint64_t store_bytesFrom_atOffset(uint64_t count, const void* source, uint64_t offset) override {
        if (!iOk || count == 0) return 0;
        const auto* bytes = static_cast<const uint8_t*>(source);
        if (offset < iBase) {
            // Behind the window: straight into the file (the part that reaches into the window
            // is written again below).
            uint64_t behind = offset + count <= iBase ? count : iBase - offset;
            if (!writeAt(bytes, behind, offset)) return 0;
            if (behind == count) return count;
            return behind + store_bytesFrom_atOffset(count - behind, bytes + behind, iBase);
        }
        if (offset + count > iBase + kSinkWindow) {
            // Past the window: the window goes to the file and starts where this write does.
            if (!drain()) return 0;
            iBase = offset;
            if (count > kSinkWindow) {
                // Too large for the window: into the file, the window starting after it.
                if (!writeAt(bytes, count, offset)) return 0;
                iBase = offset + count;
                return count;
            }
        }
        memcpy(iWindow + (offset - iBase), bytes, count);
        if (offset + count - iBase > iFill) iFill = offset + count - iBase;
        return count;
    }
    void flush() override { drain(); }
    bool isEndReached() override { return false; }
    uint64_t position() override { return iPosition; }
    uint32_t unwind() override { return seek(0); }
    uint32_t rewind() override { return seek(0); }
    uint32_t skip(int64_t distance) override { return seek(iPosition + static_cast<uint64_t>(distance)); }
    uint32_t seek(uint64_t offset) override {
        iPosition = offset;
        return kBUXStatusOK;
    }
    bool setLength(uint64_t) override { return false; }
    uint64_t getLength() override { return iBase + iFill; }
    BUXBObject* positionableObject() override { return this; }

private:
    bool writeAt(const uint8_t* bytes, uint64_t count, uint64_t offset) {
        while (iOk && count) {
            ssize_t n = pwrite(iFd, bytes, count, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                iOk = false;
                iError = n < 0 && errno ? errno : EIO;
                break;
            }
            bytes += n;
            count -= static_cast<uint64_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return iOk;
    }
    // Writes the window out; it then starts where it ended.
    bool drain() {
        if (iFill && !writeAt(iWindow, iFill, iBase)) return false;
        iBase += iFill;
        iFill = 0;
        return iOk;
    }

    int iFd = -1;
    uint8_t* iWindow = nullptr;
    uint64_t iBase = 0;      // the file offset of the window's first byte
    uint64_t iFill = 0;      // bytes of the window written
    uint64_t iPosition = 0;  // where the next write goes
    int iError = 0;          // the cause of the first write that failed
    bool iOk = true;
};

BUX_IMPLEMENT_CLASS(DUVCFrozenSink, &BUXPPositionable);

// One freeze under way: the elementals' files written so far, each whole in its temporary file
// and renamed over its target only once every elemental and the contents are written, and the
// cause of the first failure. Elementals on several workers add to it at once.
class DUVCFreezeRun : public BUXBObject {
    BUX_CLASS(DUVCFreezeRun, BUXBObject)

public:
    // Keeps a sealed file for the commit.
    bool keep(std::unique_ptr<BUXTFileReplacement> file) {
        std::lock_guard<std::mutex> guard(iLock);
        try {
            iFiles.push_back(std::move(file));
        } catch (const std::bad_alloc&) {
            noteFailure(ENOMEM);
            return false;
        }
        return true;
    }
    // The first cause said wins; later ones are left out.
    void fail(int error) {
        std::lock_guard<std::mutex> guard(iLock);
        noteFailure(error);
    }
    bool failed() {
        std::lock_guard<std::mutex> guard(iLock);
        return iFailed;
    }
    int error() {
        std::lock_guard<std::mutex> guard(iLock);
        return iError;
    }
    // Renames every kept file over its target; false with the cause at the first that fails.
    bool commit() {
        std::lock_guard<std::mutex> guard(iLock);
        for (auto& file : iFiles) {
            if (!file->commit()) {
                noteFailure(file->error());
                return false;
            }
        }
        return true;
    }
    // Removes every kept file's temporary: the targets stay as they were.
    void abandon() {
        std::lock_guard<std::mutex> guard(iLock);
        iFiles.clear();
    }

private:
    void noteFailure(int error) {
        if (!iFailed) iError = error;
        iFailed = true;
    }

    std::mutex iLock;
    std::vector<std::unique_ptr<BUXTFileReplacement>> iFiles;
    int iError = 0;
    bool iFailed = false;
};

BUX_IMPLEMENT_CLASS(DUVCFreezeRun);

namespace {

constexpr const char* kContentsName = ".contents.bin";

// The full path of a file in a folder.
BUXTRef<BUXCString> pathIn(BUXCString* folder, const char* name) {
    BUXCString* path = BUXCString::alloc();
    return BUXTRef<BUXCString>::adopt(path ? path->initWithFormat("%s/%s", folder->chars(), name) : nullptr);
}

BUXTRef<BUXCString> elementalPath(BUXCString* folder, BUXCGuid* guid) {
    BUXCString* text = guid ? guid->toString() : nullptr;
    if (!text) return nullptr;
    BUXCString* path = BUXCString::alloc();
    return BUXTRef<BUXCString>::adopt(path ? path->initWithFormat("%s/%s.bin", folder->chars(), text->chars()) : nullptr);
}


// A regular file's bytes mapped into memory, read through a memory stream; unmapped with it.
class MappedFile {
public:
    explicit MappedFile(const char* path) {
        // Opened as a regular file only: a FIFO or a device in a frozen folder is refused at once
        // rather than waited on.
        int ignored = 0;
        const int fd = BUXFOpenRegularFile(path, &ignored);
        if (fd < 0) return;
        struct stat status;
        if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
            iLength = static_cast<size_t>(status.st_size);
            void* bytes = mmap(nullptr, iLength, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            iBytes = bytes == MAP_FAILED ? nullptr : bytes;
        }
        close(fd);
        if (!iBytes) return;
        BUXCMemoryIO* made = BUXCMemoryIO::alloc();
        iStream = BUXTRef<BUXCMemoryIO>::adopt(made ? made->initWithBytesNoCopy_length(iBytes, iLength) : nullptr);
    }
    ~MappedFile() {
        iStream = nullptr;
        if (iBytes) munmap(iBytes, iLength);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    BUXCMemoryIO* stream() const { return iStream.get(); }

private:
    void* iBytes = nullptr;
    size_t iLength = 0;
    BUXTRef<BUXCMemoryIO> iStream;
};

// Makes the coded object of a frozen elemental's file when its class stands alone as an
// elemental (a class that takes no part in coding is no class here, as for any stream).
bool decodeElemental(const char* name, BUXBDecoder* decoder, void* context) {
    BUXTClass* cls = BUXTClass::classNamed(name);
    if (!cls) {
        // Said with the label the file holds; the file then fails to decode as any other.
        DUVFElementalReportUnknownClass(name, DUVFElementalCodedLabel(decoder));
        return false;
    }
    if (!cls->conformsToProtocol(&BUXPEncodable) || !DUVFElementalClassMayBeMade(cls, name)) return false;
    BUXBObject* instance = cls->alloc();
    // A failing initializer releases its instance; a decoded object goes to the release pool, as
    // the decoder's own objects do.
    BUXBObject* object = instance ? instance->initWithCoder(decoder) : nullptr;
    *static_cast<DUVBElemental**>(context) = static_cast<DUVBElemental*>(BUXFAutorelease(object));
    return object != nullptr;
}

// A stream into a file being replaced; the replacement keeps the file.
BUXTRef<BUXCStreamIO> streamInto(BUXTFileReplacement& replacement) {
    BUXCStreamIO* stream = BUXCStreamIO::alloc();
    return BUXTRef<BUXCStreamIO>::adopt(stream ? stream->initWithBorrowedFile_readOnly(replacement.file(), false)
                                               : nullptr);
}

// Writes one elemental into a temporary file beside its own, kept sealed in the run for the
// commit; the run's cause when it could not be written.
void writeElemental(BUXCString* folder, DUVBElemental* elemental, DUVCFreezeRun* run) {
    BUXTRef<BUXCString> path = elementalPath(folder, elemental->guid());
    auto replacement = std::unique_ptr<BUXTFileReplacement>(new (std::nothrow) BUXTFileReplacement());
    if (!path || !replacement) return run->fail(ENOMEM);
    if (!replacement->begin(path->chars())) return run->fail(replacement->error());
    // Coded through a window of memory: the coder goes back over what it wrote to fill in
    // lengths, which on a file stream costs a seek and a write or two per record.
    if (fflush(replacement->file()) != 0) return run->fail(errno ? errno : EIO);
    DUVCFrozenSink* sink = DUVCFrozenSink::alloc();
    BUXTRef<DUVCFrozenSink> window =
        BUXTRef<DUVCFrozenSink>::adopt(sink ? sink->initWithFile(fileno(replacement->file())) : nullptr);
    BUXCBinaryEncoder* made = BUXCBinaryEncoder::alloc();
    BUXTRef<BUXCBinaryEncoder> encoder = BUXTRef<BUXCBinaryEncoder>::adopt(made ? made->init() : nullptr);
    if (!window || !encoder || !encoder->beginWithTarget(window.get())) return run->fail(ENOMEM);
    bool written = encoder->encodeObject(elemental);
    written = encoder->cease() && written;
    encoder = nullptr;
    window->flush();
    // A write that failed says why; an elemental that did not code has no cause of the files.
    if (!window->ok()) return run->fail(window->error());
    if (!written) return run->fail(kDUVFrozenNotCoded);
    if (!replacement->seal()) return run->fail(replacement->error());
    run->keep(std::move(replacement));
}

}  // namespace

bool DUVFSubstrateFreezeAll(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
                            BUXCDictionary*, BUXBObject*) {
    auto* elemental = static_cast<DUVBElemental*>(object);
    auto* tuple = static_cast<BUXCObjectTuple*>(argument);
    if (!elemental || !tuple || !elemental->encodable()) return true;
    auto* folder = static_cast<BUXCString*>(tuple->fetchAtIndex(0));
    auto* contents = static_cast<BUXCBinaryEncoder*>(tuple->fetchAtIndex(1));
    auto* run = static_cast<DUVCFreezeRun*>(tuple->fetchAtIndex(2));
    // Once one elemental failed, nothing of the freeze is kept: the others need not be written.
    if (run->failed()) return true;
    writeElemental(folder, elemental, run);
    if (run->failed()) return true;
    // Elementals on several workers write their GUIDs into the one contents stream.
    BUXTObjectLockGuard guard(contents);
    if (!contents->encodeObject(elemental->guid())) run->fail(EIO);
    return true;
}

DUVBElemental* DUVFSubstrateDecode(BUXCString* folder, BUXCGuid* guid) {
    if (!folder || !guid) return nullptr;
    BUXTRef<BUXCString> path = elementalPath(folder, guid);
    if (!path || !BUXFDoesFilePathExists(path->chars())) return nullptr;
    // Decoded from the file mapped into memory: the decoder reads a record at a time, which on a
    // file stream costs a seek and a read or two each. Decoded objects copy what they keep.
    MappedFile file(path->chars());
    BUXCBinaryDecoder* coder = BUXCBinaryDecoder::alloc();
    BUXTRef<BUXCBinaryDecoder> decoder = BUXTRef<BUXCBinaryDecoder>::adopt(coder ? coder->init() : nullptr);
    if (!file.stream() || !decoder || !decoder->beginWithSource(file.stream())) return nullptr;
    // The class is checked by its name before anything of it is made: only classes that stand
    // alone as elementals come back to life from a frozen folder.
    DUVBElemental* elemental = nullptr;
    decoder->decodeObjectWithCallback_context(decodeElemental, &elemental);
    decoder->cease();
    return elemental;
}

bool DUVFSubstrateSaveOne(TUJCActiveScheduler*, TUJBActiveObject* object, BUXBObject*, BUXTCode, BUXBObject* argument,
                          BUXCDictionary*, BUXBObject*) {
    if (object && argument) static_cast<DUVBElemental*>(object)->onSavingKnowledge(static_cast<DUVCWriter*>(argument));
    return true;
}

bool DUVFSubstrateSaveAll(TUJCActiveScheduler* scheduler, TUJBActiveObject* object, BUXBObject* identifier,
                          BUXTCode code, BUXBObject* argument, BUXCDictionary* ancillary, BUXBObject* group) {
    return DUVFSubstrateSaveOne(scheduler, object, identifier, code, argument, ancillary, group);
}

bool DUVCSubstrate::freeze(BUXCString* path, int* error) {
    int ignored = 0;
    if (!error) error = &ignored;
    *error = 0;
    if (!path) return false;
    if (!*path->chars()) {
        *error = ENOENT;
        return false;
    }
    // The path names a folder (a link to one is followed); anything else there is refused, and
    // so is a path that cannot be looked at (a loop of links, a file in its way).
    struct stat status;
    bool existed = true;
    if (stat(path->chars(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) {
            *error = ENOTDIR;
            return false;
        }
    } else if (errno != ENOENT) {
        *error = errno;
        return false;
    } else {
        existed = false;
    }
    BUXCFSFolder* folder = BUXCFSFolder::alloc();
    BUXTRef<BUXCFSFolder> held = BUXTRef<BUXCFSFolder>::adopt(folder ? folder->initWithFullPath(path) : nullptr);
    if (!held) {
        *error = ENOMEM;
        return false;
    }
    if (!held->touch()) {
        *error = errno == ENOENT ? kBUXFileNoFolder : errno;
        return false;
    }
    bool frozen = freezeInto(path, error);
    // A folder this freeze made goes again when nothing was kept in it.
    if (!frozen && !existed) rmdir(path->chars());
    return frozen;
}

bool DUVCSubstrate::freezeInto(BUXCString* path, int* error) {
    BUXTRef<BUXCString> contentsPath = pathIn(path, kContentsName);
    BUXTFileReplacement replacement;
    if (!contentsPath) {
        *error = ENOMEM;
        return false;
    }
    if (!replacement.begin(contentsPath->chars())) {
        *error = replacement.error();
        return false;
    }
    BUXTRef<BUXCStreamIO> stream = streamInto(replacement);
    BUXCBinaryEncoder* made = BUXCBinaryEncoder::alloc();
    BUXTRef<BUXCBinaryEncoder> contents = BUXTRef<BUXCBinaryEncoder>::adopt(made ? made->init() : nullptr);
    BUXTRef<DUVCFreezeRun> run = BUXTRef<DUVCFreezeRun>::adopt(DUVCFreezeRun::new_());
    BUXCObjectTuple* tuple = BUXCObjectTuple::alloc();
    BUXTRef<BUXCObjectTuple> argument = BUXTRef<BUXCObjectTuple>::adopt(tuple ? tuple->initWithCapacity(3) : nullptr);
    if (!stream || !contents || !run || !argument || !contents->beginWithTarget(stream.get())) {
        *error = ENOMEM;
        return false;
    }
    argument->store_atIndex(path, 0);
    argument->store_atIndex(contents, 1);
    argument->store_atIndex(run, 2);
    bool answer = scheduler()->coalesce_withFunction_argument_sequentially_async(broadcastGroup(), DUVFSubstrateFreezeAll,
                                                                                argument, false, false);
    if (!answer) run->fail(ENOMEM);
    bool ceased = contents->cease();
    contents = nullptr;
    stream = nullptr;
    // Nothing is renamed until everything is written: a freeze that fails leaves the folder as it
    // was (its earlier freeze whole, or nothing), without a half-written file.
    if (!run->failed() && !(ceased && replacement.seal())) run->fail(replacement.error() ? replacement.error() : EIO);
    if (run->failed() || !run->commit() || !replacement.commit()) {
        *error = run->error() ? run->error() : replacement.error();
        run->abandon();
        replacement.abandon();
        return false;
    }
    return true;
}

const char* DUVFFrozenErrorText(int error) {
    switch (error) {
        case kDUVFrozenNotCoded:
            return "an elemental could not be coded";
        case kDUVFrozenNoContents:
            return "not a frozen folder (no .contents.bin)";
        case kDUVFrozenContentsNotRegular:
            return ".contents.bin is not a regular file";
        case kDUVFrozenContentsUnreadable:
            return ".contents.bin cannot be read";
        case kDUVFrozenContentsUndecodable:
            return ".contents.bin does not decode";
        default:
            return BUXFFileErrorText(error);
    }
}

bool DUVCSubstrate::kindle(BUXCString* path, int* error) {
    int ignored = 0;
    if (!error) error = &ignored;
    *error = 0;
    if (!path) return false;
    if (!*path->chars()) {
        *error = ENOENT;
        return false;
    }
    // The path must name a folder (a link to one is followed); nothing else is opened, so a
    // device or a FIFO never blocks the kindle, and a loop of links is said as such.
    struct stat status;
    if (stat(path->chars(), &status) != 0) {
        *error = errno;
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        *error = ENOTDIR;
        return false;
    }
    BUXTRef<BUXCString> contentsPath = pathIn(path, kContentsName);
    if (!contentsPath) {
        *error = ENOMEM;
        return false;
    }
    int cause = 0;
    BUXCStreamIO* made = BUXCStreamIO::alloc();
    BUXTRef<BUXCStreamIO> stream =
        BUXTRef<BUXCStreamIO>::adopt(made ? made->initWithRegularFile(contentsPath->chars(), &cause) : nullptr);
    if (!stream) {
        *error = !made                      ? ENOMEM
                 : cause == ENOENT          ? kDUVFrozenNoContents
                 : cause == kBUXFileNotRegular || cause == EISDIR ? kDUVFrozenContentsNotRegular
                                                                   : kDUVFrozenContentsUnreadable;
        return false;
    }
    BUXCBinaryDecoder* coder = BUXCBinaryDecoder::alloc();
    BUXTRef<BUXCBinaryDecoder> decoder = BUXTRef<BUXCBinaryDecoder>::adopt(coder ? coder->init() : nullptr);
    if (!decoder) {
        *error = ENOMEM;
        return false;
    }
    if (!decoder->beginWithSource(stream.get())) {
        *error = kDUVFrozenContentsUndecodable;
        return false;
    }
    // The folder's elementals are attached together and waited for once, as a loaded file's are:
    // when the kindle answers, they answer to their labels.
    BUXCObjectDeque* room = BUXCObjectDeque::alloc();
    BUXTRef<BUXCObjectDeque> elementals = BUXTRef<BUXCObjectDeque>::adopt(room ? room->initWithCapacity(8) : nullptr);
    if (!elementals) {
        *error = ENOMEM;
        return false;
    }
    for (;;) {
        BUXCAutoreleasePool* round = BUXCAutoreleasePool::new_();
        BUXBObject* object = decoder->decodeObject();
        bool more = object && object->isSubclassOfClass(BUXCGuid::staticClass());
        auto* guid = more ? static_cast<BUXCGuid*>(object) : nullptr;
        DUVBElemental* elemental = guid ? DUVFSubstrateDecode(path, guid) : nullptr;
        if (guid && !elemental) {
            BUXCString* text = guid->toString();
            BUXFConsoleRefuse("failed to decode %s", text ? text->chars() : "");
        }
        // A GUID already attached (a second kindle of the same folder) is refused quietly.
        if (elemental && !scheduler()->knows(elemental->guid())) elementals->append(elemental);
        if (round) round->release();
        if (!more) break;
    }
    decoder->cease();
    attachAll(elementals);
    return true;
}

bool DUVCSubstrate::save_guid(DUVCWriter* writer, BUXCGuid* guid) {
    if (!guid) return false;
    return scheduler()->schedule_withCode_function_argument_async(guid, kNullActiveCode, DUVFSubstrateSaveOne, writer,
                                                                 false);
}

bool DUVCSubstrate::save_label(DUVCWriter* writer, BUXCString* label) {
    if (!label) {
        return scheduler()->coalesce_withFunction_argument_sequentially_async(broadcastGroup(), DUVFSubstrateSaveAll,
                                                                              writer, false, false);
    }
    BUXTRef<BUXCString> group = groupOfLabel_kind(label, kDUVShiftProvider);
    if (!group) return true;
    return scheduler()->coalesce_withFunction_argument_sequentially_async(group, DUVFSubstrateSaveAll, writer, false,
                                                                          false);
}
