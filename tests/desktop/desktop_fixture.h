#pragma once

#include <gmock/gmock.h>

#include <boost/algorithm/string/replace.hpp>

#include "desktop/host.h"
#include "shared/text.h"
#include "support/support.h"

namespace quillmesh::test {

// A PATH of stand-ins for xdotool and the capture tools, which record how they were run. Only
// display :7 answers, as 1920x1080, unless the file "geometry" holds a script that does otherwise.
class FakeTools {
 public:
  FakeTools() {
    directory_.write("geometry", R"([ "$DISPLAY" = :7 ] && echo 1920 1080)");
    install("xdotool", R"([ "$1" = - ] || { . "$here/geometry"; exit; }
                          echo $$ >> "$here/injectors"
                          exec /bin/cat >> "$here/input")");
    for (const char* tool : {"gst-launch-1.0", "ffmpeg"}) {
      install(tool, R"(/usr/bin/env > "$here/env"; echo $$ >> "$here/captures"
                       exec /bin/sleep 300)");
    }
  }

  void install(const std::string& tool, std::string_view body) const {
    directory_.script(tool, fmt::format("#!/bin/sh\nhere={0}\necho \"$@\" >> {0}/{1}.args\n{2}\n",
                                        path(), tool, body));
  }
  void remove(std::string_view tool) const { std::filesystem::remove(directory_.path() / tool); }
  void setGeometry(std::string_view script) const { directory_.write("geometry", script); }

  std::string path() const { return directory_.path(); }

  // The lines of "input", "env", "<tool>.args" and so on, once there are at least `count`.
  std::vector<std::string> lines(std::string_view file, std::size_t count = 0) const {
    std::vector<std::string> all;
    waitFor([&] {
      all = shared::splitTrimmed(readFile(directory_.path() / file), '\n');
      return all.size() >= count;
    });
    return all;
  }

  // The id of the index-th of the "injectors" or "captures", once it runs.
  pid_t pid(std::string_view file, std::size_t index = 0) const {
    return std::stoi(lines(file, index + 1).at(index));
  }

 private:
  TempDir directory_;
};

// A desktop::Host whose programs are FakeTools.
class WithFakeTools : public testing::Test {
 protected:
  void TearDown() override { runtime.stop(); }

  LogCapture logs;
  FakeTools tools;
  shared::Runtime runtime{2};
  desktop::Host host{runtime, shared::Env(shared::Env::Map{{"PATH", tools.path()}}), {}};
};

// For tests that use the RTP port, ICE or an X server. The whole program moves into a network of
// its own before its first test; where the system forbids that, these are skipped.
class InPrivateNetwork : public testing::Test {
 protected:
  void SetUp() override;
};

// The least that the bridge answers: a data channel, and then VP8 and H.264 in two modes.
inline const std::string kOffer = [] {
  const std::string transport =
      "c=IN IP4 0.0.0.0\r\na=ice-ufrag:user\r\na=ice-pwd:0123456789abcdef01234567\r\n"
      "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
      "a=setup:actpass\r\n";
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE data screen\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" +
         transport +
         "a=mid:data\r\na=sctp-port:5000\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 104 102\r\n" +
         transport +
         "a=mid:screen\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n"
         "a=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=0;profile-level-id=42e01f\r\n"
         "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
}();

}  // namespace quillmesh::test
