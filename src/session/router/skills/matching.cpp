/*
 * Matches prompts and skills by keyword, with a built-in catalog as the common vocabulary.
 * matchCatalog finds catalog skills in a prompt through an index that reads the prompt once.
 * matchLocalSkills and installedMatches compare skills that the caller supplies, whose names
 * candidateKeywords widens with the catalog's keywords, so that differently named skills can still
 * meet.
 */
#include "session/router/skills/matching.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <bitset>
#include <cassert>
#include <cstdint>

#include "shared/keywords.h"

namespace quillmesh::session::router::skills {
namespace {

using shared::containsAny;
using shared::dedupeStrings;
using shared::normalize;
struct builtinSkill {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> keywords;  // normalised
};

// A skill's position is its bit number in CatalogIndex and sets the order of matchCatalog's
// results. Keywords must be in lower case and at least two bytes long.
const std::vector<builtinSkill> builtinCatalog = {
    {"pptx", "pptx", {"ppt", "pptx", "powerpoint", "slides", "幻灯片", "演示文稿"}},
    {"docx", "docx", {"docx", "word", "word document", "文档"}},
    {"xlsx", "xlsx", {"xlsx", "excel", "spreadsheet", "表格", "工作表"}},
    {"pdf", "pdf", {"pdf", "表单", "merge pdf", "split pdf"}},
    {"image-resizer",
     "image-resizer",
     {"image-resizer", "resize image", "compress image", "crop image", "批量图片"}},
    {"image-cog", "image-cog", {"image-cog", "文生图", "图生图", "角色一致性"}},
    {"image-video-generation-editting",
     "image-video-generation-editting",
     {"wan", "文生视频", "图生视频", "视频生成", "视频编辑"}},
    {"video-translator",
     "video-translator",
     {"video-translator", "视频翻译", "配音", "字幕翻译", "translate video", "dub video",
      "subtitles"}},
    {"browser-automation",
     "Browser Automation",
     {"browser", "跨浏览器", "浏览器", "web scraping", "资讯采集", "search", "搜索", "news",
      "资讯"}},
    {"find-skills", "find_skills", {"find skills", "find_skills", "技能包", "skill package"}},
};

// The candidate's own names, then the keywords of every built-in skill that they mention.
std::vector<std::string> candidateKeywords(const Candidate& candidate) {
  std::vector<std::string> keywords = {normalize(candidate.ID), normalize(candidate.Label)};
  const std::string names = normalize(candidate.ID + ' ' + candidate.Label);
  for (const builtinSkill& skill : builtinCatalog) {
    // The label is normalised because `names` is, and labels such as "Browser Automation" have
    // capitals. A candidate with the id "pdf-tools" mentions "pdf" and so also gains "merge pdf"
    // and the rest of that entry.
    if (names.contains(skill.id) || names.contains(normalize(skill.label))) {
      keywords.insert(keywords.end(), skill.keywords.begin(), skill.keywords.end());
    }
  }
  return dedupeStrings(keywords);
}

// An available skill as candidates are compared with it.
struct Offer {
  std::string name;
  std::string keywords;  // joined by spaces
};

// Empty when no offer matches.
std::string findInstalledMatch(const Candidate& candidate, const std::vector<Offer>& offers) {
  const std::vector<std::string> wanted = candidateKeywords(candidate);
  // The first match in the order of the offers wins. A candidate "pptx" brings the keyword
  // "powerpoint", so it matches an offer named just "powerpoint".
  const auto match = std::ranges::find_if(
      offers, [&](const Offer& offer) { return containsAny(offer.keywords, wanted); });
  return match == offers.end() ? "" : match->name;
}

// The catalog's keywords by their first two bytes, so that a prompt is read once for all of them
// rather than once for each, and without a lowered copy.
class CatalogIndex {
 public:
  CatalogIndex() {
    // skillsIn answers in 64 bits, one for each skill.
    assert(builtinCatalog.size() <= 64);
    for (std::size_t skill = 0; skill < builtinCatalog.size(); ++skill) {
      for (const std::string_view keyword : builtinCatalog[skill].keywords) {
        // The index looks up the first two bytes, so a shorter keyword could not be entered, and
        // one with capitals would never meet the lowered prompt.
        assert(keyword.size() >= 2 && keyword == shared::toLower(keyword));
        byFirstByte_[byte(keyword[0])].push_back({keyword, skill});
        firstPairs_.set(pair(keyword[0], keyword[1]));
      }
    }
    for (std::size_t c = 0; c < lowered_.size(); ++c) {
      lowered_[c] = byte(shared::lowerAscii(static_cast<char>(c)));
    }
  }

