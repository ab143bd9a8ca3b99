// The command lines that grab a display, encode it as H.264 and send it as RTP to a loopback port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/display.h"
#include "shared/process.h"

namespace quillmesh::desktop {

inline constexpr std::uint16_t DefaultRTPPort = 5004;

// Numbers of 0 or less stand for the defaults. GStreamer sends the screen at its own size and 30
// frames a second, whatever Width, Height and FPS say.
struct PipelineConfig {
  std::string Display;
  std::int64_t Port = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t FPS = 0;
  std::int64_t Bitrate = 0;  // in kbit/s
  bool UseGPU = false;
  std::string ToolType;            // "auto" or empty, "gstreamer", "ffmpeg"
  std::optional<Geometry> Screen;  // the display's size, when it could be measured
};

std::uint16_t normalizeRTPPort(std::int64_t port);

// The program and arguments for `config`, with the defaults applied and the numbers brought into
// the encoders' ranges. An automatic choice searches the PATH of `env`. Blocking.
shared::Result<shared::Command> resolvePipeline(PipelineConfig config, const shared::Env& env);

}  // namespace quillmesh::desktop
