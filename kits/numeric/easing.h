// Easing curves and inertia tensors.
#pragma once

#include "numeric/types.h"

// Steps an animation clock and answers the progress of the time before the step: when elapsed
// is past duration, or less than one step from it, elapsed becomes duration, *finished (when
// given) true and the result 1; otherwise the curve of kind (0 to 30) at elapsed / duration,
// elapsed grows by step and *finished becomes false.
float ZEPFComputeEasingFactor(uint32_t kind, float& elapsed, bool* finished, float duration, float step);

// Inertia tensors of solids of mass m, as diagonal matrices (m[0], m[4], m[8]).
ZEPTMatrix3x3 ZEPFComputeInertiaTensorOfSphere(float r, float m);
// a, b, c: full edge lengths along x, y and z.
ZEPTMatrix3x3 ZEPFComputeInertiaTensorOfCuboid(float a, float b, float c, float m);
// Axis along z.
ZEPTMatrix3x3 ZEPFComputeInertiaTensorOfCylinder(float r, float h, float m);
// A thin plate in the xy plane of edges a (along x) and b (along y).
ZEPTMatrix3x3 ZEPFComputeInertiaTensorOfTile(float a, float b, float m);

// The curves themselves, for the clock and for tests: 0 for a kind above 30.
float _ComputeEasing(uint32_t kind, float p);
float _BounceEaseOut(float p);
float _BounceEaseIn(float p);
