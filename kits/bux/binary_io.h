// Untagged typed values on a positionable stream, in the host's byte order. Values carry no tags
// or keys: a reader must read the same types in the same order as they were written.
#pragma once

#include <cstdint>

#include "bux/stream.h"

class BUXCBinaryWriter : public BUXBObject {
    BUX_CLASS(BUXCBinaryWriter, BUXBObject)

public:
    // Each stores the value's bytes with `store_bytesFrom`; true when all were written.
    bool writeBuffer_length(const void* bytes, uint64_t length);
    bool writeReal64(double value);
    bool writeReal32(float value);
    bool writeSint64(int64_t value);
    bool writeSint32(int32_t value);
    bool writeSint16(int16_t value);
    bool writeUint64(uint64_t value);
    bool writeUint32(uint32_t value);
    bool writeUint16(uint16_t value);
    bool writeByte(uint8_t value);
    bool writeBool(bool value);

    // Retains the target; nothing for no target.
    BUXCBinaryWriter* initWithTarget(BUXTPositionable* target);
    static BUXCBinaryWriter* writerWithTarget(BUXTPositionable* target);

private:
    BUXTPositionable* iTarget = nullptr;
    BUXTRef<BUXBObject> iTargetObject;
};

class BUXCBinaryReader : public BUXBObject {
    BUX_CLASS(BUXCBinaryReader, BUXBObject)

public:
    // 1 when all `length` bytes were read, else 0.
    uint64_t readBuffer_length(void* buffer, uint64_t length);
    // The value, or 0 when its bytes were not all read.
    double readReal64();
    float readReal32();
    int64_t readSint64();
    int32_t readSint32();
    int16_t readSint16();
    uint64_t readUint64();
    uint32_t readUint32();
    uint16_t readUint16();
    uint8_t readByte();
    bool readBool();
    // Reads into the place; true when all the value's bytes were read.
    bool readReal64(double* value);
    bool readReal32(float* value);
    bool readSint64(int64_t* value);
    bool readSint32(int32_t* value);
    bool readSint16(int16_t* value);
    bool readUint64(uint64_t* value);
    bool readUint32(uint32_t* value);
    bool readUint16(uint16_t* value);
    bool readByte(uint8_t* value);
    bool readBool(bool* value);

    // Retains the source; nothing for no source.
    BUXCBinaryReader* initWithSource(BUXTPositionable* source);
    static BUXCBinaryReader* readerWithSource(BUXTPositionable* source);

private:
    template <class T>
    bool readValue(T* value);
    template <class T>
    T readValue();

    BUXTPositionable* iSource = nullptr;
    BUXTRef<BUXBObject> iSourceObject;
};
