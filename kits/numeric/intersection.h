// Collision tests between the kit's shapes. Check tests answer whether two shapes intersect
// (touching counts with inclusive, the comparisons are strict without) and, when they do, may
// write the region of overlap as an axis-aligned box. Query tests answer whether they touch and
// fill contact records, or count and fill several. Every out pointer may be null.
//
// Planes: the terms |n·c − offset|, n·c − p(box, n) < offset, c·n ≤ offset, offset − n·point and
// the plane-plane line read a plane as n·p = offset; the ray parameter and the sphere contact use
// the signed distance n·p + offset.
//
// The oriented-box tests work on the box's axes in world space: the local x, y and z axes
// rotated by the orientation (the columns of the transform's rotation block).
#pragma once

#include "numeric/types.h"

// --- Check tests ---
bool ZEPFIntersectionCheckAABoxAndAABox(const ZEPTAABox& a, const ZEPTAABox& b, bool inclusive, ZEPTAABox* out);
bool ZEPFIntersectionCheckSphereAndSphere(const ZEPTSphere& a, const ZEPTSphere& b, bool inclusive, ZEPTAABox* out);
bool ZEPFIntersectionCheckAABoxAndSphere(const ZEPTAABox& box, const ZEPTSphere& s, bool inclusive, ZEPTAABox* out);
bool ZEPFIntersectionCheckAABoxAndPlane(const ZEPTAABox& box, const ZEPTPlane& plane, bool inclusive, ZEPTAABox* out);
bool ZEPFIntersectionCheckSphereAndPlane(const ZEPTSphere& s, const ZEPTPlane& plane, bool inclusive, ZEPTAABox* out);
// The separating-axis test over the fifteen axes of the two boxes; *out the overlap of their
// axis-aligned bounds.
bool ZEPFIntersectionCheckORBoxAndORBox(const ZEPTORBox& a, const ZEPTORBox& b, bool inclusive, ZEPTAABox* out);
// True when the box reaches the side n·p ≤ offset of the plane.
bool ZEPFIntersectionCheckORBoxAndPlane(const ZEPTORBox& box, const ZEPTPlane& plane, bool inclusive, ZEPTAABox* out);
bool ZEPFIntersectionCheckORBoxAndSphere(const ZEPTORBox& box, const ZEPTSphere& s, bool inclusive, ZEPTAABox* out);
// True when the ray meets the plane (n·p + offset = 0) at a parameter t > 0.
bool ZEPFIntersectionCheckPlaneAndRay(const ZEPTPlane& plane, const ZEPTRay& ray);

// --- Query tests ---
// As the check; t receives the parameter whenever the ray is not parallel, hit or not.
bool ZEPFIntersectionQueryPlaneAndRay(const ZEPTPlane& plane, const ZEPTRay& ray, double& t);
// True when the planes are not parallel; *line the line where they meet.
bool ZEPFIntersectionQueryPlaneAndPlane(const ZEPTPlane& a, const ZEPTPlane& b, ZEPTLine* line);
bool ZEPFIntersectionQuerySphereAndSphere(const ZEPTSphere& a, const ZEPTSphere& b, ZEPTIntersection* out);
bool ZEPFIntersectionQuerySphereAndPlane(const ZEPTSphere& s, const ZEPTPlane& plane, ZEPTIntersection* out);
bool ZEPFIntersectionQueryAABoxAndSphere(const ZEPTAABox& box, const ZEPTSphere& s, ZEPTIntersection* out);
bool ZEPFIntersectionQueryAABoxAndAABox(const ZEPTAABox& a, const ZEPTAABox& b, ZEPTIntersection* out);
// The number (0 to 12) of box edges, taken as rays from a corner, that cross the plane; contacts
// (when given) holds room for 12.
uint32_t ZEPFIntersectionQueryAABoxAndPlane(const ZEPTAABox& box, const ZEPTPlane& plane, ZEPTIntersection* contacts);
bool ZEPFIntersectionQueryORBoxAndPoint(const ZEPTORBox& box, ZEPTVector3 p, ZEPTIntersection* out);
bool ZEPFIntersectionQueryORBoxAndSphere(const ZEPTORBox& box, const ZEPTSphere& s, ZEPTIntersection* out);
// The corners with c·n ≤ offset, one contact each; contacts (when given) holds room for 8.
uint32_t ZEPFIntersectionQueryORBoxAndPlane(const ZEPTORBox& box, const ZEPTPlane& plane, ZEPTIntersection* contacts);
// 1 and the deepest-point contact when the boxes touch, 0 otherwise.
uint32_t ZEPFIntersectionQueryORBoxAndORBox(const ZEPTORBox& a, const ZEPTORBox& b, ZEPTIntersection* out);
