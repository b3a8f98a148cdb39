#pragma once
// One stream of bytes handed to several consumers at once, each on its own
// thread, through a fixed ring of buffers.
//
// The producer fills a slot and hands it over; every consumer takes every
// slot in order; a slot is filled again only when all consumers are done with
// it. The ring bounds the memory (slot size × slot count) and makes a fast
// producer wait for the slowest consumer.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::app_updates {

class FanOut {
 public:
  // Takes one piece; false stops this consumer for good.
  using Consumer = std::function<bool(std::string_view)>;

  FanOut(std::vector<Consumer> consumers, std::size_t slot_size, std::size_t slot_count);
  // Hands over what is left and waits for the consumers.
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // The free part of the slot being filled, never empty; waits while every
  // slot is in use. Empty once a consumer has stopped.
  std::span<char> space();
  // The first `n` bytes of space() were filled; a full slot is handed over.
  void commit(std::size_t n);
  // Copies `data` in; false once a consumer has stopped.
  bool push(std::string_view data);
  // Hands over the slot being filled and waits until every consumer has
  // taken everything. The index of the first consumer that stopped, if any.
  std::optional<std::size_t> finish();

 private:
  void run(std::size_t index);
  void hand_over();  // under no lock; the current slot goes to the consumers

  std::vector<Consumer> consumers_;
  std::size_t slot_size_;
  std::vector<std::unique_ptr<char[]>> slots_;
  std::vector<std::size_t> lengths_;

  std::mutex mutex_;
  std::condition_variable filled_;  // a slot was handed over, or the end
  std::condition_variable freed_;   // a consumer took a slot, or stopped
  std::size_t handed_ = 0;          // slots handed over so far
  std::vector<std::size_t> taken_;  // per consumer: slots it finished
  std::optional<std::size_t> stopped_;
  bool closed_ = false;

  std::size_t fill_ = 0;  // bytes in the slot being filled (producer only)
  bool finished_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::app_updates
