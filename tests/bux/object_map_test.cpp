// The object map, the keyring and the object store.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bux/coder.h"
#include "bux/deque.h"
#include "bux/keyring.h"
#include "bux/object_map.h"
#include "bux/object_store.h"
#include "bux/string.h"
#include "bux/tuple.h"
#include "bux/values.h"
#include "keyed_support.h"

namespace {

BUXCString* S(const char* chars) { return BUXCString::stringWithChars(chars); }

// The object must be a string, as the cast is not checked. Containers that also hold other objects
// must not be read through this.
const char* text(BUXBObject* object) { return object ? static_cast<BUXCString*>(object)->chars() : "null"; }

// A key whose hash code is chosen by the test; keys are equal when their names are.
class ChosenHashKey : public BUXBObject {
    BUX_CLASS(ChosenHashKey, BUXBObject)

public:
    uint32_t iHash = 0;
    std::string iName;

    static ChosenHashKey* make(uint32_t hash, const char* name) {
        ChosenHashKey* key = BUXFAutorelease(new_());
        key->iHash = hash;
        key->iName = name;
        return key;
    }
    uint32_t hashCode() override { return iHash; }
    // The hash code takes no part, so two keys can be equal here and still have different hash
    // codes, a state that the lookup tests make use of. Null and objects of other classes compare
    // as greater and are never equal.
    int32_t compareTo(BUXBObject* other) override {
        if (!other || !other->isOfClass(staticClass())) return 1;
        return iName.compare(static_cast<ChosenHashKey*>(other)->iName);
    }
};
BUX_IMPLEMENT_CLASS(ChosenHashKey, &BUXPKeyable);

// Watches a container for the log's lifetime (containers outlive the test body in the pool).
struct ChangeLog {
    std::vector<std::string> events;
    BUXBObjectContainer* watched;

