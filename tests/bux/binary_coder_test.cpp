/*
 * Checks the binary coder from both ends: what the encoder writes, byte for byte, and what the
 * decoder makes of good, foreign and damaged bytes. Many tests write through encode(), which
 * returns the finished stream, and read through decoderFor(), whose progress position() shows;
 * others build streams by hand with record(), objectRecord() and stream(). Unkeyed reads follow
 * the order of writing and move the position, while keyed reads search the current object's
 * records and leave it alone. Scripted objects take their coding from two globals that a test sets
 * and the fixture clears.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bux/binary_coder.h"
#include "bux/data.h"
#include "bux/string.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A key whose hash code is whatever the test says.
class CoderTestKey : public BUXBObject {
    BUX_CLASS(CoderTestKey, BUXBObject)

public:
    // A record stores the key's hash and nothing else of it, so two keys with the same hash are
    // the same key to the coder.
    uint32_t hash = 0;
    uint32_t hashCode() override { return hash; }

    static CoderTestKey* keyWithHash(uint32_t h) {
        CoderTestKey* k = BUXFAutorelease(new_());
        k->hash = h;
        return k;
    }
};
BUX_IMPLEMENT_CLASS(CoderTestKey);

// A point: two unkeyed integers, a keyed label and an optional child, as a typical class codes.
class CoderTestPoint : public BUXBObject {
    BUX_CLASS(CoderTestPoint, BUXBObject)

public:
    int32_t x = 0;
    int32_t y = 0;
    uint32_t label = 0;
    BUXTRef<BUXBObject> child;

    static CoderTestPoint* pointWith(int32_t x, int32_t y, BUXBObject* child = nullptr) {
        CoderTestPoint* p = BUXFAutorelease(new_());
        p->x = x;
        p->y = y;
        // Derived from the coordinates, so (1, 2) gives 102 and a keyed value read from the wrong
        // record would show in equals().
        p->label = static_cast<uint32_t>(x * 100 + y);
        p->child.reset(child);
        return p;
    }

    // The first failing write ends the chain and makes the whole object fail. The bool tells the
    // reader whether a child record follows.
    bool encodeWithCoder(BUXBEncoder* coder) override {
        return coder->encodeSint32(x) && coder->encodeSint32(y) &&
               coder->encodeUint32_forKey(label, CoderTestKey::keyWithHash(0x1abe1)) &&
               coder->encodeBool(child != nullptr) && (!child || coder->encodeObject(child));
    }

    BUXBObject* initWithCoder(BUXBDecoder* coder) override {
        // Read first although it was written third: a keyed read finds its record anywhere in the
        // object and does not disturb the unkeyed order.
        label = coder->decodeUint32ForKey(CoderTestKey::keyWithHash(0x1abe1));
        // A failing initialiser releases its own object and returns null, so the caller has
        // nothing left to clean up.
        if (!coder->decodeSint32(&x) || !coder->decodeSint32(&y)) {
            release();
            return nullptr;
        }
        if (coder->decodeBool()) {
            BUXBObject* c = coder->decodeObject();
            // The bool promised a child, so a missing one makes this object fail as well.
            if (!c) {
                release();
                return nullptr;
            }
            child.reset(c);
        }
        return this;
    }

    bool equals(BUXBObject* other) {
        auto* p = static_cast<CoderTestPoint*>(other ? other->isOfClass(staticClass()) : nullptr);
        if (!p || p->x != x || p->y != y || p->label != label) return false;
        // Either both points have no child or both have one, in which case the comparison goes
        // down the chain.
        if (!child || !p->child) return !child && !p->child;
        return static_cast<CoderTestPoint*>(child.get())->equals(p->child);
    }
};
// Adopting the protocol is what allows the decoder to make this class from its name in a stream.
BUX_IMPLEMENT_CLASS(CoderTestPoint, &BUXPEncodable);

// An object whose coding is a function the test chooses.
typedef bool (*ScriptEncode)(BUXBEncoder* coder);
// Plain function pointers, so the lambdas given here cannot capture. What they share with a test
// has to be static or global.
typedef bool (*ScriptDecode)(BUXBDecoder* coder);
ScriptEncode gScriptEncode = nullptr;
ScriptDecode gScriptDecode = nullptr;

class CoderTestScripted : public BUXBObject {
    BUX_CLASS(CoderTestScripted, BUXBObject)

public:
    bool encodeWithCoder(BUXBEncoder* coder) override { return gScriptEncode ? gScriptEncode(coder) : true; }
    BUXBObject* initWithCoder(BUXBDecoder* coder) override {
        // Without a script the object reads nothing and succeeds; a script that returns false
        // makes the decoding fail.
        if (gScriptDecode && !gScriptDecode(coder)) {
            release();
            return nullptr;
        }
        return this;
    }
};
BUX_IMPLEMENT_CLASS(CoderTestScripted, &BUXPEncodable);

// Writes itself, but does not adopt BUXPEncodable: a stream naming it must not make one.
int gPlainMade = 0;
class CoderTestPlain : public BUXBObject {
    BUX_CLASS(CoderTestPlain, BUXBObject)

public:
    // Encoding works without the protocol, which gives the test a well-formed record that the
    // decoder must still refuse.
    bool encodeWithCoder(BUXBEncoder* coder) override { return coder->encodeByte(1); }
    BUXBObject* initWithCoder(BUXBDecoder*) override {
        ++gPlainMade;
        return this;
    }
};
BUX_IMPLEMENT_CLASS(CoderTestPlain);

class BinaryCoder : public testing::Test {
protected:
    // Clears the scripts so that one test's coding does not run in the next.
    void TearDown() override {
        gScriptEncode = nullptr;
        gScriptDecode = nullptr;
    }

    // Encodes through a fresh growable memory stream and returns the bytes written.
    template <class F>
    Bytes encode(F body) {
        // Starts empty and grows in blocks of 64, so a test need not know its size beforehand.
        BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 64);
        BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
        EXPECT_TRUE(e->beginWithTarget(m));
        body(e);
        // Ceasing completes the head with the stream's length, so the bytes must not be taken
        // before it.
        EXPECT_TRUE(e->cease());
        // Copies up to the position, because the memory behind a growable stream may be larger
        // than what was written.
        return Bytes(m->bytes(), m->bytes() + m->position());
    }

    // A decoder begun on a memory stream over a copy of the bytes.
    BUXCBinaryDecoder* decoderFor(const Bytes& bytes) {
        // Kept in the fixture so that position() can look at it. Another call replaces it, and
        // position() then speaks of the newer stream.
        iStream = BUXCMemoryIO::memoryWithBytes_length(bytes.data(), bytes.size());
        BUXCBinaryDecoder* d = BUXCBinaryDecoder::decoder();
        EXPECT_TRUE(d->beginWithSource(iStream));
        return d;
    }

    // A freshly begun decoder stands at 8, just behind the head. The tests compare with that to
    // show that a read consumed nothing.
    uint64_t position() { return iStream->position(); }

    BUXCMemoryIO* iStream = nullptr;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Lowest byte first: 0x1abe1 becomes E1 AB 01 00.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A record header followed by name and data, for hand-made streams.
Bytes record(uint8_t type, const Bytes& name, uint32_t keyHash, const Bytes& data) {
    // The header takes 16 bytes: three marker bytes and the type, then the name length at offset
    // 4, the key hash at 8 and the data length at 12. Later tests damage single bytes by these
    // offsets.
    return cat({{'K', 'm', 'F', type}, le32(static_cast<uint32_t>(name.size())), le32(keyHash),
                le32(static_cast<uint32_t>(data.size())), name, data});
}

Bytes objectRecord(const char* name, const Bytes& body, uint32_t keyHash = 0) {
    // The name is stored with its terminating NUL, which its length includes: "CoderTestPoint"
    // counts as 15.
    return record(10, Bytes(name, name + strlen(name) + 1), keyHash, body);
}

Bytes stream(const Bytes& records) {
    // The stored length includes the 8 bytes of the head itself, so an empty stream says 8.
    return cat({{'k', 'm', 'S', '!'}, le32(static_cast<uint32_t>(records.size() + 8)), records});
}

// --- the format, byte for byte ---

TEST_F(BinaryCoder, OneUint32IsTheDocumented28Bytes) {
    Bytes bytes = encode([](BUXCBinaryEncoder* e) { EXPECT_TRUE(e->encodeUint32(5)); });
    // 8 bytes of head, 16 of record header and 4 of data make 28, which is the 0x1C in the head.
    const Bytes expected = {0x6B, 0x6D, 0x53, 0x21, 0x1C, 0x00, 0x00, 0x00, 0x4B, 0x6D, 0x46, 0x0D,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                            0x05, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(decoderFor(bytes)->decodeUint32(), 5u);
}

TEST_F(BinaryCoder, EmptyStreamIsItsHead) {
    Bytes bytes = encode([](BUXCBinaryEncoder*) {});
    EXPECT_EQ(bytes, (Bytes{0x6B, 0x6D, 0x53, 0x21, 0x08, 0x00, 0x00, 0x00}));
}

TEST_F(BinaryCoder, ValueRecordsCarryTypeWidthKeyAndLittleEndianData) {
    BUXBObject* key = CoderTestKey::keyWithHash(0x11223344);
    // The type byte names a family: 11 bool, 12 byte, 13 unsigned, 14 signed, 15 real, 16 buffer.
    // The width shows only in the data length, so a uint16 and a uint64 differ in length and not
    // in type.
    struct Case {
        const char* what;
        bool (*write)(BUXCBinaryEncoder*, BUXBObject*);
        Bytes record;
    } cases[] = {
        {"bool", [](BUXCBinaryEncoder* e, BUXBObject* k) { return e->encodeBool_forKey(true, k); },
         record(11, {}, 0x11223344, {1})},
        {"byte", [](BUXCBinaryEncoder* e, BUXBObject*) { return e->encodeByte(0xAB); }, record(12, {}, 0, {0xAB})},
        {"uint16", [](BUXCBinaryEncoder* e, BUXBObject* k) { return e->encodeUint16_forKey(0x0102, k); },
         record(13, {}, 0x11223344, {0x02, 0x01})},
        {"uint64", [](BUXCBinaryEncoder* e, BUXBObject*) { return e->encodeUint64(0x0102030405060708ull); },
         record(13, {}, 0, {8, 7, 6, 5, 4, 3, 2, 1})},
        {"sint16", [](BUXCBinaryEncoder* e, BUXBObject*) { return e->encodeSint16(-2); }, record(14, {}, 0, {0xFE, 0xFF})},
        {"sint32", [](BUXCBinaryEncoder* e, BUXBObject* k) { return e->encodeSint32_forKey(-1, k); },
         record(14, {}, 0x11223344, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"sint64", [](BUXCBinaryEncoder* e, BUXBObject*) { return e->encodeSint64(INT64_MIN); },
         record(14, {}, 0, {0, 0, 0, 0, 0, 0, 0, 0x80})},
        {"real32", [](BUXCBinaryEncoder* e, BUXBObject*) { return e->encodeReal32(1.0f); },
         record(15, {}, 0, {0x00, 0x00, 0x80, 0x3F})},
        {"real64", [](BUXCBinaryEncoder* e, BUXBObject* k) { return e->encodeReal64_forKey(-2.0, k); },
         record(15, {}, 0x11223344, {0, 0, 0, 0, 0, 0, 0, 0xC0})},
        {"buffer", [](BUXCBinaryEncoder* e, BUXBObject*) { return e->encodeBuffer_length("abc", 3); },
         record(16, {}, 0, {'a', 'b', 'c'})},
        {"empty buffer", [](BUXCBinaryEncoder* e, BUXBObject*) { return e->encodeBuffer_length(nullptr, 0); },
         record(16, {}, 0, {})},
        {"key hashing to 0 is unkeyed",
         [](BUXCBinaryEncoder* e, BUXBObject*) { return e->encodeByte_forKey(7, CoderTestKey::keyWithHash(0)); },
         record(12, {}, 0, {7})},
        {"null key is unkeyed", [](BUXCBinaryEncoder* e, BUXBObject*) { return e->encodeByte_forKey(7, nullptr); },
         record(12, {}, 0, {7})},
    };
    for (const Case& c : cases) {
        // Each write gets a stream of its own, so the expected bytes are one head and one record.
        Bytes bytes = encode([&](BUXCBinaryEncoder* e) { EXPECT_TRUE(c.write(e, key)) << c.what; });
        EXPECT_EQ(bytes, stream(c.record)) << c.what;
    }
}

TEST_F(BinaryCoder, ObjectRecordsNestWithClassNameAndBodyLength) {
    // No script is set, so this object writes an empty body.
    CoderTestScripted* empty = BUXFAutorelease(CoderTestScripted::new_());
    Bytes bytes = encode([&](BUXCBinaryEncoder* e) {
        EXPECT_TRUE(e->encodeObject(CoderTestPoint::pointWith(1, 2, empty)));
        EXPECT_TRUE(e->encodeObject_forKey(empty, CoderTestKey::keyWithHash(9)));
    });
    // The child's record lies inside the point's body, and the body length covers it: 20 + 20 + 20
    // + 17 bytes for the values and 34 for the child, 111 in all. The key hash 9 of the second
    // object goes into its own header.
    Bytes point = objectRecord(
        "CoderTestPoint",
        cat({record(14, {}, 0, le32(1)), record(14, {}, 0, le32(2)), record(13, {}, 0x1abe1, le32(102)),
             record(11, {}, 0, {1}), objectRecord("CoderTestScripted", {})}));
    EXPECT_EQ(bytes, stream(cat({point, objectRecord("CoderTestScripted", {}, 9)})));
}

TEST_F(BinaryCoder, StringsAreObjectRecordsNamedBUXCString) {
    Bytes bytes = encode([](BUXCBinaryEncoder* e) { EXPECT_TRUE(e->encodeString(BUXCString::stringWithChars("hi"))); });
    // Head, record header and the 11 bytes of the class name with its NUL.
    ASSERT_GT(bytes.size(), 8u + 16 + 11);
    // The type byte is the fourth of the record, 8 + 3; the name begins at 8 + 16 = 24.
    EXPECT_EQ(bytes[11], 10);
    EXPECT_EQ(memcmp(&bytes[24], "BUXCString", 11), 0);
    BUXCString* s = decoderFor(bytes)->decodeString();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->chars(), "hi");
}

TEST_F(BinaryCoder, BeginRecordsTheStartAndRefusesASecondBegin) {
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(100, 64);
    // A filler that would reveal a write in front of the stream's start.
    memset(m->bytes(), 0xEE, 100);
    m->seek(100);
    BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
    ASSERT_TRUE(e->beginWithTarget(m));
    EXPECT_FALSE(e->beginWithTarget(m));
    // The head is reserved at 100 to 107 when the stream begins, and records follow from 108.
    EXPECT_EQ(m->position(), 108u);
    EXPECT_TRUE(e->encodeByte(3));
    ASSERT_TRUE(e->cease());
    EXPECT_FALSE(e->cease());
    EXPECT_FALSE(e->encodeByte(4));  // not started
    EXPECT_EQ(m->bytes()[99], 0xEE);
    // The length counts from the stream's own start and not from that of the memory: 8 for the
    // head and 17 for a byte record give 25.
    EXPECT_EQ(Bytes(m->bytes() + 100, m->bytes() + 108), (Bytes{0x6B, 0x6D, 0x53, 0x21, 25, 0, 0, 0}));
    // The same encoder begins again.
    EXPECT_TRUE(e->beginWithTarget(m));
    EXPECT_TRUE(e->cease());

    // Back to the first stream; the encoder has put a second one directly behind it.
    m->seek(100);
    BUXCBinaryDecoder* d = BUXCBinaryDecoder::decoder();
    ASSERT_TRUE(d->beginWithSource(m));
    EXPECT_FALSE(d->beginWithSource(m));
    EXPECT_EQ(d->decodeByte(), 3);
    EXPECT_EQ(d->decodeByteWithDefault(9), 9);  // the second stream lies outside the first's length
    EXPECT_TRUE(d->cease());
    EXPECT_FALSE(d->cease());
}

TEST_F(BinaryCoder, DroppedEncoderStillCompletesTheHead) {
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 64);
    BUXCBinaryEncoder* e = BUXCBinaryEncoder::new_();
    ASSERT_TRUE(e->beginWithTarget(m));
    // The encoder holds a reference to its target while it is started, so the memory cannot go
    // away before the head is completed.
    EXPECT_EQ(m->retainCount(), 2u);
    EXPECT_TRUE(e->encodeBool(false));
    // Released without cease: the encoder must still fill in the length and let go of the memory.
    e->release();
    EXPECT_EQ(m->retainCount(), 1u);
    EXPECT_EQ(m->bytes()[4], 8 + 17);
}

// --- rollback ---

TEST_F(BinaryCoder, FailedRecordRollsBackToItsStartAndIsOverwritten) {
    // Writes two good values before failing, so there is something to roll back.
    gScriptEncode = [](BUXBEncoder* c) { return c->encodeUint64(77) && c->encodeByte(1) && false; };
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 64);
    BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
    ASSERT_TRUE(e->beginWithTarget(m));
    EXPECT_TRUE(e->encodeByte(5));
    // The position that the failed write must return to.
    uint64_t before = m->position();
    // The failing object nested in a point: both records fail and the position returns.
    CoderTestPoint* outer = CoderTestPoint::pointWith(1, 1, BUXFAutorelease(CoderTestScripted::new_()));
    EXPECT_FALSE(e->encodeObject(outer));
    EXPECT_EQ(m->position(), before);
    // Lands where the failed object began. The finished stream then holds 5 and 6 with nothing
    // between them, and its length counts only those two.
    EXPECT_TRUE(e->encodeByte(6));
    ASSERT_TRUE(e->cease());
    Bytes bytes(m->bytes(), m->bytes() + m->position());
    EXPECT_EQ(bytes, stream(cat({record(12, {}, 0, {5}), record(12, {}, 0, {6})})));
}

TEST_F(BinaryCoder, ShortWritesFailAndRollBack) {
    // After the head and one byte record, 25 of the 45 bytes are used and 20 are left.
    uint8_t fixed[8 + 17 + 20];  // the head, one byte record and a bit more
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithBytesNoCopy_length(fixed, sizeof fixed);
    BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
    ASSERT_TRUE(e->beginWithTarget(m));
    EXPECT_TRUE(e->encodeByte(1));
    EXPECT_FALSE(e->encodeUint64(2));                       // header fits, data does not
    EXPECT_FALSE(e->encodeBuffer_length("0123456789", 10)); // the data store fails
    EXPECT_FALSE(e->encodeObject(CoderTestPoint::pointWith(1, 2)));
    // Each failed write has gone back to the end of the byte record, so the stream can still be
    // ceased properly.
    EXPECT_EQ(m->position(), 8u + 17);
    EXPECT_TRUE(e->cease());

    // Too small for the 8 bytes of the head, so beginning fails, and the encoder must not stay
    // started or keep a reference.
    uint8_t tiny[4];
    BUXCMemoryIO* small = BUXCMemoryIO::memoryWithBytesNoCopy_length(tiny, sizeof tiny);
    EXPECT_FALSE(e->beginWithTarget(small));
    EXPECT_FALSE(e->isStarted());
    EXPECT_EQ(small->retainCount(), 1u);
}

TEST_F(BinaryCoder, LengthsOf4GiBOrMoreAreRefused) {
    // A null stream counts without reading the source, so no large buffer is needed.
    static const uint8_t someBytes[16] = {};
    BUXCNullIO* n = BUXCNullIO::null();
    BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
    ASSERT_TRUE(e->beginWithTarget(n));
    // One more than 32 bits can hold. It is refused before anything is written, so the position
    // stays behind the head.
    EXPECT_FALSE(e->encodeBuffer_length(someBytes, 1ull << 32));
    EXPECT_EQ(n->position(), 8u);
    // The whole stream must stay below 4 GiB: its head stores the length in 32 bits.
    const uint64_t big = UINT32_MAX - 8 - 16 - 40;
    EXPECT_TRUE(e->encodeBuffer_length(someBytes, big));
    EXPECT_TRUE(e->encodeBuffer_length(someBytes, 16));
    EXPECT_FALSE(e->encodeBuffer_length(someBytes, 16));
    EXPECT_FALSE(e->encodeObject(CoderTestPoint::pointWith(1, 2)));
    // The first two buffers are counted and the refused writes have left no trace.
    EXPECT_EQ(n->position(), 8 + 16 + big + 32);
    EXPECT_TRUE(e->cease());
}

// --- proxies and callbacks ---

TEST_F(BinaryCoder, ProxiesReplaceObjectsBothWays) {
    // Static because the callbacks are lambdas without captures.
    static CoderTestPoint* replacement;
    replacement = CoderTestPoint::pointWith(7, 8);
    Bytes bytes = encode([](BUXCBinaryEncoder* e) {
        // The replacement is written instead of the object passed in, so the stream names the
        // class of the point.
        e->setObjectProxyCallback_withContext([](BUXBObject*, void*) -> BUXBObject* { return replacement; }, nullptr);
        EXPECT_TRUE(e->encodeObject(BUXFAutorelease(CoderTestScripted::new_())));
        // Strings are not passed to the proxy.
        EXPECT_TRUE(e->encodeString(BUXCString::stringWithChars("s")));
        // A proxy that answers null makes the write fail instead of skipping the object.
        e->setObjectProxyCallback_withContext([](BUXBObject*, void*) -> BUXBObject* { return nullptr; }, nullptr);
        EXPECT_FALSE(e->encodeObject(BUXFAutorelease(CoderTestScripted::new_())));
    });
    BUXCBinaryDecoder* d = decoderFor(bytes);
    int calls = 0;
    // Hands back the object it is given and just counts how often it is asked.
    d->setObjectProxyCallback_withContext(
        [](BUXBObject* o, void* context) -> BUXBObject* {
            ++*static_cast<int*>(context);
            return o;
        },
        &calls);
    BUXBObject* first = d->decodeObject();
    EXPECT_TRUE(replacement->equals(first));
    EXPECT_EQ(calls, 1);
    uint64_t at = position();
    d->setObjectProxyCallback_withContext([](BUXBObject*, void*) -> BUXBObject* { return nullptr; }, nullptr);
    // When reading, a string does go through the proxy. A null answer fails with a status of its
    // own, different from the one for a missing record, and the string is not consumed.
    EXPECT_EQ(d->decodeString(), nullptr);
    EXPECT_EQ(d->lastObjectStatus(), kBUXStatusFailure);
    EXPECT_EQ(position(), at);
    d->setObjectProxyCallback_withContext([](BUXBObject*, void*) -> BUXBObject* { return replacement; }, nullptr);
    // The same string record is read again, and this time the proxy puts the point in its place.
    EXPECT_EQ(d->decodeObject(), replacement);
    EXPECT_EQ(replacement->retainCount(), 2u);  // the test's pool and the decoder's hand-over
}

struct CallbackLog {
    std::string name;
    int32_t x = 0;
    bool answer = true;
};

// Reads the first unkeyed value of the body, which is x for a point. The answer decides whether
// the read counts as successful.
bool logCallback(const char* className, BUXBDecoder* decoder, void* context) {
    auto* log = static_cast<CallbackLog*>(context);
    log->name = className;
    log->x = decoder->decodeSint32();
    return log->answer;
}

TEST_F(BinaryCoder, DecodeCallbacksReadTheBodyInsteadOfMakingAnObject) {
    Bytes bytes = encode([](BUXCBinaryEncoder* e) {
        e->encodeObject(CoderTestPoint::pointWith(3, 4));
        e->encodeObject_forKey(CoderTestPoint::pointWith(5, 6), CoderTestKey::keyWithHash(42));
        e->encodeByte(1);
    });
    BUXCBinaryDecoder* d = decoderFor(bytes);
    CallbackLog log;
    log.answer = false;
    // A callback that answers false makes the read fail and puts the position back, although it
    // has already read from the body.
    EXPECT_FALSE(d->decodeObjectWithCallback_context(logCallback, &log));
    EXPECT_EQ(log.name, "CoderTestPoint");
    EXPECT_EQ(position(), 8u);
    log.answer = true;
    // The keyed read finds the second object while the position still stands before the first.
    EXPECT_TRUE(d->decodeObjectForKey_withCallback_context(CoderTestKey::keyWithHash(42), logCallback, &log));
    EXPECT_EQ(log.x, 5);
    EXPECT_EQ(position(), 8u);
    EXPECT_TRUE(d->decodeObjectWithCallback_context(logCallback, &log));
    EXPECT_EQ(log.x, 3);
    // The unkeyed callback read leaves the position after the record, whatever it consumed.
    EXPECT_EQ(d->decodeByte(), 1);
}

// --- reading ---

TEST_F(BinaryCoder, EveryValueTypeRoundTripsKeyedAndUnkeyed) {
    BUXBObject* key = CoderTestKey::keyWithHash(0xC0FFEE);
    Bytes bytes = encode([&](BUXCBinaryEncoder* e) {
        EXPECT_TRUE(e->encodeReal64(-0.1));
        EXPECT_TRUE(e->encodeReal32(3.5f));
        EXPECT_TRUE(e->encodeSint64(-5000000000ll));
        EXPECT_TRUE(e->encodeSint32(-70000));
        EXPECT_TRUE(e->encodeSint16(-300));
        EXPECT_TRUE(e->encodeUint64(UINT64_MAX));
        EXPECT_TRUE(e->encodeUint32(4000000000u));
        EXPECT_TRUE(e->encodeUint16(65535));
        EXPECT_TRUE(e->encodeByte(200));
        EXPECT_TRUE(e->encodeBool(true));
        EXPECT_TRUE(e->encodeBuffer_length("buffer", 6));
        EXPECT_TRUE(e->encodeObject(CoderTestPoint::pointWith(9, 10)));
        // Four records under one key; type and width together pick the right one.
        EXPECT_TRUE(e->encodeReal64_forKey(2.25, key));
        EXPECT_TRUE(e->encodeSint16_forKey(-1, key));
        EXPECT_TRUE(e->encodeBuffer_length_forKey("k", 1, key));
        EXPECT_TRUE(e->encodeObject_forKey(CoderTestPoint::pointWith(-1, -2), key));
    });
    BUXCBinaryDecoder* d = decoderFor(bytes);
    // Keyed first: they leave the position alone.
    EXPECT_EQ(d->decodeReal64ForKey(key), 2.25);
    EXPECT_EQ(d->decodeSint16ForKey(key), -1);
    char k = 0;
    EXPECT_EQ(d->decodeBuffer_length_forKey(&k, 1, key), 1u);
    EXPECT_EQ(k, 'k');
    BUXBObject* keyed = d->decodeObjectForKey(key);
    // The label of this point is negative before the cast and wraps to a large unsigned number,
    // which must come back unchanged too.
    EXPECT_TRUE(CoderTestPoint::pointWith(-1, -2)->equals(keyed));
    EXPECT_TRUE(d->containsValueForKey(key));
    EXPECT_FALSE(d->containsValueForKey(CoderTestKey::keyWithHash(0xBAD)));
    // None of the keyed reads moved the position.
    EXPECT_EQ(position(), 8u);

    // The reads below mix the form that fills a variable and returns a bool with the form that
    // returns the value itself.
    double r64 = 0;
    EXPECT_TRUE(d->decodeReal64(&r64));
    EXPECT_EQ(r64, -0.1);
    EXPECT_EQ(d->decodeReal32(), 3.5f);
    EXPECT_EQ(d->decodeSint64(), -5000000000ll);
    EXPECT_EQ(d->decodeSint32WithDefault(1), -70000);
    int16_t s16 = 0;
    EXPECT_TRUE(d->decodeSint16(&s16));
    EXPECT_EQ(s16, -300);
    EXPECT_EQ(d->decodeUint64(), UINT64_MAX);
    EXPECT_EQ(d->decodeUint32(), 4000000000u);
    EXPECT_EQ(d->decodeUint16(), 65535);
    EXPECT_EQ(d->decodeByte(), 200);
    bool flag = false;
    EXPECT_TRUE(d->decodeBool(&flag));
    EXPECT_TRUE(flag);
    // Zeroed beforehand, because the record holds six characters and no NUL for the string
    // comparison to stop at.
    char buffer[16] = {};
    EXPECT_EQ(d->decodeBuffer_length(buffer, sizeof buffer), 6u);
    EXPECT_STREQ(buffer, "buffer");
    BUXBObject* point = nullptr;
    EXPECT_TRUE(d->decodeObject(&point));
    EXPECT_TRUE(CoderTestPoint::pointWith(9, 10)->equals(point));
    // Nothing unkeyed is left: the keyed records that follow are skipped.
    EXPECT_EQ(d->decodeUint32WithDefault(7), 7u);
    // A failed read must leave the caller's variable as it was.
    uint32_t untouched = 99;
    EXPECT_FALSE(d->decodeUint32(&untouched));
    EXPECT_EQ(untouched, 99u);
    EXPECT_EQ(d->decodeObject(), nullptr);
    EXPECT_EQ(d->lastObjectStatus(), kBUXStatusNotFound);
}

TEST_F(BinaryCoder, UnkeyedReadOfAnotherWidthFailsWithoutConsuming) {
    Bytes bytes = encode([](BUXCBinaryEncoder* e) {
        e->encodeUint64(123456789012ull);
        e->encodeSint32(-4);
    });
    BUXCBinaryDecoder* d = decoderFor(bytes);
    // The next record is a uint64. The uint32 attempt has the right type and the wrong width, the
    // sint64 attempt the reverse, and the others ask for another type altogether.
    struct Attempt {
        const char* what;
        bool (*read)(BUXCBinaryDecoder*);
    } wrong[] = {
        {"uint32", [](BUXCBinaryDecoder* d) { uint32_t v; return d->decodeUint32(&v); }},
        {"sint64", [](BUXCBinaryDecoder* d) { int64_t v; return d->decodeSint64(&v); }},
        {"real64", [](BUXCBinaryDecoder* d) { double v; return d->decodeReal64(&v); }},
        {"object", [](BUXCBinaryDecoder* d) { return d->decodeObject() != nullptr; }},
        {"buffer", [](BUXCBinaryDecoder* d) { char b[8]; return d->decodeBuffer_length(b, 8) != 0; }},
    };
    for (const Attempt& a : wrong) {
        EXPECT_FALSE(a.read(d)) << a.what;
        // Each attempt left the position at the record, which is why the correct read after the
        // loop still succeeds.
        EXPECT_EQ(position(), 8u) << a.what;
    }
    EXPECT_EQ(d->decodeUint64(), 123456789012ull);
    EXPECT_EQ(d->decodeSint32(), -4);
}

TEST_F(BinaryCoder, BufferReadStoresUpToCapacityAndConsumesTheRecord) {
    Bytes bytes = encode([](BUXCBinaryEncoder* e) {
        e->encodeBuffer_length("0123456789", 10);
        e->encodeByte(42);
    });
    BUXCBinaryDecoder* d = decoderFor(bytes);
    char four[4];
    EXPECT_EQ(d->decodeBuffer_length(four, 4), 4u);
    EXPECT_EQ(memcmp(four, "0123", 4), 0);
    // The whole record is consumed, not just the four bytes stored, so the next read starts at the
    // byte record. The six bytes that did not fit cannot be read afterwards.
    EXPECT_EQ(position(), 8u + 16 + 10);
    EXPECT_EQ(d->decodeByte(), 42);
}

TEST_F(BinaryCoder, KeysAreScopedToTheirObjectAndFoundAnywhereInIt) {
    BUXBObject* key = CoderTestKey::keyWithHash(0x5151);
    // The body has a key with the same hash as one in the enclosing stream but another value, so a
    // search in the wrong scope would return the wrong number.
    gScriptEncode = [](BUXBEncoder* c) {
        return c->encodeByte(1) && c->encodeByte(2) && c->encodeByte(3) &&
               c->encodeUint16_forKey(0xBEEF, CoderTestKey::keyWithHash(0x5151));
    };
    // Counts the runs of the decoding script; without it, expectations that never ran would pass
    // unnoticed.
    static int checks;
    checks = 0;
    gScriptDecode = [](BUXBDecoder* c) {
        // A key written after the unkeyed values is found first, without moving.
        EXPECT_EQ(c->decodeUint16ForKey(CoderTestKey::keyWithHash(0x5151)), 0xBEEF);
        // The enclosing object's key is out of reach inside the body.
        EXPECT_FALSE(c->containsValueForKey(CoderTestKey::keyWithHash(0x7777)));
        EXPECT_EQ(c->decodeByte(), 1);
        EXPECT_EQ(c->decodeByte(), 2);
        // The third byte is left unread on purpose.
        ++checks;
        return true;
    };
    Bytes bytes = encode([&](BUXCBinaryEncoder* e) {
        e->encodeUint16_forKey(0x1111, key);
        e->encodeUint32_forKey(0x2222, CoderTestKey::keyWithHash(0x7777));
        e->encodeObject(BUXFAutorelease(CoderTestScripted::new_()));
        e->encodeByte(9);
    });
    BUXCBinaryDecoder* d = decoderFor(bytes);
    // The two keyed records in front are skipped on the way to the first unkeyed object.
    ASSERT_NE(d->decodeObject(), nullptr);
    EXPECT_EQ(checks, 1);
    // The object read ends after its record although its reader left a value unread.
    EXPECT_EQ(d->decodeByte(), 9);
    // Back at the outer level the outer key is found again, not the body's.
    EXPECT_EQ(d->decodeUint16ForKey(key), 0x1111);
    // A key written before the current position is still found, because the search covers the
    // whole scope and not just what lies ahead.
    EXPECT_EQ(d->decodeUint32ForKey(CoderTestKey::keyWithHash(0x7777)), 0x2222u);

    // Inside a body, unkeyed reads past its last record find nothing even though the enclosing
    // stream has more.
    gScriptEncode = [](BUXBEncoder* c) { return c->encodeByte(1); };
    // The body holds one byte, and the enclosing stream goes on with a 2. The second read must
    // give the default and not that 2.
    gScriptDecode = [](BUXBDecoder* c) {
        EXPECT_EQ(c->decodeByte(), 1);
        EXPECT_EQ(c->decodeByteWithDefault(77), 77);
        return true;
    };
    bytes = encode([](BUXCBinaryEncoder* e) {
        e->encodeObject(BUXFAutorelease(CoderTestScripted::new_()));
        e->encodeByte(2);
    });
    d = decoderFor(bytes);
    ASSERT_NE(d->decodeObject(), nullptr);
    // The outer stream goes on directly behind the object.
    EXPECT_EQ(d->decodeByte(), 2);
}

TEST_F(BinaryCoder, KeysWithEqualHashesAreOneKeyAndWrongWidthsArePassedOver) {
    Bytes bytes = encode([](BUXCBinaryEncoder* e) {
        e->encodeUint32_forKey(1, CoderTestKey::keyWithHash(5));
        e->encodeUint64_forKey(2, CoderTestKey::keyWithHash(5));
    });
    BUXCBinaryDecoder* d = decoderFor(bytes);
    // The uint32 under the same hash comes first and is passed over, because its width does not
    // match.
    EXPECT_EQ(d->decodeUint64ForKey(CoderTestKey::keyWithHash(5)), 2u);
    EXPECT_EQ(d->decodeUint32ForKey(CoderTestKey::keyWithHash(5)), 1u);
    EXPECT_EQ(d->decodeUint16WithDefault_forKey(3, CoderTestKey::keyWithHash(5)), 3u);
    // Same width as the first record but signed, so it counts as missing and the read gives 0.
    EXPECT_EQ(d->decodeSint32ForKey(CoderTestKey::keyWithHash(5)), 0);
}

TEST_F(BinaryCoder, StringFormsTakeOnlyExactStrings) {
    Bytes bytes = encode([](BUXCBinaryEncoder* e) {
        // An object of another class in the place where a string is asked for.
        e->encodeObject(CoderTestPoint::pointWith(1, 2));
        e->encodeString_forKey(BUXCString::stringWithChars("keyed"), CoderTestKey::keyWithHash(3));
    });
    BUXCBinaryDecoder* d = decoderFor(bytes);
    // An object that is not a string gives nothing, and the default is not taken for it.
    BUXCString* fallback = BUXCString::stringWithChars("default");
    EXPECT_EQ(d->decodeStringWithDefault(fallback), nullptr);
    // The object has been consumed all the same: 16 bytes of header, 15 of name and 77 of body,
    // which is 20 + 20 + 20 + 17 for a point without a child.
    EXPECT_EQ(position(), 8u + 16 + 15 + 77);
    BUXCString* s = nullptr;
    EXPECT_FALSE(d->decodeString_forKey(&s, CoderTestKey::keyWithHash(4)));
    EXPECT_TRUE(d->decodeString_forKey(&s, CoderTestKey::keyWithHash(3)));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->chars(), "keyed");
    // The default is used when no record has the key, unlike above, where a record was there but
    // of the wrong class.
    EXPECT_EQ(d->decodeStringWithDefault_forKey(fallback, CoderTestKey::keyWithHash(4)), fallback);
}

TEST_F(BinaryCoder, UnknownAndNonEncodableClassesAreNotMade) {
    gPlainMade = 0;
    Bytes bytes = encode([](BUXCBinaryEncoder* e) {
        EXPECT_TRUE(e->encodeObject(BUXFAutorelease(CoderTestPlain::new_())));
        e->encodeByte_forKey(8, CoderTestKey::keyWithHash(1));
    });
    // Same layout as the encoded stream: an object the decoder cannot make, then a byte under the
    // key hash 1.
    Bytes unknown = stream(cat({objectRecord("NoSuchClassAnywhere", {}), record(12, {}, 1, {8})}));
    // BUXCMemoryIO is registered but does not adopt BUXPEncodable.
    Bytes registered = stream(cat({objectRecord("BUXCMemoryIO", {}), record(12, {}, 1, {8})}));
    for (const Bytes* b : {&bytes, &unknown, &registered}) {
        BUXCBinaryDecoder* d = decoderFor(*b);
        EXPECT_EQ(d->decodeObject(), nullptr);
        EXPECT_EQ(d->lastObjectStatus(), kBUXStatusNotFound);
        // The record stays unread, so asking again gives the same result and the keyed byte behind
        // it can still be reached.
        EXPECT_EQ(position(), 8u);
        EXPECT_EQ(d->decodeObject(), nullptr);  // the same record again
        EXPECT_EQ(d->decodeByteForKey(CoderTestKey::keyWithHash(1)), 8);
    }
    // The counter rises in the initialiser the decoder would call, so 0 shows that it did not get
    // that far.
    EXPECT_EQ(gPlainMade, 0);
}

TEST_F(BinaryCoder, WrongMagicAndBrokenHeadsAreRefused) {
    const Bytes heads[] = {
        {'k', 'm', 'S', '?', 8, 0, 0, 0},
        {'k', 'm', 'S', '!', 4, 0, 0, 0},  // shorter than the head itself
        {'k', 'm', 'S', '!', 8, 0, 0},     // truncated head
        {},
    };
    for (const Bytes& head : heads) {
        // Two bytes in front let the check below tell a return to the starting position from a
        // return to 0.
        Bytes bytes = cat({{0xAA, 0xBB}, head});
        BUXCMemoryIO* m = BUXCMemoryIO::memoryWithBytes_length(bytes.data(), bytes.size());
        m->seek(2);
        BUXCBinaryDecoder* d = BUXCBinaryDecoder::decoder();
        EXPECT_FALSE(d->beginWithSource(m));
        // A refused begin puts the stream back where it was, so the caller may try to read it as
        // something else.
        EXPECT_EQ(m->position(), 2u);
        EXPECT_FALSE(d->isStarted());
        // A decoder that is not started answers with defaults and null.
        EXPECT_EQ(d->decodeUint32WithDefault(4), 4u);
        EXPECT_EQ(d->decodeObject(), nullptr);
    }
}

TEST_F(BinaryCoder, StreamLeftWithoutLengthReadsToTheEnd) {
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 64);
    BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
    ASSERT_TRUE(e->beginWithTarget(m));
    e->encodeUint16(12);
    Bytes bytes(m->bytes(), m->bytes() + m->position());  // copied before cease: length still 0
    e->cease();
    // The length is only filled in by cease, so a writer that was cut off leaves a 0 here. The
    // decoder then takes the end of the bytes as its limit.
    EXPECT_EQ(bytes[4], 0);
    BUXCBinaryDecoder* d = decoderFor(bytes);
    EXPECT_EQ(d->decodeUint16(), 12);
}

TEST_F(BinaryCoder, ObjectsRoundTripThroughAFile) {
    // The process id keeps runs at the same time from sharing a file.
    std::string path = testing::TempDir() + "quor_coder_" + std::to_string(getpid());
    // Three points deep, so nested bodies are read through a file and not just from memory.
    CoderTestPoint* tree = CoderTestPoint::pointWith(1, 2, CoderTestPoint::pointWith(3, 4, CoderTestPoint::pointWith(5, 6)));
    {
        BUXCStreamIO* file = BUXCStreamIO::streamWithPath_access(path.c_str(), "w+b");
        ASSERT_NE(file, nullptr);
        BUXCBinaryEncoder* e = BUXCBinaryEncoder::encoder();
        ASSERT_TRUE(e->beginWithTarget(file));
        EXPECT_TRUE(e->encodeString(BUXCString::stringWithChars("header")));
        EXPECT_TRUE(e->encodeObject(tree));
        EXPECT_TRUE(e->encodeReal64_forKey(M_PI, CoderTestKey::keyWithHash(31)));
        EXPECT_TRUE(e->cease());
        file->dispose();
    }
    BUXCStreamIO* file = BUXCStreamIO::streamWithPath_readOnly(path.c_str(), true);
    ASSERT_NE(file, nullptr);
    BUXCBinaryDecoder* d = BUXCBinaryDecoder::decoder();
    ASSERT_TRUE(d->beginWithSource(file));
    // The last record is read first: the keyed search passes over the string and the tree and then
    // returns the file to the start of the records.
    EXPECT_EQ(d->decodeReal64ForKey(CoderTestKey::keyWithHash(31)), M_PI);
    BUXCString* header = d->decodeString();
    ASSERT_NE(header, nullptr);
    EXPECT_STREQ(header->chars(), "header");
    EXPECT_TRUE(tree->equals(d->decodeObject()));
    // The keyed real is all that is left, and an unkeyed read does not take it.
    EXPECT_EQ(d->decodeObject(), nullptr);
    file->dispose();
    unlink(path.c_str());
}

// --- bad input ---

// Decodes everything a stream may hold, the way a careless reader would.
void readEverything(BUXCBinaryDecoder* d) {
    // The hash under which points store their label, so the keyed reads have records to find.
    BUXBObject* key = CoderTestKey::keyWithHash(0x1abe1);
    // A failed read does not move the position, so the rounds are limited by number and not by
    // reaching the end. The results are ignored: the test is that every read returns.
    for (int i = 0; i < 16; ++i) {
        char buffer[32];
        d->decodeObject();
        d->decodeString();
        d->decodeUint32();
        d->decodeBuffer_length(buffer, sizeof buffer);
        d->decodeObjectForKey(key);
        d->containsValueForKey(key);
    }
}

TEST_F(BinaryCoder, TruncatedAndCorruptedStreamsFailCleanly) {
    Bytes good = encode([](BUXCBinaryEncoder* e) {
        e->encodeObject(CoderTestPoint::pointWith(1, 2, CoderTestPoint::pointWith(3, 4)));
        e->encodeString(BUXCString::stringWithChars("tail"));
        e->encodeBuffer_length("abcdef", 6);
    });
    // Every truncation, the head's length left as it was.
    for (size_t n = 8; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + n);
        readEverything(decoderFor(cut));
    }
    // Every single byte changed.
    for (size_t i = 0; i < good.size(); ++i) {
        // Zero, all bits set, the lowest bit flipped, and only the highest bit set. Together they
        // make lengths, types and names slightly wrong or very large.
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(good[i] ^ 0x01), uint8_t(0x80)}) {
            Bytes bad = good;
            bad[i] = v;
            BUXCBinaryDecoder* d = BUXCBinaryDecoder::decoder();
            BUXCMemoryIO* m = BUXCMemoryIO::memoryWithBytes_length(bad.data(), bad.size());
            // Unlike decoderFor, this accepts a refused begin, since a changed byte in the head
            // can rightly cause one.
            if (d->beginWithSource(m)) readEverything(d);
        }
    }
}

TEST_F(BinaryCoder, LengthsThatOverrunTheirScopeEndTheRecords) {
    // An object whose body length claims more than its enclosing stream holds.
    Bytes body = cat({record(12, {}, 0, {1})});
    Bytes rec = objectRecord("CoderTestScripted", body);
    // The data length sits at offsets 12 to 15, lowest byte first. It was 17 and now reads
    // 0x7F0000FF.
    rec[12] = 0xFF;  // data length 0x...FF
    rec[15] = 0x7F;
    // Would succeed on the body that is there, so the null result comes from the length check and
    // not from the script.
    gScriptDecode = [](BUXBDecoder* c) { return c->decodeByte() == 1; };
    BUXCBinaryDecoder* d = decoderFor(stream(rec));
    EXPECT_EQ(d->decodeObject(), nullptr);
    EXPECT_EQ(d->lastObjectStatus(), kBUXStatusNotFound);
    // A value whose data length runs past the stream.
    Bytes value = record(16, {}, 0, {'x', 'y'});
    // Claims 240 bytes where two follow.
    value[12] = 0xF0;
    d = decoderFor(stream(value));
    char b[4];
    EXPECT_EQ(d->decodeBuffer_length(b, 4), 0u);
    // A name length far beyond any class name.
    Bytes named = objectRecord("CoderTestScripted", {});
    named[6] = 0x01;  // name length 0x1000012
    d = decoderFor(stream(named));
    EXPECT_EQ(d->decodeObject(), nullptr);
    // A name without its NUL.
    Bytes unterminated = record(10, {'C', 'o'}, 0, {});
    // The name length is correct, but the last character is not a NUL, so the record cannot be
    // used as a class name.
    d = decoderFor(stream(unterminated));
    EXPECT_EQ(d->decodeObject(), nullptr);
    EXPECT_EQ(d->lastObjectStatus(), kBUXStatusNotFound);
}

TEST_F(BinaryCoder, BufferLengthsAreKnownBeforeTheyAreRead) {
    Bytes bytes = encode([](BUXCBinaryEncoder* e) {
        // Shares its key with the second buffer but is not a buffer, so the length query must pass
        // over it.
        e->encodeUint16_forKey(1, CoderTestKey::keyWithHash(6));
        e->encodeBuffer_length("0123456789", 10);
        e->encodeBuffer_length_forKey("abc", 3, CoderTestKey::keyWithHash(6));
        e->encodeByte(1);
    });
    BUXCBinaryDecoder* d = decoderFor(bytes);
    EXPECT_EQ(d->lengthOfBufferForKey(CoderTestKey::keyWithHash(6)), 3u);
    EXPECT_EQ(d->lengthOfBufferForKey(CoderTestKey::keyWithHash(7)), 0u);
    // The length of the next unkeyed buffer, found behind the keyed record without moving there.
    EXPECT_EQ(d->lengthOfBuffer(), 10u);
    EXPECT_EQ(position(), 8u);
    char ten[10];
    EXPECT_EQ(d->decodeBuffer_length(ten, 10), 10u);
    // Zero here means that the next value is no buffer; an empty buffer would give the same
    // answer.
    EXPECT_EQ(d->lengthOfBuffer(), 0u);  // a byte comes next
}

TEST_F(BinaryCoder, StringsAndDataClaimingMoreThanTheStreamHoldsTakeWhatIsThere) {
    // The length value says 2 GiB; the buffer record holds 3 bytes. Readers size their buffer by
    // what the record holds, so this reads as the 3 bytes and allocates no more.
    for (const char* name : {"BUXCString", "BUXCData"}) {
        // Eight bytes, lowest first, with just the fourth set to 0x80, make 2 to the power of 31.
        // The buffer holds "hi" and its NUL.
        Bytes body = cat({record(13, {}, 0, {0, 0, 0, 0x80, 0, 0, 0, 0}), record(16, {}, 0, {'h', 'i', 0})});
        BUXCBinaryDecoder* d = decoderFor(stream(objectRecord(name, body)));
        BUXBObject* object = d->decodeObject();
        ASSERT_NE(object, nullptr) << name;
        if (auto* s = static_cast<BUXCString*>(object->isOfClass(BUXCString::staticClass()))) {
            EXPECT_STREQ(s->chars(), "hi");
            // The string does not count the NUL, while the data object below keeps all three
            // bytes.
            EXPECT_EQ(s->length(), 2u);
        } else {
            auto* data = static_cast<BUXCData*>(object);
            EXPECT_EQ(data->length(), 3u);
        }
    }
    // A stored stream length beyond the bytes there: records end where the bytes end.
    Bytes truncated = stream(record(16, {}, 0, {'x', 'y', 'z', 'w'}));
    // Leaves two of the four data bytes, while the record and the head still claim the full size.
    // The record is then treated as not there instead of being read in part.
    truncated.resize(truncated.size() - 2);
    BUXCBinaryDecoder* d = decoderFor(truncated);
    EXPECT_EQ(d->lengthOfBuffer(), 0u);
    char b[2];
    EXPECT_EQ(d->decodeBuffer_length(b, 2), 0u);
}

TEST_F(BinaryCoder, DeepNestingFailsInsteadOfExhaustingTheStack) {
    // Each scripted object reads one nested object: a chain deeper than the limit.
    gScriptDecode = [](BUXBDecoder* c) {
        BUXBObject* inner = nullptr;
        c->decodeObject(&inner);
        // A level succeeds when it holds an inner object or, at the very bottom, the byte 1. A
        // level whose inner object was refused finds neither and fails, and so does each level
        // around it.
        return inner != nullptr || c->decodeByte() == 1;
    };
    // Five levels past the limit, so the innermost objects are certain to be refused.
    const uint32_t depth = kBUXBinaryDecoderMaxDepth + 5;
    const char* name = "CoderTestScripted";
    Bytes chain = record(12, {}, 0, {1});
    // Built from the inside out, each round wrapping the chain in one more object record.
    for (uint32_t i = 0; i < depth; ++i) chain = objectRecord(name, chain);
    BUXCBinaryDecoder* d = decoderFor(stream(chain));
    EXPECT_EQ(d->decodeObject(), nullptr);
    // The failure reaches the outermost object, and its record is not consumed.
    EXPECT_EQ(position(), 8u);

    chain = record(12, {}, 0, {1});
    // A chain of 50 is read in full, which shows that the limit does not hit moderate nesting.
    for (uint32_t i = 0; i < 50; ++i) chain = objectRecord(name, chain);
    EXPECT_NE(decoderFor(stream(chain))->decodeObject(), nullptr);
}

}  // namespace
