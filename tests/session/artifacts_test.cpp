/*
 * Fixes how artifact entries are picked out of a provider's result, how each gets its relative
 * path and name, and how attachments with a path are listed ahead of a prompt. The path rule is
 * tested alone first, then through the extraction, where a refused path drops the whole entry. The
 * functions are called directly and share no state, so the tests need no order.
 */
#include "session/artifacts.h"

#include <gmock/gmock.h>

#include "session/prompt_attachments.h"
#include "support/support.h"

namespace quillmesh::test {
namespace {

using namespace std::string_literals;

// An empty result means the path is refused. Matching goes by whole components, so "/remote/ws2/a"
// is outside "/remote/ws". Climbing above the root is refused even when the path comes back, as
// "a/../../ws/b.md" would, while "a/../b.md/" stays inside and becomes "b.md".
TEST(Artifacts, PathsNeverLeaveTheRoot) {
  const struct {
    std::string root, path, expected;
  } cases[] = {
      {"/remote/ws/", " /remote//ws/reports/./a.md ", "reports/a.md"},
      {"/", "/../etc/hosts", "etc/hosts"},
      {"/remote/ws", "a/../b.md/", "b.md"},
      {"", "..a\\..\\b", "..a\\..\\b"},
      {"/remote/ws", "/remote/ws", ""},
      {"/remote/ws", "/remote/ws2/a", ""},
      {"/remote/ws", "/remote/ws/../a", ""},
      {"/remote/ws", "a/../../ws/b.md", ""},
      {"ws", "/ws/a", ""},
      {"", "/a", ""},
      {"", "a/..", ""},
      {"", "a\0b"s, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::safeArtifactRelativePath(c.root, c.path), c.expected) << c.path;
  }
}

TEST(Artifacts, AreNamedAfterTheirDownloadUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h.test/a/my%20file.md/?name=b.pdf#c", "my file.md"},
      {"https://h.test/d\u00e9j\u00e0 vu [1].pdf", "d\u00e9j\u00e0 vu [1].pdf"},
      {"/x/..%2F..%2Fpasswd", "passwd"},
      {"plain name.txt", "plain name.txt"},
      {"https://h.test/", "artifact-[0-9a-f]{12}.bin"},
      {"data:text/plain,hello", "artifact-[0-9a-f]{12}.bin"},
      {"https://h.test/a/..", ""},
      {"https://h.test/%zz", ""},
      {"http://bad host/a", ""},
  };
  for (const auto& [url, expected] : cases) {
    Json entries = session::extractArtifactPayloads({{"files", {{{"download_url", url}}}}}, "");
    const std::string name = entries.empty() ? "" : entries[0]["relativePath"].get<std::string>();
    // The literal comparison is needed beside the pattern: read as a regex, "[1]" matches just the
    // character 1, so that name would not match itself.
    EXPECT_THAT(name, testing::AnyOf(expected, testing::MatchesRegex(expected))) << url;
  }
}

// A refused name is not replaced by one from the URL: "../up" drops its entry despite
// "/harmless.txt". An entry with a usable relativePath keeps its other members untouched, even a
// numeric label.
TEST(Artifacts, AreGatheredFromTheThreeLists) {
  const Json result = json(R"({
    "attachments": [{"relativePath":"x.md","path":"y","label":7,"contentType":"text/markdown"}],
    "files": {"name":"not a list"},
    "artifacts": ["text", {}, {"name":"../up","downloadUrl":"/harmless.txt"},
                  {"name":"out/REPORT.PDF","downloadURL":" /u ","download_url":"/v"}]})");
  EXPECT_EQ(session::extractArtifactPayloads(result, ""), json(R"([
    {"name":"out/REPORT.PDF","relativePath":"out/REPORT.PDF","label":"REPORT.PDF",
     "contentType":"application/pdf","downloadUrl":"/u"},
    {"relativePath":"x.md","path":"y","label":7,"contentType":"text/markdown"}])"));
}

// Each list is found wherever its key falls among the other members, whose keys sort before,
// between and after the three.
TEST(Artifacts, AreFoundAmongMembersOfEveryOtherKey) {
  const Json entry = {{"relativePath", "a.txt"}};
  for (const std::string_view list : session::kArtifactListKeys) {
    Json result = {{std::string(list), Json::array({entry})}};
    for (const char* other : {"", "A", "a", "artifact", "artifactsX", "b", "fil", "filesX", "g",
                              "z", "\xc3\xa9"}) {
      // Every neighbour holds a list of the same shape, so a lookup that landed on one would show
      // up as "other.txt" or as a second entry.
      result[other] = Json::array({{{"relativePath", "other.txt"}}});
    }
    const Json entries = session::extractArtifactPayloads(result, "");
    ASSERT_EQ(entries.size(), 1u) << list;
    EXPECT_EQ(entries[0]["relativePath"], "a.txt") << list;
  }
}

// A blank path counts as none, and with nothing to list the prompt comes back unchanged, spaces
// included.
TEST(PromptAttachments, ListsThoseWithAPath) {
  Json params = json(R"({"attachments":["text", {"name":"inline","path":" "}]})");
  EXPECT_EQ(session::AugmentPromptWithAttachments(" go ", params), " go ");
  params["attachments"].push_back({{"name", "a"}, {"path", " /a "}});
  params["attachments"].push_back({{"path", "/b"}});
  EXPECT_EQ(session::AugmentPromptWithAttachments(" go ", params),
            "User-selected local attachments:\n- a: /a\n- attachment: /b\n\n go ");
}

}  // namespace
}  // namespace quillmesh::test
