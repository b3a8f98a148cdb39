/*
 * Plays a WAV clip through PulseAudio. parse_wav_pcm16 walks the RIFF chunks to find the 16-bit
 * PCM format and samples. play_wav then hands the parsed layout to a detached thread, which opens,
 * writes, drains and frees a stream. A shared atomic flag allows one sound at a time and is
 * cleared on every path that ends an attempt. The caller waits on a promise only for the
 * connection result, and for at most connect_limit_.
 */
#include "platform/linux/pulse_sound.hpp"

#include <pulse/error.h>
#include <pulse/sample.h>
#include <pulse/simple.h>

#include <future>
#include <string>
#include <system_error>
#include <thread>

namespace velmora::platform::linux_desktop {

namespace {

// Little-endian, as RIFF stores its numbers; the callers check the bounds first.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

bool tag_is(std::span<const std::uint8_t> b, std::size_t at, const char (&tag)[5]) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (b[at + i] != static_cast<std::uint8_t>(tag[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<WavPcm> parse_wav_pcm16(std::span<const std::uint8_t> wav) {
  // The 12-byte header is "RIFF", a total size that is not checked, and "WAVE"; the chunks start
  // right after it.
  if (wav.size() < 12 || !tag_is(wav, 0, "RIFF") || !tag_is(wav, 8, "WAVE")) return std::nullopt;
  WavPcm out;
  bool have_format = false;
  std::size_t at = 12;
  // Each chunk is an 8-byte header (tag and little-endian length) followed by its body. Chunks
  // other than "fmt " and "data" are skipped.
  while (at + 8 <= wav.size()) {
    const std::uint32_t size = read_u32(wav, at + 4);
    const std::size_t body = at + 8;
    // Written as a subtraction, so a huge length cannot overflow `body + size`.
    if (size > wav.size() - body) return std::nullopt;
    if (tag_is(wav, at, "fmt ")) {
      // Format tag 1 is plain PCM, and the bits per sample sit at offset 14 of the fmt body.
      if (size < 16 || read_u16(wav, body) != 1 || read_u16(wav, body + 14) != 16)
        return std::nullopt;
      out.channels = read_u16(wav, body + 2);
      out.rate = read_u32(wav, body + 4);
      if (out.channels < 1 || out.channels > 2 || out.rate == 0) return std::nullopt;
      have_format = true;
    } else if (tag_is(wav, at, "data")) {
      if (!have_format) return std::nullopt;
      // A trailing partial frame is cut off: with 2 channels, a 1001-byte data chunk gives 1001 -
      // 1001 % 4 = 1000 bytes.
      out.samples = wav.subspan(body, size - size % (2u * out.channels));
      return out;
    }
    // Example: a 7-byte chunk at offset 12 puts the next header at 12 + 8 + 7 + 1 = 28.
    at = body + size + size % 2;  // chunks are padded to an even length
  }
  return std::nullopt;
}

Sound::Outcome PulseSound::play_wav(std::span<const std::uint8_t> wav, std::string* error) {
  auto pcm = parse_wav_pcm16(wav);
  if (!pcm) {
    if (error) *error = "the sound is not 16-bit PCM";
    return Outcome::failed;
  }
  // exchange sets the flag and returns its old value, so only a caller that saw false goes on.
  // From here on, every exit must clear the flag.
  if (playing_->exchange(true)) return Outcome::busy;

  // Shared, so the thread can still set the value after play_wav has returned on a timeout.
  auto connected = std::make_shared<std::promise<std::string>>();
  auto answer = connected->get_future();
  try {
    // The thread holds its own references to the flag and the promise, and never touches this
    // object.
    std::thread([pcm = *pcm, connected, playing = playing_] {
      pa_sample_spec format{PA_SAMPLE_S16LE, pcm.rate, static_cast<std::uint8_t>(pcm.channels)};
      // A short buffer (about 100 ms), so the player is free again soon
      // after the last sample rather than a server-chosen while later.
      pa_buffer_attr buffer;
      buffer.maxlength = static_cast<std::uint32_t>(-1);
      // The target length is 100 ms in bytes: at 44100 Hz, stereo, 16-bit, that is 44100 × 4 × 0.1
      // = 17640 bytes. A value of -1 leaves the other fields to the server.
      buffer.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100'000, &format));
      buffer.prebuf = static_cast<std::uint32_t>(-1);
      buffer.minreq = static_cast<std::uint32_t>(-1);
      buffer.fragsize = static_cast<std::uint32_t>(-1);
      int code = 0;
      pa_simple* stream = pa_simple_new(nullptr, "Velmora", PA_STREAM_PLAYBACK, nullptr, "New mail",
                                        &format, nullptr, &buffer, &code);
      if (!stream) {
        playing->store(false);
        // The flag is cleared before answering, so a caller that retries at once is not told busy.
        connected->set_value(pa_strerror(code));
        return;
      }
      // An empty message means the stream is connected; errors during writing are never reported
      // to the caller.
      connected->set_value("");
      if (pa_simple_write(stream, pcm.samples.data(), pcm.samples.size(), &code) == 0)
        (void)pa_simple_drain(stream, &code);
      pa_simple_free(stream);
      playing->store(false);
    }).detach();
  } catch (const std::system_error& failure) {
    playing_->store(false);
    if (error) *error = failure.what();
    return Outcome::failed;
  }
  // A server that takes longer to answer is left to play (or fail) alone.
  if (answer.wait_for(connect_limit_) != std::future_status::ready) return Outcome::started;
  std::string problem = answer.get();
  if (problem.empty()) return Outcome::started;
  if (error) *error = std::move(problem);
  return Outcome::failed;
}

}  // namespace velmora::platform::linux_desktop
