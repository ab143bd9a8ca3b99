/*
 * Runs a bridge against a fake gateway and fetches artifacts from it over HTTP through signed
 * links, checking statuses, headers, error bodies and the number of reads that reach the gateway.
 * `link` signs a target with the token that the bridge is given, and `edited` then changes one
 * parameter, so that a refusal can be traced to one check. The fixture shares an atomic clock with
 * its bridge, which lets expiry be tested without waiting. FakeArtifactFiles answers the reads
 * until a test installs its own answer with `gateway.on`, which has to happen before the request
 * it is meant for.
 */
#include <gmock/gmock.h>

#include <future>
#include <random>

#include "fakes/fake_artifact_files.h"
#include "shared/crypto.h"
#include "shared/text.h"
#include "support/bridge_process.h"
#include "support/bridge_under_test.h"
#include "tasks/artifact_download.h"
#include "tasks/download_urls.h"

namespace quillmesh::test {
namespace {

using namespace std::string_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Serves both as the bearer token of the bridge and as the secret that signs links, so links made
// with the default secret verify.
constexpr char kToken[] = "client-token";
constexpr char kKey[] = "thread-openclaw-artifact";
constexpr char kRun[] = "run-1";
// Has to stay in step with kKey and kRun, which are its second and third segments.
constexpr char kScope[] = "tasks/thread-openclaw-artifact/run-1";
constexpr char kPath[] = "reports/final.md";
// The bridge's clock stands still here unless a test moves it, and a link lives for kDay after it
// was made.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86'400;

shared::SystemTime at(std::int64_t seconds) {
  return shared::SystemTime(std::chrono::seconds(seconds));
}

// The path and query of a link made at `madeAt` under `secret`.
std::string link(std::string_view scope, std::string_view path, std::int64_t madeAt = kNow,
                 std::string_view secret = kToken, std::string_view key = kKey) {
  // The signer takes its secret from the environment map and its time from `madeAt`, so a link can
  // be made in the past or under a foreign secret.
  const tasks::ArtifactDownloadSigner signer(
      shared::Env({{"BRIDGE_AUTH_TOKEN", std::string(secret)}}), [=] { return at(madeAt); });
  const std::string url = signer.openClawArtifactDownloadURL(key, kRun, scope, path);
  // The signer reports failure with an empty URL. Throwing stops the test here, before substr gets
  // a string shorter than the prefix.
  if (url.empty()) throw std::runtime_error("no link made");
  // No public base URL is configured above, so the default one is cut off and the rest can be sent
  // to whatever port the bridge listens on.
  return url.substr(tasks::ArtifactDownloadSigner::kDefaultPublicBaseURL.size());
}

// `target` with the raw value of one parameter replaced, added or (with none) removed.
std::string edited(const std::string& target, std::string_view name,
                   std::optional<std::string_view> raw) {
  // `target` must contain a '?'. The new value goes in as it stands, so callers write their own
  // percent escapes, or broken ones on purpose.
  const std::size_t query = target.find('?');
  std::vector<std::string> pairs;
  bool replaced = false;
  const std::string_view pairsText = std::string_view(target).substr(query + 1);
  for (const std::string_view pair : shared::split(pairsText, '&')) {
    // The '=' is part of the match, so a name that merely begins like another is left alone. The
    // first match is replaced in place and later ones are dropped: with a=1&b=2&a=3, setting a to
    // 9 gives a=9&b=2, and removing a gives b=2.
    if (!pair.starts_with(fmt::format("{}=", name))) {
      pairs.emplace_back(pair);
    } else if (raw && !std::exchange(replaced, true)) {
      pairs.push_back(fmt::format("{}={}", name, *raw));
    }
  }
  if (raw && !replaced) pairs.push_back(fmt::format("{}={}", name, *raw));
  return fmt::format("{}?{}", target.substr(0, query), fmt::join(pairs, "&"));
}

// Tests compare the whole object, so a field that is added to or dropped from the bridge's error
// body fails them.
Json errorEnvelope(int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", code}, {"message", message}}},
          {"type", "res"},    {"ok", false},   {"payload", nullptr},
          {"seq", 0}};
}

// The size is also the seed, so a given size yields the same bytes on every run. One word more
// than size / 8 always covers the size: 12 bytes take 2 words, which hold 16.
std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(size);
  std::vector<std::uint64_t> words(size / 8 + 1);
  std::ranges::generate(words, std::ref(random));
  return std::string(reinterpret_cast<const char*>(words.data()), size);
}

