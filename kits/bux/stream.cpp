/*
 * Reads, writes and moves through bytes held in a memory buffer, in a stdio file or nowhere at
 * all, behind one set of positionable operations. In the memory and null streams the sequential
 * calls run the at-offset ones at iPosition and then advance it, and moves clamp it so that it
 * never passes iLength. The file stream leaves the position to stdio but reaches the descriptor
 * directly for at-offset access, so it settles stdio's buffer first. An init that fails releases
 * the object and returns null, and the factories autorelease what their init returns. After
 * disposal, reads and writes give 0 and moves answer kBUXStatusNoStorage.
 */
#include "bux/stream.h"

#include "bux/data.h"
#include "bux/user_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <cstdlib>
#include <cstring>

BUX_DEFINE_PROTOCOL(BUXPPositionable, &BUXPObject);

BUX_IMPLEMENT_CLASS(BUXCMemoryIO, &BUXPPositionable, &BUXPDisposable);
BUX_IMPLEMENT_CLASS(BUXCStreamIO, &BUXPPositionable, &BUXPDisposable);
// Not disposable like the other two: it holds two counters and neither a buffer nor a file to give
// up.
BUX_IMPLEMENT_CLASS(BUXCNullIO, &BUXPPositionable);

namespace {

// position + distance, clamped to [0, length].
uint64_t clampedMove(uint64_t position, int64_t distance, uint64_t length) {
    // The position must not exceed the length, or length - position would wrap. With position 10
    // and length 12, a distance of -3 gives 7, -20 gives 0, and 5 gives 12 because only 2 bytes
    // are left.
    if (distance < 0) {
        uint64_t back = static_cast<uint64_t>(-(distance + 1)) + 1;  // no overflow at INT64_MIN
        return back >= position ? 0 : position - back;
    }
    uint64_t forward = static_cast<uint64_t>(distance);
    // Comparing with the room left, rather than adding first, keeps position + forward from
    // overflowing.
    return forward >= length - position ? length : position + forward;
}

uint64_t smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// BUXCMemoryIO

uint64_t BUXCMemoryIO::fetch_bytesInto_atOffset(uint64_t count, void* destination, uint64_t offset) {
    // The offset is tested before the subtraction below, which would wrap for an offset past the
    // end.
    if (!iBytes || offset >= iLength) return 0;
    uint64_t n = smaller(count, iLength - offset);
    if (n) memcpy(destination, iBytes + offset, n);
    return n;
}

// Grows the length itself, not a hidden capacity, by the missing bytes or one block, whichever is
// larger. With length 10 and block size 16, a write ending at 12 misses 2 bytes, so the length
// becomes 26; one ending at 40 misses 30, so it becomes 40. The end of the stream, as unwind and
// isEndReached see it, moves with it.
bool BUXCMemoryIO::reserve(uint64_t end) {
    if (end <= iLength) return true;
    // A borrowed buffer cannot be passed to realloc, and block size 0 fixes the size for writes,
    // though setLength may still change it.
    if (!iOwning || iBlockSize == 0) return false;
    uint64_t missing = end - iLength;
    uint64_t grow = missing > iBlockSize ? missing : iBlockSize;
    if (grow > UINT64_MAX - iLength) return false;
    return setLength(iLength + grow);
}

uint64_t BUXCMemoryIO::store_bytesFrom_atOffset(uint64_t count, const void* source, uint64_t offset) {
    if (!iBytes || count == 0) return 0;
    // All or nothing: a write that cannot be held whole stores no byte.
    if (count > UINT64_MAX - offset || !reserve(offset + count)) return 0;
    // iBytes is read only here, after reserve, because growing may have moved the buffer.
    memmove(iBytes + offset, source, count);
    return count;
}

uint64_t BUXCMemoryIO::fetch_bytesInto(uint64_t count, void* destination) {
    uint64_t n = fetch_bytesInto_atOffset(count, destination, iPosition);
    iPosition += n;
    return n;
}

uint64_t BUXCMemoryIO::store_bytesFrom(uint64_t count, const void* source) {
    uint64_t n = store_bytesFrom_atOffset(count, source, iPosition);
    // The at-offset write has already raised iLength when needed, so the advanced position still
    // lies within it. A refused write returns 0 and leaves the position alone.
    iPosition += n;
    return n;
}

bool BUXCMemoryIO::isEndReached() { return !iBytes || iPosition == iLength; }

uint64_t BUXCMemoryIO::position() { return iBytes ? iPosition : 0; }

uint32_t BUXCMemoryIO::unwind() {
    if (!iBytes) return kBUXStatusNoStorage;
    iPosition = iLength;
    return kBUXStatusOK;
}

uint32_t BUXCMemoryIO::rewind() {
    if (!iBytes) return kBUXStatusNoStorage;
    iPosition = 0;
    return kBUXStatusOK;
}

uint32_t BUXCMemoryIO::skip(int64_t distance) {
    if (!iBytes) return kBUXStatusNoStorage;
    iPosition = clampedMove(iPosition, distance, iLength);
    return kBUXStatusOK;
}

uint32_t BUXCMemoryIO::seek(uint64_t offset) {
    if (!iBytes) return kBUXStatusNoStorage;
    iPosition = smaller(offset, iLength);
    return kBUXStatusOK;
}

// Resizes an owned buffer to exactly this length, whatever the block size. Growth may move the
// buffer, so addresses obtained from bytes or bytesAt must be fetched again afterwards.
bool BUXCMemoryIO::setLength(uint64_t length) {
    if (!iBytes || !iOwning) return false;
    if (length > SIZE_MAX) return false;
    // realloc of 0 bytes may free the buffer: keep at least one byte allocated.
    size_t size = length ? static_cast<size_t>(length) : 1;
    auto* grown = static_cast<uint8_t*>(realloc(iBytes, size));
    // A failed realloc leaves the old block valid, so iBytes and iLength are changed only after
    // this test.
    if (!grown) return false;
    iBytes = grown;
    iLength = length;
    // Shrinking may leave the position past the new end; clampedMove and isEndReached rely on it
    // staying within the length.
    if (iPosition > iLength) iPosition = iLength;
    return true;
}

uint64_t BUXCMemoryIO::getLength() { return iBytes ? iLength : 0; }

uint8_t* BUXCMemoryIO::bytesAt(uint64_t offset) {
    return iBytes && offset < iLength ? iBytes + offset : nullptr;
}

void BUXCMemoryIO::shiftLeftBy(uint64_t n) {
    if (!iBytes || n >= iLength) return;
    // The two ranges can overlap, hence memmove. With length 10, n 4 and position 6, bytes 4 to 9
    // land at 0 to 5 and the position becomes 2; the last 4 bytes keep their old values.
    memmove(iBytes, iBytes + n, iLength - n);
    iPosition = n >= iPosition ? 0 : iPosition - n;
}

BUXCData* BUXCMemoryIO::dataWithTransfert() {
    if (!iBytes) return nullptr;
    BUXCData* data = BUXCData::dataWithBytesNoCopy_length_freeWhenDone(iBytes, iLength, iOwning);
    if (!data) return nullptr;  // the stream keeps its buffer
    // The pointer is dropped without a free because the data object now holds it; otherwise
    // freeBuffer would release the same block later. iOwning was passed on above, so a borrowed
    // buffer stays borrowed.
    iBytes = nullptr;
    iOwning = false;
    iLength = 0;
    iPosition = 0;
    return data;
}

BUXCData* BUXCMemoryIO::dataWithLength_copy(uint64_t, bool copy) { return dataWithCopy(copy); }

BUXCData* BUXCMemoryIO::dataWithCopy(bool copy) {
    if (!iBytes) return nullptr;
    // The shared form points into the stream's buffer, so it is usable only while the stream
    // neither resizes nor frees that buffer.
    return copy ? BUXCData::dataWithBytes_length(iBytes, iLength) : BUXCData::dataWithBytesNoCopy_length(iBytes, iLength);
}

void BUXCMemoryIO::freeBuffer() {
    // Clearing the fields afterwards lets dispose be followed by dealloc, or called twice, without
    // a second free.
    if (iOwning) free(iBytes);
    iBytes = nullptr;
    iOwning = false;
    iLength = 0;
    iPosition = 0;
}

bool BUXCMemoryIO::dispose() {
    freeBuffer();
    return true;
}

void BUXCMemoryIO::dealloc() {
    freeBuffer();
    super::dealloc();
}

BUXCMemoryIO* BUXCMemoryIO::init() { return this; }

BUXCMemoryIO* BUXCMemoryIO::initWithBytesNoCopy_length_freeWhenDone(void* bytes, uint64_t length,
                                                                     bool freeWhenDone) {
    // Expects a stream that has no buffer yet: an earlier one is not freed here. A null pointer
    // gives a stream without storage, whatever length was passed.
    iBytes = static_cast<uint8_t*>(bytes);
    iLength = bytes ? length : 0;
    iOwning = bytes && freeWhenDone;
    iPosition = 0;
    iBlockSize = 0;
    return this;
}

BUXCMemoryIO* BUXCMemoryIO::initWithBytesNoCopy_length(void* bytes, uint64_t length) {
    return initWithBytesNoCopy_length_freeWhenDone(bytes, length, false);
}

BUXCMemoryIO* BUXCMemoryIO::initWithBytes_length(const void* bytes, uint64_t length) {
    if (length > SIZE_MAX) {
        release();
        return nullptr;
    }
    // At least one byte is requested because malloc(0) may return null, which would look like a
    // failure here and like missing storage elsewhere.
    auto* copy = static_cast<uint8_t*>(malloc(length ? static_cast<size_t>(length) : 1));
    if (!copy) {
        release();
        return nullptr;
    }
    if (length) memcpy(copy, bytes, static_cast<size_t>(length));
    return initWithBytesNoCopy_length_freeWhenDone(copy, length, true);
}

BUXCMemoryIO* BUXCMemoryIO::initWithLength_andBlockSize(uint64_t length, uint64_t blockSize) {
    if (length > SIZE_MAX) {
        release();
        return nullptr;
    }
    auto* buffer = static_cast<uint8_t*>(malloc(length ? static_cast<size_t>(length) : 1));
    if (!buffer) {
        release();
        return nullptr;
    }
    initWithBytesNoCopy_length_freeWhenDone(buffer, length, true);
    // Set after the shared init, which resets the block size to 0.
    iBlockSize = blockSize;
    return this;
}

BUXCMemoryIO* BUXCMemoryIO::initWithLength(uint64_t length) { return initWithLength_andBlockSize(length, 0); }

BUXCMemoryIO* BUXCMemoryIO::memoryWithBytesNoCopy_length_freeWhenDone(void* bytes, uint64_t length,
                                                                       bool freeWhenDone) {
    BUXCMemoryIO* m = alloc();
    // A failed alloc passes null on instead of calling an init on it; the other factories follow
    // the same pattern.
    return BUXFAutorelease(m ? m->initWithBytesNoCopy_length_freeWhenDone(bytes, length, freeWhenDone) : nullptr);
}

BUXCMemoryIO* BUXCMemoryIO::memoryWithBytesNoCopy_length(void* bytes, uint64_t length) {
    BUXCMemoryIO* m = alloc();
    return BUXFAutorelease(m ? m->initWithBytesNoCopy_length(bytes, length) : nullptr);
}

BUXCMemoryIO* BUXCMemoryIO::memoryWithBytes_length(const void* bytes, uint64_t length) {
    BUXCMemoryIO* m = alloc();
    return BUXFAutorelease(m ? m->initWithBytes_length(bytes, length) : nullptr);
}

BUXCMemoryIO* BUXCMemoryIO::memoryWithLength_andBlockSize(uint64_t length, uint64_t blockSize) {
    BUXCMemoryIO* m = alloc();
    return BUXFAutorelease(m ? m->initWithLength_andBlockSize(length, blockSize) : nullptr);
}

BUXCMemoryIO* BUXCMemoryIO::memoryWithLength(uint64_t length) {
    BUXCMemoryIO* m = alloc();
    return BUXFAutorelease(m ? m->initWithLength(length) : nullptr);
}

// ---------------------------------------------------------------------------------------------
// BUXCStreamIO

void BUXCStreamIO::turnTo(Direction direction) {
    // Seeking by 0 from the current place keeps the position and satisfies stdio's rule for
    // switching. Runs in one direction skip it, as does the first access after a seek, when the
    // direction is kNone.
    if (iDirection != Direction::kNone && iDirection != direction) fseeko(iFile, 0, SEEK_CUR);
    iDirection = direction;
}

bool BUXCStreamIO::seekTo(int64_t offset, int whence) {
    iDirection = Direction::kNone;  // a seek allows either direction next
    return fseeko(iFile, static_cast<off_t>(offset), whence) == 0;
}

// The at-offset operations go straight to the descriptor with pread/pwrite: seeking stdio there
// and back would drop its buffer and cost several system calls per access, and they are the
// bulk of a block file's traffic. stdio's own state is kept consistent around them: bytes it
// still holds for writing go out first, and a read buffer that a positioned write may have made
// stale is dropped (fflush on an input stream discards it and leaves the position unchanged).

bool BUXCStreamIO::settleForDirectAccess() {
    if (iDirection == Direction::kWrite) {
        // The flush puts buffered writes in the file, so a pread sees them and they cannot later
        // overwrite what a pwrite stores.
        if (fflush(iFile) != 0) return false;
    }
    // An end-of-file mark left by an earlier read is cleared with a seek to where the stream
    // stands: a positioned write may extend the file, and the next ordinary read must find it.
    if (feof(iFile)) {
        off_t here = ftello(iFile);
        if (here < 0 || !seekTo(here, SEEK_SET)) return false;
    }
    return true;
}

uint64_t BUXCStreamIO::fetch_bytesInto_atOffset(uint64_t count, void* destination, uint64_t offset) {
    // Offsets are unsigned here but off_t is signed, so anything above INT64_MAX is refused before
    // the cast.
    if (!iFile || offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    if (!settleForDirectAccess()) return 0;
    if (count > SIZE_MAX) return 0;
    const int fd = fileno(iFile);
    auto* out = static_cast<uint8_t*>(destination);
    uint64_t done = 0;
    while (done < count) {
        uint64_t at = offset + done;
        // Repeated for each round, since offset + done can pass the limit although the starting
        // offset did not.
        if (at > static_cast<uint64_t>(INT64_MAX)) break;
        ssize_t r = pread(fd, out + done, static_cast<size_t>(count - done), static_cast<off_t>(at));
        // A signal that interrupts the call before any byte moved is no error, so the same range
        // is tried again. A result of 0 is the end of the file; that or a real error ends the loop
        // with the bytes read so far.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<uint64_t>(r);
    }
    return done;
}

uint64_t BUXCStreamIO::store_bytesFrom_atOffset(uint64_t count, const void* source, uint64_t offset) {
    // Unlike the memory stream's write, this one can be partial: the loop returns the bytes stored
    // before an error.
    if (!iFile || iReadOnly || offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    if (!settleForDirectAccess()) return 0;
    if (count == 0 || count > SIZE_MAX) return 0;
    const int fd = fileno(iFile);
    const auto* in = static_cast<const uint8_t*>(source);
    uint64_t done = 0;
    while (done < count) {
        uint64_t at = offset + done;
        if (at > static_cast<uint64_t>(INT64_MAX)) break;
        ssize_t w = pwrite(fd, in + done, static_cast<size_t>(count - done), static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<uint64_t>(w);
    }
    // Whatever stdio had read ahead may now be out of date.
    if (done && iDirection == Direction::kRead) fflush(iFile);
    return done;
}

uint64_t BUXCStreamIO::fetch_bytesInto(uint64_t count, void* destination) {
    if (!iFile || count == 0 || count > SIZE_MAX) return 0;
    // Must come before the fread, as it separates this read from a preceding write.
    turnTo(Direction::kRead);
    return fread(destination, 1, static_cast<size_t>(count), iFile);
}

uint64_t BUXCStreamIO::store_bytesFrom(uint64_t count, const void* source) {
    if (!iFile || iReadOnly || count == 0 || count > SIZE_MAX) return 0;
    turnTo(Direction::kWrite);
    // Counts bytes accepted by stdio, which may still sit in its buffer until a flush, a seek or
    // the close.
    return fwrite(source, 1, static_cast<size_t>(count), iFile);
}

void BUXCStreamIO::flush() {
    if (iFile) fflush(iFile);
}

// The mark is set only once a read has tried to go past the end: after reading exactly the last
// byte this is still false, where the memory stream would already say true.
bool BUXCStreamIO::isEndReached() { return !iFile || feof(iFile); }

uint64_t BUXCStreamIO::position() {
    if (!iFile) return 0;
    // ftello takes stdio's buffering into account, so this is the logical position, not the
    // descriptor's.
    off_t p = ftello(iFile);
    return p < 0 ? 0 : static_cast<uint64_t>(p);
}

uint32_t BUXCStreamIO::unwind() {
    if (!iFile) return kBUXStatusNoStorage;
    return seekTo(0, SEEK_END) ? kBUXStatusOK : kBUXStatusFailure;
}

uint32_t BUXCStreamIO::rewind() {
    if (!iFile) return kBUXStatusNoStorage;
    return seekTo(0, SEEK_SET) ? kBUXStatusOK : kBUXStatusFailure;
}

uint32_t BUXCStreamIO::skip(int64_t distance) {
    if (!iFile) return kBUXStatusNoStorage;
    return seekTo(distance, SEEK_CUR) ? kBUXStatusOK : kBUXStatusFailure;
}

uint32_t BUXCStreamIO::seek(uint64_t offset) {
    if (!iFile) return kBUXStatusNoStorage;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return kBUXStatusFailure;
    return seekTo(static_cast<int64_t>(offset), SEEK_SET) ? kBUXStatusOK : kBUXStatusFailure;
}

bool BUXCStreamIO::setLength(uint64_t length) {
    if (!iFile || length > static_cast<uint64_t>(INT64_MAX)) return false;
    uint64_t current = getLength();
    if (length <= current) {
        // Pending writes go out first; flushed after the truncation, they could lengthen the file
        // again.
        if (fflush(iFile) != 0) return false;
        return ftruncate(fileno(iFile), static_cast<off_t>(length)) == 0;
    }
    static const uint8_t zero = 0;
    // Here length is greater than current, so it is at least 1 and length - 1 cannot wrap. Going
    // from 10 to 100 writes one byte at offset 99, and the gap reads as zeros.
    return store_bytesFrom_atOffset(1, &zero, length - 1) == 1;
}

uint64_t BUXCStreamIO::getLength() {
    if (!iFile) return 0;
    off_t saved = ftello(iFile);
    // Seeking to the end also writes out buffered data, so the length includes it. The position is
    // put back below, but an end-of-file mark is cleared on the way.
    if (saved < 0 || !seekTo(0, SEEK_END)) return 0;
    off_t end = ftello(iFile);
    seekTo(saved, SEEK_SET);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

bool BUXCStreamIO::dispose() {
    // A borrowed file is only forgotten. Setting iFile to null makes the later call from dealloc
    // do nothing.
    if (iFile && !iBorrowed) fclose(iFile);
    iFile = nullptr;
    return true;
}

void BUXCStreamIO::dealloc() {
    dispose();
    super::dealloc();
}

BUXCStreamIO* BUXCStreamIO::init() { return this; }

BUXCStreamIO* BUXCStreamIO::initWithPath_access(const char* path, const char* mode) {
    iFile = path && mode ? fopen(path, mode) : nullptr;
    if (!iFile) {
        release();
        return nullptr;
    }
    // A mode without '+' that only reads ("r", "rb") refuses writes.
    iReadOnly = mode[0] == 'r' && !strchr(mode, '+');
    return this;
}

BUXCStreamIO* BUXCStreamIO::initWithPath_readOnly(const char* path, bool readOnly) {
    struct stat st;
    if (path && stat(path, &st) == 0) {
        // Neither mode empties an existing file, unlike the "w+b" used when the path is absent.
        iFile = fopen(path, readOnly ? "rb" : "r+b");
    } else if (path && !readOnly) {
        iFile = fopen(path, "w+b");
    }
    if (!iFile) {
        release();
        return nullptr;
    }
    iReadOnly = readOnly;
    return this;
}

BUXCStreamIO* BUXCStreamIO::initWithPath_length(const char* path, uint64_t length) {
    if (path) {
        // Tried first because "w+b" would discard the contents of an existing file before
        // setLength could keep them.
        iFile = fopen(path, "r+b");
        if (!iFile) iFile = fopen(path, "w+b");
    }
    if (!iFile || !setLength(length)) {
        release();
        return nullptr;
    }
    return this;
}

BUXCStreamIO* BUXCStreamIO::initWithPath(const char* path) { return initWithPath_readOnly(path, false); }

BUXCStreamIO* BUXCStreamIO::initWithRegularFile(const char* path, int* error) {
    // iBorrowed stays false, so the stream closes this file on disposal.
    iFile = BUXFOpenRegularStream(path, error);
    if (!iFile) {
        release();
        return nullptr;
    }
    iReadOnly = true;
    return this;
}

BUXCStreamIO* BUXCStreamIO::initWithBorrowedFile_readOnly(FILE* file, bool readOnly) {
    if (!file) {
        release();
        return nullptr;
    }
    iFile = file;
    iBorrowed = true;
    iReadOnly = readOnly;
    return this;
}

BUXCStreamIO* BUXCStreamIO::streamWithPath_access(const char* path, const char* mode) {
    BUXCStreamIO* s = alloc();
    return BUXFAutorelease(s ? s->initWithPath_access(path, mode) : nullptr);
}

BUXCStreamIO* BUXCStreamIO::streamWithPath_readOnly(const char* path, bool readOnly) {
    BUXCStreamIO* s = alloc();
    return BUXFAutorelease(s ? s->initWithPath_readOnly(path, readOnly) : nullptr);
}

BUXCStreamIO* BUXCStreamIO::streamWithPath_length(const char* path, uint64_t length) {
    BUXCStreamIO* s = alloc();
    return BUXFAutorelease(s ? s->initWithPath_length(path, length) : nullptr);
}

BUXCStreamIO* BUXCStreamIO::streamWithPath(const char* path) {
    BUXCStreamIO* s = alloc();
    return BUXFAutorelease(s ? s->initWithPath(path) : nullptr);
}

// ---------------------------------------------------------------------------------------------
// BUXCNullIO

uint64_t BUXCNullIO::fetch_bytesInto_atOffset(uint64_t count, void*, uint64_t offset) {
    // Gives the count a real stream of this length would deliver, without touching the
    // destination: at offset 8 of length 10, a request for 5 returns 2.
    return offset >= iLength ? 0 : smaller(count, iLength - offset);
}

uint64_t BUXCNullIO::store_bytesFrom_atOffset(uint64_t count, const void*, uint64_t offset) {
    // Trimmed so that offset + count cannot pass UINT64_MAX.
    if (count > UINT64_MAX - offset) count = UINT64_MAX - offset;
    // Overwriting does not add to the total: with length 10, 3 bytes at offset 4 leave it at 10,
    // while 3 at offset 9 raise it to 12.
    if (offset + count > iLength) iLength = offset + count;
    return count;
}

uint64_t BUXCNullIO::fetch_bytesInto(uint64_t count, void* destination) {
    uint64_t n = fetch_bytesInto_atOffset(count, destination, iPosition);
    iPosition += n;
    return n;
}

uint64_t BUXCNullIO::store_bytesFrom(uint64_t count, const void* source) {
    if (count == 0) return 0;
    uint64_t n = store_bytesFrom_atOffset(count, source, iPosition);
    iPosition += n;
    return n;
}

uint32_t BUXCNullIO::unwind() {
    iPosition = iLength;
    return kBUXStatusOK;
}

uint32_t BUXCNullIO::rewind() {
    iPosition = 0;
    return kBUXStatusOK;
}

uint32_t BUXCNullIO::skip(int64_t distance) {
    iPosition = clampedMove(iPosition, distance, iLength);
    return kBUXStatusOK;
}

uint32_t BUXCNullIO::seek(uint64_t offset) {
    iPosition = smaller(offset, iLength);
    return kBUXStatusOK;
}

bool BUXCNullIO::setLength(uint64_t length) {
    iLength = length;
    // Keeps the position within the length, as the subtraction in clampedMove needs.
    if (iPosition > iLength) iPosition = iLength;
    return true;
}

BUXCNullIO* BUXCNullIO::init() {
    iLength = 0;
    iPosition = 0;
    return this;
}

BUXCNullIO* BUXCNullIO::initWithLength(uint64_t length) {
    iLength = length;
    iPosition = 0;
    return this;
}

BUXCNullIO* BUXCNullIO::nullWithLength(uint64_t length) {
    BUXCNullIO* n = alloc();
    return BUXFAutorelease(n ? n->initWithLength(length) : nullptr);
}

BUXCNullIO* BUXCNullIO::null() {
    BUXCNullIO* n = alloc();
    return BUXFAutorelease(n ? n->init() : nullptr);
}
