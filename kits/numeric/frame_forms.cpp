// JSON frame forms of the numeric types (see frame_forms.h). Each type is described by a table
// of its members: the key, what the member holds and where it lies in the record.
#include "numeric/frame_forms.h"

#include <cstddef>
#include <cstring>

#include "bux/status.h"

namespace {

// Decides how the two member loops treat a field: a Real is a float handled in place, the others
// become a nested object handled by the labelled form of their own type.
enum class Kind { Real, Vector3, Quaternion };

// The offset is in bytes from the start of the record, which lets one loop serve every type. A
// kind that doesn't match the field at that offset would be read through the wrong type without
// any compile error.
struct Member {
    BUXCString* key;
    Kind kind;
    size_t offset;
};

// The tables have static lifetime, so a Layout can be passed and returned by value while it only
// points at its members.
struct Layout {
    const Member* members;
    size_t count;
    // Component types hold only numbers; composite types nest objects and follow other status
    // rules for their scalar members.
    bool composite;
};

#define ZEP_REAL(Type, key, field) {BUX_STR(key), Kind::Real, offsetof(Type, field)}
// Matrix elements are addressed from the start of m, one float apart: index 13 lies 52 bytes after
// it.
#define ZEP_ELEMENT(Type, key, index) {BUX_STR(key), Kind::Real, offsetof(Type, m) + (index) * sizeof(float)}

// Table order is the order in which members are stored and fetched, so it also decides which
// members are already done when one fails.
const Member kVector3[] = {ZEP_REAL(ZEPTVector3, "x", x), ZEP_REAL(ZEPTVector3, "y", y), ZEP_REAL(ZEPTVector3, "z", z)};
const Member kVector4[] = {ZEP_REAL(ZEPTVector4, "x", x), ZEP_REAL(ZEPTVector4, "y", y), ZEP_REAL(ZEPTVector4, "z", z),
                           ZEP_REAL(ZEPTVector4, "w", w)};
const Member kQuaternion[] = {ZEP_REAL(ZEPTQuaternion, "x", x), ZEP_REAL(ZEPTQuaternion, "y", y),
                              ZEP_REAL(ZEPTQuaternion, "z", z), ZEP_REAL(ZEPTQuaternion, "w", w)};
const Member kMatrix3x3[] = {
    ZEP_ELEMENT(ZEPTMatrix3x3, "00", 0), ZEP_ELEMENT(ZEPTMatrix3x3, "01", 1), ZEP_ELEMENT(ZEPTMatrix3x3, "02", 2),
    ZEP_ELEMENT(ZEPTMatrix3x3, "10", 3), ZEP_ELEMENT(ZEPTMatrix3x3, "11", 4), ZEP_ELEMENT(ZEPTMatrix3x3, "12", 5),
    ZEP_ELEMENT(ZEPTMatrix3x3, "20", 6), ZEP_ELEMENT(ZEPTMatrix3x3, "21", 7), ZEP_ELEMENT(ZEPTMatrix3x3, "22", 8),
};
// A key's two digits are i and j of index 4i + j, so "31" is 4 · 3 + 1 = 13. The 3x3 table uses 3i
// + j, where "21" is 7.
const Member kMatrix4x4[] = {
    ZEP_ELEMENT(ZEPTMatrix4x4, "00", 0),  ZEP_ELEMENT(ZEPTMatrix4x4, "01", 1),  ZEP_ELEMENT(ZEPTMatrix4x4, "02", 2),
    ZEP_ELEMENT(ZEPTMatrix4x4, "03", 3),  ZEP_ELEMENT(ZEPTMatrix4x4, "10", 4),  ZEP_ELEMENT(ZEPTMatrix4x4, "11", 5),
    ZEP_ELEMENT(ZEPTMatrix4x4, "12", 6),  ZEP_ELEMENT(ZEPTMatrix4x4, "13", 7),  ZEP_ELEMENT(ZEPTMatrix4x4, "20", 8),
    ZEP_ELEMENT(ZEPTMatrix4x4, "21", 9),  ZEP_ELEMENT(ZEPTMatrix4x4, "22", 10), ZEP_ELEMENT(ZEPTMatrix4x4, "23", 11),
    ZEP_ELEMENT(ZEPTMatrix4x4, "30", 12), ZEP_ELEMENT(ZEPTMatrix4x4, "31", 13), ZEP_ELEMENT(ZEPTMatrix4x4, "32", 14),
    ZEP_ELEMENT(ZEPTMatrix4x4, "33", 15),
};
const Member kAABox[] = {
    {BUX_STR("center"), Kind::Vector3, offsetof(ZEPTAABox, center)},
    {BUX_STR("extent"), Kind::Vector3, offsetof(ZEPTAABox, extent)},
};
// The key "orient" is shorter than the field name orientation. Changing it would stop existing
// objects from being read.
const Member kORBox[] = {
    {BUX_STR("center"), Kind::Vector3, offsetof(ZEPTORBox, center)},
    {BUX_STR("extent"), Kind::Vector3, offsetof(ZEPTORBox, extent)},
    {BUX_STR("orient"), Kind::Quaternion, offsetof(ZEPTORBox, orientation)},
};
const Member kSphere[] = {
    {BUX_STR("center"), Kind::Vector3, offsetof(ZEPTSphere, center)},
    ZEP_REAL(ZEPTSphere, "radius", radius),
};
const Member kPlane[] = {
    {BUX_STR("normal"), Kind::Vector3, offsetof(ZEPTPlane, normal)},
    ZEP_REAL(ZEPTPlane, "offset", offset),
};
// A ray keeps its direction under "normal".
const Member kRay[] = {
    {BUX_STR("normal"), Kind::Vector3, offsetof(ZEPTRay, direction)},
    {BUX_STR("origin"), Kind::Vector3, offsetof(ZEPTRay, origin)},
};
const Member kLine[] = {
    {BUX_STR("direction"), Kind::Vector3, offsetof(ZEPTLine, direction)},
    {BUX_STR("point"), Kind::Vector3, offsetof(ZEPTLine, point)},
};
const Member kIntersection[] = {
    {BUX_STR("normal"), Kind::Vector3, offsetof(ZEPTIntersection, normal)},
    {BUX_STR("point"), Kind::Vector3, offsetof(ZEPTIntersection, point)},
    ZEP_REAL(ZEPTIntersection, "depth", depth),
};

#undef ZEP_REAL
#undef ZEP_ELEMENT

// Declared without a body, so a type that gets frame forms but no ZEP_LAYOUT line fails to build
// instead of running with an empty table.
template <typename T>
Layout layoutOf();

// The count comes from the array itself, so a row added to a table is picked up without another
// edit. This works only while the table is a true array and not a pointer.
#define ZEP_LAYOUT(Type, table, isComposite)                                     \
    template <>                                                                  \
    Layout layoutOf<Type>() {                                                    \
        return {table, sizeof(table) / sizeof(table[0]), isComposite};           \
    }
ZEP_LAYOUT(ZEPTVector3, kVector3, false)
ZEP_LAYOUT(ZEPTVector4, kVector4, false)
ZEP_LAYOUT(ZEPTQuaternion, kQuaternion, false)
ZEP_LAYOUT(ZEPTMatrix3x3, kMatrix3x3, false)
ZEP_LAYOUT(ZEPTMatrix4x4, kMatrix4x4, false)
ZEP_LAYOUT(ZEPTAABox, kAABox, true)
ZEP_LAYOUT(ZEPTORBox, kORBox, true)
ZEP_LAYOUT(ZEPTSphere, kSphere, true)
ZEP_LAYOUT(ZEPTPlane, kPlane, true)
ZEP_LAYOUT(ZEPTRay, kRay, true)
ZEP_LAYOUT(ZEPTLine, kLine, true)
ZEP_LAYOUT(ZEPTIntersection, kIntersection, true)
#undef ZEP_LAYOUT

uint32_t storeMembers(YOXCFrame* frame, const unsigned char* record, const Layout& layout) {
    // Members go into the frame one by one and the loop stops at the first failure. Those stored
    // before it stay in the frame; nothing is rolled back.
    uint32_t status = kBUXStatusOK;
    for (size_t i = 0; i < layout.count; i++) {
        const Member& m = layout.members[i];
        const unsigned char* field = record + m.offset;
        if (m.kind == Kind::Vector3) {
            // This comes back to storeMembers through the labelled form, with the vector's own
            // table. The nesting ends there, since component tables hold only Real rows.
            status = ZEPFFrameStoreForLabel(frame, *reinterpret_cast<const ZEPTVector3*>(field), m.key);
        } else if (m.kind == Kind::Quaternion) {
            status = ZEPFFrameStoreForLabel(frame, *reinterpret_cast<const ZEPTQuaternion*>(field), m.key);
        } else {
            float value;
            memcpy(&value, field, sizeof(value));
            status = frame->storeReal_forLabel(value, m.key);
            // A component type reports any failed number as kBUXStatusNoMemory, whereas a
            // composite type passes on the status the frame gave for its scalar, such as a
            // sphere's radius.
            if (status != kBUXStatusOK && !layout.composite) {
                return kBUXStatusNoMemory;
            }
        }
        if (status != kBUXStatusOK) {
            return status;
        }
    }
    return status;
}

uint32_t fetchMembers(YOXCFrame* frame, unsigned char* record, const Layout& layout) {
    // Fields are written straight into the caller's record as they are read, so a failure at "z"
    // leaves new x and y beside the old z.
    for (size_t i = 0; i < layout.count; i++) {
        const Member& m = layout.members[i];
        unsigned char* field = record + m.offset;
        uint32_t status = kBUXStatusOK;
        if (m.kind == Kind::Vector3) {
            status = ZEPFFrameFetchForLabel(frame, *reinterpret_cast<ZEPTVector3*>(field), m.key);
        } else if (m.kind == Kind::Quaternion) {
            status = ZEPFFrameFetchForLabel(frame, *reinterpret_cast<ZEPTQuaternion*>(field), m.key);
        } else if (layout.composite) {
            double value;
            // A composite's scalar keeps the frame's own status on failure, and the field is
            // written only on success, so the uninitialized value is never copied out.
            status = frame->fetchReal_forLabel(&value, m.key);
            if (status == kBUXStatusOK) {
                float narrow = static_cast<float>(value);
                memcpy(field, &narrow, sizeof(narrow));
            }
        } else {
            // A missing member, one that is not an atom and an atom that is not a number all end
            // as a null number, and so share one status. This differs from the composite branch
            // above.
            YOXBValue* member = frame->fetchForLabel(m.key);
            YOXBAtom* atom = member ? member->asAtom() : nullptr;
            YOXCNumber* number = atom ? atom->asNumber() : nullptr;
            if (!number) {
                return kBUXStatusWrongType;
            }
            float narrow = static_cast<float>(number->value()->real());
            memcpy(field, &narrow, sizeof(narrow));
        }
        if (status != kBUXStatusOK) {
            return status;
        }
    }
    return kBUXStatusOK;
}

}  // namespace

