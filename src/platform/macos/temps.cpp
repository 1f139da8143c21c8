/*
 * Builds one poll's temperature list from an SmcSession. GPU cluster keys come first, each
 * accepted reading numbered in turn, then an average when at least two clusters answered, then the
 * TEMPERATURE_KEYS rows whose key is not taken yet. A set of seen keys keeps a key that appears
 * twice, in one table or both, from being listed twice. The list is then sorted by group rank,
 * group, average-last and name.
 */
#include "platform/macos/temps.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>


namespace orvanite::platform::macos {
namespace {

constexpr std::string_view GPU_AVG_KEY = "GPU_AVG";

// Example: 45.26 gives 452.6, rounds to 453 and returns 45.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// An accepted reading rounded to one decimal; NaN and values outside
// 0 <= v < 110 are refused.
std::optional<double> accepted(SmcSession& smc, std::string_view key) {
  auto v = smc.read_sp78(key);
  // NaN fails both comparisons, so the negated test refuses it along with out-of-range values.
  if (!v || !(*v >= 0.0 && *v < 110.0)) return std::nullopt;
  return round1(*v);
}

}  // namespace

int group_rank(std::string_view group) {
  static constexpr std::array<std::string_view, 9> ORDER{
      "CPU", "GPU", "Memory", "Power", "Battery", "SSD", "Palm Rest", "Ambient", "Airport"};
  auto it = std::find(ORDER.begin(), ORDER.end(), group);
  // Unknown groups all rank 9, after the nine listed, and then sort among themselves by group
  // text.
  return it == ORDER.end() ? 9 : static_cast<int>(it - ORDER.begin());
}

void sort_temperatures(std::vector<models::TempSensor>& sensors) {
  std::stable_sort(sensors.begin(), sensors.end(), [](const models::TempSensor& a, const models::TempSensor& b) {
    // false sorts before true, so GPU Cluster Avg comes after the clusters within its group. The
    // stable sort keeps insertion order for equal tuples.
    return std::make_tuple(group_rank(a.group), std::string_view(a.group), a.key == GPU_AVG_KEY,
                           std::string_view(a.name)) <
           std::make_tuple(group_rank(b.group), std::string_view(b.group), b.key == GPU_AVG_KEY,
                           std::string_view(b.name));
  });
}

std::vector<models::TempSensor> read_temperatures() {
  SmcSession smc;
  return read_temperatures(smc);
}

std::vector<models::TempSensor> read_temperatures(SmcSession& smc) {
  std::vector<models::TempSensor> out;
  std::unordered_set<std::string_view> seen;
  int clusters = 0;
  double sum = 0.0;
  for (std::string_view key : GPU_CLUSTER_KEYS) {
    auto c = accepted(smc, key);
    if (!c || seen.count(key)) continue;
    seen.insert(key);
    ++clusters;
    // The number counts accepted readings, not key positions: with three keys and the middle one
    // refused, the two listed become Cluster 1 and Cluster 2.
    out.push_back({std::string(key), "GPU Cluster " + std::to_string(clusters), "GPU", *c});
    sum += *c;
  }
  if (clusters >= 2) {
    // The average is taken over the already rounded cluster values and rounded again.
    out.push_back({std::string(GPU_AVG_KEY), "GPU Cluster Avg", "GPU", round1(sum / clusters)});
  }
  for (const auto& row : TEMPERATURE_KEYS) {
    if (seen.count(row.key)) continue;
    auto c = accepted(smc, row.key);
    if (!c) continue;
    seen.insert(row.key);
    out.push_back({std::string(row.key), std::string(row.name), std::string(row.group), *c});
  }
  sort_temperatures(out);
  return out;
}

}  // namespace orvanite::platform::macos
