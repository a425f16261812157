/*
 * Moves plain values between memory and a positionable stream as raw bytes. Every typed write ends
 * in `writeBuffer_length` and every typed read in `readBuffer_length`, so the whole-or-failed
 * check sits in one place per direction. Neither class keeps a position of its own: successive
 * calls rely on the stream to advance. A writer or reader must first be given its stream by its
 * init method; until then each transfer fails.
 */
#include "bux/binary_io.h"

#include <cstring>

BUX_IMPLEMENT_CLASS(BUXCBinaryWriter);
BUX_IMPLEMENT_CLASS(BUXCBinaryReader);

// ---------------------------------------------------------------------------------------------
// BUXCBinaryWriter

bool BUXCBinaryWriter::writeBuffer_length(const void* bytes, uint64_t length) {
    // A short store counts as failure, but nothing here takes back the bytes already stored or
    // moves the stream back.
    return iTarget && iTarget->store_bytesFrom(length, bytes) == length;
}

bool BUXCBinaryWriter::writeReal64(double value) { return writeBuffer_length(&value, sizeof value); }
bool BUXCBinaryWriter::writeReal32(float value) { return writeBuffer_length(&value, sizeof value); }
bool BUXCBinaryWriter::writeSint64(int64_t value) { return writeBuffer_length(&value, sizeof value); }
bool BUXCBinaryWriter::writeSint32(int32_t value) { return writeBuffer_length(&value, sizeof value); }
bool BUXCBinaryWriter::writeSint16(int16_t value) { return writeBuffer_length(&value, sizeof value); }
bool BUXCBinaryWriter::writeUint64(uint64_t value) { return writeBuffer_length(&value, sizeof value); }
bool BUXCBinaryWriter::writeUint32(uint32_t value) { return writeBuffer_length(&value, sizeof value); }
bool BUXCBinaryWriter::writeUint16(uint16_t value) { return writeBuffer_length(&value, sizeof value); }
bool BUXCBinaryWriter::writeByte(uint8_t value) { return writeBuffer_length(&value, 1); }

bool BUXCBinaryWriter::writeBool(bool value) {
    // Going through a byte fixes the stored form at one byte, 0 or 1, whatever size the platform
    // gives bool.
    uint8_t byte = value ? 1 : 0;
    return writeBuffer_length(&byte, 1);
}

BUXCBinaryWriter* BUXCBinaryWriter::initWithTarget(BUXTPositionable* target) {
    if (!target) {
        // The caller gets null and so can no longer release the object; its reference is dropped
        // here.
        release();
        return nullptr;
    }
    iTarget = target;
    // `iTarget` is a plain pointer and holds no reference, so the object behind it is retained for
    // as long as this writer lives.
    iTargetObject = BUXTRef<BUXBObject>::retain(target->positionableObject());
    return this;
}

BUXCBinaryWriter* BUXCBinaryWriter::writerWithTarget(BUXTPositionable* target) {
    BUXCBinaryWriter* w = alloc();
    return BUXFAutorelease(w ? w->initWithTarget(target) : nullptr);
}

// ---------------------------------------------------------------------------------------------
// BUXCBinaryReader

uint64_t BUXCBinaryReader::readBuffer_length(void* buffer, uint64_t length) {
    // The result is a flag, not a byte count: asking for 8 bytes and getting 5 gives 0.
    return iSource && iSource->fetch_bytesInto(length, buffer) == length ? 1 : 0;
}

template <class T>
bool BUXCBinaryReader::readValue(T* value) {
    // Reading into a local first leaves the caller's value untouched when the read falls short.
    T place;
    if (!readBuffer_length(&place, sizeof place)) return false;
    *value = place;
    return true;
}

template <class T>
T BUXCBinaryReader::readValue() {
    T place;
    // A failed read and a stored zero look alike here; callers that must tell them apart use the
    // overloads taking a pointer.
    return readValue(&place) ? place : T(0);
}

double BUXCBinaryReader::readReal64() { return readValue<double>(); }
float BUXCBinaryReader::readReal32() { return readValue<float>(); }
int64_t BUXCBinaryReader::readSint64() { return readValue<int64_t>(); }
int32_t BUXCBinaryReader::readSint32() { return readValue<int32_t>(); }
int16_t BUXCBinaryReader::readSint16() { return readValue<int16_t>(); }
uint64_t BUXCBinaryReader::readUint64() { return readValue<uint64_t>(); }
uint32_t BUXCBinaryReader::readUint32() { return readValue<uint32_t>(); }
uint16_t BUXCBinaryReader::readUint16() { return readValue<uint16_t>(); }
uint8_t BUXCBinaryReader::readByte() { return readValue<uint8_t>(); }

bool BUXCBinaryReader::readBool() {
    bool value = false;
    // False stands for both a stored 0 and a failed read.
    return readBool(&value) && value;
}

bool BUXCBinaryReader::readReal64(double* value) { return readValue(value); }
bool BUXCBinaryReader::readReal32(float* value) { return readValue(value); }
bool BUXCBinaryReader::readSint64(int64_t* value) { return readValue(value); }
bool BUXCBinaryReader::readSint32(int32_t* value) { return readValue(value); }
bool BUXCBinaryReader::readSint16(int16_t* value) { return readValue(value); }
bool BUXCBinaryReader::readUint64(uint64_t* value) { return readValue(value); }
bool BUXCBinaryReader::readUint32(uint32_t* value) { return readValue(value); }
bool BUXCBinaryReader::readUint16(uint16_t* value) { return readValue(value); }
bool BUXCBinaryReader::readByte(uint8_t* value) { return readValue(value); }

bool BUXCBinaryReader::readBool(bool* value) {
    // A stored byte is read as a byte; any non-zero value is true (never an invalid bool).
    uint8_t byte;
    if (!readValue(&byte)) return false;
    *value = byte != 0;
    return true;
}

BUXCBinaryReader* BUXCBinaryReader::initWithSource(BUXTPositionable* source) {
    if (!source) {
        release();
        return nullptr;
    }
    iSource = source;
    // As in the writer, this reference keeps the object behind the plain `iSource` pointer.
    iSourceObject = BUXTRef<BUXBObject>::retain(source->positionableObject());
    return this;
}

BUXCBinaryReader* BUXCBinaryReader::readerWithSource(BUXTPositionable* source) {
    BUXCBinaryReader* r = alloc();
    return BUXFAutorelease(r ? r->initWithSource(source) : nullptr);
}
