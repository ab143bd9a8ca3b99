/*
 * Decides target, provider, model and skills for one request, in two forms that share their
 * helpers. Resolve() may wait: it loads project memory, asks the classifier when the request
 * states no target, and then runs the skill resolution. resolveNow() takes the same steps for
 * requests that need none of those waits, and gives nothing as soon as one would. In both,
 * placeTurn fills in target, model and provider, and setSkills adds the skills afterwards. The two
 * forms must stay in step, or a request would be routed differently depending on which one
 * answered it.
 */
#include "session/router/resolver.h"

#include <array>

#include "session/router/routing_engine.h"
#include "shared/keywords.h"

namespace quillmesh::session::router {
namespace {

using shared::containsAny;
using shared::dedupeStrings;
using shared::normalize;

using Providers = std::span<const std::string>;

// The only one there is, whichever a client prefers.
constexpr char kGatewayProvider[] = "openclaw";

// Expects a normalised prompt, as statedTarget passes it, because the keywords are in lower case.
bool looksLocal(std::string_view prompt) {
  static constexpr std::array kKeywords = {
      "ppt",  "pptx", "powerpoint",    "word",         "docx",           "excel",
      "xlsx", "pdf",  "image-resizer", "resize image", "compress image", "crop image"};
  return containsAny(prompt, kKeywords);
}

bool looksOnline(std::string_view prompt) {
  static constexpr std::array kKeywords = {
      "image-cog", "wan",      "video-translator", "browser",   "search",
      "news",      "资讯采集", "跨浏览器",         "文生图",    "文生视频",
      "图生视频",  "视频翻译", "translate video",  "dub video", "subtitles"};
  return containsAny(prompt, kKeywords);
}

// Letter case counts here, and every other spelling means a single agent.
std::string mapExplicitTarget(std::string_view target) {
  return target == kTargetGateway ? kTargetGateway : kTargetSingleAgent;
}

// The target that the request itself decides on; empty when it does not.
std::string statedTarget(const Request& request) {
  // An explicit target ends the matter: the prompt's keywords are then not looked at.
  if (!request.ExplicitExecutionTarget.empty()) {
    return mapExplicitTarget(request.ExplicitExecutionTarget);
  }
  const std::string prompt = normalize(request.Prompt);
  // Local keywords are tried first, so a prompt with words of both kinds, such as "search" and
  // "pdf", goes to the single agent.
  if (looksLocal(prompt)) return kTargetSingleAgent;
  return looksOnline(prompt) ? kTargetGateway : "";
}

// Whether project memory can change the decision, which it does only where the request leaves
// the target, provider, model or skills open.
bool leavesRoomForMemory(const Request& request, std::string_view stated) {
  // A gateway turn has room even with all four fields given, because resolveProvider ignores the
  // named provider there and looks for the remembered one. An empty `stated` has room too, since
  // the remembered route may still pick the target.
  return stated != kTargetSingleAgent || request.ExplicitProviderID.empty() ||
         request.ExplicitModel.empty() || request.ExplicitSkills.empty();
}

// For a request that states no target.
shared::awaitable<std::string> resolveExecution(const Request& request,
                                                const Classifier& classifier,
                                                const memory::Preferences& remembered,
                                                const Providers& enabled) {
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  const ClassificationRequest question{request.Prompt, request.AIGatewayBaseURL,
                                       request.AIGatewayAPIKey};
  // A label is returned as it is and outranks memory. An empty one means the classifier has no
  // say, and the choice falls to the lines below.
  if (std::string label = co_await classifier.Classify(question); !label.empty()) co_return label;
  // With no provider on offer a single-agent turn could not be served, so the gateway is chosen
  // whatever memory prefers.
  const bool gateway = normalize(remembered.PreferredRoute) == kTargetGateway || enabled.empty();
  co_return gateway ? kTargetGateway : kTargetSingleAgent;
}

// Compares exactly, so both sides must be normalised beforehand: the list by normalizeProviders,
// the id by placeTurn.
bool containsProvider(const Providers& enabled, std::string_view id) {
  return std::ranges::find(enabled, id) != enabled.end();
}

// The provider, which a gateway turn may be without, or why a single-agent turn has none.
shared::Result<std::string> resolveProvider(std::string_view target, const std::string& named,
                                            const std::string& remembered,
                                            const Providers& enabled) {
  const bool singleAgent = target == kTargetSingleAgent;
  // A named provider binds only a single-agent turn; for the gateway it is passed over.
  if (singleAgent && !named.empty()) {
    if (containsProvider(enabled, named)) return named;
    // A sole provider stands in for an unknown name: asking for "a" where only "b" is on offer
    // gives "b". With "b" and "c" on offer, or nothing at all, the request fails rather than
    // guess.
    if (enabled.size() == 1) return enabled.front();
    return shared::fail("explicit provider is unavailable");
  }
  if (containsProvider(enabled, remembered)) return remembered;
  // An empty id is a success here, so that placeTurn does not mark a gateway turn unavailable.
  if (!singleAgent) return "";
  if (enabled.empty()) return shared::fail("no single-agent provider is available");
  // The list is in catalog order, so the first entry is the default.
  return enabled.front();
}

// Everything but the skills, into a new `result`.
void placeTurn(Result& result, const std::string& target, const Request& request,
               const memory::Preferences& remembered, const Providers& enabled) {
  result.ResolvedExecutionTarget = target;
  if (target == kTargetGateway) result.ResolvedGatewayProviderID = kGatewayProvider;
  result.ResolvedModel =
      request.ExplicitModel.empty() ? remembered.PreferredModel : request.ExplicitModel;
  // The names are normalised here because the ids in `enabled` already are, and resolveProvider
  // compares them letter by letter.
  if (const auto provider = resolveProvider(target, normalize(request.ExplicitProviderID),
                                            normalize(remembered.Provider), enabled)) {
    result.ResolvedProviderID = *provider;
  } else {
    // Target and model set above stay in place, and both failures of resolveProvider share this
    // code; only the message tells them apart.
    result.Unavailable = true;
    result.UnavailableCode = "PROVIDER_UNAVAILABLE";
    result.UnavailableMessage = provider.error().message;
  }
}

skills::ResolveRequest skillRequest(Request request) {
  return {std::move(request.Prompt), std::move(request.ExplicitSkills),
          std::move(request.AvailableSkills), request.AllowSkillInstall,
          std::move(request.InstallApproval)};
}

void setSkills(Result& result, skills::ResolveResult found, const memory::Preferences& remembered) {
  // Remembered skills only fill a gap and never add to skills that were found. Candidates and a
  // pending install are still reported beside them.
  if (found.ResolvedSkills.empty() && !remembered.PreferredSkills.empty()) {
    found.ResolvedSkills = remembered.PreferredSkills;
    // Only the "none" source is replaced, since it would contradict a list that now has skills;
    // another source is kept.
    if (found.Source == skills::kSourceNone) found.Source = skills::kSourceLocalMatch;
  }
  result.ResolvedSkills = std::move(found.ResolvedSkills);
  result.SkillResolutionSource = std::move(found.Source);
  result.SkillCandidates = std::move(found.Candidates);
  result.NeedsSkillInstall = found.NeedsInstall;
  result.SkillInstallRequestID = std::move(found.InstallRequestID);
}

}  // namespace

shared::awaitable<Result> Resolver::Resolve(Request request) const {
  std::string target = statedTarget(request);
  memory::LoadResult notes;
  // The load is skipped when it could not change anything, which leaves `notes` blank and its
  // preferences empty.
  if (leavesRoomForMemory(request, target) &&
      !MemoryService.knownEmpty(request.WorkingDirectory)) {
    notes = co_await MemoryService.Load(request.WorkingDirectory);
  }
  const memory::Preferences& remembered = notes.Preferences;
  // This is a view of storage that the caller keeps, so it stays valid after `request` is moved
  // from.
  const Providers enabled = request.AvailableProviders;
  if (target.empty()) target = co_await resolveExecution(request, *Classifier, remembered, enabled);
  Result result;
  // Must come before the skills are resolved, because `request` is moved away for that and its
  // model and provider would be gone.
  placeTurn(result, target, request, remembered, enabled);
  // Takes only the sources; `remembered` refers to the preferences in `notes`, which setSkills
  // still reads below.
  result.MemorySources = std::move(notes.Sources);

  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  skills::ResolveRequest wanted = skillRequest(std::move(request));
  skills::ResolveResult found =
      co_await skills::Resolve(runtime, std::move(wanted), *SkillFinder, *SkillInstaller);
  setSkills(result, std::move(found), remembered);
  co_return result;
}

std::optional<Result> Resolver::resolveNow(const Request& request) const {
  // One object returned on every path, so that it is built in the caller's place, not moved there.
  std::optional<Result> decided;
  const std::string target = statedTarget(request);
  // Without a stated target the classifier would have to be asked, which takes a wait.
  if (target.empty()) return decided;
  // The same test as in Resolve(); where that one loads the memory, this one gives up.
  if (leavesRoomForMemory(request, target) &&
      !MemoryService.knownEmpty(request.WorkingDirectory)) {
    return decided;
  }
  std::optional<skills::ResolveResult> found = skills::resolveNow(
      request.Prompt, request.ExplicitSkills, request.AvailableSkills, *SkillFinder);
  if (!found) return decided;
  // Memory has no say or is empty at this point, so blank preferences lead to the same result as
  // Resolve().
  const memory::Preferences remembered;
  decided.emplace();
  placeTurn(*decided, target, request, remembered, request.AvailableProviders);
  setSkills(*decided, std::move(*found), remembered);
  return decided;
}

std::vector<std::string> normalizeProviders(std::vector<std::string> providers) {
  // Normalising comes before the duplicates are dropped, so that ids differing only in letter case
  // count as one.
  for (std::string& id : providers) id = normalize(id);
  return dedupeStrings(providers);
}

Resolver NewResolver(shared::Runtime& runtime, const shared::net::Dialer& dialer,
                     const shared::Env& env, const memory::Service& memory,
                     const Timings& timings) {
  // The values follow the order in which Resolver declares its members, so reordering those means
  // reordering these. Finder and installer share one time limit, while the classifier has its own.
  return {runtime, skills::NewDefaultFinder(runtime, env, timings.skillCommand),
          skills::NewDefaultInstaller(runtime, env, timings.skillCommand), memory,
          std::make_unique<LLMClassifier>(dialer, env, timings.classifier)};
}

}  // namespace quillmesh::session::router
