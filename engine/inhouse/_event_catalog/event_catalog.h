// The event index of a memory directory: one embedding vector per ledger
// event, so a question can find the recorded events that read like it even
// when they share no word with it.
//
// Vectors are kept in the directory's "ledger-vec.jsonl", one line
// {"k": key, "v": [numbers]} per vector, keyed by the event's tool-call id
// (its step when it has none) and a digest of the text embedded: an event
// whose outcome arrived later reads differently and is embedded again. Only
// events without a vector are embedded; the file is appended to under the
// path's lock (base::PathLock) and rewritten through a unique temporary
// file and a rename when it grows past EVENT_VECTORS_MAX lines. The file is
// derived data: the path migration removes it and it is rebuilt on demand.
// It is read a line at a time (base/line_reader.h): a line longer than any
// vector (a hole a crash during an append leaves) is passed over unread,
// said once in the log, and left out when the file is written anew with
// the vectors around it.
// The vectors read are kept per directory (a few directories at most) and
// read again only when the file changed behind this process.
//
// Every function may be called from any thread.
#pragma once

#include "engine/base/value.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamberlow::event_catalog {

using base::Json;
using Vector = std::vector<float>;
// Texts to vectors, one per text in order; nullopt when no answer.
using EmbedFn = std::function<std::optional<std::vector<Vector>>(const std::vector<std::string>& texts)>;
// The passage form of a text for the embedder.
using PassageFn = std::function<std::string(std::string_view text)>;

inline constexpr std::string_view EVENT_VECTORS_FILE = "ledger-vec.jsonl";
// Lines the vector file may hold before it is rewritten with the vectors of
// the events last indexed alone.
inline constexpr std::size_t EVENT_VECTORS_MAX = 20000;
// Texts per embedder call.
inline constexpr std::size_t EMBED_BATCH = 64;
// Characters of an edit's text that go into the embedded text.
inline constexpr std::size_t EVENT_TEXT_CHARS = 300;

// "<mem_dir>/ledger-vec.jsonl".
std::string vectors_path(std::string_view mem_dir);

// What is embedded for an event: its kind, tool, path or command, symbol,
// the start of its inserted text and its outcome.
std::string event_text(const Json& ev);
// "<tid or step>#<16 hex digits of the text's digest>".
std::string event_key(const Json& ev);

// The vectors of a directory's events by key; read-only once returned.
struct EventIndex {
  std::unordered_map<std::string, std::shared_ptr<const Vector>> by_key;
};
using IndexPtr = std::shared_ptr<const EventIndex>;

// The index holding a vector for every event of `events` the embedder
// could embed (events it fails on are left out and tried again next time).
// Throws std::system_error when the vector file cannot be read or written.
IndexPtr ensure_index(const std::string& mem_dir, std::span<const Json* const> events, const EmbedFn& embedder,
                      const PassageFn& passage);

// The `k` events of `events` most like `qvec` by cosine, best first, ties in
// the given order; events without a vector are passed over. Empty without a
// query vector.
std::vector<const Json*> semantic_events(std::span<const Json* const> events, const std::optional<Vector>& qvec,
                                         const EventIndex& index, std::size_t k);

// Forgets every kept index.
void _clear_index_memo();

}  // namespace tamberlow::event_catalog
