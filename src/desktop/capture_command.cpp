#include "desktop/capture_command.h"

#include "shared/text.h"

namespace quillmesh::desktop {
namespace {

using shared::Command;
using shared::fail;
using shared::Result;

constexpr char kGStreamer[] = "gst-launch-1.0";
constexpr char kFFmpeg[] = "ffmpeg";

struct Range {
  std::int64_t low, fallback, high;

  std::int64_t fit(std::int64_t value) const {
    return value <= 0 ? fallback : std::clamp(value, low, high);
  }
};
constexpr Range kPort{1, DefaultRTPPort, UINT16_MAX};
constexpr Range kWidth{16, Geometry().width, 7680};
constexpr Range kHeight{16, Geometry().height, 4320};
constexpr Range kFPS{1, 30, 120};
constexpr Range kBitrate{1, 2000, 100'000};

void applyDefaults(PipelineConfig& config) {
  config.Port = normalizeRTPPort(config.Port);
  // 4:2:0 needs even sizes.
  config.Width = kWidth.fit(config.Width) / 2 * 2;
  config.Height = kHeight.fit(config.Height) / 2 * 2;
  config.FPS = kFPS.fit(config.FPS);
  config.Bitrate = kBitrate.fit(config.Bitrate);
}

bool hasExecutable(std::string_view name, const shared::Env& env) {
  return shared::findExecutable(name, env).has_value();
}

// Both tools are held to 4:2:0 and a key frame every 30 frames. Left alone they keep the screen's
// 4:4:4, which few receivers decode, and a receiver that joins waits seconds for its first picture.

Result<Command> buildGStreamer(const PipelineConfig& config) {
  // The tool joins its arguments and parses them as one text.
  if (config.Display.find_first_of(" \t\n\v\f\r") != std::string::npos) {
    return fail("the display name {} contains white space", shared::quote(config.Display));
  }
  const std::string encoder =
      config.UseGPU
          ? fmt::format("nvh264enc bitrate={} preset=low-latency gop-size=30", config.Bitrate)
          : fmt::format("x264enc speed-preset=ultrafast tune=zerolatency bitrate={} key-int-max=30",
                        config.Bitrate);
  const std::string line = fmt::format(
      "-v ximagesrc display-name={} ! video/x-raw,framerate=30/1 ! videoconvert ! "
      "video/x-raw,format=I420 ! {} ! rtph264pay config-interval=1 pt=96 ! "
      "udpsink host=127.0.0.1 port={} sync=false async=false",
      config.Display, encoder, config.Port);
  return Command{.program = kGStreamer, .args = shared::splitTrimmed(line, ' ')};
}

// The whole screen is grabbed and then scaled, since pointer positions are fractions of all of it.
Command buildFFmpeg(const PipelineConfig& config) {
  Command command{.program = kFFmpeg};
  const auto option = [&](std::string name, std::string value) {
    command.args.insert(command.args.end(), {std::move(name), std::move(value)});
  };
  option("-f", "x11grab");
  option("-draw_mouse", "1");
  option("-framerate", std::to_string(config.FPS));
  if (config.Screen) {
    option("-video_size", fmt::format("{}x{}", config.Screen->width, config.Screen->height));
  }
  option("-i", config.Display);
  option("-vf", fmt::format("scale={}:{}", config.Width, config.Height));
  option("-pix_fmt", "yuv420p");
  option("-c:v", config.UseGPU ? "h264_nvenc" : "libx264");
  option("-preset", config.UseGPU ? "llhp" : "ultrafast");
  // NVENC names its lowest latency "ull" and refuses the word that libx264 takes.
  option("-tune", config.UseGPU ? "ull" : "zerolatency");
  option("-g", "30");
  option("-b:v", fmt::format("{}k", config.Bitrate));
  option("-maxrate", fmt::format("{}k", config.Bitrate));
  option("-bufsize", fmt::format("{}k", 2 * config.Bitrate));
  option("-f", "rtp");
  command.args.push_back(fmt::format("rtp://127.0.0.1:{}", config.Port));
  return command;
}

}  // namespace

std::uint16_t normalizeRTPPort(std::int64_t port) { return kPort.fit(port); }

Result<Command> resolvePipeline(PipelineConfig config, const shared::Env& env) {
  applyDefaults(config);
  if (config.ToolType == "gstreamer") return buildGStreamer(config);
  if (config.ToolType == "ffmpeg") return buildFFmpeg(config);
  if (!config.ToolType.empty() && config.ToolType != "auto") {
    return fail("unsupported capture tool type: {}", config.ToolType);
  }
  if (hasExecutable(kGStreamer, env)) return buildGStreamer(config);
  if (hasExecutable(kFFmpeg, env)) return buildFFmpeg(config);
  return fail("neither GStreamer (gst-launch-1.0) nor FFmpeg was found in PATH");
}

}  // namespace quillmesh::desktop
