// The object map and the keyring against a plain model through long runs of random changes: entry
// order, lookups, the capacity counter and every change callback, including the bucket order that
// clear and teardown follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bux/keyring.h"
#include "bux/object_map.h"
#include "bux/release_pool.h"
#include "bux/string.h"

namespace {

// A key whose hash code is chosen by the test; keys are equal when their numbers are.
class ModelKey : public BUXBObject {
    BUX_CLASS(ModelKey, BUXBObject)

public:
    uint32_t iHash = 0;
    int iNumber = 0;

    // The new key goes to the current release pool, so callers never release it. A key lives past
    // its step only if the map or the keyring keeps it.
    static ModelKey* make(uint32_t hash, int number) {
        ModelKey* key = BUXFAutorelease(new_());
        key->iHash = hash;
        key->iNumber = number;
        return key;
    }
    uint32_t hashCode() override { return iHash; }
    // The null and class checks must come before the cast. Only numbers are compared, so two keys
    // with equal numbers but different hash codes are equal here and yet belong to different
    // buckets.
    int32_t compareTo(BUXBObject* other) override {
        if (!other || !other->isOfClass(staticClass())) return 1;
        int theirs = static_cast<ModelKey*>(other)->iNumber;
        return iNumber < theirs ? -1 : iNumber > theirs ? 1 : 0;
    }
};
BUX_IMPLEMENT_CLASS(ModelKey, &BUXPKeyable);

// A release pool for one step of a run.
struct StepPool {
    // The pool opens when a step begins and is released when the step's scope ends, also when a
    // failed ASSERT returns from the test early. The temporary keys of thousands of steps
    // therefore do not pile up.
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    ~StepPool() { pool->release(); }
};

// The cast is unchecked: a non-null argument must be a string.
const char* text(BUXBObject* object) { return object ? static_cast<BUXCString*>(object)->chars() : "null"; }

// The context must be the event vector given when the callback was set. Value names already start
// with "v", so storing v12 records "+v12", the form the model writes too.
void record(uint32_t kind, BUXBObject* object, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back((kind == 0 ? "+" : "-") + std::string(text(object)));
}

// What the map should hold: entries in order, the buckets in the order they came into use, the
// capacity counter and the callbacks heard.
struct Model {
    struct Entry {
        int key;
        uint32_t hash;
        int value;
    };
    std::vector<Entry> entries;
    // A hash code enters at the end with its first entry and leaves with its last one. If it comes
    // into use again later, it goes to the end, not to its former place.
    std::vector<uint32_t> buckets;
    // Goes up by one for each new key and up to n in resize, and nothing lowers it. With capacity
    // 5, storing a new key in an empty model gives 6, and removing that key leaves 6.
    uint64_t capacity = 0;
    std::vector<std::string> events;

