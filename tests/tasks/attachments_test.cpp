// Inline attachments written for the agent, and removed with their task.
#include "tasks/attachments.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "shared/crypto.h"
#include "support/support.h"

namespace quillmesh::test {
namespace {

namespace fs = std::filesystem;
using namespace tasks;

// `bytes` counts decoded content, not base64 text, so the size limits below can be hit exactly.
std::string encoded(std::size_t bytes, char fill = 'x') {
  return shared::base64Encode(std::string(bytes, fill));
}

class InlineAttachments : public testing::Test {
 protected:
  // Nothing creates "work" beforehand, so a successful call has to make the whole path down to the
  // turn directory.
  Json params(Json inlineAttachments) const {
    return {{"workingDirectory", (dir.path() / "work").string()},
            {"inlineAttachments", std::move(inlineAttachments)}};
  }
  fs::path turnDirectory() const { return dir.path() / "work/.quillmesh/attachments/turn-1"; }

  TempDir dir;
};

TEST_F(InlineAttachments, AreWrittenNewAndPrivate) {
  // The first entry has no content and the last only a blank, so both are skipped without an
  // error. Skipped entries still use up a number, which is why the files start at 02 and 03.
  const Json list = {Json::object(),
                     {{"name", "../dir/prompt.png"}, {"mimeType", "image/png"},
                      {"content", "data:image/png;base64, " + shared::base64Encode("PNG\n")}},
                     {{"fileName", "a\\b.txt"}, {"description", "d"}, {"content", "eA==\n"}},
                     {{"name", "empty"}, {"content", " "}}};
  const auto made = materializeOpenClawInlineAttachments(params(list), "turn-1").value();
  EXPECT_EQ(made.directory, turnDirectory());
  const std::string png = (turnDirectory() / "02-prompt.png").string();
  // Sizes are of the decoded bytes: "PNG\n" is 4 and "eA==" decodes to the single byte "x".
  // Without a description the MIME type takes its place.
  EXPECT_EQ(made.entries, (Json{{{"name", "prompt.png"}, {"description", "image/png"},
                                 {"path", png}, {"sizeBytes", 4}, {"source", "inlineAttachment"}},
                                {{"name", "a-b.txt"}, {"description", "d"},
                                 {"path", (turnDirectory() / "03-a-b.txt").string()},
                                 {"sizeBytes", 1}, {"source", "inlineAttachment"}}}));
  EXPECT_EQ(readFile(png), "PNG\n");
  struct stat status {};
  ASSERT_EQ(::stat(png.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600);

  // The same turn never writes into a directory that it did not make.
  EXPECT_THAT(materializeOpenClawInlineAttachments(params(list), "turn-1").error().Message,
              testing::StartsWith("OPENCLAW_ATTACHMENT_DIRECTORY_FAILED: mkdir "));

  // Only the turn's own directory goes; the shared parent stays for other turns.
  removeTurnAttachmentDirectory(made.directory);
  EXPECT_FALSE(fs::exists(turnDirectory()));
  EXPECT_TRUE(fs::exists(turnDirectory().parent_path()));
}

TEST_F(InlineAttachments, RefuseBadContentAndLeaveNothing) {
  // "eA=" fails because its length, 3, is not a multiple of 4. The three unnamed files are 10 MiB
  // each and pass the limit for one file, but together they come to 30 MiB and break the limit on
  // the total.
  const struct {
    Json list;
    int code;
    std::string message;
  } cases[] = {
      {{{{"name", "a"}, {"content", "not base64!"}}}, -32602, "OPENCLAW_ATTACHMENT_INVALID_BASE64: a"},
      {{{{"name", "a"}, {"content", "eA="}}}, -32602, "OPENCLAW_ATTACHMENT_INVALID_BASE64: a"},
      {{{{"name", "big"}, {"content", encoded(openClawInlineAttachmentMaxFileBytes + 1)}}}, -32602,
       "OPENCLAW_ATTACHMENT_FILE_TOO_LARGE: big"},
      {{{{"content", encoded(10 << 20)}}, {{"content", encoded(10 << 20)}},
        {{"content", encoded(10 << 20)}}},
       -32602, "OPENCLAW_ATTACHMENT_TOTAL_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    const auto refused = materializeOpenClawInlineAttachments(params(c.list), "turn-1");
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().Code, c.code);
    EXPECT_EQ(refused.error().Message, c.message);
    // A refusal must leave no turn directory, or the next case, which reuses "turn-1", would fail
    // on mkdir instead of on its own fault.
    EXPECT_FALSE(fs::exists(turnDirectory())) << c.message;
  }
  // The limit is inclusive: exactly the maximum is accepted, one byte more was refused above.
  const Json exact = {{{"name", "max"}, {"content", encoded(openClawInlineAttachmentMaxFileBytes)}}};
  EXPECT_TRUE(materializeOpenClawInlineAttachments(params(exact), "turn-2"));

  const Json noDirectory = {{"inlineAttachments", {{{"content", "eA=="}}}}};
  EXPECT_EQ(materializeOpenClawInlineAttachments(noDirectory, "t").error().Message,
            "OPENCLAW_ATTACHMENT_WORKING_DIRECTORY_REQUIRED");
  // A value that is not a list counts as no attachments, and then even the absent working
  // directory is no error.
  EXPECT_TRUE(materializeOpenClawInlineAttachments({{"inlineAttachments", "x"}}, "t")->entries.empty());
}

// A link anywhere below the working directory is never followed, neither to write nor to remove.
TEST_F(InlineAttachments, NeverFollowALink) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere / "turn-1");
  dir.write("elsewhere/turn-1/keep.txt", "keep");
  fs::create_directories(dir.path() / "work/.quillmesh");
  // Through this link the path of turn-1 resolves to elsewhere/turn-1, which holds a file that
  // must survive.
  fs::create_directory_symlink(elsewhere, dir.path() / "work/.quillmesh/attachments");
  const Json list = {{{"name", "a"}, {"content", "eA=="}}};
  // elsewhere has no turn-2, so only the link itself can make this mkdir fail, not a directory
  // that is already there.
  EXPECT_THAT(materializeOpenClawInlineAttachments(params(list), "turn-2").error().Message,
              testing::HasSubstr("OPENCLAW_ATTACHMENT_DIRECTORY_FAILED: mkdir "));
  removeTurnAttachmentDirectory(turnDirectory());
  EXPECT_EQ(readFile(elsewhere / "turn-1/keep.txt"), "keep");

