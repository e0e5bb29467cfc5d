#pragma once

// Voice conversion: audio (MP3 or anything ffmpeg reads) to the platform's SILK voice format,
// with main/ffmpeg (24000 Hz mono 16-bit PCM) and main/silk_v3_encoder under the run directory.
// Without main/ffmpeg, an ffmpeg on the PATH is used, and a blue line names it.
//
// Any thread; blocks the calling thread while the tools run, at most `limit` for each.

#include <chrono>
#include <string>

#include "openapi/convention.h"

namespace ruda::openapi {

inline constexpr std::chrono::milliseconds kVoiceToolLimit{60000};

// The SILK bytes of audio. With a tool missing: the red line "×缺少语音编码支持库，语音发送失败×"
// and audio unchanged. A tool that fails, hangs past the limit or writes nothing gives an empty
// result. Scratch files live in a private folder (mode 0700) removed before returning.
std::string ConvertVoice(const Services& services, const CallContext& context, std::string audio,
                         std::chrono::milliseconds limit = kVoiceToolLimit);

}  // namespace ruda::openapi
