// Retained objects under an 8-bit priority: 256 first-in-first-out levels served from 255 down
// to 0. Push and pop need no search beyond the level heads (a bitmap of non-empty levels finds
// the highest one) and no allocation while the node pool has nodes. Null objects are ignored.
#pragma once

#include "bux/container.h"

// Sees each object with its priority; true removes it.
typedef bool (*BUXTPriorityFilterFunction)(BUXBObject* object, uint8_t priority, void* context);

class BUXCObjectPriorityQueue : public BUXBObjectContainer {
    BUX_CLASS(BUXCObjectPriorityQueue, BUXBObjectContainer)

public:
    // Levels 255 down to 0, oldest first within a level.
    BUXBObject* iterateUntilMatchWithFunction_andContext(BUXTMatchFunction function, void* context) override;
    void iterateWithFunction_andContext(BUXTIterateFunction function, void* context) override;
    void setChangeCallback_withContext(BUXTChangeCallback callback, void* context) override;

    // Searches levels 0 up to 255, oldest first; stores the level of the first node holding the
    // object (identity) when `priority` is not null.
    bool contains_priority(BUXBObject* object, uint8_t* priority) const;
    bool contains(BUXBObject* object) const { return contains_priority(object, nullptr); }
    // Levels 0 up to 255, oldest first: every object the filter selects is released.
    bool removeWithFilter_context(BUXTPriorityFilterFunction filter, void* context);
    uint32_t remove(BUXBObject* object);
    uint32_t push_withPriority(BUXBObject* object, uint8_t priority);
    uint32_t push(BUXBObject* object) { return push_withPriority(object, 0); }

    // The taking operations return the queue's own reference, handed to the current pool;
    // the peeking ones return the object unretained. Out-priorities may be null and are written
    // only when an object is found.
    BUXBObject* popWithin_and_andGivePriority(uint8_t bound1, uint8_t bound2, uint8_t* priority);
    BUXBObject* popWithPriority(uint8_t priority);
    BUXBObject* popAndGivePriority(uint8_t* priority) { return popWithin_and_andGivePriority(0, 255, priority); }
    BUXBObject* pop() { return popWithin_and_andGivePriority(0, 255, nullptr); }
    BUXBObject* peekWithin_and_andGivePriority(uint8_t bound1, uint8_t bound2, uint8_t* priority) const;
    BUXBObject* peekAndGivePriority(uint8_t* priority) const { return peekWithin_and_andGivePriority(0, 255, priority); }
    BUXBObject* peekWithPriority(uint8_t priority) const {
        return iLevels[priority].mHead ? iLevels[priority].mHead->mObject : nullptr;
    }
    // The highest non-empty level; 0 when the queue is empty.
    uint8_t peekAtPriority() const;
    BUXBObject* peek() const { return peekWithin_and_andGivePriority(0, 255, nullptr); }
    uint64_t count() const { return iCount; }
    uint64_t capacity() const { return iCount + iPool.size(); }
    void clear();

    BUXCObjectPriorityQueue* deepCopy() override { return static_cast<BUXCObjectPriorityQueue*>(super::deepCopy()); }
    BUXCObjectPriorityQueue* copy() override { return static_cast<BUXCObjectPriorityQueue*>(super::copy()); }
    bool encodeWithCoder(BUXBEncoder* coder) override;
    void dealloc() override;
    // A pool of the source's capacity, then the source's objects at their levels (or with deep
    // their copies; objects that cannot be copied are shared).
    BUXCObjectPriorityQueue* initWithCopy_deep(BUXBObject* source, bool deep) override;
    BUXCObjectPriorityQueue* initWithCoder(BUXBDecoder* coder) override;
    BUXCObjectPriorityQueue* init() override;
    // n free nodes; nothing when fewer could be made.
    BUXCObjectPriorityQueue* initWithCapacity(uint64_t n);

    static BUXCObjectPriorityQueue* queueWithCapacity(uint64_t n);
    static BUXCObjectPriorityQueue* queue();

private:
    // The highest non-empty level in [low, high], or -1.
    int highestLevel(unsigned low, unsigned high) const;
    BUXBObject* take(unsigned level, uint8_t* priority);
    void unlinkNode(unsigned level, BUXTObjectNode* node);
    void dropAll(bool freeNodes);

    BUXTObjectChain iLevels[256];
    uint64_t iLevelBits[4] = {0, 0, 0, 0};  // bit p set while level p is not empty
    uint64_t iCount = 0;
    BUXTObjectNodePool iPool;
    BUXTChangeCallback iChange = nullptr;
    void* iChangeContext = nullptr;
};
