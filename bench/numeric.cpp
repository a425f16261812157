// The numeric kit's hot operations beside plain scalar C++ loops written for the same job in
// float: 4x4 multiply and invert, quaternion slerp, oriented-box overlap. Each run works through
// a batch of random inputs and reports items per second. The kit's versions keep their stated
// precision (double intermediates, one rounding per element); the baselines compute in float.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "numeric/intersection.h"
#include "numeric/matrix.h"
#include "numeric/quaternion.h"

namespace {

constexpr size_t kBatch = 1024;

// Each instance starts from the same non-zero seed, so a kit benchmark and its baseline, each
// building its own inputs, work on equal batches. The draw is scaled to lo..hi: a state of 2^31
// gives 0.5, which next(-1, 1) turns into 0.
struct Random {
    uint32_t state = 2463534242u;
    float next(float lo, float hi) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return lo + (hi - lo) * float(state / 4294967296.0);
    }
};

// Scales four random components to length 1, which the rotation formula in plainAxes and the
// arccosine in plainSlerp depend on.
ZEPTQuaternion unitQuaternion(Random& r) {
    ZEPTQuaternion q = {r.next(-1, 1), r.next(-1, 1), r.next(-1, 1), r.next(-1, 1)};
    float k = 1.0f / std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return {q.x * k, q.y * k, q.z * k, q.w * k};
}

std::vector<ZEPTMatrix4x4> matrices() {
    Random r;
    // One more than the batch, because the runs pair element i with i + 1: the last pair is 1023
    // and 1024.
    std::vector<ZEPTMatrix4x4> out(kBatch + 1);
    for (ZEPTMatrix4x4& m : out) {
        m = ZEPFMatrix4x4BuildFromQuaternionAndPosition(unitQuaternion(r), {r.next(-5, 5), r.next(-5, 5), r.next(-5, 5)});
        // The scale factors stay between 0.5 and 2, well away from zero, so the matrices can be
        // inverted.
        ZEPFMatrix4x4ApplyScaling(m, {r.next(0.5f, 2), r.next(0.5f, 2), r.next(0.5f, 2)});
    }
    return out;
}

std::vector<ZEPTORBox> boxes() {
    Random r;
    std::vector<ZEPTORBox> out(kBatch + 1);
    for (ZEPTORBox& b : out) {
        // The second triple holds half sizes: plainOverlap measures them from the centre outwards.
        b = {{r.next(-3, 3), r.next(-3, 3), r.next(-3, 3)}, {r.next(0.2f, 2), r.next(0.2f, 2), r.next(0.2f, 2)}, unitQuaternion(r)};
    }
    return out;
}

// --- Baselines: plain float loops ---

void plainMultiply(const float* a, const float* b, float* p) {
    // Matrices are stored column by column, element (r, c) at c * 4 + r. The product is written
    // while a and b are still being read, so p must not overlap either of them.
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            float sum = 0;
            for (int k = 0; k < 4; k++) sum += a[k * 4 + r] * b[c * 4 + k];
            p[c * 4 + r] = sum;
        }
    }
}

// Gauss-Jordan elimination with partial pivoting.
void plainInvert(const float* in, float* out) {
    // The left half takes the input, turned from columns into rows, and the right half the
    // identity. Row steps that reduce the left half to the identity turn the right half into the
    // inverse.
    float a[4][8];
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++) {
            a[r][c] = in[c * 4 + r];
            a[r][c + 4] = r == c ? 1.0f : 0.0f;
        }
    }
    for (int col = 0; col < 4; col++) {
        // Takes the row with the largest absolute value at or below the diagonal, which keeps the
        // divisor large and rounding errors small. For a first column of 0.1, -3, 2, 0 that is row
        // 1. The input must be invertible, or the divisor would be zero.
        int pivot = col;
        for (int r = col + 1; r < 4; r++) {
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        }
        if (pivot != col) {
            for (int c = 0; c < 8; c++) std::swap(a[col][c], a[pivot][c]);
        }
        // The factor is taken before the loop because the loop overwrites a[col][col] itself. The
        // same holds for f below, whose source element is cleared on the way.
        float k = 1.0f / a[col][col];
        for (int c = 0; c < 8; c++) a[col][c] *= k;
        for (int r = 0; r < 4; r++) {
            if (r == col) continue;
            float f = a[r][col];
            for (int c = 0; c < 8; c++) a[r][c] -= f * a[col][c];
        }
    }
    // The input was copied in full at the start, so out may be the same array as in.
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 4; c++) out[c * 4 + r] = a[r][c + 4];
    }
}

