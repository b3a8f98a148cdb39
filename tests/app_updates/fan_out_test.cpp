// The ring that hands one stream to several consumer threads: every consumer
// sees every byte in order, the producer never runs more than the ring ahead
// of the slowest consumer, and a consumer that stops ends the stream.

#include "app_updates/fan_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::app_updates {
namespace {

std::string sample(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + i / 7);
  return out;
}

TEST(FanOut, EveryConsumerSeesTheWholeStreamInOrder) {
  struct Row {
    std::size_t slot_size, slot_count;
    std::vector<std::size_t> pushes;
  };
  const std::vector<Row> rows = {
      {4, 1, {1, 2, 3, 4, 5, 9}},       // one slot: strictly one piece at a time
      {8, 3, {8, 8, 8}},                // pushes that fill slots exactly
      {1000, 4, {1, 999, 1, 2500, 7}},  // pushes across several slots
      {64, 2, {0, 3}},                  // a last slot that is only partly filled
      {16, 4, {}},                      // nothing at all
  };
  for (const auto& row : rows) {
    std::size_t total = 0;
    for (auto n : row.pushes) total += n;
    const std::string data = sample(total);
    std::vector<std::string> seen(3);
    std::atomic<std::size_t> largest{0};
    std::vector<FanOut::Consumer> consumers;
    for (auto& s : seen) {
      consumers.push_back([&s, &largest](std::string_view piece) {
        if (piece.size() > largest) largest = piece.size();
        s.append(piece);
        return true;
      });
    }
    FanOut fan(std::move(consumers), row.slot_size, row.slot_count);
    std::size_t at = 0;
    for (auto n : row.pushes) {
      ASSERT_TRUE(fan.push(std::string_view(data).substr(at, n)));
      at += n;
    }
    EXPECT_FALSE(fan.finish());
    for (const auto& s : seen) EXPECT_EQ(s, data) << row.slot_size << "x" << row.slot_count;
    EXPECT_LE(largest.load(), row.slot_size);
  }
}

TEST(FanOut, TheProducerWaitsForTheSlowestConsumer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string slow_seen, fast_seen;
  FanOut fan({[&](std::string_view piece) {
                released.wait();
                slow_seen.append(piece);
                return true;
              },
              [&](std::string_view piece) {
                fast_seen.append(piece);
                return true;
              }},
             4, 2);
  const std::string data = sample(100);
  std::atomic<std::size_t> pushed{0};
  std::thread producer([&] {
    for (char c : data) {
      fan.push(std::string_view(&c, 1));
      ++pushed;
    }
    fan.finish();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Both slots handed over; the next byte waits for the slow consumer.
  EXPECT_LE(pushed.load(), 8u);
  release.set_value();
  producer.join();
  EXPECT_EQ(pushed.load(), data.size());
  EXPECT_EQ(slow_seen, data);
  EXPECT_EQ(fast_seen, data);
}

TEST(FanOut, AConsumerThatStopsEndsTheStream) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "refuses");
    std::string others;
    int calls = 0;
    FanOut fan({[&](std::string_view piece) {
                  others.append(piece);
                  return true;
                },
                [&](std::string_view) {
                  if (++calls < 2) return true;
                  if (throws) throw std::runtime_error("disk");
                  return false;
                }},
               8, 2);
    const std::string data = sample(8 * 50);
    bool accepted = true;
    for (std::size_t at = 0; at < data.size() && accepted; at += 8)
      accepted = fan.push(std::string_view(data).substr(at, 8));
    EXPECT_FALSE(accepted);
    EXPECT_EQ(fan.finish(), std::optional<std::size_t>(1));
    EXPECT_EQ(calls, 2);  // nothing more is offered to it
    // The others still got what was handed over before the stop, in order.
    EXPECT_EQ(others, data.substr(0, others.size()));
    EXPECT_GE(others.size(), 16u);
  }
}

}  // namespace
}  // namespace velmora::app_updates
