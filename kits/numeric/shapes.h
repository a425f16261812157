// Spheres, planes, rays, axis-aligned boxes and oriented boxes: enclosing volumes, containment
// and overlap, distances, closest points, corners, bounds and frames. Shapes by reference,
// points by value.
//
// Planes: the builders store offset = n·p for a point p of the plane (the plane n·p = offset),
// while the distance, side and projection operations measure n·p + offset. Each function states
// which it uses.
#pragma once

#include "numeric/types.h"

// --- Spheres ---
ZEPTSphere ZEPFSphereBuildEnclosing(const ZEPTSphere& a, const ZEPTSphere& b);
// (ra + rb)² > |ca − cb|² (strict).
bool ZEPFSphereCheckForOverlap(const ZEPTSphere& a, const ZEPTSphere& b);
// ra² > |ca − cb|² + rb²: a test that a holds b.
bool ZEPFSphereCheckForEnclosing(const ZEPTSphere& a, const ZEPTSphere& b);
double ZEPFSphereComputeVolume(const ZEPTSphere& s);
// R² − ra², R the radius of the sphere enclosing both.
double ZEPFSphereComputeGrowthForEnclosing(const ZEPTSphere& a, const ZEPTSphere& b);
// 0 inside the sphere.
double ZEPFSphereComputeDistanceToPoint(const ZEPTSphere& s, ZEPTVector3 p);

// --- Planes ---
// The plane n·p = offset through the triangle (normal normalized).
ZEPTPlane ZEPFPlaneBuildFromTriangle(ZEPTVector3 p0, ZEPTVector3 p1, ZEPTVector3 p2);
// normal = n (not normalized), offset = n·p.
ZEPTPlane ZEPFPlaneBuildFromPointAndNormal(ZEPTVector3 p, ZEPTVector3 n);
// n·p + offset: positive before the plane, negative behind it.
double ZEPFPlaneComputeDistanceToPoint(const ZEPTPlane& plane, ZEPTVector3 p);
bool ZEPFPlaneCheckPointIsBefore(const ZEPTPlane& plane, ZEPTVector3 p);
bool ZEPFPlaneCheckPointIsBehind(const ZEPTPlane& plane, ZEPTVector3 p);
// Both strictly before or both strictly behind; a point on the plane gives false.
bool ZEPFPlaneCheckPointsOnSameSide(const ZEPTPlane& plane, ZEPTVector3 p, ZEPTVector3 q);
// p − n·(n·p + offset).
ZEPTVector3 ZEPFPlaneComputeProjectedPoint(const ZEPTPlane& plane, ZEPTVector3 p);
// Transforms nothing: answers the plane it is given.
const ZEPTPlane& ZEPFPlaneComputeTransform(const ZEPTMatrix4x4& m, const ZEPTPlane& plane);

// --- Rays ---
ZEPTVector3 ZEPFRayComputeProjectedPoint(const ZEPTRay& ray, double t);
// The squared distance from p to the ray's line (points behind the origin included).
double ZEPFRayComputeDistanceToPoint(const ZEPTRay& ray, ZEPTVector3 p);

// --- Axis-aligned boxes ---
ZEPTVector3 ZEPFAABoxQueryMinimalPoint(const ZEPTAABox& box);
ZEPTVector3 ZEPFAABoxQueryMaximalPoint(const ZEPTAABox& box);
void ZEPFAABoxQueryMinMaxPoints(const ZEPTAABox& box, ZEPTVector3& min, ZEPTVector3& max);
// Nothing is written for n = 0.
void ZEPFAABoxQueryMinMaxPointsFromArray(const ZEPTVector3* points, uint32_t n, ZEPTVector3& min, ZEPTVector3& max);
ZEPTAABox ZEPFAABoxBuildEnclosingPoint(const ZEPTAABox& box, ZEPTVector3 p);
ZEPTAABox ZEPFAABoxBuildEnclosing(const ZEPTAABox& a, const ZEPTAABox& b);
ZEPTAABox ZEPFAABoxBuildEnclosingSphere(const ZEPTAABox& box, const ZEPTSphere& s);
ZEPTAABox ZEPFAABoxBuildExpension(const ZEPTAABox& box, double s);
ZEPTAABox& ZEPFAABoxApplyExpension(ZEPTAABox& box, double s);
bool ZEPFAABoxCheckPointIsInside(const ZEPTAABox& box, ZEPTVector3 p);  // boundaries included
bool ZEPFAABoxCheckForEnclosing(const ZEPTAABox& a, const ZEPTAABox& b);  // b inside a
double ZEPFAABoxComputeSquaredDistanceToPoint(const ZEPTAABox& box, ZEPTVector3 p);
double ZEPFAABoxComputeDistanceToPoint(const ZEPTAABox& box, ZEPTVector3 p);
// Corners with signs (+,+,+), (+,+,−), (+,−,−), (+,−,+), (−,+,+), (−,+,−), (−,−,−), (−,−,+).
void ZEPFAABoxQueryCorners(const ZEPTAABox& box, ZEPTVector3 out[8]);
// The +x, −x, +y, −y, +z, −z face planes; the offsets are the face coordinates whatever the
// direction of the normal (outward, or inward when outward is false).
void ZEPFAABoxQueryPlanes(const ZEPTAABox& box, ZEPTPlane out[6], bool outward);
ZEPTVector3 ZEPFAABoxComputeClosestPoint(const ZEPTAABox& box, ZEPTVector3 p);
// True when the boxes overlap or touch; then *out (when given) is their common box.
bool ZEPFAABoxComputeOverlapBox(const ZEPTAABox& a, const ZEPTAABox& b, ZEPTAABox* out);
bool ZEPFAABoxComputeOverlapSphere(const ZEPTAABox& box, const ZEPTSphere& s, ZEPTAABox* out);
// True when part of the box lies behind or on the plane (n·p + offset ≤ 0); *out the bounds of
// that part.
bool ZEPFAABoxComputeOverlapPlane(const ZEPTAABox& box, const ZEPTPlane& plane, ZEPTAABox* out);

// --- Oriented boxes ---
// The kit's local-to-world frame of a box: its rotation, then the move to its center.
void ZEPFORBoxQueryTransform(const ZEPTORBox& box, ZEPTMatrix4x4& out);
void ZEPFORBoxQueryInverseTransform(const ZEPTORBox& box, ZEPTMatrix4x4& out);
// Corner k takes the negative x, y, z sign for bits 0, 1, 2 of k.
void ZEPFORBoxQueryCorners(const ZEPTORBox& box, ZEPTVector3 out[8]);
// The component-wise maximum of the corners, not the minimum: callers use only its distance
// from the center, which is the same either way for a box.
ZEPTVector3 ZEPFORBoxQueryMinimalPoint(const ZEPTORBox& box);
// The component-wise minimum of the corners.
ZEPTVector3 ZEPFORBoxQueryMaximalPoint(const ZEPTORBox& box);
// first = the component-wise maximum of the corners, second = the minimum.
void ZEPFORBoxQueryMinMaxPoints(const ZEPTORBox& box, ZEPTVector3& first, ZEPTVector3& second);
// The axis-aligned bound of the box, around its center.
ZEPTAABox ZEPFORBoxBuildAABox(const ZEPTORBox& box);
ZEPTVector3 ZEPFORBoxComputeClosestPoint(const ZEPTORBox& box, ZEPTVector3 p);
bool ZEPFORBoxCheckPointIsInside(const ZEPTORBox& box, ZEPTVector3 p);  // faces included
