// A test suite whose tests share one fake service: starting the fake (a Node process with its
// own test CA) once per suite keeps the suites quick. The fake is reset before each test (its
// routes, its log and every module's state), so no test sees what an earlier one scripted.
#pragma once

#include <gtest/gtest.h>

#include "fake_service.hpp"

namespace qel_test {

class SharedFakeTest : public ::testing::Test {
protected:
  // The suite's fake is up before any of its tests is made, so each test's fixture resets it
  // before its own SetUp can script anything.
  SharedFakeTest() { fake_->reset(); }

  static void SetUpTestSuite() { fake_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  static inline FakeService* fake_ = nullptr;
};

}  // namespace qel_test
