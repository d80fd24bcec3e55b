#include "app/check/key_typos.h"

#include <algorithm>
#include <cctype>

namespace agent::app::check {
namespace {

std::string Folded(std::string_view text, bool drop_separators) {
  std::string out;
  for (char c : text) {
    if (drop_separators && (c == '_' || c == '-' || c == ' ' || c == '.')) continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Edit distance with adjacent transpositions (optimal string alignment).
std::size_t Distance(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

}  // namespace

std::string LooksLike(std::string_view key, const std::vector<std::string>& known) {
  const std::string plain = Folded(key, false);
  for (const auto& k : known) {
    if (Folded(k, false) == plain) return {};  // the reader matches it
  }
  const std::string bare = Folded(key, true);
  std::string best;
  std::size_t best_distance = 0;
  for (const auto& k : known) {
    const std::string other = Folded(k, true);
    const std::size_t distance = Distance(bare, other);
    // Short keys allow one slip, longer ones two.
    const std::size_t allowed = std::min<std::size_t>(bare.size(), other.size()) >= 6 ? 2 : 1;
    if (distance <= allowed && (best.empty() || distance < best_distance)) {
      best = k;
      best_distance = distance;
    }
  }
  return best;
}

std::vector<Typo> FindTypos(const core::json::Json& object, const std::vector<std::string>& known) {
  std::vector<Typo> out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    if (auto meant = LooksLike(key, known); !meant.empty()) out.push_back({key, meant});
  }
  return out;
}

}  // namespace agent::app::check
