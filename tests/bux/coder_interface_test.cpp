/*
 * Pins down what the encoder and decoder base classes do when no subclass overrides them: the
 * encode calls report false, and the decode calls give zero, null or false. Each test adopts the
 * reference from new_ into a BUXTRef, then drives the coder directly and also through a string's
 * encodeWithCoder and initWithCoder. The last test ties the registered class names to the static
 * class objects.
 */
#include <gtest/gtest.h>

#include "bux/coder.h"
#include "bux/string.h"

namespace {

BUXBObject* replaceWithNothing(BUXBObject*, void*) { return nullptr; }
// Accepts whatever it is asked about, so a false from the callback variants of decodeObject cannot
// come from a refusal here.
bool acceptAll(const char*, BUXBDecoder*, void*) { return true; }

TEST(CoderInterface, BaseEncoderWritesNothing) {
    BUXTRef<BUXBEncoder> coder = BUXTRef<BUXBEncoder>::adopt(BUXBEncoder::new_());
    ASSERT_TRUE(coder);
    BUXCString* key = BUX_STR("key");
    coder->setObjectProxyCallback_withContext(&replaceWithNothing, nullptr);
    EXPECT_FALSE(coder->encodeObject(key));
    EXPECT_FALSE(coder->encodeObject_forKey(key, key));
    EXPECT_FALSE(coder->encodeString(key));
    EXPECT_FALSE(coder->encodeBuffer_length("ab", 2));
    EXPECT_FALSE(coder->encodeBuffer_length_forKey("ab", 2, key));
    EXPECT_FALSE(coder->encodeReal64_forKey(1.5, key));
    EXPECT_FALSE(coder->encodeUint32(7));
    EXPECT_FALSE(coder->encodeBool(true));
    // The string must pass the coder's failure on to its caller instead of reporting success.
    EXPECT_FALSE(BUX_STR("text")->encodeWithCoder(coder));
}

// The base decoder gives zero, not the default, and never writes through an out pointer.
TEST(CoderInterface, BaseDecoderGivesZeroNotTheDefault) {
    BUXTRef<BUXBDecoder> d = BUXTRef<BUXBDecoder>::adopt(BUXBDecoder::new_());
    ASSERT_TRUE(d);
    BUXCString* key = BUX_STR("key");

    // The defaults are nonzero on purpose: a decoder that handed back its default would return 7
    // here and fail, while 0 passes.
    EXPECT_EQ(d->decodeUint32WithDefault(7), 0u);
    EXPECT_EQ(d->decodeUint32WithDefault_forKey(7, key), 0u);
    EXPECT_EQ(d->decodeSint64WithDefault(-7), 0);
    EXPECT_EQ(d->decodeSint32WithDefault(-7), 0);
    EXPECT_EQ(d->decodeSint16WithDefault(-7), 0);
    EXPECT_EQ(d->decodeUint64WithDefault(7), 0u);
    EXPECT_EQ(d->decodeUint16WithDefault(7), 0u);
    EXPECT_EQ(d->decodeByteWithDefault(7), 0u);
    EXPECT_FALSE(d->decodeBoolWithDefault(true));
    EXPECT_EQ(d->decodeReal64WithDefault(2.5), 0.0);
    EXPECT_EQ(d->decodeReal32WithDefault(2.5f), 0.0f);
    EXPECT_EQ(d->decodeObjectWithDefault(key), nullptr);
    EXPECT_EQ(d->decodeStringWithDefault_forKey(key, key), nullptr);
    EXPECT_EQ(d->decodeObject(), nullptr);
    EXPECT_EQ(d->decodeStringForKey(key), nullptr);
    EXPECT_EQ(d->decodeUint64(), 0u);

    // Each start value differs from zero, null or false, so even a decoder that only cleared its
    // out parameter would be caught by the checks after the calls.
    uint32_t u = 99;
    BUXBObject* o = key;
    bool b = true;
    EXPECT_FALSE(d->decodeUint32(&u));
    EXPECT_FALSE(d->decodeUint32_forKey(&u, key));
    EXPECT_FALSE(d->decodeObject(&o));
    EXPECT_FALSE(d->decodeBool_forKey(&b, key));
    EXPECT_EQ(u, 99u);
    EXPECT_EQ(o, key);
    EXPECT_TRUE(b);

    char buffer[4] = {'x', 'x', 'x', 'x'};
    // The result is the number of bytes read, so 0 has to go with an untouched buffer.
    EXPECT_EQ(d->decodeBuffer_length(buffer, sizeof buffer), 0u);
    EXPECT_EQ(d->decodeBuffer_length_forKey(buffer, sizeof buffer, key), 0u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_FALSE(d->decodeObjectWithCallback_context(&acceptAll, nullptr));
    EXPECT_FALSE(d->decodeObjectForKey_withCallback_context(key, &acceptAll, nullptr));
    EXPECT_FALSE(d->containsValueForKey(key));
    d->setObjectProxyCallback_withContext(&replaceWithNothing, nullptr);

    // A string cannot be read from a decoder that gives nothing.
    BUXCString* s = BUXCString::alloc();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->initWithCoder(d), nullptr);
}

TEST(CoderInterface, ClassesAreRegistered) {
    EXPECT_EQ(BUXTClass::classNamed("BUXBEncoder"), BUXBEncoder::staticClass());
    EXPECT_EQ(BUXTClass::classNamed("BUXBDecoder"), BUXBDecoder::staticClass());
    EXPECT_EQ(BUXBDecoder::staticClass()->superclass(), BUXBObject::staticClass());
}

}  // namespace