ZEPTQuaternion plainSlerp(const ZEPTQuaternion& a, const ZEPTQuaternion& b, float t) {
    float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    // Rounding can push the dot product of two unit quaternions past 1, where the arccosine and
    // the square root below have no real result.
    if (std::fabs(d) >= 1.0f) return a;
    float theta = std::acos(d), s = std::sqrt(1.0f - d * d);
    if (std::fabs(s) < 0.001f) return {0.5f * (a.x + b.x), 0.5f * (a.y + b.y), 0.5f * (a.z + b.z), 0.5f * (a.w + b.w)};
    // s equals the sine of theta, so the two weights keep the result at unit length. For
    // perpendicular inputs and t = 0.3 they are sin 63° = 0.891 and sin 27° = 0.454, whose squares
    // add up to 1.
    float ka = std::sin((1 - t) * theta) / s, kb = std::sin(t * theta) / s;
    return {a.x * ka + b.x * kb, a.y * ka + b.y * kb, a.z * ka + b.z * kb, a.w * ka + b.w * kb};
}

// Separating axes in float: the rotation columns from each quaternion, then the fifteen axes.
void plainAxes(const ZEPTQuaternion& q, float axes[3][3]) {
    // Row i is the direction that the box's own axis i takes after the rotation. A quarter turn
    // about z (w = z = 0.7071) gives 0, 1, 0 for the first row: x has turned into y.
    float x = q.x, y = q.y, z = q.z, w = q.w;
    const float m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
                           {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
                           {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) axes[i][j] = m[i][j];
}

float dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

bool plainOverlap(const ZEPTORBox& a, const ZEPTORBox& b) {
    float A[3][3], B[3][3];
    plainAxes(a.orientation, A);
    plainAxes(b.orientation, B);
    const float ea[3] = {a.extent.x, a.extent.y, a.extent.z}, eb[3] = {b.extent.x, b.extent.y, b.extent.z};
    const float t[3] = {b.center.x - a.center.x, b.center.y - a.center.y, b.center.z - a.center.z};
    // Compares the distance between the centres along v with the reach of both boxes along v.
    // Reaches of 1 and 0.5 with centres 2 apart are separated, since 2 > 1.5. v need not have unit
    // length, as both sides grow with it, and boxes that just touch count as overlapping.
    auto separates = [&](const float* v) {
        float ra = 0, rb = 0;
        for (int i = 0; i < 3; i++) {
            ra += ea[i] * std::fabs(dot(v, A[i]));
            rb += eb[i] * std::fabs(dot(v, B[i]));
        }
        return std::fabs(dot(t, v)) > ra + rb;
    };
    // The six face directions come first; a single separating axis settles the answer, so pairs
    // that are far apart usually finish early.
    for (int i = 0; i < 3; i++) {
        if (separates(A[i]) || separates(B[i])) return false;
    }
    // The other nine axes are cross products of one edge from each box. Parallel edges give a zero
    // vector, for which the test reads 0 > 0 and separates nothing.
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            const float* u = A[i];
            const float* w = B[j];
            const float v[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
            if (separates(v)) return false;
        }
    }
    return true;
}

// --- Runs ---

template <class F>
void overBatch(benchmark::State& state, F&& once) {
    // Callers build their inputs before this loop, so only the operations are timed. The loop
    // drops what once returns, so each callback must pass its own result to DoNotOptimize.
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) once(i);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBatch));
}

