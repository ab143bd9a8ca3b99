/*
 * Follows a prompt through skill resolution: the client's own skills come first, then the answer
 * of a finder command, then the built-in catalogue. What is found but not at hand is offered under
 * a request id, and an installer command runs only when a later request approves that offer. The
 * commands are fakes that record their input, and decisions are compared as the short text made by
 * skillsOf().
 */
#include "fakes/fake_skill_command.h"
#include "session/router/routing.h"

namespace quillmesh::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Matches none of clientSkills(), so resolving it always goes on to the finder or the catalogue.
constexpr char kVideoPrompt[] = "translate video subtitles";
// What the catalogue gives for that prompt, and so the sign that a finder's or installer's answer
// was not used.
constexpr char kFromCatalog[] = "find_skills [] skill-install:video-translator";

// Holds one skill twice in different case, one marked as not installed, and one with only a label.
// The first of the duplicates gives the name, and a skill without a label is named by its id.
Json clientSkills() {
  return json(R"({"availableSkills": [
    {"id":"pptx","label":"PPTX"}, {"id":"PPTX","label":"pptx"}, {"id":"xlsx","installed":false},
    {"label":"Browser Automation"}, {"id":"acme-deploy","label":"Deployer"}]})");
}

TEST(Skills, MatchTheClientsOwnBeforeTheCatalog) {
  BridgeUnderTest bridge;
  // One match among the client's skills is enough: "ACME-deploy on this pdf" gives Deployer and no
  // offer for pdf. The offer's id lists the skill keys in sorted order, whatever their order in
  // the prompt.
  const std::pair<const char*, const char*> cases[] = {
      {kPlainPrompt, "none []"},
      {"Excel figures on slides", "local_match [PPTX xlsx]"},
      {"跨浏览器执行并搜索最新资讯采集结果", "local_match [Browser Automation]"},
      {"run ACME-deploy on this pdf", "local_match [Deployer]"},
      {"wan 图生视频并做视频编辑", "find_skills [] skill-install:image-video-generation-editting"},
      {"a pdf with subtitles by image-cog",
       "find_skills [] skill-install:image-cog,pdf,video-translator"},
      {"Find Skills for the docx that we WANT",
       "find_skills [] skill-install:docx,find-skills,image-video-generation-editting"},
  };
  for (const auto& [prompt, skills] : cases) {
    EXPECT_EQ(skillsOf(resolve(bridge, prompt, clientSkills())), skills) << prompt;
  }
  Json named = clientSkills();
  // Names are trimmed, blanks dropped and repeats in another case merged, which leaves "a". Named
  // skills also replace the match that "slides" would give.
  named["explicitSkills"] = {" a ", "A", ""};
  EXPECT_EQ(skillsOf(resolve(bridge, "slides", named)), "local_match [a]");
}

class SkillCommands : public testing::Test {
 protected:
  BridgeUnderTest::Options options() const {
    return {.env = {{"ACP_FIND_SKILLS_BIN", finder.path()},
                    {"ACP_INSTALL_SKILL_BIN", installer.path()}}};
  }

  // Takes Json for each part so that tests can pass values of the wrong type.
  static Json approval(Json allow, Json requestId, Json keys) {
    return {{"allowSkillInstall", allow},
            {"installApproval", {{"requestId", requestId}, {"approvedSkillKeys", keys}}}};
  }

  FakeSkillCommand finder;
  FakeSkillCommand installer;
  // Must stay below the two commands: members are initialised in order, and options() reads their
  // paths.
  BridgeUnderTest bridge{options()};
};

TEST_F(SkillCommands, ReadEveryFormOfTheFindersAnswer) {
  // Inside "candidates" unusable entries are skipped, but in a bare array one such entry spoils
  // the whole answer. "candidates" is taken before "skills", and when it is null the other members
  // are not tried. A found skill that the client has, as powerpoint is its PPTX, is resolved at
  // once without an offer.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"candidates":[{"id":"Zed"},7,{},{"label":"Alpha"}],"skills":[{"id":"no"}]})",
       "find_skills [] skill-install:alpha,zed"},
      {R"({"skills":{"id":12}})", "find_skills [] skill-install:12"},
      {R"( [{"id":"one"},{"id":"ONE"}] )", "find_skills [] skill-install:one"},
      {R"({"id":"one"})", "find_skills [] skill-install:one"},
      {R"([{"id":"one"},{"id":"powerpoint"}])", "find_skills [PPTX]"},
      {R"([{"id":"one"},7])", kFromCatalog},
      {R"({"candidates":null,"id":"one"})", kFromCatalog},
      {R"({"id":"one"} done)", kFromCatalog},
      {"", kFromCatalog},
  };
  for (const auto& [output, skills] : cases) {
    finder.print(output);
    EXPECT_EQ(skillsOf(resolve(bridge, kVideoPrompt, clientSkills())), skills) << output;
  }
}

