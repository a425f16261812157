// JSON frame forms of the numeric types: one number member per component ("x", "y", "z", "w";
// "ij" for element i·n + j of a matrix's memory, so "30", "31", "32" hold a 4x4's translation),
// composite types nesting one object per vector or quaternion member:
//   AABox {"center", "extent"}, ORBox {"center", "extent", "orient"}, Sphere {"center",
//   "radius"}, Plane {"normal", "offset"}, Ray {"normal" (the direction), "origin"},
//   Line {"direction", "point"}, Intersection {"normal", "point", "depth"}.
// Members are stored in that order. Floats are widened to doubles when stored; any JSON number
// reads back as a double rounded to a float.
//
// Statuses: 0 done; 5 a labelled member missing, or not an object where one is expected; 20 a
// component missing or not a number; 2 a member or nested object that could not be stored or made.
// A failed fetch leaves what it read before the failure in the caller's record; the value forms
// give the type's empty value (zero; the identity for quaternions, matrices and an oriented box's
// orientation) or the default instead.
//
// C++ classes are closed, so the operations this kit adds to YOXCFrame are static members of
// YOXCFrameNumeric taking the frame first:
//   storeVector3(frame, v), storeVector3_forLabel(frame, v, label), fetchVector3(frame, out),
//   fetchVector3_forLabel(frame, out, label), vector3ForLabel(frame, label),
//   vector3ForLabel_withDefault(frame, label, dflt),
// and likewise for every type word of forms.h (storeAABox, aaboxForLabel, ...).
#pragma once

#include "bux/string.h"
#include "json/value.h"
#include "numeric/forms.h"

// The shared bodies, one per form, for every numeric type.
template <typename T>
uint32_t ZEPFFrameStore(YOXCFrame* frame, const T& value);
template <typename T>
uint32_t ZEPFFrameStoreForLabel(YOXCFrame* frame, const T& value, BUXCString* label);
template <typename T>
uint32_t ZEPFFrameFetch(YOXCFrame* frame, T& out);
template <typename T>
uint32_t ZEPFFrameFetchForLabel(YOXCFrame* frame, T& out, BUXCString* label);

class YOXCFrameNumeric {
public:
#define ZEP_FRAME_FORMS(Type, Word, word)                                                                       \
    static uint32_t store##Word(YOXCFrame* frame, const Type& value) { return ZEPFFrameStore(frame, value); } \
    static uint32_t store##Word##_forLabel(YOXCFrame* frame, const Type& value, BUXCString* label) {         \
        return ZEPFFrameStoreForLabel(frame, value, label);                                                  \
    }                                                                                                        \
    static uint32_t fetch##Word(YOXCFrame* frame, Type& out) { return ZEPFFrameFetch(frame, out); }          \
    static uint32_t fetch##Word##_forLabel(YOXCFrame* frame, Type& out, BUXCString* label) {                 \
        return ZEPFFrameFetchForLabel(frame, out, label);                                                    \
    }                                                                                                        \
    static Type word##ForLabel(YOXCFrame* frame, BUXCString* label) {                                        \
        return word##ForLabel_withDefault(frame, label, ZEPTNumericForm<Type>::empty());                     \
    }                                                                                                        \
    static Type word##ForLabel_withDefault(YOXCFrame* frame, BUXCString* label, Type value) {                \
        Type out{};                                                                                          \
        return ZEPFFrameFetchForLabel(frame, out, label) == 0 ? out : value;                                 \
    }
    ZEP_FOR_EACH_NUMERIC_FORM(ZEP_FRAME_FORMS)
#undef ZEP_FRAME_FORMS
};
