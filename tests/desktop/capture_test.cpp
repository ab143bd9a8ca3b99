#include <fstream>

#include "desktop/desktop_fixture.h"
#include "desktop/pipeline_manager.h"
#include "shared/run_command.h"

namespace quillmesh::test {
namespace {

using namespace desktop;
using testing::AllOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

class Capture : public WithFakeTools {
 protected:
  // The arguments joined by blanks, or the error.
  std::string commandLine(const PipelineConfig& config) {
    const auto command = resolvePipeline(config, host.env);
    if (!command) return command.error().message;
    return fmt::format("{} {}", command->program, fmt::join(command->args, " "));
  }
};

TEST_F(Capture, CommandLines) {
  EXPECT_EQ(commandLine({.Display = ":1", .Width = 640, .FPS = 5}),
            "gst-launch-1.0 -v ximagesrc display-name=:1 ! video/x-raw,framerate=30/1 ! "
            "videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast "
            "tune=zerolatency bitrate=2000 key-int-max=30 ! rtph264pay config-interval=1 pt=96 ! "
            "udpsink host=127.0.0.1 port=5004 sync=false async=false");
  EXPECT_THAT(commandLine({.Display = ":1", .Bitrate = 900, .UseGPU = true}),
              HasSubstr("! nvh264enc bitrate=900 preset=low-latency gop-size=30 !"));
  EXPECT_EQ(commandLine({":1", 6000, 1920, 1080, 25, 2500, false, "ffmpeg", Geometry{800, 600}}),
            "ffmpeg -f x11grab -draw_mouse 1 -framerate 25 -video_size 800x600 -i :1 "
            "-vf scale=1920:1080 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -tune zerolatency "
            "-g 30 -b:v 2500k -maxrate 2500k -bufsize 5000k -f rtp rtp://127.0.0.1:6000");
  EXPECT_THAT(
      commandLine({":1", 0, INT64_MAX, 1, INT64_MAX, INT64_MAX, true, "ffmpeg"}),
      AllOf(HasSubstr("-framerate 120 -i :1 -vf scale=7680:16 "),
            HasSubstr("-c:v h264_nvenc -preset llhp -tune ull"), HasSubstr("-bufsize 200000k")));
}

// The arguments as the real tool takes them, with a test picture in place of the screen and no
// output in place of RTP. Without an NVIDIA device the encoder fails only after taking its options.
TEST_F(Capture, TheRealFFmpegTakesTheArguments) {
  const shared::Env system(shared::Env::Map{{"PATH", "/usr/bin:/bin"}});
  const std::optional<std::string> ffmpeg = shared::findExecutable("ffmpeg", system);
  ASSERT_TRUE(ffmpeg);
  for (const bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "h264_nvenc" : "libx264");
    auto args = must(resolvePipeline({":1", 0, 320, 240, 10, 500, gpu, "ffmpeg"}, host.env)).args;
    args.erase(args.begin(), std::ranges::find(args, "-i") + 2);
    args.erase(args.end() - 3, args.end());
    args.insert(args.begin(), {"-c", R"("$0" "$@" 2>&1; echo "exit $?")", *ffmpeg, "-f", "lavfi",
                               "-i", "testsrc=size=640x480:rate=10"});
    args.insert(args.end(), {"-frames:v", "5", "-f", "null", "-"});
    const std::string output = must(runtime.blockOn(
        shared::runCommand(runtime, {"sh", args, system}, "", {kPatience, 1 << 20})));
    EXPECT_THAT(output, Not(HasSubstr("Error setting option")));
    if (!gpu) {
      EXPECT_THAT(output, EndsWith("exit 0\n"));
    }
  }
}

TEST_F(Capture, ChoiceOfTool) {
  EXPECT_EQ(commandLine({.ToolType = "GStreamer"}), "unsupported capture tool type: GStreamer");
  EXPECT_THAT(commandLine({.Display = ":1\t!\tfilesink"}), HasSubstr("white space"));
  tools.remove("gst-launch-1.0");
  EXPECT_THAT(commandLine({.ToolType = "auto"}), StartsWith("ffmpeg "));
  EXPECT_THAT(PipelineManager(host).Start({.ToolType = "gstreamer"}).error().message,
              StartsWith("failed to start pipeline process: "));
}

TEST_F(Capture, StopKillsAndReapsTheOneProcess) {
  PipelineManager pipeline(host);
  must(pipeline.Start({}));
  const pid_t pid = tools.pid("captures");
  EXPECT_EQ(pipeline.Start({}).error().message, "pipeline is already running");
  pipeline.Stop();
  EXPECT_TRUE(processEnded(pid));
  EXPECT_TRUE(logs.await("Capture pipeline exited with error: signal: killed"));
}

TEST_F(Capture, AProcessThatEndsInItsFirstMomentsHasFailed) {
  for (const int status : {3, 0}) {
    tools.install("gst-launch-1.0", fmt::format("exit {}", status));
    PipelineManager pipeline(host);
    must(pipeline.Start({}));
    EXPECT_EQ(pipeline.Confirm(kPatience).error().message,
              fmt::format("the capture process ended: exit status {}", status));
  }
  EXPECT_TRUE(PipelineManager(host).Confirm(kPatience));
}

TEST_F(Capture, AProcessThatEndsByItselfLaterIsOnlyLogged) {
  tools.install("gst-launch-1.0", R"(until [ -e "$here/end" ]; do /bin/sleep 0.01; done; exit 0)");
  PipelineManager pipeline(host);
  must(pipeline.Start({}));
  EXPECT_TRUE(pipeline.Confirm(0s));
  std::ofstream(std::filesystem::path(tools.path()) / "end");
  EXPECT_TRUE(logs.await("Capture pipeline stopped cleanly"));
  EXPECT_FALSE(pipeline.IsRunning());
  pipeline.Stop();
  EXPECT_THAT(logs.matching("Stopping capture pipeline"), testing::IsEmpty());
}

}  // namespace
}  // namespace quillmesh::test
