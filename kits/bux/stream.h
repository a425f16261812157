// Positionable byte streams: a growable memory buffer, a stdio file and a null stream that only
// counts. The binary object coder, the chunk store and the flat stream read and write through the
// positionable interface alone.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bux/object.h"

class BUXCData;

BUX_DECLARE_PROTOCOL(BUXPPositionable);

// The operations of the BUXPPositionable protocol. A stream class derives from BUXBObject (or a
// subclass) and from this interface, lists &BUXPPositionable in BUX_IMPLEMENT_CLASS, and answers
// `positionableObject` with itself so that holders can retain and release it.
//
// Counts and offsets are unsigned 64-bit. Moves return a status: 0, 7 (a failed seek of a file)
// or 25 (a stream without storage).
class BUXTPositionable {
public:
    // Reads up to count bytes at the offset; the position does not move. Returns the bytes read.
    virtual uint64_t fetch_bytesInto_atOffset(uint64_t count, void* destination, uint64_t offset) = 0;
    // Writes count bytes at the offset; the position does not move. Returns the bytes written.
    virtual uint64_t store_bytesFrom_atOffset(uint64_t count, const void* source, uint64_t offset) = 0;
    // Reads up to count bytes at the position, which advances by them.
    virtual uint64_t fetch_bytesInto(uint64_t count, void* destination) = 0;
    // Writes count bytes at the position, which advances by them.
    virtual uint64_t store_bytesFrom(uint64_t count, const void* source) = 0;
    virtual void flush() = 0;
    virtual bool isEndReached() = 0;
    virtual uint64_t position() = 0;
    virtual uint32_t unwind() = 0;
    virtual uint32_t rewind() = 0;
    virtual uint32_t skip(int64_t distance) = 0;
    virtual uint32_t seek(uint64_t offset) = 0;
    virtual bool setLength(uint64_t length) = 0;
    virtual uint64_t getLength() = 0;

    // The stream as an object.
    virtual BUXBObject* positionableObject() = 0;

protected:
    ~BUXTPositionable() = default;
};

// A stream over a memory buffer. An owned buffer (allocated with malloc) grows on writes past its
// end by at least the block size; a block size of 0 means it never grows. A stream whose buffer
// was disposed of or handed over has no storage and refuses everything.
class BUXCMemoryIO : public BUXBObject, public BUXTPositionable {
    BUX_CLASS(BUXCMemoryIO, BUXBObject)

public:
    uint64_t fetch_bytesInto_atOffset(uint64_t count, void* destination, uint64_t offset) override;
    uint64_t store_bytesFrom_atOffset(uint64_t count, const void* source, uint64_t offset) override;
    uint64_t fetch_bytesInto(uint64_t count, void* destination) override;
    uint64_t store_bytesFrom(uint64_t count, const void* source) override;
    void flush() override {}
    bool isEndReached() override;
    uint64_t position() override;
    uint32_t unwind() override;
    uint32_t rewind() override;
    uint32_t skip(int64_t distance) override;
    uint32_t seek(uint64_t offset) override;
    bool setLength(uint64_t length) override;
    uint64_t getLength() override;
    BUXBObject* positionableObject() override { return this; }

    // Hands the buffer over to a new data object (pooled) of the stream's length; the data owns
    // the buffer when the stream did. The stream is left without storage. Nothing without storage.
    BUXCData* dataWithTransfert();
    // A data object (pooled) of the stream's length: a copy of the bytes, or sharing them without
    // owning them. The length argument is not used. Nothing without storage.
    BUXCData* dataWithLength_copy(uint64_t length, bool copy);
    BUXCData* dataWithCopy(bool copy);
    // The address of the byte at an offset below the length, else null.
    uint8_t* bytesAt(uint64_t offset);
    // Moves the bytes from n to the end to the front and the position back by n (not below 0);
    // the length is unchanged. Nothing happens when n is not below the length.
    void shiftLeftBy(uint64_t n);
    uint8_t* bytes() { return iBytes; }
    void setBlockSize(uint64_t blockSize) { iBlockSize = blockSize; }
    uint64_t getBlockSize() const { return iBlockSize; }

    bool recycle() override { return false; }
    bool dispose() override;
    bool isDisposed() override { return iBytes == nullptr; }
    void dealloc() override;

    BUXCMemoryIO* init() override;
    BUXCMemoryIO* initWithBytesNoCopy_length_freeWhenDone(void* bytes, uint64_t length, bool freeWhenDone);
    BUXCMemoryIO* initWithBytesNoCopy_length(void* bytes, uint64_t length);
    BUXCMemoryIO* initWithBytes_length(const void* bytes, uint64_t length);
    BUXCMemoryIO* initWithLength_andBlockSize(uint64_t length, uint64_t blockSize);
    BUXCMemoryIO* initWithLength(uint64_t length);

