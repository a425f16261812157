/*
 * Reads and stores frame members through the typed accessors and checks the value, default or
 * status each gives. One test starts from JSON text and the other builds a frame by storing, then
 * sends it through the writer and the reader. The status calls write their result through a
 * pointer, while the others return it directly.
 */
#include <gtest/gtest.h>

#include "bux/guid.h"
#include "bux/number.h"
#include "json/value.h"
#include "json_support.h"

namespace {

TEST(JsonFrameAccessTest, FetchesByKind) {
    YOXCFrame* f = ReadJSON(
        "{\"text\": \"hello\", \"real\": 2.7, \"two\": 2, \"yes\": true, \"frame\": {}, \"neg\": -1,"
        " \"guid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\"}");
    ASSERT_NE(f, nullptr);
    BUXCString* missing = Str("missing");
    // A text is not taken as a number, so the default 9 comes back, while the real 2.7 is cut to
    // 2, not rounded to 3.
    EXPECT_EQ(f->uintForLabel_withDefault(Str("text"), 9), 9u);
    EXPECT_EQ(f->uintForLabel_withDefault(Str("real"), 9), 2u);
    EXPECT_EQ(f->uintForLabel_withDefault(missing, 9), 9u);
    EXPECT_TRUE(f->boolForLabel(Str("two")));
    EXPECT_EQ(f->sintForLabel(Str("neg")), -1);
    EXPECT_STREQ(f->stringForLabel(Str("text"))->chars(), "hello");
    EXPECT_EQ(f->stringForLabel(Str("two")), nullptr);

    // The 42 shows whether a failed fetch touches the result: it must still be there after the
    // missing label.
    double real = 42;
    EXPECT_EQ(f->fetchReal_forLabel(&real, missing), uint32_t(kBUXStatusNotFound));
    EXPECT_EQ(real, 42);
    EXPECT_EQ(f->fetchReal_forLabel(&real, Str("frame")), uint32_t(kBUXStatusWrongType));
    EXPECT_EQ(f->fetchReal_forLabel(&real, Str("two")), uint32_t(kBUXStatusOK));
    EXPECT_EQ(real, 2);

    struct KindCase {
        const char* label;
        bool present;
        // Texts and frames both report 7, so this value alone cannot tell them apart.
        uint32_t kind;
    } kinds[] = {{"text", true, 7}, {"yes", true, 0}, {"two", true, 2}, {"real", true, 4}, {"frame", true, 7},
                 {"missing", false, 0}};
    for (const KindCase& c : kinds) {
        uint32_t kind = 123;
        EXPECT_EQ(f->containsLabel_type(Str(c.label), &kind), c.present) << c.label;
        if (c.present) {
            EXPECT_EQ(kind, c.kind) << c.label;
        }
    }

    BUXCGuid* guid = nullptr;
    EXPECT_EQ(f->fetchGuid_forLabel(&guid, Str("guid")), uint32_t(kBUXStatusOK));
    ASSERT_NE(guid, nullptr);
    EXPECT_STREQ(guid->toString()->chars(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(f->fetchGuid_forLabel(&guid, Str("text")), uint32_t(kBUXStatusNoMemory));  // not GUID text
    BUXBObject* object = nullptr;
    EXPECT_EQ(f->fetchObject_forLabel(&object, missing), uint32_t(kBUXStatusFailure));
    EXPECT_EQ(f->fetchObject_forLabel(&object, Str("frame")), uint32_t(kBUXStatusWrongType));  // no className
    // Compares pointers: the default itself has to come back, so both uses of BUX_STR("d") must
    // name the same object.
    EXPECT_EQ(f->objectForLabel_withDefault(missing, BUX_STR("d")), BUX_STR("d"));
}

TEST(JsonFrameAccessTest, StoresReplaceAndReadBack) {
    YOXCFrame* f = YOXCFrame::frame();
    EXPECT_EQ(f->storeReal_forLabel(1.5, Str("v")), uint32_t(kBUXStatusOK));
    // The second store replaces the first even though the kind changes from real to uint, so one
    // member remains.
    EXPECT_EQ(f->storeUint_forLabel(7, Str("v")), uint32_t(kBUXStatusOK));
    EXPECT_EQ(f->count(), 1u);
    uint32_t kind = 0;
    EXPECT_TRUE(f->containsLabel_type(Str("v"), &kind));
    EXPECT_EQ(kind, uint32_t(kBUXValueTypeUint));
    BUXCGuid* guid = BUXCGuid::staticGuid();
    EXPECT_EQ(f->storeGuid_forLabel(guid, Str("g")), uint32_t(kBUXStatusOK));
    EXPECT_EQ(f->guidForLabel(Str("g"))->compareTo(guid), 0);

    BUXCNumber* number = BUXCNumber::numberWithReal(-0.25);
    EXPECT_EQ(f->storeObject_forLabel(number, Str("o")), uint32_t(kBUXStatusOK));
    // The frame keeps the number as a nested frame, as isFrame shows below, so equality by
    // compareTo is asked for, not the same pointer.
    BUXBObject* back = f->objectForLabel(Str("o"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->compareTo(number), 0);
    EXPECT_TRUE(f->fetchForLabel(Str("o"))->isFrame());
    // What the frame holds reads back from its text.
    YOXCFrame* again = ReadJSON(WriteJSON(f));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->objectForLabel(Str("o"))->compareTo(number), 0);
    EXPECT_EQ(again->uintForLabel(Str("v")), 7u);
}

}  // namespace