template <typename T>
uint32_t ZEPFFrameStore(YOXCFrame* frame, const T& value) {
    return storeMembers(frame, reinterpret_cast<const unsigned char*>(&value), layoutOf<T>());
}

template <typename T>
uint32_t ZEPFFrameStoreForLabel(YOXCFrame* frame, const T& value, BUXCString* label) {
    // Checked before the inner object is made, so a null label costs no allocation and leaves the
    // frame alone.
    if (!label) {
        return kBUXStatusMissingArgument;
    }
    YOXCFrame* inner = YOXCFrame::frame();
    if (!inner) {
        return kBUXStatusNoMemory;
    }
    // The inner object is filled completely before it is attached. If a component fails, the outer
    // frame never receives a half-filled object under the label.
    uint32_t status = ZEPFFrameStore(inner, value);
    if (status != kBUXStatusOK) {
        return status;
    }
    return frame->store_forLabel(inner, label);
}

template <typename T>
uint32_t ZEPFFrameFetch(YOXCFrame* frame, T& out) {
    return fetchMembers(frame, reinterpret_cast<unsigned char*>(&out), layoutOf<T>());
}

template <typename T>
uint32_t ZEPFFrameFetchForLabel(YOXCFrame* frame, T& out, BUXCString* label) {
    // A null label, an absent member and a member that is not an object all give
    // kBUXStatusNotFound, with out untouched.
    YOXBValue* member = label ? frame->fetchForLabel(label) : nullptr;
    YOXCFrame* inner = member ? member->asFrame() : nullptr;
    if (!inner) {
        return kBUXStatusNotFound;
    }
    // Statuses from inside pass through unchanged: a sphere whose "center" lacks "y" fails with
    // kBUXStatusWrongType, but one without "center" fails with kBUXStatusNotFound.
    return ZEPFFrameFetch(inner, out);
}

#define ZEP_INSTANTIATE_FRAME_FORMS(Type, Word, word)                                     \
    template uint32_t ZEPFFrameStore<Type>(YOXCFrame*, const Type&);                      \
    template uint32_t ZEPFFrameStoreForLabel<Type>(YOXCFrame*, const Type&, BUXCString*); \
    template uint32_t ZEPFFrameFetch<Type>(YOXCFrame*, Type&);                            \
    template uint32_t ZEPFFrameFetchForLabel<Type>(YOXCFrame*, Type&, BUXCString*);
// The header only declares the templates, so other sources link against the instances made here. A
// type absent from the list would compile there and fail at link time.
ZEP_FOR_EACH_NUMERIC_FORM(ZEP_INSTANTIATE_FRAME_FORMS)
#undef ZEP_INSTANTIATE_FRAME_FORMS
