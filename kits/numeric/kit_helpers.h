// Small helpers that several of the kit's sources use: defined once here, so that the sources
// can share a translation unit (unity batches). Not part of the kit's interface.
#pragma once

#include "numeric/shapes.h"

namespace zep_kit {

// The float that a double computation rounds to.
inline float f32(double v) { return static_cast<float>(v); }

// The axis-aligned box that just encloses a sphere.
inline ZEPTAABox boxAroundSphere(const ZEPTSphere& s) { return {s.center, {s.radius, s.radius, s.radius}}; }

}  // namespace zep_kit
