// The texts of check-ins and scores: durations, the largest categories, their emoji labels and
// the productivity score.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl/notify/categories.h"

namespace hl::notify {

// "1d 1h 1m"; seconds only below a minute ("59s", "0s"). Negative counts as zero.
std::string format_duration(int64_t seconds);

using SummaryEntry = std::pair<std::string, std::string>;  // label, duration text

// At most n entries other than "All" above 2 % of "All", largest first (ties in key order).
std::vector<SummaryEntry> top_categories(const TimeMap& map, size_t n);
TimeMap sum_by_top_category(const TimeMap& map);
// "<emoji> <name>": a whole-name, case-insensitive match on keywords, else the bar chart.
std::string category_emoji(std::string_view name);
// The four largest top-level categories with their emoji labels.
std::vector<SummaryEntry> checkin_summary(const TimeMap& map);
// "- label: duration" lines joined by line feeds.
std::string summary_message(const std::vector<SummaryEntry>& entries);
// The ten largest entries of a Hierarchy map, each labelled by category_emoji of its key.
std::vector<SummaryEntry> detailed_summary(const TimeMap& hierarchy);

// The score of the first rule whose name is the longest prefix of `names` that has one.
double extract_score(const CategoryPath& names, const std::vector<ClassSetting>& rules);
// "+2.5 (64.0% productive)" for a Leaf map, or nullopt when it holds no time.
std::optional<std::string> productivity_message(const TimeMap& leaf, const std::vector<ClassSetting>& rules);

}  // namespace hl::notify
