// The keyed "count" and "capacity" values that close the coder form of every keyed container,
// and the checks a reader makes before it allocates anything from them.
#pragma once

#include <cstdint>

class BUXBEncoder;
class BUXBDecoder;

struct BUXTKeyedDecodedSize {
    uint32_t mCount = 0;     // entries that follow in the stream
    uint64_t mCapacity = 0;  // the capacity to restore (the stream's, within the spare limit)
    uint64_t mAhead = 0;     // records to make before reading: the spare ones and one step of entries
};

// `encodeUint32_forKey` of the count ("count") and of the capacity as 32 bits ("capacity").
bool BUXFKeyedEncodeCountAndCapacity(BUXBEncoder* coder, uint32_t count, uint64_t capacity);
// Reads both (each required) and refuses a count above the capacity. The capacity restored is
// cut to the count plus the containers' spare limit, and records for entries are made as they
// arrive, so a corrupted number never makes the reader allocate more than it reads.
bool BUXFKeyedDecodeCountAndCapacity(BUXBDecoder* coder, BUXTKeyedDecodedSize* size);
