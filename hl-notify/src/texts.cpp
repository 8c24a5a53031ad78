// Check-in and score texts.
#include "hl/notify/texts.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <unicode/unistr.h>

namespace hl::notify {

// Seconds appear only when no larger unit does: 3661 gives "1h 1m", 59 gives "59s", and zero or a
// negative value gives "0s".
std::string format_duration(int64_t s) {
  if (s < 0) s = 0;
  const int64_t days = s / 86400, hours = (s / 3600) % 24, minutes = (s / 60) % 60, seconds = s % 60;
  std::vector<std::string> parts;
  if (days > 0) parts.push_back(fmt::format("{}d", days));
  if (hours > 0) parts.push_back(fmt::format("{}h", hours));
  if (minutes > 0) parts.push_back(fmt::format("{}m", minutes));
  if (parts.empty()) parts.push_back(fmt::format("{}s", seconds));
  return fmt::format("{}", fmt::join(parts, " "));
}

std::vector<SummaryEntry> top_categories(const TimeMap& map, size_t n) {
  auto all = map.find("All");
  // Shares are measured against "All", so without a positive total there is nothing to rank. The
  // negated comparison also turns away NaN.
  if (all == map.end() || !(all->second > 0)) return {};
  // An entry must exceed two percent of the total: with "All" at 3600 the bar is 72 seconds, so 60
  // is dropped and 90 kept.
  const double threshold = all->second * 0.02;
  std::vector<std::pair<std::string, double>> candidates;
  for (const auto& [key, secs] : map) {
    if (key != "All" && secs > threshold) candidates.emplace_back(key, secs);
  }
  // The stable sort leaves entries of equal time in the map's order, so the cut to n gives the
  // same result each time.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (candidates.size() > n) candidates.resize(n);
  std::vector<SummaryEntry> out;
  for (auto& [key, secs] : candidates) out.emplace_back(std::move(key), format_duration(static_cast<int64_t>(secs)));
  return out;
}

TimeMap sum_by_top_category(const TimeMap& map) { return group_times(map, CategoryGrouping::TopLevel); }

std::string category_emoji(std::string_view name) {
  std::string lower;
  // The whole lowered name has to equal a table word: "Work" matches, "Work stuff" falls to the
  // chart emoji at the end.
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower()
      .toUTF8String(lower);
  struct Row {
    std::string_view emoji;
    std::vector<std::string_view> words;
  };
  static const std::vector<Row> rows{
      {"\U0001F4BC", {"work"}},
      {"\U0001F4BB", {"coding", "programming", "development"}},
      {"\U0001F4F1", {"media", "entertainment"}},
      {"\U0001F3AE", {"games", "gaming"}},
      {"\U0001F4FA", {"video", "youtube", "netflix"}},
      {"\U0001F3B5", {"music", "audio", "spotify"}},
      {"\U0001F4AC", {"social", "twitter", "facebook", "instagram"}},
      {"\U0001F4E7", {"email", "slack", "discord", "communication"}},
      {"\U0001F310", {"web", "browsing"}},
      {"\U0001F4D6", {"reading"}},
      {"\u270D\uFE0F", {"writing"}},
      {"\U0001F3A8", {"design", "graphics"}},
      {"\U0001F4DA", {"learning", "education"}},
  };
  for (const Row& r : rows) {
    if (std::find(r.words.begin(), r.words.end(), lower) != r.words.end()) return fmt::format("{} {}", r.emoji, name);
  }
  return fmt::format("\U0001F4CA {}", name);
}

std::vector<SummaryEntry> checkin_summary(const TimeMap& map) {
  std::vector<SummaryEntry> top = top_categories(sum_by_top_category(map), 4);
  // Labels are decorated after the ranking because top_categories has to recognise the plain "All"
  // key.
  for (auto& e : top) e.first = category_emoji(e.first);
  return top;
}

std::vector<SummaryEntry> detailed_summary(const TimeMap& hierarchy) {
  std::vector<SummaryEntry> top = top_categories(hierarchy, 10);
  // A path such as "Work > Coding" equals no table word, so it gets the fallback emoji.
  for (auto& e : top) e.first = category_emoji(e.first);
  return top;
}

std::string summary_message(const std::vector<SummaryEntry>& entries) {
  std::string out;
  for (const auto& [label, duration] : entries) {
    if (!out.empty()) out += '\n';
    out += fmt::format("- {}: {}", label, duration);
  }
  return out;
}

namespace {

// Reads a score stored as a number or as text. A missing key, another type or unparsable text
// gives nullopt, which the caller treats as no score.
std::optional<double> score_of(const models::Json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("score");
  if (it == data.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  std::string_view v(s);
  // from_chars does not accept a leading plus, so "+1.5" is parsed as "1.5".
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be used up: "2x" stops at the x and counts as no score.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

}  // namespace

double extract_score(const CategoryPath& names, const std::vector<ClassSetting>& rules) {
  // Tries the full path first, then ever shorter prefixes, so "Work > Coding" takes its own score
  // before that of "Work". An empty path skips the loop and scores 0.
  for (size_t k = names.size(); k >= 1; --k) {
    for (const ClassSetting& r : rules) {
      if (r.name.size() != k || !std::equal(r.name.begin(), r.name.end(), names.begin())) continue;
      // Only the first rule of a name counts.
      if (r.data) {
        if (auto s = score_of(*r.data)) return *s;
      }
      // A matching rule without a usable score ends this length only; the search goes on with the
      // parent path.
      break;
    }
  }
  return 0;
}

std::optional<std::string> productivity_message(const TimeMap& leaf, const std::vector<ClassSetting>& rules) {
  double sum = 0, productive = 0, total = 0;
  for (const auto& [key, secs] : leaf) {
    if (key == "All") continue;
    CategoryPath names;
    for (size_t start = 0;;) {
      size_t at = key.find(" > ", start);
      // Without a further separator the count is npos, which takes the rest of the key. "A > B" is
      // found at 1 and resumes at 4.
      names.push_back(key.substr(start, at == std::string::npos ? at : at - start));
      if (at == std::string::npos) break;
      start = at + 3;
    }
    // The score weighs hours: 1800 seconds at score 2 add 1.0.
    double weighted = secs / 3600 * extract_score(names, rules);
    sum += weighted;
    if (weighted > 0) productive += secs;
    total += secs;
  }
  // Without any time there is no share to show, and the division below would be by zero.
  if (total == 0) return std::nullopt;
  // An hour at score 1 and an hour at score 0 give "+1.0 (50.0% productive)".
  return fmt::format("{:+.1f} ({:.1f}% productive)", sum == 0 ? 0.0 : sum, productive / total * 100);
}

}  // namespace hl::notify
