#include "engine/hooks/_model_runtime/embed_faults.h"

#include "engine/base/guarded.h"

#include <map>
#include <unordered_set>

namespace tamberlow::model_runtime {

namespace {

// The bad texts one server keeps at most: past it they are forgotten, and
// each costs the others of its call a split again once.
constexpr std::size_t kMostBadTexts = 4096;

struct ServerFaults {
  std::unordered_set<std::size_t> bad;
  std::size_t in_a_row = 0;  // texts without a usable vector since the last one that got one
  std::string what;          // what it answered for the last of them
};

base::Guarded<std::map<std::string, ServerFaults>>& faults_by_url() {
  static auto* faults = new base::Guarded<std::map<std::string, ServerFaults>>();
  return *faults;
}

}  // namespace

bool known_bad_text(const std::string& url, std::size_t hash) {
  return faults_by_url().with([&](const std::map<std::string, ServerFaults>& all) {
    const auto it = all.find(url);
    return it != all.end() && it->second.bad.contains(hash);
  });
}

std::size_t note_embed_outcome(const std::string& url, const std::vector<std::size_t>& served,
                               const std::vector<TextFault>& faults) {
  if (served.empty() && faults.empty()) return 0;
  return faults_by_url().with([&](std::map<std::string, ServerFaults>& all) {
    ServerFaults& f = all[url];
    for (std::size_t h : served) f.bad.erase(h);
    std::size_t news = 0;
    for (const TextFault& t : faults) {
      if (f.bad.size() >= kMostBadTexts) f.bad.clear();
      if (!f.bad.insert(t.hash).second) continue;
      ++news;
      f.what = t.what;
    }
    // A text that fails again says nothing new of the server.
    if (!served.empty()) {
      f.in_a_row = 0;
      f.what.clear();
    } else {
      f.in_a_row += news;
    }
    return news;
  });
}

std::optional<UnusableEmbedder> unusable_embedder(const std::string& url) {
  return faults_by_url().with([&](const std::map<std::string, ServerFaults>& all) -> std::optional<UnusableEmbedder> {
    const auto it = all.find(url);
    if (it == all.end() || it->second.in_a_row < kUnusableAfterTexts) return std::nullopt;
    return UnusableEmbedder{it->second.in_a_row, it->second.what};
  });
}

void forget_embed_faults_for_test() {
  faults_by_url().with([](std::map<std::string, ServerFaults>& all) { all.clear(); });
}

}  // namespace tamberlow::model_runtime
