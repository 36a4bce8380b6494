// The pauses before a dropped chat is joined again.
#include "qel_app/worker/chat_link.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

struct PauseCase {
  unsigned drops;
  double jitter;
  std::chrono::milliseconds expected;
};

TEST(ChatRetryPause, GrowsFromTheFirstPauseToTheLongestWithAFifthOfJitter) {
  qel_app::ChannelTaskTimes times;  // 2 s first, a minute at most
  const PauseCase cases[] = {
      {0, 0.0, 2000ms},   {0, 1.0, 2400ms},    {0, -1.0, 1600ms},  // the first retry is moved too
      {1, 0.0, 4000ms},   {2, 0.0, 8000ms},    {3, 0.0, 16000ms},  {4, 0.0, 32000ms},
      {5, 0.0, 60000ms},  {40, 0.0, 60000ms},  {1000, 0.0, 60000ms},  // capped, never overflows
      {1, 1.0, 4800ms},   {1, -1.0, 3200ms},   {3, 0.5, 17600ms},
      {6, -1.0, 48000ms}, {6, 1.0, 60000ms},  // jitter below the cap, never above it
      {2, 7.0, 9600ms},   {2, -7.0, 6400ms},  // a jitter outside -1..1 counts as its bound
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel_app::chat_retry_pause(c.drops, times, c.jitter), c.expected)
        << "drops " << c.drops << " jitter " << c.jitter;
  }
}

TEST(ChatRetryPause, FollowsShortenedTimes) {
  qel_app::ChannelTaskTimes times;
  times.chat_retry_first = 50ms;
  times.chat_retry_max = 300ms;
  EXPECT_EQ(qel_app::chat_retry_pause(0, times, 0.3), 53ms);
  EXPECT_EQ(qel_app::chat_retry_pause(1, times, 0.0), 100ms);
  EXPECT_EQ(qel_app::chat_retry_pause(2, times, 0.0), 200ms);
  EXPECT_EQ(qel_app::chat_retry_pause(3, times, 0.0), 300ms);
}

// Many viewers dropped by one server restart must not all come back in the same instant: two
// clients' first pauses differ as soon as their jitter does.
TEST(ChatRetryPause, FirstPausesOfTwoClientsDiffer) {
  qel_app::ChannelTaskTimes times;
  EXPECT_NE(qel_app::chat_retry_pause(0, times, -0.5), qel_app::chat_retry_pause(0, times, 0.5));
  EXPECT_NE(qel_app::chat_retry_pause(0, times, 0.01), qel_app::chat_retry_pause(0, times, 0.02));
}

}  // namespace