  // Made, then swapped for a link before the task ends.
  fs::remove(dir.path() / "work/.quillmesh/attachments");
  // With the link gone, this call makes a real attachments directory.
  const auto made = materializeOpenClawInlineAttachments(params(list), "turn-1").value();
  fs::rename(turnDirectory(), dir.path() / "moved");
  fs::create_directory_symlink(elsewhere / "turn-1", turnDirectory());
  removeTurnAttachmentDirectory(made.directory);
  EXPECT_EQ(readFile(elsewhere / "turn-1/keep.txt"), "keep");
  // symlink_status looks at the link itself, where a plain exists would follow it. The link is
  // removed, while its target was checked to be intact.
  EXPECT_FALSE(fs::exists(fs::symlink_status(turnDirectory())));
}

TEST(AttachmentPaths, AreSafe) {
  // Other characters turn into dashes and dashes at the ends are dropped, so "../a b/é" leaves
  // "a-b" and "--" leaves nothing, which selects the fallback.
  const std::pair<const char*, const char*> segments[] = {
      {" turn-1700 ", "turn-1700"}, {"../a b/é", "a-b"}, {"--", "fallback"}, {"", "fallback"}};
  for (const auto& [value, expected] : segments) {
    EXPECT_EQ(safeOpenClawAttachmentPathSegment(value, "fallback"), expected) << value;
  }
  // Only the part after the last slash counts. ".." passes unchanged, but files are written with a
  // number in front, as in 02-prompt.png. The explicit length 3 keeps the NUL, at which a plain
  // literal would end.
  const std::pair<std::string, std::string> names[] = {
      {"dir/sub/report final.pdf", "report final.pdf"}, {"a\\b", "a-b"}, {"/", "attachment"},
      {" ", "attachment"}, {"x/./", "attachment"}, {"..", ".."}, {std::string("a\0b", 3), "a-b"}};
  for (const auto& [value, expected] : names) EXPECT_EQ(safeOpenClawAttachmentFileName(value), expected);

  EXPECT_TRUE(isDesktopLocalWorkspacePath("/Users//me/./p"));
  EXPECT_FALSE(isDesktopLocalWorkspacePath("/Users"));
  // The remote hint replaces the working directory only when that is a desktop path such as
  // /Users/me/p; /home/me/p is kept.
  EXPECT_EQ(openClawAttachmentWorkingDirectory(json(R"({"remoteWorkingDirectoryHint":"/srv/p"})"),
                                               "/Users/me/p"),
            "/srv/p");
  EXPECT_EQ(openClawAttachmentWorkingDirectory(json(R"({"remoteWorkingDirectoryHint":"/srv/p"})"),
                                               "/home/me/p"),
            "/home/me/p");

  EXPECT_TRUE(openClawSafeAttachmentCleanupPath("/w", "/w/.quillmesh/attachments/t"));
  // Only a path strictly below the attachments directory of the same workspace qualifies, so the
  // directory itself and a ".." that climbs out of it are refused.
  for (const char* directory : {"/w/.quillmesh/attachments", "/w/.quillmesh/attachments/..",
                                "/w/.quillmesh/other/t", "/x/.quillmesh/attachments/t", ""}) {
    EXPECT_FALSE(openClawSafeAttachmentCleanupPath("/w", directory)) << directory;
  }
  EXPECT_FALSE(openClawSafeAttachmentCleanupPath(" ", "/w/.quillmesh/attachments/t"));
}

}  // namespace
}  // namespace quillmesh::test