    static BUXCMemoryIO* memoryWithBytesNoCopy_length_freeWhenDone(void* bytes, uint64_t length, bool freeWhenDone);
    static BUXCMemoryIO* memoryWithBytesNoCopy_length(void* bytes, uint64_t length);
    static BUXCMemoryIO* memoryWithBytes_length(const void* bytes, uint64_t length);
    static BUXCMemoryIO* memoryWithLength_andBlockSize(uint64_t length, uint64_t blockSize);
    static BUXCMemoryIO* memoryWithLength(uint64_t length);

private:
    // Makes room for a write ending at `end`; true when the buffer holds it.
    bool reserve(uint64_t end);
    void freeBuffer();

    uint64_t iLength = 0;
    uint64_t iPosition = 0;
    uint8_t* iBytes = nullptr;
    bool iOwning = false;
    uint64_t iBlockSize = 0;
};

// A stream over a stdio file with 64-bit offsets.
class BUXCStreamIO : public BUXBObject, public BUXTPositionable {
    BUX_CLASS(BUXCStreamIO, BUXBObject)

public:
    uint64_t fetch_bytesInto_atOffset(uint64_t count, void* destination, uint64_t offset) override;
    uint64_t store_bytesFrom_atOffset(uint64_t count, const void* source, uint64_t offset) override;
    uint64_t fetch_bytesInto(uint64_t count, void* destination) override;
    uint64_t store_bytesFrom(uint64_t count, const void* source) override;
    void flush() override;
    bool isEndReached() override;
    uint64_t position() override;
    uint32_t unwind() override;
    uint32_t rewind() override;
    uint32_t skip(int64_t distance) override;
    uint32_t seek(uint64_t offset) override;
    // Truncates the file, or extends it by writing one zero byte at length - 1.
    bool setLength(uint64_t length) override;
    uint64_t getLength() override;
    BUXBObject* positionableObject() override { return this; }

    bool isWritable() const { return !iReadOnly; }
    bool recycle() override { return false; }
    bool dispose() override;
    bool isDisposed() override { return iFile == nullptr; }
    void dealloc() override;

    BUXCStreamIO* init() override;
    // Opens the path with a C mode string ("rb", "w+b", ...).
    BUXCStreamIO* initWithPath_access(const char* path, const char* mode);
    // Opens an existing file read-only ("rb") or read-write ("r+b"); a missing file is created
    // ("w+b") unless read-only is asked.
    BUXCStreamIO* initWithPath_readOnly(const char* path, bool readOnly);
    // Opens or creates the file read-write, then sets its length.
    BUXCStreamIO* initWithPath_length(const char* path, uint64_t length);
    BUXCStreamIO* initWithPath(const char* path);
    // Opens a file the user named for reading, only when it is a regular file (see
    // BUXFOpenRegularFile); nullptr with the cause in *error otherwise.
    BUXCStreamIO* initWithRegularFile(const char* path, int* error);
    // Writes into (or reads from) a stdio file that stays the caller's: disposing of the stream
    // does not close it.
    BUXCStreamIO* initWithBorrowedFile_readOnly(FILE* file, bool readOnly);

    static BUXCStreamIO* streamWithPath_access(const char* path, const char* mode);
    static BUXCStreamIO* streamWithPath_readOnly(const char* path, bool readOnly);
    static BUXCStreamIO* streamWithPath_length(const char* path, uint64_t length);
    static BUXCStreamIO* streamWithPath(const char* path);

private:
    enum class Direction : uint8_t { kNone, kRead, kWrite };
    // stdio needs a seek or a flush between a read and a write on the same file.
    void turnTo(Direction direction);
    bool seekTo(int64_t offset, int whence);
    // Readies stdio for a positioned access on its descriptor; false when pending writes fail.
    bool settleForDirectAccess();

    FILE* iFile = nullptr;
    bool iReadOnly = false;
    bool iBorrowed = false;
    Direction iDirection = Direction::kNone;
};

// A stream that stores nothing: it counts the bytes written to measure what a coder would write.
class BUXCNullIO : public BUXBObject, public BUXTPositionable {
    BUX_CLASS(BUXCNullIO, BUXBObject)

public:
    uint64_t fetch_bytesInto_atOffset(uint64_t count, void* destination, uint64_t offset) override;
    uint64_t store_bytesFrom_atOffset(uint64_t count, const void* source, uint64_t offset) override;
    uint64_t fetch_bytesInto(uint64_t count, void* destination) override;
    uint64_t store_bytesFrom(uint64_t count, const void* source) override;
    void flush() override {}
    bool isEndReached() override { return iPosition == iLength; }
    uint64_t position() override { return iPosition; }
    uint32_t unwind() override;
    uint32_t rewind() override;
    uint32_t skip(int64_t distance) override;
    uint32_t seek(uint64_t offset) override;
    bool setLength(uint64_t length) override;
    uint64_t getLength() override { return iLength; }
    BUXBObject* positionableObject() override { return this; }

    BUXCNullIO* init() override;
    BUXCNullIO* initWithLength(uint64_t length);

    static BUXCNullIO* nullWithLength(uint64_t length);
    static BUXCNullIO* null();

private:
    uint64_t iLength = 0;
    uint64_t iPosition = 0;
};
