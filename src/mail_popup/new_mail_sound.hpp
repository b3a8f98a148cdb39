#pragma once
// The program's own new-mail sound: a short chime, a RIFF/WAVE file of mono
// 16-bit PCM at 44,100 samples per second, about 1.85 s, built into the
// program (tools/make_chime.py writes it at build time).

#include <cstdint>
#include <span>

namespace velmora::mail_popup {

extern const std::uint8_t kNewMailSoundBytes[163214];

inline std::span<const std::uint8_t> new_mail_sound() { return kNewMailSoundBytes; }

}  // namespace velmora::mail_popup
