// The whole numeric kit: value types, vectors, matrices, quaternions, easing curves and inertia
// tensors, shapes, intersection tests, random generators, and the coder and JSON forms of the value
// types.
#pragma once

#include "numeric/coder_forms.h"
#include "numeric/easing.h"
#include "numeric/frame_forms.h"
#include "numeric/intersection.h"
#include "numeric/matrix.h"
#include "numeric/quaternion.h"
#include "numeric/random.h"
#include "numeric/shapes.h"
#include "numeric/types.h"
#include "numeric/vector.h"