    int find(int key) const {
        for (size_t p = 0; p < entries.size(); ++p)
            if (entries[p].key == key) return int(p);
        return -1;
    }
    // Storing a key that is already present swaps the value in place: position and capacity stay,
    // and no event is recorded. For a new key the bucket test has to run before the entry is
    // added, or the entry would count as an earlier user of its own hash code.
    void store(int key, uint32_t hash, int value) {
        int p = find(key);
        if (p >= 0) {
            entries[size_t(p)].value = value;
            return;
        }
        if (std::none_of(entries.begin(), entries.end(), [hash](const Entry& e) { return e.hash == hash; }))
            buckets.push_back(hash);
        entries.push_back(Entry{key, hash, value});
        ++capacity;
        events.push_back("+v" + std::to_string(value));
    }
    // The hash code is copied first because the erase destroys the entry. The bucket test follows
    // the erase, so that the removed entry does not keep its own bucket alive.
    void removeAt(size_t p) {
        uint32_t hash = entries[p].hash;
        events.push_back("-v" + std::to_string(entries[p].value));
        entries.erase(entries.begin() + long(p));
        if (std::none_of(entries.begin(), entries.end(), [hash](const Entry& e) { return e.hash == hash; }))
            buckets.erase(std::find(buckets.begin(), buckets.end(), hash));
    }
    // Events go bucket by bucket, and in entry order within a bucket. Keys 0, 1 and 7 stored in
    // that order with values 1, 2 and 3 have hash codes 0, 977 and 0 in the first phase, so clear
    // records -v1, -v3, -v2. Capacity is left as it was.
    void clear() {
        for (uint32_t hash : buckets)
            for (const Entry& e : entries)
                if (e.hash == hash) events.push_back("-v" + std::to_string(e.value));
        entries.clear();
        buckets.clear();
    }
    void resize(uint64_t n) {
        if (n > capacity) capacity = n;
    }
};

TEST(KeyedModel, MapAgreesThroughRandomChanges) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // Made before the first StepPool, so no step's pool owns them. The fetch checks below
        // compare these very pointers, not the text.
        std::vector<BUXCString*> values;
        char name[16];
        for (int i = 0; i < 40; ++i) {
            snprintf(name, sizeof name, "v%d", i);
            values.push_back(BUXCString::stringWithChars(name));
        }
        Model model;
        model.capacity = random() % 6;
        BUXCObjectMap* map = BUXCObjectMap::alloc()->initWithCapacity(model.capacity);
        std::vector<std::string> events;
        // The map writes into this vector until its release at the end of the run, so the vector
        // has to outlive the map.
        map->setCallback_withContext(record, &events);
        // Few hash codes at first, so that buckets hold several keys; then many keys, so that the
        // map grows well past its start.
        auto hashOf = [](int key, int step) { return step < 3000 ? uint32_t(key % 7) * 977u : uint32_t(key % 61) * 0x10001u; };
        for (int step = 0; step < 6000; ++step) {
            StepPool pool;
            int range = step < 3000 ? 30 : 500;
            int key = int(random() % unsigned(range));
            uint32_t hash = hashOf(key, step);
            // The hash function changes at this step: key 8 had hash code 977 and now gets 524296.
            // Entries stored under the old codes could not be found through new keys, so both
            // sides are emptied before the first new one is used.
            if (step == 3000) {
                map->clear();
                model.clear();
            }
            switch (random() % 12) {
            case 0: case 1: case 2: case 3: case 4: {
                int value = int(random() % values.size());
                ASSERT_EQ(map->store_forKey(values[size_t(value)], ModelKey::make(hash, key)), kBUXStatusOK);
                model.store(key, hash, value);
                break;
            }
            case 5: {
                int p = model.find(key);
                ASSERT_EQ(map->removeForKey(ModelKey::make(hash, key)), p < 0 ? kBUXStatusNotFound : kBUXStatusOK);
                if (p >= 0) model.removeAt(size_t(p));
                break;
            }
            case 6: {
                // The index may equal the count, one past the last entry, which must be refused.
                // On an empty map this is the one index drawn.
                uint64_t p = random() % (model.entries.size() + 1);
                ASSERT_EQ(map->removeAtIndex(p), p < model.entries.size() ? kBUXStatusOK : kBUXStatusOutOfRange);
                if (p < model.entries.size()) model.removeAt(size_t(p));
                break;
            }
            case 7: {
                int value = int(random() % values.size());
                bool all = random() % 2;
                bool any = false;
                // The model goes first because its loop yields the expected status. After a
                // removal p stays put, since the next entry has moved into its place.
                for (size_t p = 0; p < model.entries.size();) {
                    if (model.entries[p].value == value) {
                        model.removeAt(p);
                        any = true;
                        if (!all) break;
                    } else {
                        ++p;
                    }
                }
                uint32_t status = all ? map->removeAll(values[size_t(value)]) : map->remove(values[size_t(value)]);
                ASSERT_EQ(status, any ? kBUXStatusOK : kBUXStatusNotFound);
                break;
            }
            case 8: {
                char digit = char('0' + random() % 10);
                // Works on the last character of the name, while the model uses value % 10: the
                // digit 3 takes v3, v13, v23 and v33 on both sides. The lambda captures nothing,
                // so the digit travels through the context pointer.
                auto endsIn = [](BUXBObject* o, void* context) {
                    const char* t = text(o);
                    return t[strlen(t) - 1] == *static_cast<char*>(context);
                };
                bool any = false;
                for (size_t p = 0; p < model.entries.size();) {
                    if (model.entries[p].value % 10 == digit - '0') {
                        model.removeAt(p);
                        any = true;
                    } else {
                        ++p;
                    }
                }
                ASSERT_EQ(map->removeEachMatchWithFunction_andContext(endsIn, &digit), any);
                break;
            }
            case 9: {
                int64_t delta = int64_t(random() % 40) - 20;
                // A step below zero is cut to 0 instead of wrapping: capacity 5 with delta -10
                // gives 0. Otherwise the unsigned sum wraps to the right result, so 30 with -10
                // gives 20, a request that leaves the capacity at 30.
                uint64_t n = delta < 0 && uint64_t(-delta) > model.capacity ? 0 : model.capacity + uint64_t(delta);
                ASSERT_EQ(map->resize(n), kBUXStatusOK);
                model.resize(n);
                break;
            }
            case 10:
                // Clears come about once in 180 steps, which leaves the map time to fill in
                // between.
                if (random() % 15 == 0) {
                    map->clear();
                    model.clear();
                }
                break;
            default:
                break;
            }
            // Both vectors hold the whole run's history, so a callback that is missing, extra or
            // out of order shows at the step that caused it.
            ASSERT_EQ(events, model.events) << "step " << step;
            ASSERT_EQ(map->count(), model.entries.size()) << "step " << step;
            ASSERT_EQ(map->capacity(), model.capacity) << "step " << step;
            // The full comparison costs range times entries, so it runs on every tenth step and
            // whenever fewer than 8 entries are left. It also asks for absent keys, which must
            // give null.
            if (step % 10 == 0 || model.entries.size() < 8) {
                for (size_t p = 0; p < model.entries.size(); ++p) {
                    BUXBObject* storedKey = nullptr;
                    ASSERT_EQ(map->fetchAtIndex_key(p, &storedKey), values[size_t(model.entries[p].value)]) << step;
                    ASSERT_EQ(static_cast<ModelKey*>(storedKey)->iNumber, model.entries[p].key) << step;
                }
                for (int k = 0; k < range; ++k) {
                    int p = model.find(k);
                    ASSERT_EQ(map->fetchForKey(ModelKey::make(hashOf(k, step), k)),
                              p < 0 ? nullptr : values[size_t(model.entries[size_t(p)].value)])
                        << "step " << step << " key " << k;
                }
            }
        }
        // Teardown tells of every value in bucket order, as clear does.
        model.clear();
        map->release();
        EXPECT_EQ(events, model.events);
    }
}

