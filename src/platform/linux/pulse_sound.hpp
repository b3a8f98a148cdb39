#pragma once
// Sound through the PulseAudio client library (which PipeWire's pulse server
// also speaks). Each sound plays on a thread of its own; play_wav waits only
// until the stream is connected (or has failed), at most `connect_limit`, so
// the caller learns of a missing sound server without waiting for the sound.
// One sound at a time: a second one while the first plays answers `busy`.

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/services.hpp"

namespace velmora::platform::linux_desktop {

class PulseSound : public Sound {
 public:
  explicit PulseSound(std::chrono::milliseconds connect_limit = std::chrono::seconds(2))
      : connect_limit_(connect_limit) {}
  Outcome play_wav(std::span<const std::uint8_t> wav, std::string* error) override;

 private:
  std::chrono::milliseconds connect_limit_;
  // Shared with the playing thread, which may outlive a call.
  std::shared_ptr<std::atomic<bool>> playing_ = std::make_shared<std::atomic<bool>>(false);
};

// The PCM layout of a RIFF/WAVE file, and where its samples are.
struct WavPcm {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::span<const std::uint8_t> samples;
};
// Only 16-bit PCM with 1 or 2 channels is accepted.
std::optional<WavPcm> parse_wav_pcm16(std::span<const std::uint8_t> wav);

}  // namespace velmora::platform::linux_desktop
