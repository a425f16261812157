// Test main: every test runs with a release pool on the main thread, drained after the test.
#include <gtest/gtest.h>

#include "bux/release_pool.h"

namespace {

class PoolDrainer : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (BUXCAutoreleasePool* pool = BUXCAutoreleasePool::localPool()) pool->sink();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    ::testing::UnitTest::GetInstance()->listeners().Append(new PoolDrainer());
    int result = RUN_ALL_TESTS();
    if (pool) pool->release();
    return result;
}
