/*
 * Writes and reads the count and capacity of a keyed container, checking them before the reader
 * allocates.
 */
#include "bux/keyed_coding.h"

#include <algorithm>

#include "bux/coder.h"
#include "bux/container.h"

bool BUXFKeyedEncodeCountAndCapacity(BUXBEncoder* coder, uint32_t count, uint64_t capacity) {
    return coder->encodeUint32_forKey(count, BUXFContainerKeyCount()) &&
           coder->encodeUint32_forKey(static_cast<uint32_t>(capacity), BUXFContainerKeyCapacity());
}

bool BUXFKeyedDecodeCountAndCapacity(BUXBDecoder* coder, BUXTKeyedDecodedSize* size) {
    uint32_t count = 0;
    uint32_t capacity = 0;
    if (!coder || !coder->decodeUint32_forKey(&capacity, BUXFContainerKeyCapacity())) return false;
    if (!coder->decodeUint32_forKey(&count, BUXFContainerKeyCount())) return false;
    if (count > capacity) return false;
    // The result is written only after both reads and the check succeed. For count 3 and a
    // restored capacity of 8, mAhead is 5 spare records plus 3 entries, or fewer if the decode
    // step is below 3.
    size->mCount = count;
    size->mCapacity = BUXFContainerDecodedCapacity(count, capacity);
    size->mAhead = (size->mCapacity - count) + std::min<uint64_t>(count, kBUXContainerDecodeStep);
    return true;
}