TEST_F(SkillCommands, TheFinderGetsThePromptAsDataAndOnlyWhenNeeded) {
  resolve(bridge, "slides", clientSkills());
  // Holds shell syntax, a quote and a line break, and is too long for a single command-line
  // argument on Linux.
  const std::string prompt = "$(exit 1); \"\n" + std::string(1 << 20, 'x');
  resolve(bridge, " " + prompt);
  // Exactly one run is recorded, since "slides" was settled by the client's skills. EXPECT_TRUE
  // keeps a failure from printing the whole prompt.
  EXPECT_TRUE(finder.inputs() == std::vector<Json>(1, Json{{"prompt", prompt}}));
}

TEST_F(SkillCommands, AFailingFinderLeavesTheCatalogToAnswer) {
  // A good answer is dropped if the command exits with an error, and output without end must not
  // hang the call.
  for (const char* script : {R"(echo '{"id":"one"}'; exit 1)", "kill -9 $$", "yes"}) {
    finder.perform(script);
    EXPECT_EQ(skillsOf(resolve(bridge, kVideoPrompt)), kFromCatalog) << script;
  }

  // The answer is complete before the sleep, yet it does not count because the command has not
  // ended in time.
  finder.perform(R"(echo '{"id":"one"}'; sleep 600)");
  BridgeUnderTest::Options hurried = options();
  hurried.timings.routing.skillCommand = 100ms;
  BridgeUnderTest impatient(hurried);
  EXPECT_EQ(skillsOf(resolve(impatient, kVideoPrompt)), kFromCatalog);

  BridgeUnderTest misconfigured({.env = {{"ACP_FIND_SKILLS_BIN", "no-such-finder"}}});
  EXPECT_EQ(skillsOf(resolve(misconfigured, kVideoPrompt)), kFromCatalog);
}

TEST_F(SkillCommands, InstallOnlyWhatWasOfferedAndApproved) {
  finder.print(
      R"([{"id":"Dub","label":"Dubber","description":" dubs "},{"id":"cut"},{"label":"tag"}])");
  installer.print(R"({"candidates":[{"id":"dub","label":"Dubber","installed":true}]})");
  const std::string id = "skill-install:cut,dub,tag";
  const Json dub = Json::array({"dub"});
  // Each row lacks something: the approval, the permission, the right request id, or a usable key.
  // In the last row "Dubber" is a label and not a key, "tag" was offered without an id, and
  // "rootkit" was never offered.
  for (const Json& routing :
       {Json::object(), Json{{"allowSkillInstall", true}}, approval(false, id, dub),
        approval(true, "skill-install:dub", dub), approval(true, "", dub),
        approval(true, id, Json::array({" "})), approval(true, id, "dub"),
        approval(true, id, Json::array({"Dubber", "tag", "rootkit"}))}) {
    EXPECT_EQ(skillsOf(resolve(bridge, kPlainPrompt, routing)), "find_skills [] " + id) << routing;
  }
  EXPECT_THAT(installer.inputs(), IsEmpty());

  // "yes" counts as permission, and ids and keys are trimmed and matched in any case. The key that
  // was not offered is passed over.
  const Json approved = approval("yes", " " + id, Json::array({" DUB ", "rootkit"}));
  EXPECT_EQ(skillsOf(resolve(bridge, kPlainPrompt, approved)), "find_skills [Dubber]");
  // The installer gets only the approved skill, with the id as the finder wrote it.
  EXPECT_THAT(installer.inputs(), ElementsAre(json(R"({"candidates":
      [{"id":"Dub","label":"Dubber","description":"dubs","installed":false}]})")));

  // The approval was for another offer than this one.
  finder.print(R"([{"id":"dub"},{"id":"new"}])");
  // "dub" is on offer again, but the id now reads dub,new, so the old approval no longer fits.
  EXPECT_EQ(skillsOf(resolve(bridge, kPlainPrompt, approved)),
            "find_skills [] skill-install:dub,new");
  EXPECT_EQ(installer.inputs().size(), 1);
}

TEST_F(SkillCommands, AFailedInstallMayBeApprovedAgain) {
  const Json approved =
      approval(true, "skill-install:video-translator", Json::array({"video-translator"}));
  // A failed exit and an answer without the approved skill both count as not installed. The offer
  // keeps its id, so the same approval runs the installer again.
  for (const char* script :
       {R"(echo '{"id":"video-translator"}'; exit 1)", R"(echo '{"id":"other"}')"}) {
    installer.perform(script);
    EXPECT_EQ(skillsOf(resolve(bridge, kVideoPrompt, approved)), kFromCatalog) << script;
  }
  EXPECT_EQ(installer.inputs().size(), 2);

  BridgeUnderTest withoutInstaller;
  EXPECT_EQ(skillsOf(resolve(withoutInstaller, kVideoPrompt, approved)), kFromCatalog);
}

}  // namespace
}  // namespace quillmesh::test