void BM_Matrix4x4Multiply_Kit(benchmark::State& state) {
    auto m = matrices();
    overBatch(state, [&](size_t i) { benchmark::DoNotOptimize(ZEPFMatrix4x4BuildMultiplication(m[i], m[i + 1])); });
}
void BM_Matrix4x4Multiply_Plain(benchmark::State& state) {
    auto m = matrices();
    overBatch(state, [&](size_t i) {
        // Left uninitialised on purpose of cost: plainMultiply writes all sixteen elements.
        ZEPTMatrix4x4 p;
        plainMultiply(m[i].m, m[i + 1].m, p.m);
        benchmark::DoNotOptimize(p);
    });
}
void BM_Matrix4x4Invert_Kit(benchmark::State& state) {
    auto m = matrices();
    overBatch(state, [&](size_t i) { benchmark::DoNotOptimize(ZEPFMatrix4x4BuildInverse(m[i])); });
}
void BM_Matrix4x4Invert_Plain(benchmark::State& state) {
    auto m = matrices();
    overBatch(state, [&](size_t i) {
        ZEPTMatrix4x4 p;
        plainInvert(m[i].m, p.m);
        benchmark::DoNotOptimize(p);
    });
}
void BM_QuaternionSlerp_Kit(benchmark::State& state) {
    Random r;
    std::vector<ZEPTQuaternion> q(kBatch + 1);
    for (auto& x : q) x = unitQuaternion(r);
    overBatch(state, [&](size_t i) { benchmark::DoNotOptimize(ZEPFQuaternionBuildFromSlerp(q[i], q[i + 1], 0.3)); });
}
void BM_QuaternionSlerp_Plain(benchmark::State& state) {
    Random r;
    std::vector<ZEPTQuaternion> q(kBatch + 1);
    for (auto& x : q) x = unitQuaternion(r);
    overBatch(state, [&](size_t i) { benchmark::DoNotOptimize(plainSlerp(q[i], q[i + 1], 0.3f)); });
}
void BM_ORBoxOverlap_KitCheck(benchmark::State& state) {
    auto b = boxes();
    overBatch(state, [&](size_t i) { benchmark::DoNotOptimize(ZEPFIntersectionCheckORBoxAndORBox(b[i], b[i + 1], true, nullptr)); });
}
void BM_ORBoxOverlap_KitQuery(benchmark::State& state) {
    auto b = boxes();
    overBatch(state, [&](size_t i) {
        // The contact is kept alive as well as the return value, so the work of filling it cannot
        // be optimised away.
        ZEPTIntersection contact;
        benchmark::DoNotOptimize(ZEPFIntersectionQueryORBoxAndORBox(b[i], b[i + 1], &contact));
        benchmark::DoNotOptimize(contact);
    });
}
void BM_ORBoxOverlap_Plain(benchmark::State& state) {
    auto b = boxes();
    overBatch(state, [&](size_t i) { benchmark::DoNotOptimize(plainOverlap(b[i], b[i + 1])); });
}
void BM_AABoxOverlap_KitCheck(benchmark::State& state) {
    auto b = boxes();
    overBatch(state, [&](size_t i) {
        // Reuses the centres and half sizes of the oriented boxes and leaves out their
        // orientation. These small copies are made inside the timed loop and count towards the
        // result.
        ZEPTAABox x = {b[i].center, b[i].extent}, y = {b[i + 1].center, b[i + 1].extent};
        benchmark::DoNotOptimize(ZEPFIntersectionCheckAABoxAndAABox(x, y, true, nullptr));
    });
}

}  // namespace

BENCHMARK(BM_Matrix4x4Multiply_Kit);
BENCHMARK(BM_Matrix4x4Multiply_Plain);
BENCHMARK(BM_Matrix4x4Invert_Kit);
BENCHMARK(BM_Matrix4x4Invert_Plain);
BENCHMARK(BM_QuaternionSlerp_Kit);
BENCHMARK(BM_QuaternionSlerp_Plain);
BENCHMARK(BM_ORBoxOverlap_KitCheck);
BENCHMARK(BM_ORBoxOverlap_KitQuery);
BENCHMARK(BM_ORBoxOverlap_Plain);
BENCHMARK(BM_AABoxOverlap_KitCheck);
