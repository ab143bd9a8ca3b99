/*
 * Reads preferences out of Markdown notes and renders a finished turn as lines that the same
 * parser can read back. Parsing and sanitising walk the text line by line; lines that begin with
 * no known key are passed over as prose. Formatting squeezes each value onto one line and turns
 * the summary into list items, so that neither can pose as a preference. Nothing here touches
 * files or keeps state between calls.
 */
#include "session/memory/notes.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <ranges>

#include "shared/keywords.h"

namespace quillmesh::session::memory {
namespace {

using shared::containsAny;
using shared::dedupeStrings;
using shared::normalize;
using shared::trimView;

constexpr std::string_view kRouteKey = "preferred-route:";
constexpr std::string_view kModelKey = "preferred-model:";
constexpr std::string_view kSkillsKey = "preferred-skills:";
constexpr std::string_view kProviderKey = "provider:";

constexpr std::array kCredentialWords = {"token",   "password", "secret",
                                         "api_key", "apikey",   "api key"};

// Views into `text`, which must outlive them. Text that ends in a newline yields a last empty
// line: "a\n" gives "a" and "".
auto lines(std::string_view text) {
  return text | std::views::split('\n') | std::views::transform([](auto line) {
           return std::string_view(line.begin(), line.end());
         });
}

// What follows `key` on a trimmed line; none when the line begins otherwise.
std::optional<std::string_view> valueOf(std::string_view line, std::string_view key) {
  // A key with nothing after it gives an empty value, not none, so in parsePreferences a later
  // bare "provider:" clears an earlier provider of the same text.
  if (!shared::startsWithIgnoreCase(line, key)) return std::nullopt;
  return trimView(line.substr(key.size()));
}

std::string_view normalizePreferredRoute(std::string_view route) {
  return shared::equalsIgnoreCase(route, "gateway-chat") ? "gateway" : route;
}

// `value`, trimmed, with a space for every character that might end its line.
std::string singleLine(std::string_view value) {
  // A value "x\nprovider: y" becomes "x provider: y", which stays behind its own key.
  std::string line;
  while (!value.empty()) {
    const shared::Utf8Char next = shared::decodeUtf8(value);
    const bool control = next.value < 0x20 || (next.value >= 0x7F && next.value <= 0x9F) ||
                         next.value == 0x2028 || next.value == 0x2029;
    line += control ? " " : value.substr(0, next.size);
    value.remove_prefix(next.size);
  }
  return shared::trim(line);
}

std::string optionalLine(std::string_view key, std::string_view value) {
  const std::string text = singleLine(value);
  return text.empty() ? "" : fmt::format("{} {}\n", key, text);
}

std::string summaryLines(std::string_view summary) {
  const std::string sanitized = sanitizeMemoryText(summary);
  if (sanitized.empty()) return "";
  std::string text = "summary:\n";
  for (const std::string_view line : lines(sanitized)) {
    // The dash keeps a summary line such as "provider: y" from starting with a key, which is where
    // valueOf looks for one.
    if (!line.empty()) text += fmt::format("- {}\n", trimView(line));
  }
  return text;
}

}  // namespace

std::string sanitizeMemoryText(std::string_view text) {
  std::string kept;
  for (const std::string_view line : lines(text)) {
    const std::string words = normalize(line);
    if (containsAny(words, kCredentialWords)) continue;
    // A blank line still adds its newline, which keeps paragraphs apart; a line with a credential
    // word goes together with its newline.
    if (!words.empty()) kept += line;
    kept += '\n';
  }
  return shared::trim(kept);
}

Preferences parsePreferences(std::string_view text) {
  Preferences found;
  for (const std::string_view raw : lines(text)) {
    const std::string_view line = trimView(raw);
    if (const auto route = valueOf(line, kRouteKey)) {
      found.PreferredRoute = normalizePreferredRoute(*route);
    } else if (const auto model = valueOf(line, kModelKey)) {
      found.PreferredModel = *model;
    } else if (const auto skills = valueOf(line, kSkillsKey)) {
      std::ranges::move(shared::splitTrimmed(*skills, ','),
                        std::back_inserter(found.PreferredSkills));
    } else if (const auto provider = valueOf(line, kProviderKey)) {
      found.Provider = *provider;
    }
  }
  // A turn writes back the skills that it read here, so repeats would double with every turn.
  found.PreferredSkills = dedupeStrings(found.PreferredSkills);
  return found;
}

void mergePreferences(Preferences& merged, Preferences over) {
  // Empty means not stated, so an overlay cannot clear a value. Skills are replaced as a whole:
  // {a, b} overlaid by {c} gives {c}.
  const auto lay = [](auto& value, auto& stated) {
    if (!stated.empty()) value = std::move(stated);
  };
  lay(merged.PreferredRoute, over.PreferredRoute);
  lay(merged.PreferredModel, over.PreferredModel);
  lay(merged.PreferredSkills, over.PreferredSkills);
  lay(merged.Provider, over.Provider);
}

std::string formatEntry(const SuccessEntry& entry, shared::SystemTime time) {
  // The leading newline keeps the heading off the end of a last line that was left without one.
  std::string text = fmt::format("\n## Auto route {}\n{} {}\n", shared::formatLocalRFC3339(time),
                                 kRouteKey, singleLine(entry.ResolvedExecutionTarget));
  text += optionalLine(kModelKey, entry.ResolvedModel);
  text += optionalLine(kSkillsKey, fmt::to_string(fmt::join(entry.ResolvedSkills, ", ")));
  text += optionalLine(kProviderKey, entry.ResolvedProviderID);
  return text + summaryLines(entry.Summary);
}

}  // namespace quillmesh::session::memory
