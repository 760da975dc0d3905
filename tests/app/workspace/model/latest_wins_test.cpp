// Background work where the newest request wins.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

#include "app/workspace/model/LatestWins.h"
#include "tests/fixtures/app/qt_app.h"

namespace {

TEST(LatestWins, OnlyTheNewestResultArrives) {
    testkit::ensure_qt_app();
    LatestWins work;
    std::atomic<bool> gate{false};
    std::vector<int> delivered;
    // The first request blocks the worker until the others are queued behind it.
    work.run<int>(
        [&] {
            while (!gate.load()) std::this_thread::yield();
            return 1;
        },
        [&](int v) { delivered.push_back(v); });
    for (int i = 2; i <= 5; ++i)
        work.run<int>([i] { return i; }, [&](int v) { delivered.push_back(v); });
    gate = true;
    ASSERT_TRUE(testkit::wait_until([&] { return !work.busy(); }));
    EXPECT_EQ(delivered, std::vector<int>{5});

    // A drop forgets what is still on its way.
    gate = false;
    work.run<int>(
        [&] {
            while (!gate.load()) std::this_thread::yield();
            return 6;
        },
        [&](int v) { delivered.push_back(v); });
    work.drop();
    gate = true;
    ASSERT_TRUE(testkit::wait_until([&] { return !work.busy(); }));
    EXPECT_EQ(delivered, std::vector<int>{5});
}

}  // namespace