class Downloads : public testing::Test {
 protected:
  // The default initializer of `bridge` has already run when this body does, so the bridge exists
  // before the gateway learns to answer reads. No test sends a request earlier than this.
  Downloads() { files.serveOn(gateway); }

  // The bridge keeps a reference to `now`, which must therefore outlive it. It is atomic because a
  // test may move it while the bridge is running.
  static front::Timings timings(std::atomic<std::int64_t>& now) {
    front::Timings timings;
    timings.tasks.artifactReadRetryPause = 1ms;
    timings.tasks.systemNow = [&now] { return at(now.load()); };
    return timings;
  }

  BridgeUnderTest::Options options(shared::Env::Map env = {}) {
    // try_emplace keeps a value that the caller has set, so a test can override either default.
    env.try_emplace("BRIDGE_AUTH_TOKEN", kToken);
    env.try_emplace("GATEWAY_RPC_URL", gateway.url());
    return {.env = std::move(env), .timings = timings(now)};
  }

  Reply get(const std::string& target, const HeaderList& headers = {}) {
    return bridge->client().request("GET", target, "", headers);
  }
  // Counts the reads since the gateway started, so a test with several steps has to compare
  // against an earlier count.
  std::size_t reads() const { return gateway.requests("quillmesh.artifacts.read").size(); }

  // The order of these members matters. `options` reads `now` and `gateway` to build `bridge`, so
  // they come first, and being destroyed in reverse order they also outlive it.
  std::atomic<std::int64_t> now = kNow;
  FakeGateway gateway;
  FakeArtifactFiles files;
  std::unique_ptr<BridgeUnderTest> bridge = std::make_unique<BridgeUnderTest>(options());
};

