/*
 * Pins down how download links are built, signed, verified and written into a result's file lists.
 * Each signer reads its settings from a map and its time from a fixed clock, so a link comes out
 * the same on each run and can be compared as a literal, signature included. Fields are normalised
 * and checked before a link is made, and a refusal shows as an empty string, not as an error.
 * Verification takes the same fields again, plus the expiry and signature as text. One test starts
 * whole bridges instead, to read what they log.
 */
#include "tasks/download_urls.h"

#include <gmock/gmock.h>

#include "support/bridge_under_test.h"
#include "support/support.h"

namespace quillmesh::test {
namespace {

using namespace std::string_literals;
using tasks::ArtifactDownloadSigner;

// Links expire 86,400 seconds (24 hours) after this moment: 1,800,000,000 + 86,400 gives the
// 1800086400 in the expected links. Moving it breaks the literal links below.
const shared::SystemTime kNow{std::chrono::seconds(1'800'000'000)};
constexpr char kKey[] = "thread-openclaw-artifact";
constexpr char kScope[] = "tasks/thread-openclaw-artifact/run-1";

// Two signers made from the same map give the same links, because the clock is pinned as well. The
// decorate test relies on this to work out its expected links with a separate signer.
ArtifactDownloadSigner signer(shared::Env::Map env) {
  return ArtifactDownloadSigner(shared::Env(std::move(env)), [] { return kNow; });
}

TEST(DownloadUrls, AreWrittenExactly) {
  // Neither public URL variable is set, so the default base applies. The spaces round the run id
  // are trimmed, the query members stand in alphabetical order, and sig follows them at the end.
  EXPECT_EQ(signer({{"BRIDGE_AUTH_TOKEN", "client-token"}})
                .openClawArtifactDownloadURL(kKey, " run-1 ", kScope, "reports/final.md"),
            "https://bridge.quillmesh.example/artifacts/openclaw/download"
            "?artifactScope=tasks%2Fthread-openclaw-artifact%2Frun-1&expires=1800086400"
            "&relativePath=reports%2Ffinal.md&runId=run-1&sessionKey=thread-openclaw-artifact"
            "&sig=79db0f596f3c3d7471bca6931b9bc53e35cfff865230144139a00f7d44906e58");

  // The first secret set wins, values are form-encoded, and an empty scope is signed as empty.
  const auto withSecrets = signer({{"QUILLMESH_ARTIFACT_DOWNLOAD_SIGNING_SECRET", " s1 "},
                                   {"BRIDGE_ARTIFACT_SIGNING_SECRET", "s2"},
                                   {"BRIDGE_AUTH_TOKEN", "t"},
                                   {"QUILLMESH_BRIDGE_PUBLIC_URL", "https://files.test:8443/b/"},
                                   {"BRIDGE_PUBLIC_URL", "https://other.test"}});
  // The auth token is set here too, but a dedicated signing secret takes precedence, so the signer
  // does not count as sharing the client's token.
  EXPECT_FALSE(withSecrets.signsWithSharedAuthToken());
  // Traces the path through normalising and encoding: the outer spaces go, the backslash becomes a
  // slash and then %2F, inner spaces become +, the n with tilde becomes its two UTF-8 bytes
  // %C3%B1, and ~ stays as it is. The base keeps its port and its path /b but loses the trailing
  // slash.
  EXPECT_EQ(withSecrets.openClawArtifactDownloadURL("agent:main:main", "run 7", " ",
                                                    " my report (v2)\\\u00f1~.md "),
            "https://files.test:8443/b/artifacts/openclaw/download"
            "?artifactScope=&expires=1800086400&relativePath=my+report+%28v2%29%2F%C3%B1~.md"
            "&runId=run+7&sessionKey=agent%3Amain%3Amain"
            "&sig=60e0a9ffd25f0dc0afb5cd91f384ee2bb44cae4f272c82eb519658d525a937bc");
}

TEST(DownloadUrls, TakeTheSchemeHostAndPathOfTheBase) {
  // A base without a scheme gets https. Trailing slashes, query and fragment are dropped, while
  // user info, port and a doubled leading slash stay. An empty prefix means that no link is made
  // from that base.
  const std::pair<std::string, std::string> cases[] = {
      {"bridge.test", "https://bridge.test/artifacts/openclaw/download?"},
      {"http://u:p@bridge.test:81//x//?q=1#f",
       "http://u:p@bridge.test:81//x/artifacts/openclaw/download?"},
      {"https://bridge.test", "https://bridge.test/artifacts/openclaw/download?"},
      {"https://", ""},
      {"file:///tmp", ""},
      {"://bridge.test", ""},
      {"https://bad host/", ""},
      {"https://1.2.3.4x:80/", ""},
  };
  for (const auto& [base, prefix] : cases) {
    const std::string url = signer({{"BRIDGE_PUBLIC_URL", base}, {"BRIDGE_AUTH_TOKEN", "t"}})
                                .openClawArtifactDownloadURL("k", "r", "", "a.md");
    // For an empty link find returns npos, and npos + 1 wraps to 0, so the prefix is empty too and
    // one comparison serves both kinds of case.
    EXPECT_EQ(url.substr(0, url.find('?') + 1), prefix) << base;
  }
}

TEST(DownloadUrls, AreMadeOnlyForSafeFields) {
  // Reduces a link to whether it was made at all. The secret is fixed, so a false result comes
  // from the fields.
  const auto made = [](std::string key, std::string run, std::string scope, std::string path) {
    return !signer({{"BRIDGE_ARTIFACT_SIGNING_SECRET", "s"}})
                .openClawArtifactDownloadURL(key, run, scope, path)
                .empty();
  };
  EXPECT_TRUE(made("k", "r", "", "a.md"));
  EXPECT_TRUE(made("k", "r", "tasks/k/r", "dir\\a.md"));
  // A secret of blanks counts as no secret.
  EXPECT_FALSE(signer({{"BRIDGE_AUTH_TOKEN", " "}}).hasSigningSecret());

  // A scope that is not empty must be exactly the lower-case word tasks and two non-empty
  // segments, with no slash at either end. So tasks/k is too short and tasks/k/r/x too long.
  for (const std::string scope : {"../outside", "tasks/k", "tasks/k/r/x", "Tasks/k/r", "/tasks/k/r",
                                  "tasks//r", "tasks/k/r/"}) {
    EXPECT_FALSE(made("k", "r", scope, "a.md")) << scope;
  }
  // The s suffix matters for the path with a zero byte: as a plain literal it would be cut to "a",
  // which is a valid path. Backslashes are read as slashes, so "..\\x" is refused as a parent
  // path.
  for (const std::string& path :
       {"../secret.txt"s, "a/./b"s, "/etc/passwd"s, "a//b"s, "a/"s, "a\0b"s, "..\\x"s, ""s, " "s}) {
    EXPECT_FALSE(made("k", "r", "", path)) << path;
  }
  // A line feed would let one field pose as two; other control characters go the same way.
  for (const std::string bad : {"a\nb", "a\rb", "a\tb", "a\x7f"}) {
    EXPECT_FALSE(made(bad, "r", "", "a.md")) << bad;
    EXPECT_FALSE(made("k", bad, "", "a.md")) << bad;
    // The bad text is put in the last segment, so the scope has the right shape otherwise and the
    // control character alone gets it refused.
    EXPECT_FALSE(made("k", "r", "tasks/k/" + bad, "a.md")) << bad;
    EXPECT_FALSE(made("k", "r", "", bad)) << bad;
  }
  // Key and run id are required, unlike the scope, which may be empty.
  EXPECT_FALSE(made(" ", "r", "", "a.md"));
  EXPECT_FALSE(made("k", "", "", "a.md"));
}

TEST(DownloadUrls, WithoutASecretNothingIsMadeOrVerified) {
  const auto none = signer({{"BRIDGE_PUBLIC_URL", "https://bridge.test"}});
  EXPECT_FALSE(none.hasSigningSecret());
  EXPECT_EQ(none.openClawArtifactDownloadURL("k", "r", "", "a.md"), "");
  // Without a secret even an empty signature must not pass as a match.
  EXPECT_FALSE(none.validOpenClawArtifactDownloadSignature("k", "r", "", "a.md", "1", ""));

  // The extra braces make the value a list holding one object; with fewer it would be the object
  // itself, which is not decorated.
  Json result = {{"artifacts", {{{"relativePath", "a.md"}, {"downloadURL", "https://gw/a.md"}}}}};
  const Json before = result;
  none.decorateOpenClawArtifactDownloadURLs(result, "k", "r");
  // The gateway's own link survives here, since there is nothing to replace it with.
  EXPECT_EQ(result, before);

  EXPECT_TRUE(signer({{"BRIDGE_AUTH_TOKEN", "t"}}).signsWithSharedAuthToken());
}

TEST(DownloadUrls, ABridgeSaysOnceThatItSignsWithTheClientsToken) {
  // Has to exist before the first bridge starts, or the line logged at start would be missed.
  const LogCapture log;
  { const BridgeUnderTest fallsBack({.env = {{"BRIDGE_AUTH_TOKEN", "client-token-value"}}}); }
  {
    const BridgeUnderTest ownSecret(
        {.env = {{"BRIDGE_AUTH_TOKEN", "t"}, {"BRIDGE_ARTIFACT_SIGNING_SECRET", "s"}}});
  }
  const auto lines = log.matching("signing_secret_fallback");
  // Both bridges write to the same capture, so a count of one also shows that the bridge with its
  // own secret logs nothing of the kind.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::HasSubstr("level=info component=artifact_download"));
  EXPECT_THAT(log.matching("client-token-value"), testing::IsEmpty());
}

TEST(DownloadUrls, SignaturesVerify) {
  const auto one = signer({{"BRIDGE_ARTIFACT_SIGNING_SECRET", "one"}});
  const std::string url =
      one.openClawArtifactDownloadURL(kKey, "run-1", kScope, "reports/final.md");
  // The signature is the last query member, so all that follows "sig=" belongs to it.
  const std::string sig = url.substr(url.find("sig=") + 4);
  ASSERT_THAT(sig, testing::MatchesRegex("[0-9a-f]{64}"));
  const auto valid = [&](const ArtifactDownloadSigner& s, std::string_view scope,
                         std::string_view path, std::string_view expires, std::string_view given) {
    return s.validOpenClawArtifactDownloadSignature(kKey, "run-1", scope, path, expires, given);
  };

  std::string upper = sig;
  // The parameter is unsigned char because toupper is undefined for negative values.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_TRUE(valid(one, kScope, "reports/final.md", "1800086400", sig));
  // Verification normalises as signing does: the backslash, the blanks round the expiry and
  // upper-case hex digits make no difference.
  EXPECT_TRUE(valid(one, kScope, "reports\\final.md", " 1800086400 ", upper));
  // The expiry has to be plain digits, so a sign is refused even though the number is the same.
  EXPECT_FALSE(valid(one, kScope, "reports/final.md", "+1800086400", sig));
  EXPECT_FALSE(valid(one, "", "reports/final.md", "1800086400", sig));
  EXPECT_FALSE(valid(one, kScope, "reports/other.md", "1800086400", sig));
  // Covers a signature cut to 31 bytes, one extended to 33, and one of the right length whose last
  // character is not a hex digit.
  for (const std::string& bad : {"bad"s, sig.substr(0, 62), ""s, sig + "00", sig.substr(1) + "g"}) {
    EXPECT_FALSE(valid(one, kScope, "reports/final.md", "1800086400", bad)) << bad;
  }
  EXPECT_FALSE(valid(signer({{"BRIDGE_ARTIFACT_SIGNING_SECRET", "two"}}), kScope,
                     "reports/final.md", "1800086400", sig));
  EXPECT_FALSE(valid(one, kScope, "reports/final.md", "18000\n86400", sig));
}

TEST(DownloadUrls, DecorateEveryListedFile) {
  // The first entry has just a path and takes the result's scope. The second falls back to its
  // name and keeps its own valid scope. The third has an invalid scope, so the result's scope
  // replaces it.
  Json result = json(R"({
    "artifactScope": "tasks/k/r",
    "artifacts": [
      {"path": "reports/final.md", "downloadURL": "https://gw/x", "download_url": "y"},
      {"name": "own.md", "artifactScope": "tasks/k/other"},
      {"relativePath": "bad.md", "artifactScope": "../outside"},
      "not an entry"],
    "files": [{"relativePath": "../secret.txt", "downloadUrl": "https://gw/secret"}],
    "attachments": {"relativePath": "not a list"}})");
  signer({{"BRIDGE_AUTH_TOKEN", "t"}}).decorateOpenClawArtifactDownloadURLs(result, "k", "r");

  const auto urlFor = [](std::string_view scope, std::string_view path) {
    return signer({{"BRIDGE_AUTH_TOKEN", "t"}}).openClawArtifactDownloadURL("k", "r", scope, path);
  };
  // The other spellings of the link member are gone and a single downloadUrl remains. An entry
  // that is not an object keeps its place in the list.
  EXPECT_EQ(result["artifacts"], Json::array({
                                     {{"path", "reports/final.md"},
                                      {"relativePath", "reports/final.md"},
                                      {"artifactScope", "tasks/k/r"},
                                      {"downloadUrl", urlFor("tasks/k/r", "reports/final.md")}},
                                     {{"name", "own.md"},
                                      {"relativePath", "own.md"},
                                      {"artifactScope", "tasks/k/other"},
                                      {"downloadUrl", urlFor("tasks/k/other", "own.md")}},
                                     {{"relativePath", "bad.md"},
                                      {"artifactScope", "tasks/k/r"},
                                      {"downloadUrl", urlFor("tasks/k/r", "bad.md")}},
                                     "not an entry",
                                 }));
  // A path that cannot be signed leaves its entry as it came, with the link it had and no scope
  // added.
  EXPECT_EQ(result["files"], json(R"([{"relativePath":"../secret.txt",
                                       "downloadUrl":"https://gw/secret"}])"));
  EXPECT_EQ(result["attachments"], json(R"({"relativePath": "not a list"})"));

  Json blank = {{"artifacts", {{{"relativePath", "a.md"}}}}};
  const Json before = blank;
  // A blank session key leaves the whole result alone, even though a secret is set and the path is
  // valid.
  signer({{"BRIDGE_AUTH_TOKEN", "t"}}).decorateOpenClawArtifactDownloadURLs(blank, " ", "r");
  EXPECT_EQ(blank, before);
}

}  // namespace
}  // namespace quillmesh::test