  // Bit i tells whether skill i of the catalog has a keyword in `prompt`, in any letter case.
  std::uint64_t skillsIn(std::string_view prompt) const {
    std::uint64_t found = 0;
    // No keyword is this short, and the first byte is read before the loop.
    if (prompt.size() < 2) return found;
    const auto* text = reinterpret_cast<const unsigned char*>(prompt.data());
    // A lowering table and no branch a byte: most pairs start no keyword.
    std::size_t pair = lowered_[text[0]];
    for (std::size_t at = 1; at < prompt.size(); ++at) {
      // Drops the older byte and takes in the next. For "Pdf" the pair is 0x7064 ("pd"), which
      // starts the keyword "pdf", and then 0x6466 ("df").
      pair = (pair << 8 | lowered_[text[at]]) & 0xffff;
      // `at` is the second byte of the pair, so the text handed on begins one byte earlier.
      // Repeated hits only set the same bit again.
      if (firstPairs_[pair]) [[unlikely]] found |= skillsAt(prompt.substr(at - 1));
    }
    return found;
  }

 private:
  struct Entry {
    std::string_view keyword;
    std::size_t skill;
  };

  // The skills whose keywords start `text`, which starts with a keyword's first two bytes.
  [[gnu::noinline]] std::uint64_t skillsAt(std::string_view text) const {
    std::uint64_t found = 0;
    const char second = shared::lowerAscii(text[1]);
    for (const auto& [keyword, skill] : byFirstByte_[byte(shared::lowerAscii(text[0]))]) {
      // The second byte is a cheap first test: for "pdf" it rules out "ppt", "pptx" and
      // "powerpoint", which share the bucket of "p".
      if (keyword[1] == second && shared::startsWithIgnoreCase(text, keyword)) {
        found |= std::uint64_t{1} << skill;
      }
    }
    return found;
  }

  static unsigned char byte(char c) { return static_cast<unsigned char>(c); }
  // Must put the bytes in the same order as the rolling pair in skillsIn. Going through byte()
  // keeps bytes above 0x7f, as in the Chinese keywords, from turning negative.
  static std::size_t pair(char first, char second) { return byte(first) << 8 | byte(second); }

  std::array<std::vector<Entry>, 256> byFirstByte_;
  // One bit for each possible pair of bytes, 8 KiB in all.
  std::bitset<1 << 16> firstPairs_;
  std::array<unsigned char, 256> lowered_;
};

}  // namespace

Candidates matchCatalog(std::string_view prompt) {
  // Built once, on the first call, even if several threads arrive together; after that it is only
  // read.
  static const CatalogIndex index;
  Candidates found;
  // Each round takes the lowest set bit and clears it. With pptx (bit 0) and pdf (bit 3) found, 9
  // gives pptx and becomes 8, which gives pdf and becomes 0. The order is thus the catalog's, not
  // the prompt's.
  for (std::uint64_t matched = index.skillsIn(prompt); matched != 0; matched &= matched - 1) {
    const builtinSkill& skill = builtinCatalog[std::countr_zero(matched)];
    found.push_back({.ID = std::string(skill.id), .Label = std::string(skill.label)});
  }
  return found;
}

std::vector<std::string> matchLocalSkills(std::string_view prompt, const Candidates& available) {
  // Normalised once for all skills, to suit the keywords, which are normalised too.
  const std::string text = normalize(prompt);
  std::vector<std::string> names;
  for (const Candidate& skill : available) {
    if (containsAny(text, candidateKeywords(skill))) names.push_back(candidateLabel(skill));
  }
  return dedupeStrings(names);
}

std::vector<std::string> installedMatches(const Candidates& candidates,
                                          const Candidates& available) {
  // The keywords of the available skills are worked out once here, not again for each candidate.
  std::vector<Offer> offers;
  for (const Candidate& skill : available) {
    offers.push_back(
        {candidateLabel(skill), fmt::to_string(fmt::join(candidateKeywords(skill), " "))});
  }
  std::vector<std::string> names;
  // Each candidate contributes at most one skill, and two candidates may arrive at the same one,
  // hence the removal of duplicates.
  for (const Candidate& wanted : candidates) names.push_back(findInstalledMatch(wanted, offers));
  return dedupeStrings(names);
}

}  // namespace quillmesh::session::router::skills
