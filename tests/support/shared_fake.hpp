// A test suite whose tests share one fake service: starting the fake (a Node process with its
// own test CA) once per suite keeps the suites quick. Each fixture still resets what it scripts
// in its own SetUp.
#pragma once

#include <gtest/gtest.h>

#include "fake_service.hpp"

namespace qel_test {

class SharedFakeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fake_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  static inline FakeService* fake_ = nullptr;
};

}  // namespace qel_test
