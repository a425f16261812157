/*
 * Checks that numeric types survive being stored in a YOXCFrame and read back, and pins down the
 * labels, status codes and fallback values on the way. ZEP_FOR_EACH_NUMERIC_FORM is expanded
 * twice: first to generate a function per type that returns a table of pointers to its operations,
 * then to run one shared round trip over each table. The later tests call the operations directly
 * with fixed values, because labels, member order and partial reads depend on the type.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bux/number.h"
#include "bux/status.h"
#include "json/value.h"
#include "numeric/frame_forms.h"
#include "numeric_support.h"

namespace {

// The six named operations of one type.
template <typename T>
struct Forms {
    // Shown through SCOPED_TRACE, so that a failure inside the shared template tells which type it
    // belongs to.
    const char* word;
    uint32_t (*store)(YOXCFrame*, const T&);
    uint32_t (*storeForLabel)(YOXCFrame*, const T&, BUXCString*);
    uint32_t (*fetch)(YOXCFrame*, T&);
    uint32_t (*fetchForLabel)(YOXCFrame*, T&, BUXCString*);
    // The two value getters return no status: a failed read shows only as the empty value or as
    // the given default.
    T (*valueForLabel)(YOXCFrame*, BUXCString*);
    T (*valueForLabelWithDefault)(YOXCFrame*, BUXCString*, T);
};

// Both spellings are passed in because the preprocessor cannot change case: ORBox goes with orbox,
// giving storeORBox but orboxForLabel. The initialisers are matched by position, so they must keep
// the order of the fields of Forms.
#define ZEP_TEST_FORMS(Type, Word, word)                                                              \
    Forms<Type> word##Forms() {                                                                       \
        return {#Word,                                                                                \
                &YOXCFrameNumeric::store##Word,                                                       \
                &YOXCFrameNumeric::store##Word##_forLabel,                                            \
                &YOXCFrameNumeric::fetch##Word,                                                       \
                &YOXCFrameNumeric::fetch##Word##_forLabel,                                            \
                &YOXCFrameNumeric::word##ForLabel,                                                    \
                &YOXCFrameNumeric::word##ForLabel_withDefault};                                       \
    }
ZEP_FOR_EACH_NUMERIC_FORM(ZEP_TEST_FORMS)
#undef ZEP_TEST_FORMS

template <typename T>
T Sample(float seed) {
    // T must consist of floats alone and be trivially copyable, since memcpy fills the whole
    // object from the array.
    T value;
    float f[sizeof(T) / sizeof(float)];
    // The elements differ from each other, and the quadratic term makes their spacing uneven, so
    // swapped or shifted members show up. Seed -9 gives -9, -8.626, -8.254 and so on.
    for (size_t i = 0; i < sizeof(f) / sizeof(f[0]); i++) f[i] = seed + float(i) * 0.375f - 1e-3f * float(i * i);
    memcpy(&value, f, sizeof(T));
    return value;
}

template <typename T>
void CheckRoundTrip(const Forms<T>& forms) {
    SCOPED_TRACE(forms.word);
    // One third has no exact float, so its low bits reveal any rounding on the way. The two
    // samples share no element value, so a fetch that writes nothing cannot pass for a good one.
    const T value = Sample<T>(1.0f / 3.0f), other = Sample<T>(-9);
    YOXCFrame* frame = YOXCFrame::frame();
    // A failed ASSERT leaves only this function, so the types after this one are still checked.
    ASSERT_EQ(forms.store(frame, value), 0u);
    T out = other;
    EXPECT_EQ(forms.fetch(frame, out), 0u);
    EXPECT_TRUE(SameBytes(out, value));

    // Under a label the whole value becomes a single nested member, whatever its number of
    // components; hence the count of 1.
    YOXCFrame* holder = YOXCFrame::frame();
    ASSERT_EQ(forms.storeForLabel(holder, value, BUX_STR("thing")), 0u);
    EXPECT_EQ(holder->count(), 1u);
    // Reset, or the result of the previous fetch would satisfy the next comparison.
    out = other;
    EXPECT_EQ(forms.fetchForLabel(holder, out, BUX_STR("thing")), 0u);
    EXPECT_TRUE(SameBytes(out, value));
    EXPECT_TRUE(SameBytes(forms.valueForLabel(holder, BUX_STR("thing")), value));
    EXPECT_TRUE(SameBytes(forms.valueForLabelWithDefault(holder, BUX_STR("thing"), other), value));

    // A missing label: 5, the empty value, the default.
    out = other;
    EXPECT_EQ(forms.fetchForLabel(holder, out, BUX_STR("nothing")), 5u);
    EXPECT_TRUE(SameBytes(out, other));
    EXPECT_TRUE(SameBytes(forms.valueForLabel(holder, BUX_STR("nothing")), ZEPTNumericForm<T>::empty()));
    EXPECT_TRUE(SameBytes(forms.valueForLabelWithDefault(holder, BUX_STR("nothing"), other), other));
    // A label holding a number instead of an object: 5 as well.
    ASSERT_EQ(holder->storeReal_forLabel(1.0, BUX_STR("number")), 0u);
    EXPECT_EQ(forms.fetchForLabel(holder, out, BUX_STR("number")), 5u);
    // An empty object: a component or member missing.
    ASSERT_EQ(holder->store_forLabel(YOXCFrame::frame(), BUX_STR("empty")), 0u);
    // Only "not 0" is asked because the code depends on the type: a vector without a component
    // gives 20, a ray without its "normal" object gives 5.
    EXPECT_NE(forms.fetchForLabel(holder, out, BUX_STR("empty")), 0u);
    // The default also covers a label that exists but whose object cannot be read, not just a
    // missing label.
    EXPECT_TRUE(SameBytes(forms.valueForLabelWithDefault(holder, BUX_STR("empty"), other), other));
}

TEST(NumericFrameForms, EveryTypeRoundTrips) {
// T is deduced from the Forms<Type> that the generated function returns, so a type added to the
// list is tested here without further code.
#define ZEP_CHECK(Type, Word, word) CheckRoundTrip(word##Forms());
    ZEP_FOR_EACH_NUMERIC_FORM(ZEP_CHECK)
#undef ZEP_CHECK
}

// The labels of a frame in order, joined by spaces.
std::string Labels(YOXCFrame* frame) {
    std::string text;
    for (uint64_t i = 0; i < frame->count(); i++) {
        BUXCString* label = nullptr;
        frame->fetchAtIndex_label(i, &label);
        // The separator goes before each label but the first, so an empty frame gives an empty
        // string and there is no stray space to upset the comparisons.
        if (!text.empty()) text += " ";
        text += label->chars();
    }
    return text;
}

TEST(NumericFrameForms, MemberNamesAndOrder) {
    // The lambdas capture nothing and so convert to plain function pointers. They store
    // value-initialised arguments, as only the labels matter here.
    struct {
        const char* word;
        uint32_t (*store)(YOXCFrame*);
        const char* labels;
    } cases[] = {
        {"Vector3", [](YOXCFrame* f) { return YOXCFrameNumeric::storeVector3(f, {}); }, "x y z"},
        {"Vector4", [](YOXCFrame* f) { return YOXCFrameNumeric::storeVector4(f, {}); }, "x y z w"},
        {"Quaternion", [](YOXCFrame* f) { return YOXCFrameNumeric::storeQuaternion(f, {}); }, "x y z w"},
        {"Matrix3x3", [](YOXCFrame* f) { return YOXCFrameNumeric::storeMatrix3x3(f, {}); }, "00 01 02 10 11 12 20 21 22"},
        {"Matrix4x4", [](YOXCFrame* f) { return YOXCFrameNumeric::storeMatrix4x4(f, {}); },
         "00 01 02 03 10 11 12 13 20 21 22 23 30 31 32 33"},
        {"AABox", [](YOXCFrame* f) { return YOXCFrameNumeric::storeAABox(f, {}); }, "center extent"},
        {"ORBox", [](YOXCFrame* f) { return YOXCFrameNumeric::storeORBox(f, {}); }, "center extent orient"},
        {"Sphere", [](YOXCFrame* f) { return YOXCFrameNumeric::storeSphere(f, {}); }, "center radius"},
        {"Plane", [](YOXCFrame* f) { return YOXCFrameNumeric::storePlane(f, {}); }, "normal offset"},
        {"Ray", [](YOXCFrame* f) { return YOXCFrameNumeric::storeRay(f, {}); }, "normal origin"},
        {"Line", [](YOXCFrame* f) { return YOXCFrameNumeric::storeLine(f, {}); }, "direction point"},
        {"Intersection", [](YOXCFrame* f) { return YOXCFrameNumeric::storeIntersection(f, {}); }, "normal point depth"},
    };
    for (const auto& c : cases) {
        YOXCFrame* frame = YOXCFrame::frame();
        ASSERT_EQ(c.store(frame), 0u) << c.word;
        EXPECT_EQ(Labels(frame), c.labels) << c.word;
    }

    // Matrix keys name memory elements: "12" of a 3x3 is element 5, "30" to "32" of a 4x4 its
    // translation.
    ZEPTMatrix3x3 m3 = {};
    // The first digit times the row length plus the second digit gives the element: 1*3 + 2 = 5
    // here, and 3*4 + 0 = 12 for "30" below.
    m3.m[5] = 42;
    YOXCFrame* frame = YOXCFrame::frame();
    YOXCFrameNumeric::storeMatrix3x3(frame, m3);
    EXPECT_EQ(frame->realForLabel(BUX_STR("12")), 42.0);
    ZEPTMatrix4x4 m4 = {};
    m4.m[12] = 7, m4.m[13] = 8, m4.m[14] = 9;
    frame = YOXCFrame::frame();
    YOXCFrameNumeric::storeMatrix4x4(frame, m4);
    EXPECT_EQ(frame->realForLabel(BUX_STR("30")), 7.0);
    EXPECT_EQ(frame->realForLabel(BUX_STR("31")), 8.0);
    EXPECT_EQ(frame->realForLabel(BUX_STR("32")), 9.0);

    // A ray keeps its direction under "normal"; a frame with "direction" and "origin" is no ray.
    frame = YOXCFrame::frame();
    // The struct takes the origin first and the direction second, while the frame lists "normal"
    // before "origin".
    const ZEPTRay ray = {{1, 2, 3}, {0, 0, -1}};
    YOXCFrameNumeric::storeRay(frame, ray);
    ZEPTVector3 normal;
    EXPECT_EQ(YOXCFrameNumeric::fetchVector3_forLabel(frame, normal, BUX_STR("normal")), 0u);
    EXPECT_TRUE(VectorIs(normal, {0, 0, -1}));
    YOXCFrame* notRay = YOXCFrame::frame();
    YOXCFrameNumeric::storeVector3_forLabel(notRay, {0, 0, -1}, BUX_STR("direction"));
    YOXCFrameNumeric::storeVector3_forLabel(notRay, {1, 2, 3}, BUX_STR("origin"));
    ZEPTRay out;
    EXPECT_EQ(YOXCFrameNumeric::fetchRay(notRay, out), 5u);
}

TEST(NumericFrameForms, PartialReadsAndStatuses) {
    // An integer component reads as a real.
    YOXCFrame* v = YOXCFrame::frame();
    v->storeSint_forLabel(2, BUX_STR("x"));
    v->storeUint_forLabel(3, BUX_STR("y"));
    v->storeReal_forLabel(0.5, BUX_STR("z"));
    YOXCFrame* holder = YOXCFrame::frame();
    holder->store_forLabel(v, BUX_STR("center"));
    EXPECT_TRUE(VectorIs(YOXCFrameNumeric::vector3ForLabel(holder, BUX_STR("center")), {2, 3, 0.5f}));

    // "y" missing: 20, x written, y and z untouched.
    YOXCFrame* gap = YOXCFrame::frame();
    gap->storeReal_forLabel(1, BUX_STR("x"));
    gap->storeReal_forLabel(3, BUX_STR("z"));
    ZEPTVector3 out = {9, 9, 9};
    EXPECT_EQ(YOXCFrameNumeric::fetchVector3(gap, out), 20u);
    // Reading stops at the first component that fails, so z keeps its 9 although the frame holds a
    // 3 for it. What was read before the failure is not rolled back.
    EXPECT_TRUE(VectorIs(out, {1, 9, 9}));
    // A component holding a string is no number either.
    gap->storeString_forLabel(BUX_STR("2"), BUX_STR("y"));
    // The text "2" is not parsed, and for a component a wrong kind gives the same status as a
    // missing one.
    EXPECT_EQ(YOXCFrameNumeric::fetchVector3(gap, out), 20u);

    // Missing labels give the empty values of their types, or the defaults.
    YOXCFrame* empty = YOXCFrame::frame();
    EXPECT_TRUE(SameBytes(YOXCFrameNumeric::quaternionForLabel(empty, BUX_STR("q")), ZEPTQuaternion{0, 0, 0, 1}));
    ZEPTMatrix3x3 m3 = YOXCFrameNumeric::matrix3x3ForLabel(empty, BUX_STR("m"));
    const float identity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(ElementsNear(m3.m, identity3, 0));
    // The identity rotation carries over to the orientation nested in the box; center and extent
    // are zero.
    EXPECT_TRUE(SameBytes(YOXCFrameNumeric::orboxForLabel(empty, BUX_STR("b")), ZEPTORBox{{}, {}, {0, 0, 0, 1}}));
    EXPECT_TRUE(VectorIs(YOXCFrameNumeric::vector3ForLabel(empty, BUX_STR("v")), {0, 0, 0}));
    EXPECT_TRUE(VectorIs(YOXCFrameNumeric::vector3ForLabel_withDefault(empty, BUX_STR("v"), {1, 2, 3}), {1, 2, 3}));

    // A sphere whose radius is a string: 20, with the center already read.
    YOXCFrame* sphere = YOXCFrame::frame();
    YOXCFrameNumeric::storeVector3_forLabel(sphere, {4, 5, 6}, BUX_STR("center"));
    sphere->storeString_forLabel(BUX_STR("big"), BUX_STR("radius"));
    // Zeroed first, so that a radius of 0 afterwards proves the failed read left it alone.
    ZEPTSphere s = {};
    EXPECT_EQ(YOXCFrameNumeric::fetchSphere(sphere, s), 20u);
    EXPECT_TRUE(VectorIs(s.center, {4, 5, 6}));
    EXPECT_EQ(s.radius, 0.0f);
    // Without a radius: 5.
    YOXCFrame* noRadius = YOXCFrame::frame();
    YOXCFrameNumeric::storeVector3_forLabel(noRadius, {4, 5, 6}, BUX_STR("center"));
    // Unlike a vector's components, a sphere's radius has separate codes: 5 when it is missing, 20
    // when it is there but no number.
    EXPECT_EQ(YOXCFrameNumeric::fetchSphere(noRadius, s), 5u);

    // Storing replaces a member of the same label, in place.
    YOXCFrame* replaced = YOXCFrame::frame();
    replaced->storeString_forLabel(BUX_STR("old"), BUX_STR("y"));
    replaced->storeString_forLabel(BUX_STR("keep"), BUX_STR("note"));
    EXPECT_EQ(YOXCFrameNumeric::storeVector3(replaced, {1, 2, 3}), 0u);
    // "y" keeps its place though it changes from a string to a number; "x" and "z" are new and go
    // to the end in the order they are stored.
    EXPECT_EQ(Labels(replaced), "y note x z");
    EXPECT_EQ(replaced->realForLabel(BUX_STR("y")), 2.0);

    // Floats are stored widened to doubles, exactly.
    YOXCFrame* exact = YOXCFrame::frame();
    YOXCFrameNumeric::storeVector3(exact, {0.1f, 0, 0});
    // 0.1f widened is about 0.1000000015, so comparing with the double 0.1 would fail.
    EXPECT_EQ(exact->realForLabel(BUX_STR("x")), double(0.1f));
}

}  // namespace
