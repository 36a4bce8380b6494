// The chat connect's time limit: only a connect still under way can be cut short.
#include "qel_core/irc/connect_limit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* order;  // 'e': the limit's handler runs, 'f': the connect's steps have returned
  bool counts;        // the connect's result is handed out
  bool cut;           // the limit's handler closes the connection
};

TEST(ConnectLimit, ALateExpiryLeavesAFinishedConnectAlone) {
  const Case cases[] = {
      {"f", true, false},   // no expiry at all
      {"fe", true, false},  // expiry queued in the turn the login completed: the client stays open
      {"ef", false, true},  // expiry while under way: a timed-out connect
      {"efe", false, true},
  };
  for (const auto& c : cases) {
    qel_core::irc::ConnectLimit limit;
    bool counts = false, cut = false;
    for (const char step : std::string(c.order)) {
      if (step == 'e') cut = limit.expire() || cut;
      if (step == 'f') counts = limit.finish();
    }
    EXPECT_EQ(counts, c.counts) << c.order;
    EXPECT_EQ(cut, c.cut) << c.order;
  }
}

}  // namespace
