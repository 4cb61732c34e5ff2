/*
 * Holds one process-wide, lock-guarded map from folder key to the model change under way there,
 * with an atomic flag beside it that lets readers return without the lock while the map is empty.
 * Noting a move fills the map and may log it, finding a folder's vectors current erases its entry,
 * and the status sentence is built from what remains.
 */
#include "engine/hooks/recall_daemon/corpus/model_moves.h"

#include "engine/base/guarded.h"
#include "engine/base/log.h"
#include "engine/base/path_identity.h"
#include "engine/hooks/_embedding_cache/model_name.h"

#include <atomic>
#include <fmt/format.h>
#include <map>

namespace tamberlow::recall_daemon {

namespace ec = embedding_cache;

namespace {

struct Move {
  std::string from;  // the model its cached vectors are of, in words
  std::string to;    // the model that serves, in words
  std::string url;   // of the server that serves, "" when not named by URL
};

struct Moves {
  std::map<std::string, Move> by_folder;  // by base::folder_key
  std::string told;                       // the change last said in the log
};

// Allocated once and never destroyed, so threads still running at process exit can use it.
base::Guarded<Moves>& moves() {
  static auto* m = new base::Guarded<Moves>();
  return *m;
}

std::atomic<bool> g_any{false};

std::string server_words(const std::string& url) {
  return url.empty() ? std::string("the embed server") : "the embed server at " + url;
}

}  // namespace

void note_model_move(std::string_view dir, const ec::EmbeddingMap& old, const std::string& now) {
  if (old.other_model().empty() && old.other_width() == 0) return;
  Move move{ec::describe_model(old.other_model(), old.other_width()), ec::describe_model(now), ec::model_url(now)};
  const std::string key = base::folder_key(std::string(dir));
  // The folder is not part of this text: ten folders moving between the same models at one URL
  // give one log line. The text outlives the moves, so the same change noted again later stays
  // silent until another is told.
  const std::string change = move.url + "\n" + move.from + "\n" + move.to;
  const bool tell = moves().with([&](Moves& m) {
    m.by_folder[key] = move;
    g_any.store(true);
    if (m.told == change) return false;
    m.told = change;
    return true;
  });
  if (tell) {
    base::logf("{} serves {}, not {} that the cached vectors of memories came from: every memory's vector is made "
               "again for the new model, and memories are ranked without the old vectors until theirs are made",
               server_words(move.url), move.to, move.from);
  }
}

void note_vectors_current(std::span<const std::string_view> dirs) {
  if (!g_any.load()) return;
  std::string_view last;
  for (std::string_view dir : dirs) {
    // Skips neighbouring repeats only: a, a, b, a does three erasures, the last of which finds
    // nothing.
    if (dir.empty() || dir == last) continue;
    last = dir;
    const std::string key = base::folder_key(std::string(dir));
    moves().with([&](Moves& m) {
      m.by_folder.erase(key);
      // Cleared under the lock that note_model_move sets it under, so a move noted meanwhile keeps
      // its flag.
      if (m.by_folder.empty()) g_any.store(false);
    });
  }
}

std::optional<std::string> model_move_words() {
  if (!g_any.load()) return std::nullopt;
  return moves().with([](const Moves& m) -> std::optional<std::string> {
    // The last folder may have been erased between the flag's check and the lock.
    if (m.by_folder.empty()) return std::nullopt;
    const Move& any = m.by_folder.begin()->second;
    const std::size_t n = m.by_folder.size();
    return fmt::format("{} serves {}, not {} that the cached vectors of {} memory folder{} came from: their vectors "
                       "are being made again, and until then their memories are ranked without the old ones",
                       server_words(any.url), any.to, any.from, n, n == 1 ? "" : "s");
  });
}

void forget_model_moves_for_test() {
  moves().with([](Moves& m) { m = Moves(); });
  g_any.store(false);
}

}  // namespace tamberlow::recall_daemon
