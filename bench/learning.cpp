// The feed-forward network (16 inputs, 32 hidden, 1 output, sigmoid) beside the same network
// written as plain loops over std::vector<float>: forward passes and training steps per second.
// Both compute the same sums in the same order; the kit's network keeps every neuron in one
// strided buffer and calls its activation through a virtual operation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bux/release_pool.h"
#include "learning/network.h"

namespace {

// The sizes are shared by the data, the baseline and the kit's setup, so both networks have the
// same shape. Changing one here changes all of them together.
constexpr uint32_t kIn = 16, kHidden = 32, kOut = 1;
constexpr size_t kSamples = 256;

// The seed is fixed, so every run sees the same numbers. An xorshift state of zero would stay zero
// for ever, so the seed must not be 0.
struct Data {
    std::vector<float> stimuli, targets;
    Data() {
        uint32_t state = 2463534242u;
        auto next = [&] {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return float(state / 4294967296.0);
        };
        for (size_t i = 0; i < kSamples * kIn; ++i) stimuli.push_back(next());
        for (size_t i = 0; i < kSamples * kOut; ++i) targets.push_back(next());
    }
};
// Built on the first call and then shared. Each benchmark binds it before its timed loop, so
// filling the vectors is not measured.
const Data& data() {
    static Data d;
    return d;
}

// The baseline: weights per layer in vectors, the same arithmetic.
struct Plain {
    // Each layer is stored neuron by neuron: the weight from input k to hidden neuron j is w1[j *
    // kIn + k], so neuron 2 starts at index 32.
    std::vector<float> w1 = std::vector<float>(kHidden * kIn), b1 = std::vector<float>(kHidden),
                       w2 = std::vector<float>(kOut * kHidden), b2 = std::vector<float>(kOut);
    std::vector<float> h = std::vector<float>(kHidden), o = std::vector<float>(kOut),
                       dh = std::vector<float>(kHidden), dout = std::vector<float>(kOut);
    Plain() {
        // The values climb from -0.5 in steps of 0.013 to about 0.501, then start again, a cycle
        // of 78. v runs on from layer to layer: after the 512 weights of w1, b1 begins 44 steps
        // into a cycle, near 0.072.
        float v = -0.5f;
        for (auto* layer : {&w1, &b1, &w2, &b2}) {
            for (float& x : *layer) {
                x = v;
                v = v > 0.49f ? -0.5f : v + 0.013f;
            }
        }
    }
    static float sigmoid(float x) { return float(1.0 / (std::exp(double(-x)) + 1.0)); }
    void forward(const float* in) {
        for (uint32_t j = 0; j < kHidden; ++j) {
            // The bias acts as a threshold and is subtracted, which is why train lowers it by the
            // same step that raises the weights.
            float net = -b1[j];
            for (uint32_t k = 0; k < kIn; ++k) net += in[k] * w1[j * kIn + k];
            h[j] = sigmoid(net);
        }
        for (uint32_t j = 0; j < kOut; ++j) {
            float net = -b2[j];
            for (uint32_t k = 0; k < kHidden; ++k) net += h[k] * w2[j * kHidden + k];
            o[j] = sigmoid(net);
        }
    }
    float train(const float* in, const float* t, float rate) {
        forward(in);
        // The error is target minus output, so the steps below are added to the weights. With o =
        // 0.5 and t = 1 the delta is 0.125, and a rate of 0.1 gives a step of 0.0125.
        for (uint32_t j = 0; j < kOut; ++j) dout[j] = o[j] * (1 - o[j]) * (t[j] - o[j]);
        // The hidden deltas need the output weights that produced this output, so they must be
        // computed before w2 is changed below.
        for (uint32_t j = 0; j < kHidden; ++j) {
            float sum = 0;
            for (uint32_t m = 0; m < kOut; ++m) sum += dout[m] * w2[m * kHidden + j];
            dh[j] = sum * h[j] * (1 - h[j]);
        }
        for (uint32_t j = 0; j < kOut; ++j) {
            float v = rate * dout[j];
            b2[j] -= v;
            for (uint32_t k = 0; k < kHidden; ++k) w2[j * kHidden + k] += h[k] * v;
        }
        for (uint32_t j = 0; j < kHidden; ++j) {
            float v = rate * dh[j];
            b1[j] -= v;
            for (uint32_t k = 0; k < kIn; ++k) w1[j * kIn + k] += in[k] * v;
        }
        // A second pass, so that the returned mean squared error is the one after the update. One
        // training step therefore costs two forward passes.
        forward(in);
        float sum = 0;
        for (uint32_t j = 0; j < kOut; ++j) sum += (t[j] - o[j]) * (t[j] - o[j]);
        return sum / kOut;
    }
};

// The caller owns the returned network and must release it. Note the setup's order: outputs come
// before hidden neurons.
GIHCFFBNetwork* makeNetwork() {
    GIHTFFBNetworkSetup setup{kIn, kOut, kHidden, 1};
    GIHCFFBNetwork* net = GIHCFFBNetwork::alloc()->initWithSetup_andActivation(&setup, GIHCSigmoidActivation::activation());
    net->resetWithRandomizer(GIHCGenericRandomizer::randomizerWithSeed(1));
    return net;
}

void Network_Forward(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    GIHCFFBNetwork* net = makeNetwork();
    const Data& d = data();
    float out = 0;
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps after 256 samples, so call 257 reads sample 1 again, at offset 16 of
        // stimuli.
        net->guessWithStimuli_andOutputs(&d.stimuli[(i++ % kSamples) * kIn], &out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    net->release();
    pool->release();
}
BENCHMARK(Network_Forward);

void Plain_Forward(benchmark::State& state) {
    Plain p;
    const Data& d = data();
    size_t i = 0;
    for (auto _ : state) {
        p.forward(&d.stimuli[(i++ % kSamples) * kIn]);
        benchmark::DoNotOptimize(p.o[0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Plain_Forward);

void Network_TrainEpoch(benchmark::State& state) {
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    GIHCFFBNetwork* net = makeNetwork();
    const Data& d = data();
    // The weights are not reset between iterations: each epoch goes on training the network the
    // last one left.
    for (auto _ : state) {
        float sum = 0;
        for (size_t j = 0; j < kSamples; ++j) {
            float e = net->trainWithStimuli_andOutputs_learningRate(&d.stimuli[j * kIn], &d.targets[j * kOut], 0.1f);
            sum += e * e;
        }
        benchmark::DoNotOptimize(sum);
    }
    // One iteration is 256 training steps, so the reported rate counts steps, not epochs.
    state.SetItemsProcessed(state.iterations() * kSamples);
    net->release();
    pool->release();
}
BENCHMARK(Network_TrainEpoch);

void Plain_TrainEpoch(benchmark::State& state) {
    Plain p;
    const Data& d = data();
    for (auto _ : state) {
        float sum = 0;
        for (size_t j = 0; j < kSamples; ++j) {
            float e = p.train(&d.stimuli[j * kIn], &d.targets[j * kOut], 0.1f);
            sum += e * e;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(Plain_TrainEpoch);

}  // namespace