// The hash code is key % 13 for the whole run, so the wider key range from step 2500 needs no
// clear. The model stores the value 0 throughout, and its events are not compared because no
// callback is set on the ring.
TEST(KeyedModel, KeyringAgreesThroughRandomChanges) {
    std::mt19937 random(7);
    Model model;
    BUXCKeyring* ring = BUXCKeyring::alloc()->initWithCapacity(2);
    model.capacity = 2;
    for (int step = 0; step < 5000; ++step) {
        StepPool pool;
        int range = step < 2500 ? 25 : 400;
        int key = int(random() % unsigned(range));
        uint32_t hash = uint32_t(key % 13);
        switch (random() % 6) {
        case 0: case 1: case 2:
            ASSERT_EQ(ring->store(ModelKey::make(hash, key)), kBUXStatusOK);
            model.store(key, hash, 0);
            break;
        case 3: {
            int p = model.find(key);
            ASSERT_EQ(ring->remove(ModelKey::make(hash, key)), p < 0 ? kBUXStatusNotFound : kBUXStatusOK);
            if (p >= 0) model.removeAt(size_t(p));
            break;
        }
        case 4: {
            uint64_t p = random() % (model.entries.size() + 1);
            ASSERT_EQ(ring->removeAtIndex(p), p < model.entries.size() ? kBUXStatusOK : kBUXStatusOutOfRange);
            if (p < model.entries.size()) model.removeAt(size_t(p));
            break;
        }
        default:
            if (random() % 30 == 0) {
                ring->clear();
                model.clear();
            }
            break;
        }
        ASSERT_EQ(ring->count(), model.entries.size()) << "step " << step;
        ASSERT_EQ(ring->capacity(), model.capacity) << "step " << step;
        if (step % 10 == 0) {
            for (size_t p = 0; p < model.entries.size(); ++p)
                ASSERT_EQ(static_cast<ModelKey*>(ring->fetchAtIndex(p))->iNumber, model.entries[p].key) << step;
            // Fresh keys are used for the lookups, so a match has to come from hash code and
            // number, not from the pointer.
            for (int k = 0; k < range; ++k)
                ASSERT_EQ(ring->contains(ModelKey::make(uint32_t(k % 13), k)), model.find(k) >= 0) << step;
        }
    }
    ring->release();
}

}  // namespace