// Some cases carry two faults to pin the order of the checks: an expired link with a bad path or
// scope reports the path or scope, and an expired link with a bad signature reports the expiry.
TEST_F(Downloads, RefuseInOrderBeforeAskingTheGateway) {
  const std::string good = link(kScope, kPath);
  // Made a day and 60 seconds ago, so it ran out 60 seconds before kNow.
  const std::string expired = link(kScope, kPath, kNow - kDay - 60);
  // The client sends the token by default; an empty value here takes it away.
  const HeaderList noToken = {{"Authorization", ""}};
  const HeaderList allowed = {{"Origin", "http://localhost:3000"}};
  // Also the answer to a value that is blank once decoded, as "+" becomes a space, and to a
  // relative path that climbs, is absolute, or holds a NUL, a backslash or an empty segment.
  const auto missing = errorEnvelope(-32602, "missing artifact download parameters");
  // A scope of only two segments, such as tasks/k, is too short. An empty scope is not malformed:
  // it gets as far as the signature, which then does not match.
  const auto badScope = errorEnvelope(-32602, "invalid artifact scope");
  // Covers zero, negative, exponent and overflowing values; 99999999999999999999 does not fit in
  // 64 bits. The right expiry with a plus sign in front does parse, but is refused by the
  // signature.
  const auto badExpiry = errorEnvelope(-32602, "invalid artifact download expiry");
  const auto badSignature = errorEnvelope(-32042, "invalid artifact download signature");
  // A null body means that the reply must have none, as for OPTIONS and HEAD.
  const struct {
    std::string method, target;
    HeaderList headers;
    int status;
    Json body;
  } cases[] = {
      {"OPTIONS",
       "/artifacts/openclaw/download?relativePath=..",
       {{"Origin", "https://x.test"}},
       204,
       nullptr},
      {"POST", good, {}, 405, errorEnvelope(-32600, "method not allowed")},
      {"HEAD", good, {}, 405, nullptr},
      {"GET",
       good,
       {{"Origin", "https://evil.test"}},
       403,
       errorEnvelope(-32003, "origin not allowed")},
      {"GET", good, noToken, 401, errorEnvelope(-32001, "missing bearer authorization")},
      {"GET",
       good,
       {{"Authorization", "Bearer other"}},
       401,
       errorEnvelope(-32001, "missing bearer authorization")},
      {"GET", edited(good, "sessionKey", std::nullopt), {}, 400, missing},
      {"GET", edited(good, "runId", "+"), {}, 400, missing},
      {"GET", edited(good, "relativePath", std::nullopt), {}, 400, missing},
      {"GET", edited(good, "expires", ""), {}, 400, missing},
      {"GET", edited(expired, "relativePath", "..%2Fsecret.txt"), {}, 400, missing},
      {"GET", edited(good, "relativePath", "%2Fetc%2Fpasswd"), {}, 400, missing},
      {"GET", edited(good, "relativePath", "a%00b.md"), {}, 400, missing},
      {"GET", edited(good, "relativePath", "reports%5C..%5C..%5Csecret"), {}, 400, missing},
      {"GET", edited(good, "relativePath", "reports//final.md"), {}, 400, missing},
      {"GET", edited(expired, "artifactScope", "..%2Foutside"), {}, 400, badScope},
      {"GET", edited(good, "artifactScope", "tasks%2Fk"), {}, 400, badScope},
      {"GET", edited(good, "artifactScope", "tasks%2Fk%2F..%2Fx"), {}, 400, badScope},
      {"GET", edited(good, "expires", "0"), {}, 400, badExpiry},
      {"GET", edited(good, "expires", "-5"), {}, 400, badExpiry},
      {"GET", edited(good, "expires", "1e12"), {}, 400, badExpiry},
      {"GET", edited(good, "expires", "99999999999999999999"), {}, 400, badExpiry},
      {"GET", expired, {}, 410, errorEnvelope(-32041, "artifact download link expired")},
      {"GET",
       edited(expired, "sig", "bad"),
       {},
       410,
       errorEnvelope(-32041, "artifact download link expired")},
      {"GET", edited(good, "sig", "bad"), {}, 403, badSignature},
      {"GET", edited(good, "relativePath", "reports%2Fother.md"), {}, 403, badSignature},
      {"GET", edited(good, "artifactScope", ""), {}, 403, badSignature},
      {"GET", edited(good, "sessionKey", "thread-openclaw%0A-artifact"), {}, 403, badSignature},
      {"GET", edited(good, "expires", "%2B" + std::to_string(kNow + kDay)), {}, 403, badSignature},
      {"GET", link(kScope, kPath, kNow, "another secret"), {}, 403, badSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Reply reply = bridge->client().request(c.method, c.target, "", c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.body.is_null()) {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(reply.json(), c.body);
      EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
    }
  }
  // A malformed escape, which no client library would send, hides its parameter.
  RawConnection raw(bridge->port());
  // The token is sent without "Bearer " and still passes, since the reply is 400 and not 401.
  raw.send(
      fmt::format("GET {} HTTP/1.1\r\nHost: h\r\nAuthorization: {}\r\nConnection: close\r\n\r\n",
                  edited(good, "sig", "%zz"), kToken));
  EXPECT_THAT(raw.readToEnd(), testing::AllOf(testing::StartsWith("HTTP/1.1 400"),
                                              HasSubstr("missing artifact download parameters")));

  // The CORS headers of an allowed origin stay on a refusal.
  const Reply refused = get(good, {{"Origin", "http://localhost:3000"}, {"Authorization", ""}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.headers.get("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(get(good, allowed).status, 404);  // passes every check; the gateway has no such file
  // Together with the single read this proves that none of the refusals above touched the gateway:
  // only the last request got that far.
  EXPECT_EQ(gateway.connectionsAccepted(), 1u);
  EXPECT_EQ(reads(), 1u);
}

TEST_F(Downloads, ServeTheWholeFileOrOneRange) {
  files.put(kScope, kPath, "final report", "text/markdown");
  const std::string target = link(kScope, kPath);
  const Reply whole = get(target);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "final report");
  const HeaderList expectedHeaders = {{"Accept-Ranges", "bytes"},
                                      {"Content-Type", "text/markdown"},
                                      {"Content-Disposition", "attachment; filename=\"final.md\""},
                                      {"X-Content-Type-Options", "nosniff"},
                                      {"Content-Length", "12"}};
  for (const auto& [name, value] : expectedHeaders) {
    EXPECT_EQ(whole.headers.get(name), value) << name;
  }
  EXPECT_FALSE(whole.headers.has("Content-Range"));
  const auto read = gateway.await("quillmesh.artifacts.read");
  ASSERT_EQ(read.size(), 1u);
  // maxInlineBytes is 64 MiB (64 << 20), the same limit that the bridge applies to what comes
  // back.
  EXPECT_EQ(read[0].params(), json(R"({"sessionKey": "thread-openclaw-artifact", "runId": "run-1",
    "relativePath": "reports/final.md", "maxInlineBytes": 67108864,
    "artifactScope": "tasks/thread-openclaw-artifact/run-1"})"));

  // The file has 12 bytes, so the last position is 11. A suffix counts from the end: -5 starts at
  // 12 - 5 = 7, and -50 is cut to the whole file. An end beyond the file is cut to 11, but a start
  // at 12 or later is refused. Blanks and a plus sign are tolerated, while a list of ranges, a
  // capital in the unit and an empty suffix are not.
  const struct {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=6-", 206, "report", "bytes 6-11/12"},
      {"bytes=-5", 206, "eport", "bytes 7-11/12"},
      {"bytes=-50", 206, "final report", "bytes 0-11/12"},
      {"bytes=0-11", 206, "final report", "bytes 0-11/12"},
      {"bytes=3-999", 206, "al report", "bytes 3-11/12"},
      {" bytes= +2 - 4 ", 206, "nal", "bytes 2-4/12"},
      {"bytes=11-11", 206, "t", "bytes 11-11/12"},
      {"bytes=99-", 416, "", "bytes */12"},
      {"bytes=12-", 416, "", "bytes */12"},
      {"bytes=5-4", 416, "", "bytes */12"},
      {"bytes=0-1,3-4", 416, "", "bytes */12"},
      {"items=0-1", 416, "", "bytes */12"},
      {"Bytes=0-1", 416, "", "bytes */12"},
      {"bytes=-0", 416, "", "bytes */12"},
      {"bytes=4", 416, "", "bytes */12"},
      {"bytes=a-b", 416, "", "bytes */12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply reply = get(target, {{"Range", c.range}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.get("Content-Range"), c.contentRange);
    EXPECT_EQ(reply.headers.get("Accept-Ranges"), "bytes");
    if (c.status == 206) {
      EXPECT_EQ(reply.body, c.body);
      // This is the length of the part, not of the file.
      EXPECT_EQ(reply.headers.get("Content-Length"), std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(reply.json(), errorEnvelope(-32049, "invalid artifact range"));
    }
  }
  // One read for the whole file and 16 for the cases. A refused range costs a read too, as its
  // reply has to state the size, 12.
  EXPECT_EQ(reads(), 1 + std::size(cases));  // every request reads the whole file again
}

TEST_F(Downloads, TakeTheFirstOfRepeatedParametersAndAcceptTheLastSecond) {
  files.put(kScope, "a b+c.md", "first");
  // Made exactly one day ago, so the link expires at kNow, which still counts as valid. The blank
  // and the plus in the name must both survive the query, where a bare plus would mean a blank.
  const std::string target = link(kScope, "a b+c.md", kNow - kDay);
  // Each appended value would cause a refusal if the last one won; expires=1, for example, would
  // give 410.
  const Reply reply = get(target + "&relativePath=other.md&sig=00&expires=1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "first");
  EXPECT_EQ(gateway.await("quillmesh.artifacts.read")[0].params()["relativePath"], "a b+c.md");
  now = kNow + 1;
  EXPECT_EQ(get(target).status, 410);
}

TEST_F(Downloads, CheckWhatTheGatewayReturns) {
  const std::string content = "final report";
  // 12 bytes encode to 16 characters without padding, so dropping one below leaves 15, which is
  // not a multiple of 4.
  const std::string encoded = shared::base64Encode(content);
  const std::string digest = shared::hexEncode(shared::sha256(content));
  const std::string otherDigest = shared::hexEncode(shared::sha256("other"));
  std::string upperDigest = digest;
  std::ranges::transform(upperDigest, upperDigest.begin(), [](char c) { return std::toupper(c); });
  const std::string root = fmt::format("{}/{}", FakeArtifactFiles::kRoot, kScope);
  const Json entry = {{"relativePath", kPath}, {"artifactScope", kScope},
                      {"encoding", "base64"},  {"content", encoded},
                      {"sha256", digest},      {"contentType", "text/x"}};
  // A null in a merge patch removes the key, so the cases use nullptr to leave a field out. Each
  // call patches a fresh copy of the good entry.
  const auto with = [&](Json changes) {
    Json changed = entry;
    changed.merge_patch(changes);
    return changed;
  };
  // An entry counts only if both its path and its scope match the request, otherwise the file is
  // missing. A digest that is too short or not hex does not block the download; only a well-formed
  // one of other content does. The encoding must be exactly "base64", and "_-8=" has a valid
  // length but uses characters outside the standard alphabet.
  const struct {
    std::string name;
    Json payload;
    int status;
    Json error;  // null for a success
    // The cases without a type, or with a line break in it, expect the fallback for this path
    // instead.
    std::string contentType = "text/x";
  } cases[] = {
      {"served", {{"artifacts", {entry}}}, 200, nullptr},
      {"found in a later list",
       {{"artifacts", {"x", {{"relativePath", "a.md"}}}}, {"attachments", {entry}}},
       200,
       nullptr},
      {"absolute under the root",
       {{"remoteWorkingDirectory", root},
        {"files", {with({{"relativePath", nullptr}, {"path", root + "/" + kPath}})}}},
       200,
       nullptr},
      {"line breaks in the base64",
       {{"artifacts",
         {with({{"content", encoded.substr(0, 4) + "\r\n" + encoded.substr(4) + "\n"}})}}},
       200,
       nullptr},
      {"short digest", {{"artifacts", {with({{"sha256", digest.substr(1)}})}}}, 200, nullptr},
      {"digest not hex", {{"artifacts", {with({{"sha256", std::string(64, 'z')}})}}}, 200, nullptr},
      {"upper-case digest", {{"artifacts", {with({{"sha256", " " + upperDigest}})}}}, 200, nullptr},
      {"a header in the type",
       {{"artifacts", {with({{"contentType", "text/x\r\nSet-Cookie: a=b"}})}}},
       200,
       nullptr,
       "text/plain"},
      {"no type", {{"artifacts", {with({{"contentType", nullptr}})}}}, 200, nullptr, "text/plain"},
      {"other path",
       {{"artifacts", {with({{"relativePath", "reports/other.md"}})}}},
       404,
       errorEnvelope(-32044, "artifact_missing")},
      {"other scope",
       {{"artifacts", {with({{"artifactScope", "tasks/k/r"}})}}},
       404,
       errorEnvelope(-32044, "artifact_missing")},
      {"no scope",
       {{"artifacts", {with({{"artifactScope", nullptr}})}}},
       404,
       errorEnvelope(-32044, "artifact_missing")},
      {"not an object", "artifacts", 404, errorEnvelope(-32044, "artifact_missing")},
      {"no encoding",
       {{"artifacts", {with({{"encoding", nullptr}})}}},
       413,
       errorEnvelope(-32046, "artifact content is not inline; maximum download size exceeded")},
      {"encoding in capitals",
       {{"artifacts", {with({{"encoding", "BASE64"}})}}},
       413,
       errorEnvelope(-32046, "artifact content is not inline; maximum download size exceeded")},
      {"no content",
       {{"artifacts", {with({{"content", " "}})}}},
       413,
       errorEnvelope(-32046, "artifact content unavailable")},
      {"wrong length",
       {{"artifacts", {with({{"content", encoded.substr(1)}})}}},
       502,
       errorEnvelope(-32047, "artifact content is not valid base64")},
      {"url alphabet",
       {{"artifacts", {with({{"content", "_-8="}})}}},
       502,
       errorEnvelope(-32047, "artifact content is not valid base64")},
      {"other content",
       {{"artifacts", {with({{"sha256", otherDigest}})}}},
       502,
       errorEnvelope(-32048, "artifact checksum mismatch")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer for each case, so nothing carries over from the one before.
    gateway.on("quillmesh.artifacts.read", FakeGateway::ok(c.payload));
    const Reply reply = get(link(kScope, kPath));
    EXPECT_EQ(reply.status, c.status);
    if (c.error.is_null()) {
      EXPECT_EQ(reply.body, content);
      EXPECT_EQ(reply.headers.get("Content-Type"), c.contentType);
      // The line break in the returned type must not start a header of its own.
      EXPECT_FALSE(reply.headers.has("Set-Cookie"));
    } else {
      EXPECT_EQ(reply.json(), c.error);
    }
  }
}

TEST(DownloadHeaders, OfferASafeFileName) {
  // Only the last path segment is offered. Quotes, backslashes and control characters are dropped,
  // not replaced, so two blanks remain where the backslash stood. A name beyond ASCII gets a
  // second, percent-encoded form, in which é becomes %C3%A9.
  const std::pair<std::string, std::string> cases[] = {
      {"reports/final.md", "attachment; filename=\"final.md\""},
      {"out/my \"best\" \\ file.md", "attachment; filename=\"my best  file.md\""},
      {"tab\there\r\n.txt", "attachment; filename=\"tabhere.txt\""},
      {"r\u00e9sum\u00e9 1.pdf",
       "attachment; filename=\"r\u00e9sum\u00e9 1.pdf\"; "
       "filename*=UTF-8''r%C3%A9sum%C3%A9%201.pdf"},
  };
  for (const auto& [path, disposition] : cases) {
    EXPECT_EQ(tasks::artifactContentDisposition(path), disposition) << path;
  }
}

TEST_F(Downloads, RetryAReadThatFailsButNotAMissingFile) {
  files.put(kScope, kPath, "final report");
  const std::string target = link(kScope, kPath);

  std::atomic<int> attempt = 0;
  gateway.on("quillmesh.artifacts.read", [&](const FakeGateway::Request& request) {
    // Only the first read fails; the second is answered from `files`, which makes two reads for
    // one request.
    if (++attempt == 1)
      return FakeGateway::refuse("OPENCLAW_ARTIFACT_READ_FAILED", "openclaw artifact read failed");
    return files.read(request.params());
  });
  EXPECT_EQ(get(target).body, "final report");
  EXPECT_EQ(reads(), 2u);

  // A missing file is final and takes one read, whether it shows in the error code, in the code of
  // the details or as ENOENT in the message. Any other failure is tried three times before its
  // trimmed message is passed on, with a default text if it is empty.
  const struct {
    FakeGateway::Answer answer;
    int status;
    Json error;
    std::size_t reads;
  } cases[] = {
      {FakeGateway::refuse("ARTIFACT_NOT_FOUND", "artifact not found"), 404,
       errorEnvelope(-32044, "artifact_missing"), 1},
      {FakeGateway::refuse("E", "gone", {{"code", "FILE_NOT_FOUND"}}), 404,
       errorEnvelope(-32044, "artifact_missing"), 1},
      {FakeGateway::refuse("E", " ENOENT: No such file or directory "), 404,
       errorEnvelope(-32044, "artifact_missing"), 1},
      {FakeGateway::refuse("BUSY", " disk busy "), 502, errorEnvelope(-32043, "disk busy"), 3},
      {FakeGateway::refuse("BUSY", ""), 502, errorEnvelope(-32043, "gateway request failed"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.dump());
    // Reads of earlier requests stay on record, so only the difference belongs to this case.
    const std::size_t before = reads();
    gateway.on("quillmesh.artifacts.read", c.answer);
    const Reply reply = get(target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json(), c.error);
    EXPECT_EQ(reads() - before, c.reads);
  }
}

TEST(DownloadsWithoutTheGateway, RetryATimeoutAndReportTheConnectFailure) {
  std::atomic<std::int64_t> now = kNow;
  FakeGateway gateway;
  FakeArtifactFiles files;
  files.put(kScope, kPath, "final report");
  shared::Event never;
  std::atomic<int> attempt = 0;
  gateway.on("quillmesh.artifacts.read", [&](const FakeGateway::Request& request) {
    if (++attempt > 1) return files.read(request.params());
    FakeGateway::Answer held = files.read(request.params());
    // Holds back the first answer until the event is set, which happens only after the bridge has
    // given up on it and tried again.
    held.after = &never;
    return held;
  });
  front::Timings timings;
  // Short, because the first read has to run into this timeout before the retry can start.
  timings.tasks.artifactReadTimeout = 100ms;
  timings.tasks.artifactReadRetryPause = 1ms;
  timings.tasks.systemNow = [&] { return at(now); };
  {
    BridgeUnderTest bridge(
        {.env = {{"BRIDGE_AUTH_TOKEN", kToken}, {"GATEWAY_RPC_URL", gateway.url()}},
         .timings = timings});
    EXPECT_EQ(bridge->request("GET", link(kScope, kPath)).body, "final report");
    EXPECT_EQ(attempt, 2);
  }
  // Releases the held answer while the event still exists: `never` is declared after `gateway` and
  // so destroyed before it.
  never.set();

  // With no gateway URL the bridge cannot connect. The reply then has the code for a connect
  // failure, not the -32043 of a read that the gateway refused.
  BridgeUnderTest unreachable({.env = {{"BRIDGE_AUTH_TOKEN", kToken}}, .timings = timings});
  const Reply reply = unreachable->request("GET", link(kScope, kPath));
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.json()["error"]["code"], -32002);
  EXPECT_THAT(reply.json()["error"]["message"].get<std::string>(),
              testing::StartsWith("GATEWAY_CONNECT_FAILED: "));
}

TEST(DownloadsWithoutTheGateway, WithoutASecretEveryLinkIsRefused) {
  BridgeUnderTest bridge;
  // This bridge gets no clock from the test, so the link is made at the real time. It is then
  // neither expired nor malformed, which leaves the signature as the reason for the refusal.
  const auto now = std::chrono::floor<std::chrono::seconds>(shared::systemNow().time_since_epoch());
  const Reply reply = bridge->request("GET", link(kScope, kPath, now.count()));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.json(), errorEnvelope(-32042, "invalid artifact download signature"));
}

TEST_F(Downloads, RefuseMoreAtOnceThanTheLimit) {
  // Ends the old bridge first, so that two of them are never connected to the gateway at once.
  bridge.reset();
  bridge = std::make_unique<BridgeUnderTest>(options({{"BRIDGE_MAX_ARTIFACT_DOWNLOADS", "1"}}));
  files.put(kScope, kPath, "final report");
  shared::Event release;
  gateway.on("quillmesh.artifacts.read", [&](const FakeGateway::Request& request) {
    FakeGateway::Answer answer = files.read(request.params());
    // Keeps the first download in progress, and with it the only slot, until the test releases it.
    answer.after = &release;
    return answer;
  });
  const std::string target = link(kScope, kPath);
  auto first = std::async(std::launch::async, [&] { return get(target); });
  // Waits until the first read has arrived; without this the second request could win the slot.
  gateway.await("quillmesh.artifacts.read");

  // An ASSERT from here to the release would return early on failure, and the destructor of
  // `first` would then wait for a download that is still held.
  const Reply busy = get(target);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.get("Retry-After"), "1");
  EXPECT_EQ(busy.json(),
            errorEnvelope(-32045, "too many artifact downloads in progress; try again shortly"));
  release.set();
  EXPECT_EQ(first.get().body, "final report");
  // The slot is free again once the first download is done.
  EXPECT_EQ(get(target).status, 200);
}

// Large files take long under the sanitizers.
constexpr shared::Duration kLargeFilePatience = 3min;

TEST_F(Downloads, ServeLargeFilesWholeAndResumed) {
  // 40 MiB is large but still below the limit of 64 MiB.
  const std::string content = randomBytes(40 << 20);
  files.put(kScope, "data/blob.bin", content);
  const std::string target = link(kScope, "data/blob.bin");
  // A client built by hand has to bring its own token.
  Client patient(bridge->client().baseUrl(), {{"Authorization", fmt::format("Bearer {}", kToken)}},
                 kLargeFilePatience);

  const Reply whole = patient.request("GET", target);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.get("Content-Type"), "application/octet-stream");
  // Compared inside EXPECT_TRUE, so a failure does not print 40 MiB of binary data.
  EXPECT_TRUE(whole.body == content);

  // An odd offset, 20971527, so the resumed part does not start on a round block boundary.
  const std::size_t middle = content.size() / 2 + 7;
  const Reply rest =
      patient.request("GET", target, "", {{"Range", fmt::format("bytes={}-", middle)}});
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.headers.get("Content-Range"),
            fmt::format("bytes {}-{}/{}", middle, content.size() - 1, content.size()));
  // Joining both parts shows that no byte is lost or repeated at the seam.
  EXPECT_TRUE(content.substr(0, middle) + rest.body == content);
}

TEST_F(Downloads, RefuseAFileAboveTheLimit) {
  // One byte beyond the largest file that is served, which a gateway should not have sent.
  const Json huge = {{"relativePath", "data/huge.bin"},
                     {"artifactScope", kScope},
                     {"encoding", "base64"},
                     {"content", shared::base64Encode(std::string((64 << 20) + 1, 'x'))}};
  // Answers directly instead of through `files`, so the gateway ignores the maximum that the
  // bridge asks for.
  gateway.on("quillmesh.artifacts.read", FakeGateway::ok({{"artifacts", {huge}}}));
  Client patient(bridge->client().baseUrl(), {{"Authorization", fmt::format("Bearer {}", kToken)}},
                 kLargeFilePatience);
  EXPECT_EQ(patient.request("GET", link(kScope, "data/huge.bin")).json(),
            errorEnvelope(-32046, "artifact exceeds maximum download size"));
}

TEST_F(Downloads, CurlResumesADownload) {
  const std::string content = randomBytes(3 << 20);
  files.put(kScope, "data/blob.bin", content);
  const TempDir directory;
  // The first 1234567 bytes stand for a download that broke off.
  const std::filesystem::path file = directory.write("blob.bin", content.substr(0, 1234567));
  const std::string url =
      fmt::format("http://127.0.0.1:{}{}", bridge->port(), link(kScope, "data/blob.bin"));

  // "-C -" makes curl take the offset from the size of the output file and ask for bytes=1234567-.
  // With --fail an HTTP error gives a non-zero exit code.
  Program curl({"curl", "--silent", "--show-error", "--fail", "-C", "-", "-H",
                fmt::format("Authorization: Bearer {}", kToken), "-o", file.string(), url});
  EXPECT_EQ(curl.wait(), 0) << curl.output();
  // curl appends to what is there, so the file is only right if the range began at exactly the
  // requested byte.
  EXPECT_TRUE(readFile(file) == content);
  EXPECT_THAT(gateway.requests("quillmesh.artifacts.read"), testing::SizeIs(1));
}

}  // namespace
}  // namespace quillmesh::test
