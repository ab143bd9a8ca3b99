/*
 * Checks the text and byte handling beneath a WebRTC session: SDP offers, ICE candidates, STUN
 * URLs and RTP headers. No connection is made. Faulty offers and candidates are derived from a
 * valid one by replacing a piece of text, so a refusal can be traced to that piece.
 */
#include "desktop/desktop_fixture.h"
#include "desktop/webrtc/ice.h"
#include "desktop/webrtc/offer.h"
#include "desktop/webrtc/rtp_receiver.h"

namespace quillmesh::test {
namespace {

using namespace desktop::webrtc;
using testing::HasSubstr;

TEST(Offers, ThatCannotLeadToAPictureAreRefused) {
  const struct {
    const char *from, *to, *error;
  } cases[] = {
      {"v=0", "hello", "v=0"},
      {"m=", "x=", "no media section"},
      {" 96 104 102", "", "invalid media line"},
      {"a=ice-pwd", "a=other", "ICE credentials"},
      {"a=fingerprint", "a=other", "fingerprint"},
      {"sha-1", "md5", "fingerprint"},
      {"H264", "VP9", "H.264"},
      {"mode=1", "mode=0", "H.264"},
      {"102", "128", "H.264"},
      {"recvonly", "sendonly", "H.264"},
  };
  for (const auto& c : cases) {
    // Every occurrence is replaced, so 102 becomes 128 wherever it stands; 128 does not fit RTP's
    // seven-bit payload type.
    const auto offer = parseOffer(boost::replace_all_copy(kOffer, c.from, c.to));
    ASSERT_FALSE(offer) << c.from;
    EXPECT_THAT(offer.error().message, HasSubstr(c.error));
  }
  EXPECT_FALSE(parseOffer(kOffer + '\0'));
  // 102 comes after 96 and 104 in the offer, so the first format listed is not simply taken.
  EXPECT_EQ(must(parseOffer(boost::replace_all_copy(kOffer, "\r", ""))).h264PayloadType, 102);
}

TEST(Offers, LoseTheCandidatesThatCannotBeUsed) {
  const std::string usable = "a=candidate:1 1 udp 1 10.0.0.1 9 typ host\r\n";
  const std::string others = "a=candidate:1 1 udp 1 a.local 9 typ host\r\na=candidate:0\r\n";
  EXPECT_EQ(must(parseOffer(kOffer + others + usable)).sdp, kOffer + usable);
}

TEST(Candidates, BelongToTheSectionOfTheirMidOrElseTheirIndex) {
  const std::vector<std::string> mids = {"data", "screen"};
  EXPECT_EQ(must(findSection({"", "screen", 0}, mids)), 1);
  EXPECT_EQ(must(findSection({"", "", 1}, mids)), 1);
  EXPECT_EQ(must(findSection({}, mids)), 0);
  // A mid that matches nothing is an error even though index 0 would be valid.
  EXPECT_FALSE(findSection({"", "audio", 0}, mids));
  EXPECT_FALSE(findSection({"", std::nullopt, 2}, mids));
}

TEST(Candidates, AreCheckedAgainstTheGrammar) {
  const std::string fields = "1 1 UDP 2122260223 fd00::1 9 typ host generation 0";
  EXPECT_EQ(must(usableCandidate(fields)), "candidate:" + fields);
  EXPECT_EQ(must(usableCandidate("candidate:" + fields)), "candidate:" + fields);
  // A host name is well formed but yields an empty string: success with nothing to use, unlike the
  // faults below.
  EXPECT_EQ(must(usableCandidate(boost::replace_all_copy(fields, "fd00::1", "a.local"))), "");

  // 4294967296 is 2^32 and 65536 is 2^16, each one past its field's range; dropping " 0" leaves
  // "generation" without a value.
  const std::pair<const char*, const char*> faults[] = {
      {" 1 ", " 0 "},     {"UDP", "sctp"},   {"2122260223", "4294967296"},
      {" 9 ", " 65536 "}, {"typ", "type"},   {"host", "any"},
      {" 0", ""},         {"fd00", "a\r\nb"}};
  for (const auto& [from, to] : faults) {
    EXPECT_FALSE(usableCandidate(boost::replace_all_copy(fields, from, to))) << from;
  }
}

TEST(ICEServers, OnlyStunURLsAreAccepted) {
  EXPECT_THAT(must(parseStunURL("stun:a.test")), testing::FieldsAre("a.test", 3478));
  EXPECT_THAT(must(parseStunURL("STUN:[::1]:99")), testing::FieldsAre("::1", 99));
  for (const char* url : {"", "a.test", "stun:", " stun:a", "stun://a", "stun:a:0", "stun:a:70000",
                          "stun:a?b", "stun:me@a", "stuns:a", "turn:a", "turns:me:secret@a"}) {
    const auto address = parseStunURL(url);
    ASSERT_FALSE(address) << url;
    EXPECT_THAT(address.error().message, Not(HasSubstr("secret")));
  }
}

TEST(RTP, IsRelabelledAndKeepsItsMarker) {
  std::vector<std::uint8_t> packet = {0x80, 0x80 | 96, 0, 1, 0, 0, 0, 2, 9, 9, 9, 9, 42};
  must(relabelRTP(packet, 102, 0x01020304));
  // The marker bit 0x80 survives while 96 becomes 102, and bytes 8 to 11 take the new SSRC in
  // network order.
  EXPECT_THAT(packet, testing::ElementsAre(0x80, 0x80 | 102, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4, 42));
  EXPECT_FALSE(relabelRTP(std::span(packet).first(11), 102, 1));
  // The RTP version sits in the top two bits of the first byte, so zero turns version 2 into
  // version 0.
  packet[0] = 0;
  EXPECT_FALSE(relabelRTP(packet, 102, 1));
}

}  // namespace
}  // namespace quillmesh::test