    explicit ChangeLog(BUXBObjectContainer* container) : watched(container) {
        // The container keeps `this` as the context, so a log must stay where it is and not be
        // copied while it watches.
        watched->setCallback_withContext(record, this);
    }
    ~ChangeLog() { watched->setChangeCallback_withContext(nullptr, nullptr); }
    // Kind 0 is an addition and is written "+", other kinds are written "-". The object is the
    // value, not the key, and has to be a string.
    static void record(uint32_t kind, BUXBObject* object, void* context) {
        static_cast<ChangeLog*>(context)->events.push_back((kind == 0 ? "+" : "-") + std::string(text(object)));
    }
};

std::string valuesOf(BUXCObjectMap* map) {
    std::string out;
    for (uint64_t i = 0; i < map->count(); ++i) out += text(map->fetchAtIndex(i));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Object map

TEST(ObjectMap, EqualKeysAddressOneEntryAndKeepTheFirstKey) {
    BUXCObjectMap* map = BUXCObjectMap::map();
    ChangeLog log(map);
    BUXCString* first = S("key");
    BUXCString* second = S("key");
    EXPECT_EQ(map->store_forKey(S("a"), first), kBUXStatusOK);
    EXPECT_EQ(map->store_forKey(S("b"), S("other")), kBUXStatusOK);
    // Storing under an equal key swaps the value and leaves the entry's position and its first key
    // object alone. The log gets no line for it, so the later removal reports "-A" with no "+A"
    // before it.
    EXPECT_EQ(map->store_forKey(S("A"), second), kBUXStatusOK);  // replaces silently, in place
    EXPECT_EQ(map->count(), 2u);
    EXPECT_EQ(map->keyAtIndex(0), first);
    EXPECT_EQ(valuesOf(map), "Ab");
    EXPECT_STREQ(text(map->fetchForKey(S("key"))), "A");
    EXPECT_EQ(map->removeForKey(S("key")), kBUXStatusOK);
    EXPECT_EQ(map->removeForKey(S("key")), kBUXStatusNotFound);
    EXPECT_EQ(log.events, (std::vector<std::string>{"+a", "+b", "-A"}));
}

TEST(ObjectMap, KeysSharingAHashCodeShareABucket) {
    // x and y have the same hash code and different names, so they must live side by side in one
    // bucket and be told apart by compareTo.
    BUXCObjectMap* map = BUXCObjectMap::mapWithCapacity(2);
    ChosenHashKey* x = ChosenHashKey::make(7, "x");
    ChosenHashKey* y = ChosenHashKey::make(7, "y");
    ChosenHashKey* z = ChosenHashKey::make(8, "z");
    map->store_forKey(S("1"), x);
    map->store_forKey(S("2"), y);
    map->store_forKey(S("3"), z);
    EXPECT_EQ(map->count(), 3u);
    EXPECT_STREQ(text(map->fetchForKey(ChosenHashKey::make(7, "y"))), "2");
    EXPECT_EQ(map->fetchForKey(ChosenHashKey::make(7, "w")), nullptr);
    EXPECT_EQ(map->fetchForKey(ChosenHashKey::make(9, "x")), nullptr);  // right name, other hash
    EXPECT_EQ(map->removeForKey(x), kBUXStatusOK);
    // Taking x out must leave y reachable through the bucket they shared; removing y then empties
    // that bucket.
    EXPECT_TRUE(map->containsKey(y));
    EXPECT_EQ(map->removeForKey(y), kBUXStatusOK);
    EXPECT_FALSE(map->containsKey(y));
    // The bucket went back to its pool: a new key of that hash works as before.
    map->store_forKey(S("4"), ChosenHashKey::make(7, "v"));
    // Entry order is order of arrival: "3" stayed from before, and "4" was added at the end.
    EXPECT_EQ(valuesOf(map), "34");
    // A string and a GUID over the same bytes hash alike but differ.
    const char* bytes = "0123456789abcdef";
    BUXCGuid* guid = BUXCGuid::guidWithBytes(reinterpret_cast<const uint8_t*>(bytes));
    map->store_forKey(S("s"), S(bytes));
    map->store_forKey(S("g"), guid);
    EXPECT_STREQ(text(map->fetchForKey(S(bytes))), "s");
    EXPECT_STREQ(text(map->fetchForKey(guid)), "g");
}

TEST(ObjectMap, RemovalsByValuePositionAndMatch) {
    BUXCObjectMap* map = BUXCObjectMap::map();
    ChangeLog log(map);
    BUXCString* shared = S("v");
    for (const char* key : {"a", "b", "c"}) map->store_forKey(shared, S(key));
    map->store_forKey(S("w"), S("d"));
    EXPECT_TRUE(map->contains(shared));
    // One call takes out the three entries that hold this value, and the log shows a "-v" for
    // each.
    EXPECT_EQ(map->removeAll(shared), kBUXStatusOK);
    EXPECT_EQ(map->count(), 1u);
    EXPECT_EQ(map->removeAll(shared), kBUXStatusNotFound);
    EXPECT_EQ(map->remove(shared), kBUXStatusNotFound);
    // The index equals the count, one past the last entry. For a position this is OutOfRange,
    // while a value or key that is not there gives NotFound.
    EXPECT_EQ(map->removeAtIndex(1), kBUXStatusOutOfRange);
    EXPECT_EQ(map->fetchAtIndex(1), nullptr);
    BUXBObject* key = nullptr;
    EXPECT_STREQ(text(map->fetchAtIndex_key(0, &key)), "w");
    EXPECT_STREQ(text(key), "d");
    EXPECT_EQ(map->removeAtIndex(0), kBUXStatusOK);

    for (const char* key : {"p", "q", "r"}) map->store_forKey(S(key), S(key));
    auto isQ = [](BUXBObject* o, void*) { return text(o)[0] == 'q'; };
    EXPECT_STREQ(text(map->iterateUntilMatchWithFunction_andContext(isQ, nullptr)), "q");
    // The result says whether anything was removed, which is why the same call returns false the
    // second time.
    EXPECT_TRUE(map->removeEachMatchWithFunction_andContext(isQ, nullptr));
    EXPECT_FALSE(map->removeEachMatchWithFunction_andContext(isQ, nullptr));
    EXPECT_EQ(valuesOf(map), "pr");
    EXPECT_FALSE(map->containsKey(S("q")));
    EXPECT_EQ(log.events, (std::vector<std::string>{"+v", "+v", "+v", "+w", "-v", "-v", "-v", "-w", "+p", "+q",
                                                    "+r", "-q"}));
    log.events.clear();
    map->clear();
    // clear() reports each value it drops, in entry order here because every key has a bucket of
    // its own that came into use in that order.
    EXPECT_EQ(log.events, (std::vector<std::string>{"-p", "-r"}));
    EXPECT_EQ(map->count(), 0u);
}

TEST(ObjectMap, CapacityCounterGrowsWithEveryNewKey) {
    BUXCObjectMap* map = BUXCObjectMap::mapWithCapacity(16);
    char name[8];
    for (int i = 0; i < 20; ++i) {
        snprintf(name, sizeof name, "k%d", i);
        map->store_forKey(S(name), S(name));
    }
    // The counter goes up by one for each new key and does not depend on how many fit: 16 + 20 =
    // 36.
    EXPECT_EQ(map->capacity(), 36u);
    for (int i = 0; i < 20; ++i) {
        snprintf(name, sizeof name, "k%d", i);
        // The keys are all present already, so these stores replace values and leave the counter
        // alone.
        map->store_forKey(S("again"), S(name));
    }
    EXPECT_EQ(map->capacity(), 36u);
    // A removal does not lower the counter, so storing k3 again counts it as new: 36 + 1 = 37.
    map->removeForKey(S("k3"));
    map->store_forKey(S("back"), S("k3"));
    EXPECT_EQ(map->capacity(), 37u);
    EXPECT_EQ(map->resize(40), kBUXStatusOK);
    EXPECT_EQ(map->capacity(), 40u);
    EXPECT_EQ(map->resize(1), kBUXStatusOK);  // never lowered
    EXPECT_EQ(map->capacity(), 40u);
    // A map made with plain init starts its counter at 0.
    EXPECT_EQ(BUXFAutorelease(BUXCObjectMap::alloc()->init())->capacity(), 0u);
}

TEST(ObjectMap, CopiesShareKeysAndStartFromTheSourceCapacity) {
    BUXCObjectMap* map = BUXCObjectMap::mapWithCapacity(13);
    BUXCString* key = S("n");
    map->store_forKey(BUXCNumber::numberWithSint(1), key);
    map->store_forKey(S("x"), S("s"));
    // A plain object has no copy form; it is here for the deep copy below.
    map->store_forKey(BUXFAutorelease(BUXBObject::new_()), S("plain"));
    ASSERT_EQ(map->capacity(), 16u);
    BUXCObjectMap* copy = map->copy();
    ASSERT_NE(copy, nullptr);
    // The copy starts from the source's 16, which is 13 plus three stores, and then counts its own
    // three stores: 16 + 3 = 19.
    EXPECT_EQ(copy->capacity(), 19u);
    EXPECT_EQ(copy->keyAtIndex(0), key);
    EXPECT_EQ(copy->fetchForKey(key), map->fetchForKey(key));
    BUXCObjectMap* deep = map->deepCopy();
    ASSERT_NE(deep, nullptr);
    // Even a deep copy shares the key objects; it copies just the values that can be copied.
    EXPECT_EQ(deep->keyAtIndex(0), key);
    EXPECT_NE(deep->fetchForKey(key), map->fetchForKey(key));
    EXPECT_EQ(deep->fetchForKey(key)->compareTo(map->fetchForKey(key)), 0);
    EXPECT_EQ(deep->fetchAtIndex(2), map->fetchAtIndex(2));  // not copyable: shared
}

TEST(ObjectMap, PairsKeysAndObjectsInEntryOrder) {
    BUXCObjectMap* map = BUXCObjectMap::map();
    map->store_forKey(S("1"), S("a"));
    map->store_forKey(S("2"), S("b"));
    BUXCObjectDeque* pairs = map->allPairs();
    ASSERT_EQ(pairs->count(), 2u);
    BUXCObjectTuple* second = static_cast<BUXCObjectTuple*>(pairs->fetchAtIndex(1));
    EXPECT_EQ(second->capacity(), 2u);
    // A pair holds the key in place 0 and the value in place 1, the reverse of the argument order
    // of store_forKey.
    EXPECT_STREQ(text(second->fetchAtIndex(0)), "b");
    EXPECT_STREQ(text(second->fetchAtIndex(1)), "2");
    EXPECT_STREQ(text(map->allKeys()->fetchAtIndex(0)), "a");
    EXPECT_STREQ(text(map->allObjects()->fetchAtIndex(1)), "2");
}

TEST(ObjectMap, CoderWritesEncodableEntriesOnly) {
    BUXCObjectMap* map = BUXCObjectMap::mapWithCapacity(4);
    map->store_forKey(S("one"), BUXCNumber::numberWithSint(1));
    // This value cannot be encoded, so its entry is left out together with its key, and the count
    // in the stream must say 2 and not 3.
    map->store_forKey(BUXFAutorelease(BUXBObject::new_()), S("skipped"));
    map->store_forKey(S("two"), S("2"));
    std::vector<uint8_t> stream = keyed::encodeRoot(map);
    BUXCObjectMap* back = static_cast<BUXCObjectMap*>(keyed::decodeRoot(stream));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(valuesOf(back), "onetwo");
    EXPECT_TRUE(back->keyAtIndex(0)->isOfClass(BUXCNumber::staticClass()));
    // Three stores brought the source from 4 to 7, and 7 is what the stream says, although just
    // two entries were written. The result is 9.
    EXPECT_EQ(back->capacity(), 7u + 2u);  // the written capacity, plus one per entry read
    // The count written is 2: a stream read with a decoder that sees the keyed values.
    BUXCMemoryIO* memory = BUXCMemoryIO::memoryWithBytes_length(stream.data(), stream.size());
    BUXCBinaryDecoder* decoder = BUXCBinaryDecoder::decoder();
    ASSERT_TRUE(decoder->beginWithSource(memory));
    // Stays false if the callback is never run as well as when the count differs, so one check
    // covers both.
    bool sawCount = false;
    auto readCount = [](const char*, BUXBDecoder* coder, void* context) {
        *static_cast<bool*>(context) = coder->decodeUint32ForKey(BUX_STR("count")) == 2;
        return true;
    };
    EXPECT_TRUE(decoder->decodeObjectWithCallback_context(readCount, &sawCount));
    EXPECT_TRUE(sawCount);
}

// Does the work of ChangeLog::record on a bare vector. The teardown case needs this, since a
// ChangeLog calls its container on destruction and the map would be gone by then.
void recordEvent(uint32_t kind, BUXBObject* object, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back((kind == 0 ? "+" : "-") + std::string(text(object)));
}

TEST(ObjectMap, ClearAndTeardownWalkBucketsInTheOrderTheyCameIntoUse) {
    // x and y share a bucket made for x; z's bucket came later. With x gone the entry order is
    // z, y, w, but the bucket of y still came first.
    for (bool teardown : {false, true}) {
        // Made with alloc and so owned by the test, which lets release() below destroy the map at
        // a known moment and not when a pool lets go.
        BUXCObjectMap* map = BUXCObjectMap::alloc()->initWithCapacity(4);
        std::vector<std::string> events;
        map->setCallback_withContext(recordEvent, &events);
        map->store_forKey(S("X"), ChosenHashKey::make(7, "x"));
        map->store_forKey(S("Z"), ChosenHashKey::make(8, "z"));
        map->store_forKey(S("Y"), ChosenHashKey::make(7, "y"));
        map->store_forKey(S("W"), ChosenHashKey::make(9, "w"));
        map->removeForKey(ChosenHashKey::make(7, "x"));
        EXPECT_EQ(valuesOf(map), "ZYW");
        // Drops the lines of the setup, so that the comparison sees just the clear or the
        // teardown.
        events.clear();
        if (teardown) {
            map->release();
        } else {
            map->clear();
            EXPECT_EQ(map->count(), 0u);
            map->setCallback_withContext(nullptr, nullptr);
            map->release();
        }
        // The bucket for hash code 7 came into use first and now holds just y, then come 8 with z
        // and 9 with w. Walking the entries would have given Z, Y, W.
        EXPECT_EQ(events, (std::vector<std::string>{"-Y", "-Z", "-W"})) << (teardown ? "teardown" : "clear");
    }
}

// Random stores and removals against a plain model, over keys whose hash codes collide often,
// through sizes where buckets are found by scanning and sizes where they are indexed.
TEST(ObjectMap, AgreesWithAModelThroughRandomChanges) {
    // With a fixed seed the run is the same each time, so a step number in a failure message can
    // be reached again.
    std::mt19937 random(11);
    BUXCObjectMap* map = BUXCObjectMap::mapWithCapacity(3);
    std::vector<std::pair<int, BUXCString*>> model;  // key number, value, in entry order
    std::vector<ChosenHashKey*> keys;
    std::vector<BUXCString*> values;
    char name[16];
    for (int i = 0; i < 400; ++i) {
        snprintf(name, sizeof name, "k%d", i);
        // The 400 keys share 37 hash codes, so k0, k37 and k74 collide. The factor 0x10001 repeats
        // the number in both halves of the hash code: 36 becomes 0x240024.
        keys.push_back(ChosenHashKey::make(uint32_t(i % 37) * 0x10001u, name));
        snprintf(name, sizeof name, "v%d", i % 50);
        if (i < 50) values.push_back(S(name));
    }
    // Finds the model's position for a key number, or -1. The model is searched from the front
    // because its order has to match the entry order of the map.
    auto position = [&model](int key) {
        for (size_t p = 0; p < model.size(); ++p)
            if (model[p].first == key) return int(p);
        return -1;
    };
    // Follows the counter of the map: one more for each new key, and no less after a removal or a
    // clear.
    uint64_t capacity = 3;
    for (int step = 0; step < 6000; ++step) {
        // The first 3000 steps draw from 40 keys and keep the map small; the rest draw from 400
        // and let it grow.
        int range = step < 3000 ? 40 : 400;
        int key = int(random() % range);
        BUXCString* value = values[random() % values.size()];
        switch (random() % 10) {
        case 0: case 1: case 2: case 3: case 4: {
            ASSERT_EQ(map->store_forKey(value, keys[key]), kBUXStatusOK);
            int p = position(key);
            if (p < 0) {
                model.emplace_back(key, value);
                ++capacity;
            } else {
                model[p].second = value;
            }
            break;
        }
        case 5: {
            int p = position(key);
            // The key is made anew with the same hash code and name, so the entry must be found by
            // equality and not by pointer.
            ASSERT_EQ(map->removeForKey(ChosenHashKey::make(keys[key]->iHash, keys[key]->iName.c_str())),
                      p < 0 ? kBUXStatusNotFound : kBUXStatusOK);
            if (p >= 0) model.erase(model.begin() + p);
            break;
        }
        case 6: {
            // The draw includes the size itself, one past the end, so that refusals are tested
            // too. On an empty map 0 is already out of range.
            uint64_t p = model.empty() ? 0 : random() % (model.size() + 1);
            ASSERT_EQ(map->removeAtIndex(p), p < model.size() ? kBUXStatusOK : kBUXStatusOutOfRange);
            if (p < model.size()) model.erase(model.begin() + p);
            break;
        }
        case 7: {
            // Several entries may hold the same value. remove() takes the first in entry order,
            // and so must the model.
            auto it = std::find_if(model.begin(), model.end(), [value](auto& e) { return e.second == value; });
            ASSERT_EQ(map->remove(value), it == model.end() ? kBUXStatusNotFound : kBUXStatusOK);
            if (it != model.end()) model.erase(it);
            break;
        }
        case 8: {
            // Compares the first digit of the value's name: for '4' it matches v4 and v40 to v49,
            // so one call can take out many entries spread over the buckets.
            auto odd = [](BUXBObject* o, void* context) {
                return text(o)[1] == *static_cast<char*>(context);
            };
            char digit = char('0' + random() % 10);
            map->removeEachMatchWithFunction_andContext(odd, &digit);
            model.erase(std::remove_if(model.begin(), model.end(),
                                       [digit](auto& e) { return e.second->chars()[1] == digit; }),
                        model.end());
            break;
        }
        default:
            // About one step in 200 clears the map; the other steps that land here change nothing
            // and just run the checks again.
            if (random() % 20 == 0) {
                map->clear();
                model.clear();
            }
            break;
        }
        ASSERT_EQ(map->count(), model.size()) << "step " << step;
        ASSERT_EQ(map->capacity(), capacity) << "step " << step;
        // Comparing everything is slow on a large map, so it is done at every 25th step and
        // whenever fewer than 12 entries are left. Count and capacity are compared at each step.
        if (step % 25 == 0 || model.size() < 12) {
            for (size_t p = 0; p < model.size(); ++p) {
                BUXBObject* storedKey = nullptr;
                ASSERT_EQ(map->fetchAtIndex_key(p, &storedKey), model[p].second) << "step " << step;
                // The map must still hold the key object it was first given; the equal keys made
                // for lookups must never take its place.
                ASSERT_EQ(storedKey, keys[model[p].first]);
            }
            // Runs over the keys in the current range, present or not, so an entry left behind by
            // a removal would show up as well.
            for (int k = 0; k < range; ++k) {
                int p = position(k);
                ChosenHashKey* probe = ChosenHashKey::make(keys[k]->iHash, keys[k]->iName.c_str());
                ASSERT_EQ(map->fetchForKey(probe), p < 0 ? nullptr : model[p].second) << "step " << step;
            }
        }
    }
}

// Keys and values are held once per entry and let go by removal, clear and teardown.
TEST(ObjectMap, HoldsKeysAndValuesOncePerEntry) {
    BUXCString* key = S("key");
    BUXCString* value = S("value");
    // The strings already have references from elsewhere, so the tests below compare against these
    // starting counts and not against fixed numbers.
    uint32_t keyCount = key->retainCount();
    uint32_t valueCount = value->retainCount();
    BUXCObjectMap* map = BUXCObjectMap::alloc()->initWithCapacity(2);
    map->store_forKey(value, key);
    map->store_forKey(value, S("other"));
    EXPECT_EQ(key->retainCount(), keyCount + 1);
    // One value under two keys is held twice, once per entry.
    EXPECT_EQ(value->retainCount(), valueCount + 2);
    map->store_forKey(value, S("key"));  // replacing with the same value changes nothing
    EXPECT_EQ(value->retainCount(), valueCount + 2);
    // Just the reference of the removed entry goes; the one under "key" stays.
    map->removeForKey(S("other"));
    EXPECT_EQ(value->retainCount(), valueCount + 1);
    map->clear();
    EXPECT_EQ(key->retainCount(), keyCount);
    EXPECT_EQ(value->retainCount(), valueCount);
    map->store_forKey(value, key);
    // The map is owned by the test, so this release destroys it, and the counts can be read
    // straight after.
    map->release();
    EXPECT_EQ(key->retainCount(), keyCount);
    EXPECT_EQ(value->retainCount(), valueCount);
}

// A key that, while it is destroyed, stores a new key into the map or keyring that held it, or
// removes a key from the map: ordinary code running inside a removal, a clear or a teardown.
class TouchingKey : public ChosenHashKey {
    BUX_CLASS(TouchingKey, ChosenHashKey)

public:
    // A retained pointer would form a cycle: the map holds this object, the object would hold the
    // map, and neither would ever be destroyed.
    BUXCObjectMap* iMap = nullptr;  // not retained: it holds this object
    BUXCKeyring* iRing = nullptr;   // likewise
    BUXTRef<BUXBObject> iStoreKey;
    BUXTRef<BUXBObject> iRemoveKey;

    // The new object is owned only by what it is stored into, so that it goes with its entry.
    static void storeInto(BUXCObjectMap* map, BUXBObject* key, BUXBObject* store, BUXBObject* remove) {
        // Although the class is a key, here the object is stored as a value under `key`. Callers
        // pass null for whichever of `store` and `remove` the case does not use, and dealloc skips
        // that step.
        TouchingKey* value = new_();
        value->iHash = 99;
        value->iName = "value";
        value->iMap = map;
        value->iStoreKey = BUXTRef<BUXBObject>::retain(store);
        value->iRemoveKey = BUXTRef<BUXBObject>::retain(remove);
        map->store_forKey(value, key);
        // Leaves the map with the last reference, so dropping the entry runs dealloc at once, in
        // the middle of the map's own operation.
        value->release();
    }
    // Runs while the container is still busy letting this object go, so the calls below re-enter
    // it. The members they use are still alive at this point, which is why super::dealloc comes
    // last.
    void dealloc() override {
        if (iMap && iStoreKey) iMap->store_forKey(S("late"), iStoreKey);
        if (iMap && iRemoveKey) iMap->removeForKey(iRemoveKey);
        if (iRing && iStoreKey) iRing->store(iStoreKey);
        super::dealloc();
    }
};
BUX_IMPLEMENT_CLASS(TouchingKey, &BUXPKeyable);

const char* keyName(BUXBObject* key) { return key ? static_cast<ChosenHashKey*>(key)->iName.c_str() : "null"; }

std::string keysOf(BUXCObjectMap* map) {
    std::string out;
    for (uint64_t i = 0; i < map->count(); ++i) out += keyName(map->keyAtIndex(i));
    return out;
}

// Entries a, b and c (a and n share a hash code); the value of b touches the map while it goes.
// What it stores must be a whole entry afterwards, and what it removes must be gone, whatever
// released it.
TEST(ObjectMap, AValueGoingMayStoreIntoOrRemoveFromItsMap) {
    enum Op { kClear, kRemoveForKey, kRemoveAtIndex, kRemoveValue, kTeardown };
    struct Case {
        const char* name;
        Op op;
        bool stores;   // b's value stores n, else it removes a
        // The keys in entry order. After a clear just n is left, since it was stored while a, b
        // and c were going. After a removal n comes last, giving "acn". Where b's value removes a,
        // both are gone and c remains, even though the removal of a shifts the positions while the
        // entry at index 1 is being taken out.
        const char* keys;  // left afterwards
    } cases[] = {
        {"clear, storing", kClear, true, "n"},
        {"removeForKey, storing", kRemoveForKey, true, "acn"},
        {"removeForKey, removing", kRemoveForKey, false, "c"},
        {"removeAtIndex, storing", kRemoveAtIndex, true, "acn"},
        {"removeAtIndex, removing an earlier key", kRemoveAtIndex, false, "c"},
        {"remove by value, removing an earlier key", kRemoveValue, false, "c"},
        {"teardown, storing", kTeardown, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs on a map that starts without capacity and on one with room for all the
        // entries.
        for (uint64_t capacity : {0u, 8u}) {
            BUXCObjectMap* map = BUXCObjectMap::alloc()->initWithCapacity(capacity);
            ChosenHashKey* n = ChosenHashKey::make(1, "n");
            map->store_forKey(S("A"), ChosenHashKey::make(1, "a"));
            TouchingKey::storeInto(map, ChosenHashKey::make(2, "b"), c.stores ? n : nullptr,
                                   c.stores ? nullptr : ChosenHashKey::make(1, "a"));
            map->store_forKey(S("C"), ChosenHashKey::make(3, "c"));
            // Borrowed from the map and needed for removal by value. It must not be touched after
            // the switch, as the object is destroyed there.
            BUXBObject* value = map->fetchAtIndex(1);
            switch (c.op) {
                case kClear: map->clear(); break;
                case kRemoveForKey: EXPECT_EQ(map->removeForKey(ChosenHashKey::make(2, "b")), kBUXStatusOK); break;
                case kRemoveAtIndex: EXPECT_EQ(map->removeAtIndex(1), kBUXStatusOK); break;
                case kRemoveValue: EXPECT_EQ(map->remove(value), kBUXStatusOK); break;
                // The map no longer exists, so there is nothing to inspect and the loop goes on to
                // the next capacity. The case shows that a store during the teardown does no harm
                // to it.
                case kTeardown: map->release(); continue;
            }
            EXPECT_EQ(keysOf(map), c.keys);
            // Every entry left is found by its key and removed whole; the map is then empty and
            // takes the same keys again.
            std::string keys = c.keys;
            for (char name : keys) {
                const char one[2] = {name, 0};
                // Rebuilds an equal key from its name: c has hash code 3, while a and n share 1.
                ChosenHashKey* key = ChosenHashKey::make(name == 'c' ? 3 : 1, one);
                EXPECT_NE(map->fetchForKey(key), nullptr) << name;
                EXPECT_EQ(map->removeForKey(key), kBUXStatusOK) << name;
                // a and n sit in one bucket, so in "acn" the removal of a must not take n along or
                // leave a behind.
                EXPECT_FALSE(map->containsKey(key)) << name;
            }
            EXPECT_EQ(map->count(), 0u);
            for (char name : keys) {
                const char one[2] = {name, 0};
                EXPECT_EQ(map->store_forKey(S(one), ChosenHashKey::make(name == 'c' ? 3 : 1, one)), kBUXStatusOK);
            }
            EXPECT_EQ(keysOf(map), c.keys);
            map->release();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Keyring

TEST(Keyring, HoldsEachEqualKeyOnce) {
    BUXCKeyring* ring = BUXCKeyring::ringWithCapacity(4);
    BUXCString* first = S("a");
    EXPECT_EQ(ring->store(first), kBUXStatusOK);
    // An equal key is accepted with OK but not stored; the ring keeps the first object and its
    // count.
    EXPECT_EQ(ring->store(S("a")), kBUXStatusOK);
    EXPECT_EQ(ring->count(), 1u);
    EXPECT_EQ(ring->fetchAtIndex(0), first);
    ring->store(ChosenHashKey::make(3, "x"));
    ring->store(ChosenHashKey::make(3, "y"));
    EXPECT_TRUE(ring->contains(ChosenHashKey::make(3, "x")));
    EXPECT_TRUE(ring->contains(ChosenHashKey::make(3, "y")));
    // The ring holds a, x and y, so index 3 is one past the last key.
    EXPECT_EQ(ring->removeAtIndex(3), kBUXStatusOutOfRange);
    EXPECT_EQ(ring->remove(S("zz")), kBUXStatusNotFound);
    // x goes and y, with the same hash code, stays. Removing index 0 then takes "a", which leaves
    // y alone.
    EXPECT_EQ(ring->remove(ChosenHashKey::make(3, "x")), kBUXStatusOK);
    EXPECT_EQ(ring->removeAtIndex(0), kBUXStatusOK);
    EXPECT_EQ(ring->count(), 1u);
    ring->clear();
    EXPECT_EQ(ring->count(), 0u);
    EXPECT_EQ(ring->fetchAtIndex(0), nullptr);
}

TEST(Keyring, AKeyGoingMayStoreIntoItsKeyring) {
    for (bool teardown : {false, true}) {
        BUXCKeyring* ring = BUXCKeyring::alloc()->initWithCapacity(4);
        ring->store(ChosenHashKey::make(1, "a"));
        TouchingKey* going = TouchingKey::new_();
        going->iHash = 2;
        going->iName = "b";
        going->iRing = ring;
        // n has the same hash code as the key a, which the clear also removes, so the bucket of a
        // is being let go while n needs one.
        going->iStoreKey = BUXTRef<BUXBObject>::retain(ChosenHashKey::make(1, "n"));
        ring->store(going);
        // From here the ring alone owns b, so dropping it from the ring destroys it on the spot.
        going->release();
        if (teardown) {
            // After a teardown there is no ring left to ask; the pass shows that storing into a
            // ring while it is destroyed can be survived.
            ring->release();
            continue;
        }
        ring->clear();
        // n was stored while the clear was under way and must outlast it as a complete entry,
        // found by position and by key and removable.
        EXPECT_EQ(ring->count(), 1u);
        EXPECT_STREQ(keyName(ring->fetchAtIndex(0)), "n");
        EXPECT_EQ(ring->remove(ChosenHashKey::make(1, "n")), kBUXStatusOK);
        EXPECT_EQ(ring->count(), 0u);
        EXPECT_FALSE(ring->contains(ChosenHashKey::make(1, "n")));
        ring->release();
    }
}

TEST(Keyring, CapacityAndCopies) {
    BUXCKeyring* ring = BUXCKeyring::ringWithCapacity(4);
    char name[4];
    for (int i = 0; i < 6; ++i) {
        snprintf(name, sizeof name, "%d", i);
        ring->store(S(name));
    }
    // As in the map, each new key raises the counter: 4 + 6 = 10. The copy starts from that 10 and
    // adds its own six, giving 16.
    EXPECT_EQ(ring->capacity(), 10u);
    BUXCKeyring* copy = BUXFAutorelease(BUXCKeyring::alloc()->initWithCopy_deep(ring, false));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->capacity(), 16u);
    EXPECT_EQ(copy->fetchAtIndex(5), ring->fetchAtIndex(5));
    BUXCKeyring* deep = BUXFAutorelease(BUXCKeyring::alloc()->initWithCopy_deep(ring, true));
    ASSERT_NE(deep, nullptr);
    // Unlike the map, which shares its keys in a deep copy, the keyring copies them, since they
    // are its content.
    EXPECT_NE(deep->fetchAtIndex(5), ring->fetchAtIndex(5));
    EXPECT_EQ(deep->fetchAtIndex(5)->compareTo(ring->fetchAtIndex(5)), 0);
}

TEST(Keyring, CoderSkipsKeysWithoutACoderForm) {
    BUXCKeyring* ring = BUXCKeyring::ringWithCapacity(2);
    ring->store(S("a"));
    // The class is declared keyable but not encodable, so the ring accepts the key and the coder
    // leaves it out.
    ring->store(ChosenHashKey::make(1, "no coder form"));
    ring->store(BUXCNumber::numberWithUint(3));
    BUXCKeyring* back = static_cast<BUXCKeyring*>(keyed::decodeRoot(keyed::encodeRoot(ring)));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->count(), 2u);
    EXPECT_STREQ(text(back->fetchAtIndex(0)), "a");
    EXPECT_TRUE(back->fetchAtIndex(1)->isOfClass(BUXCNumber::staticClass()));
    EXPECT_EQ(back->capacity(), 5u + 2u);  // written 2 + 3 keys, plus one per key read
}

// ---------------------------------------------------------------------------------------------
// Object store

// An object with a guid and a name that can be written and read back.
class StoredItem : public BUXBObject {
    BUX_CLASS(StoredItem, BUXBObject)

public:
    BUXTRef<BUXCGuid> iGuid;
    BUXTRef<BUXCString> iName;

    static StoredItem* make(BUXCGuid* guid, const char* name) {
        StoredItem* named = BUXFAutorelease(new_());
        named->iGuid = BUXTRef<BUXCGuid>::retain(guid);
        named->iName = BUXTRef<BUXCString>::retain(S(name));
        return named;
    }
    BUXCGuid* guid() override { return iGuid; }
    BUXCString* name() override { return iName; }
    void setName(BUXCString* name) override { iName = BUXTRef<BUXCString>::retain(name); }
    // Writes the guid first and the name second; initWithCoder must read them in the same order.
    bool encodeWithCoder(BUXBEncoder* coder) override {
        return coder->encodeObject(iGuid) && coder->encodeString(iName);
    }
    StoredItem* initWithCoder(BUXBDecoder* coder) override {
        BUXBObject* guid = nullptr;
        BUXCString* name = nullptr;
        if (!coder->decodeObject(&guid) || !coder->decodeString(&name)) {
            // A failed init gives up the reference that alloc returned and hands back null, so the
            // caller has nothing left to release.
            release();
            return nullptr;
        }
        // The decoded objects are borrowed from the coder, so they are retained before the item
        // keeps them.
        iGuid = BUXTRef<BUXCGuid>::retain(static_cast<BUXCGuid*>(guid));
        iName = BUXTRef<BUXCString>::retain(name);
        return this;
    }
};
BUX_IMPLEMENT_CLASS(StoredItem, &BUXPUniqueable, &BUXPEncodable);

// Puts n in the first byte and zeros in the other fifteen, so the same number gives an equal guid
// in a new object each time.
BUXCGuid* guidNumber(uint8_t n) {
    uint8_t bytes[16] = {n};
    return BUXCGuid::guidWithBytes(bytes);
}

TEST(ObjectStore, OneObjectPerGuidWithJournals) {
    BUXCObjectStore* store = BUXCObjectStore::store();
    StoredItem* first = StoredItem::make(guidNumber(1), "one");
    StoredItem* twin = StoredItem::make(guidNumber(1), "twin");
    EXPECT_EQ(store->store(first), kBUXStatusOK);
    // The twin has the same guid and is refused. The first object stays, and the journal of
    // additions gets no second line.
    EXPECT_EQ(store->store(twin), kBUXStatusAlreadyPresent);
    EXPECT_EQ(store->store(nullptr), kBUXStatusMissingArgument);
    EXPECT_EQ(store->allAddedObjects()->count(), 1u);
    EXPECT_TRUE(store->contains(twin));  // by guid
    // contains() goes by guid, but remove() wants the object that is actually stored, so the twin
    // is found by one and refused by the other.
    EXPECT_EQ(store->remove(twin), kBUXStatusNotFound);  // not the stored value
    EXPECT_EQ(store->fetchForGuid(guidNumber(1)), first);
    EXPECT_EQ(store->remove(first), kBUXStatusOK);
    EXPECT_EQ(store->count(), 0u);
    // Removing an object leaves it in the journal of additions, so it is now in both journals.
    EXPECT_EQ(store->allAddedObjects()->fetchAtIndex(0), first);
    EXPECT_EQ(store->allRemovedObjects()->fetchAtIndex(0), first);
    EXPECT_EQ(store->allRemovedObjects()->count(), 1u);
    EXPECT_EQ(store->removeForGuid(guidNumber(1)), kBUXStatusNotFound);
    // An empty store answers an index with NotFound, where the map and the keyring say OutOfRange.
    EXPECT_EQ(store->removeAtIndex(0), kBUXStatusNotFound);
}

TEST(ObjectStore, NamesAndClearing) {
    BUXCObjectStore* store = BUXCObjectStore::storeWithCapacity(4);
    store->store(StoredItem::make(guidNumber(1), "cat"));
    store->store(StoredItem::make(guidNumber(2), "dog"));
    store->store(StoredItem::make(guidNumber(3), "cat"));
    EXPECT_TRUE(store->containsName(S("dog")));
    EXPECT_FALSE(store->containsName(S("cow")));
    // Two items are named "cat"; the one that comes first in entry order is returned.
    EXPECT_EQ(store->fetchForName(S("cat")), store->fetchAtIndex(0));
    BUXCObjectDeque* cats = store->allObjectsWithName(S("cat"));
    ASSERT_EQ(cats->count(), 2u);
    EXPECT_EQ(cats->fetchAtIndex(1), store->fetchAtIndex(2));
    // The deque has room for exactly the two matches, not for the three objects in the store.
    EXPECT_EQ(cats->capacity(), 2u);
    BUXCObjectDeque* none = store->allObjectsWithName(S("cow"));
    // No match gives an empty deque and not null, so callers can ask for its count without a
    // check.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count(), 0u);
    EXPECT_EQ(store->allGuids()->count(), 3u);
    EXPECT_EQ(store->removeForGuid(guidNumber(2)), kBUXStatusOK);
    store->clear();
    EXPECT_EQ(store->count(), 0u);
    EXPECT_EQ(store->allAddedObjects()->count(), 3u);
    // Just the removal by guid is in this journal. The two objects dropped by clear() are not
    // added to it, and the three additions stay recorded.
    EXPECT_EQ(store->allRemovedObjects()->count(), 1u);
}

TEST(ObjectStore, CoderRestoresContentAndAddedJournal) {
    BUXCObjectStore* store = BUXCObjectStore::storeWithCapacity(4);
    store->store(StoredItem::make(guidNumber(1), "a"));
    store->store(StoredItem::make(guidNumber(2), "b"));
    // Leaves the store with b as its content, two additions and one removal in its journals.
    store->removeAtIndex(0);
    std::vector<uint8_t> stream = keyed::encodeRoot(store);
    ASSERT_FALSE(stream.empty());
    BUXCObjectStore* back = static_cast<BUXCObjectStore*>(keyed::decodeRoot(stream));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->count(), 1u);
    EXPECT_STREQ(back->fetchAtIndex(0)->name()->chars(), "b");
    EXPECT_EQ(back->fetchForGuid(guidNumber(2)), back->fetchAtIndex(0));
    // The journals are not restored as they were: the decoded store counts the one object it read
    // as added, not the source's two, and has no removals.
    EXPECT_EQ(back->allAddedObjects()->count(), 1u);
    EXPECT_EQ(back->allRemovedObjects()->count(), 0u);
    BUXCObjectStore* copy = store->copy();
    ASSERT_NE(copy, nullptr);
    // A copy does carry the journal of removals along, and it shares the stored objects with the
    // source.
    EXPECT_EQ(copy->allRemovedObjects()->count(), 1u);
    EXPECT_EQ(copy->fetchAtIndex(0), store->fetchAtIndex(0));
}

}  // namespace
