// The write ops of the router: "remember" (one fact, or a batch under
// "facts"), "feedback", "pin", "forget" and "erase". They stay thin: the
// keys with their defaults, one engine call per fact or entry, the reply.
// Every check and error text comes from the engine, except the reading of
// a fact (parse_fact), the shape of the batch, and the words that say what
// was not done: a fact without a text or an entry without an id is
// refused, a fact kept out as a near-duplicate names the memory it
// matched, one stored beside a memory it resembles names that memory, a
// batch fact whose salience is no number is named as stored at
// the default, one whose why is no text as not stored, and an id that
// names no memory is said to be unknown.
#include "engine/base/log.h"
#include "engine/base/path_locks.h"
#include "engine/base/text.h"
#include "engine/base/value.h"
#include "engine/hooks/_model_runtime/call_bounds.h"
#include "engine/hooks/recall_daemon/common/write_steps.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tamberlow::recall_daemon {

namespace {

// The request's "id", the empty text when absent.
Json request_id(const Json& req) { return key_or(req, "id", ""); }

// The refusal of a fact without a text: stored, it would answer "ok" with
// nothing kept.
constexpr std::string_view kNoText = "text is required: the fact, one self-contained sentence";

bool blank_text(std::string_view text) { return base::strip(text).empty(); }

// What a client is told of a fact kept out as a near-duplicate.
std::string duplicate_words(const std::string& id) {
  return "it nearly duplicates memory " + id + ", which stays as it was";
}
constexpr std::string_view kReviseHint =
    "To correct a memory, call revise with its id and the corrected text.";
// What a client is told of a fact stored beside a memory it resembles,
// which no extractor judged: the fact may replace it, or be another fact.
std::string resembles_words(const std::string& id) {
  return "stored beside memory " + id + ", which reads alike and stays as it was";
}
std::string replace_step(const std::string& old_id, const std::string& new_id) {
  return "If this fact replaces it, call revise with id " + old_id + " and this fact's text, then forget " + new_id +
         ".";
}
constexpr std::string_view kReplaceHint =
    "If a fact replaces the memory it was stored beside, call revise with that memory's id and the fact's text, "
    "then forget the fact's new id.";

// The id remember's stats name under `key`, taken out of them.
std::optional<std::string> take_id(Json& stats, std::string_view key) {
  const Json* v = base::find(stats, key);
  std::optional<std::string> id;
  if (v != nullptr && v->is_string()) id = v->get<std::string>();
  if (stats.is_object()) stats.erase(std::string(key));
  return id;
}

// The refusals of a write to one entry, and its failure reply.
constexpr std::string_view kNoId = "id is required";
constexpr std::string_view kUnknownId = "unknown id";
constexpr std::string_view kNotErased =
    "not erased: the entries log could not be written anew, and the entry stays (the daemon's log says why)";
Json refused(std::string_view why) { return {{"ok", false}, {"error", why}}; }

// An erase that found a live writer's temporary file that may still hold
// a copy of its entry.
Json copy_held(const std::string& copy) {
  Json reply = refused("not erased for good yet: the entry is out of every memory file, but " + copy +
                       ", a temporary file a live writer still holds, may hold a copy of it (the writer drops it "
                       "once it finds the file it read replaced). Call erase again: it answers \"unknown id\" once "
                       "no copy is left.");
  reply["copy"] = copy;
  return reply;
}

// An erase that a failed write stopped before its commit point (a
// read-only file system, a full disk): the entry stays, and the reply says
// so beside the cause and a step, as edit_core's does. A lock's refusal
// names its step and is in the log already; any other failure gets the
// step of its errno `err` (0: none) and is said once in the log.
Json not_erased(const std::exception& e, int err) {
  const std::string head = "not erased, the entry stays: ";
  if (dynamic_cast<const base::LockRefused*>(&e) != nullptr) return refused(head + e.what());
  const std::string words = with_write_step(head + e.what(), err, "erase again");
  base::log_once(words);
  return refused(words);
}

// Runs a remember's writes. One a failed write stopped (a read-only file
// system, a full one) fails naming what was not done, the cause and the
// step that cause calls for, as erase's and edit_core's replies do, and
// says it once in the log. A lock's refusal names its step and is in the
// log already; a rule of the memory folder is said by the router.
template <typename Write>
Json remembered(std::string_view head, Write&& write) {
  try {
    return write();
  } catch (const std::system_error& e) {
    if (refused_by_folder(e) || dynamic_cast<const base::LockRefused*>(&e) != nullptr) throw;
    const std::string words = with_write_step(std::string(head) + e.what(), e.code().value(), "remember again");
    base::log_once(words);
    throw std::runtime_error(words);
  }
}

// {"ok": true}, or the refusal of an id no memory directory holds.
Json done_or_unknown(bool done) { return done ? Json{{"ok", true}} : refused(kUnknownId); }

// Why a batch fact's reason cannot be stored ("why must be text, not
// ..."), "" for a text or none. Folded into the stored text, any other
// value would read as its printed form; refused, it keeps out its own fact
// only, as a salience that is no number costs only its own fact's salience.
std::string reason_refusal(const Json& item) {
  try {
    (void)text_or_null(item, "why");
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

}  // namespace

Json remember_batch(MemoryEngine& engine, const std::string& ws, const std::string& root, const Json& facts,
                    const std::string& scope) {
  if (base::truthy(facts) && !facts.is_array()) {
    throw std::invalid_argument("facts must be a list, not " + base::value_text(facts));
  }
  static const Json kNone = Json::array();
  const Json& list = base::truthy(facts) ? facts : kNone;
  // Every fact is read before any is stored: a batch refused for its third
  // fact must not have stored the first two behind its error.
  std::vector<std::optional<RememberFact>> parsed;
  std::vector<std::string> refusals(list.size());  // per fact, why it is kept out; "" when it is not
  Json salience_defaulted = Json::array();  // the facts whose salience is no number, by number
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    const Json* text = base::find(item, "text");
    if (!item.is_object() || text == nullptr || !base::truthy(*text) ||
        (text->is_string() && base::strip(text->get_ref<const std::string&>()).empty())) {
      parsed.emplace_back();
      continue;
    }
    refusals[i] = reason_refusal(item);
    try {
      // A fact kept out for its reason is still read whole: any other key
      // that cannot be read refuses the batch, as it always has.
      Json without_reason = item;
      if (!refusals[i].empty()) without_reason.erase("why");
      parsed.emplace_back(parse_fact(without_reason, scope, FactFrom::kBatchItem));
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("fact " + std::to_string(i + 1) + ": " + e.what());
    }
    if (!refusals[i].empty()) {
      parsed.back().reset();
      continue;
    }
    if (!fact_salience(base::find(item, "salience"))) salience_defaulted.push_back(i + 1);
  }
  if (!list.empty() && std::none_of(parsed.begin(), parsed.end(), [](const auto& f) { return f.has_value(); })) {
    // Nothing could be stored: an error, naming each fact's cause.
    if (std::all_of(refusals.begin(), refusals.end(), [](const std::string& r) { return r.empty(); })) {
      throw std::invalid_argument(std::string(kNoText) + " (no fact of the batch has one)");
    }
    std::vector<std::string> causes;
    for (std::size_t i = 0; i < refusals.size(); ++i) {
      const std::string cause = refusals[i].empty() ? std::string(kNoText) : refusals[i];
      causes.push_back("fact " + std::to_string(i + 1) + ": " + cause);
    }
    throw std::invalid_argument(base::join(causes, "; "));
  }

  Json ids = Json::array();
  Json duplicate_of = Json::array();
  Json resembles = Json::array();
  std::vector<std::string> notes;
  bool any_duplicate = false, any_resembling = false;
  long long added = 0, skipped = 0;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const std::string which = "Fact " + std::to_string(i + 1) + " was not stored: ";
    if (!parsed[i]) {
      ids.push_back(nullptr);
      duplicate_of.push_back(nullptr);
      resembles.push_back(nullptr);
      notes.push_back(which + (refusals[i].empty() ? std::string("it has no text.")
                                                   : refusals[i] + "; send it again with its why as one text, "
                                                                   "or without a why."));
      ++skipped;
      continue;
    }
    Json stats = engine.remember(ws, root, *parsed[i]);
    const std::optional<std::string> id = first_new_id(stats);
    const std::optional<std::string> dup = take_id(stats, DUPLICATE_OF_KEY);
    const std::optional<std::string> like = take_id(stats, RESEMBLES_KEY);
    ids.push_back(id ? Json(*id) : Json(nullptr));
    duplicate_of.push_back(dup ? Json(*dup) : Json(nullptr));
    resembles.push_back(like ? Json(*like) : Json(nullptr));
    if (dup) {
      any_duplicate = true;
      notes.push_back(which + duplicate_words(*dup) + ".");
    }
    if (like) {
      any_resembling = true;
      notes.push_back("Fact " + std::to_string(i + 1) + " was " + resembles_words(*like) + ".");
    }
    ++(id ? added : skipped);
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["ids"] = std::move(ids);
  reply["added"] = added;
  reply["skipped"] = skipped;
  if (!salience_defaulted.empty()) {
    std::vector<std::string> which;
    for (const Json& n : salience_defaulted) which.push_back(std::to_string(n.get<long long>()));
    notes.push_back("The salience of fact " + base::join(which, ", ") + " is no number: stored at " +
                    fmt::format("{}", FACT_SALIENCE) + ".");
    reply["salience_defaulted"] = std::move(salience_defaulted);
  }
  if (any_duplicate) {
    reply["duplicate_of"] = std::move(duplicate_of);
    notes.emplace_back(kReviseHint);
  }
  if (any_resembling) {
    reply["resembles"] = std::move(resembles);
    notes.emplace_back(kReplaceHint);
  }
  if (!notes.empty()) reply["note"] = base::join(notes, " ");
  return reply;
}

Json op_remember(MemoryEngine& engine, const OpRequest& r) {
  const model_runtime::RequestDeadline model_wait(model_runtime::kEmbedCallSec, "a remembered fact");
  const Json& req = r.req;
  const std::string ws = ws_text(req);
  const std::string root = text_key(req, "root");
  const Json* facts = base::find(req, "facts");
  if (facts != nullptr && base::truthy(*facts)) {
    return remembered("not every fact was remembered (those before the one that failed were): ",
                      [&] { return remember_batch(engine, ws, root, *facts, fact_scope(req, "channel")); });
  }

  // Refused before anything else is read: the text is what a client most
  // needs told it left out.
  if (blank_text(text_key(req, "text"))) throw std::invalid_argument(std::string(kNoText));
  const RememberFact fact = parse_fact(req, "channel", FactFrom::kRequest);
  Json stats = remembered("not remembered: ", [&] { return engine.remember(ws, root, fact); });
  const std::optional<std::string> new_id = first_new_id(stats);
  const std::optional<std::string> duplicate = take_id(stats, DUPLICATE_OF_KEY);
  const std::optional<std::string> resembles = take_id(stats, RESEMBLES_KEY);
  if (stats.is_object()) stats.erase("_new_ids");
  Json reply = Json::object();
  reply["ok"] = true;
  reply["stats"] = std::move(stats);
  if (new_id) reply["id"] = *new_id;
  if (duplicate) {
    reply["duplicate_of"] = *duplicate;
    reply["note"] = "Not stored: " + duplicate_words(*duplicate) + ". " + std::string(kReviseHint);
  }
  if (resembles && new_id) {
    reply["resembles"] = *resembles;
    reply["note"] = "Stored, " + resembles_words(*resembles) + ". " + replace_step(*resembles, *new_id);
  }
  return reply;
}

Json op_feedback(MemoryEngine& engine, const OpRequest& r) {
  return engine.feedback(r.ws, text_key(r.req, "root"), request_id(r.req), key_or(r.req, "verdict", ""));
}

Json op_pin(MemoryEngine& engine, const OpRequest& r) {
  const Json id = request_id(r.req);
  if (!base::truthy(id)) return refused(kNoId);
  return engine.pin(r.ws, text_key(r.req, "root"), id, flag_key(r.req, "value", true));
}

Json op_forget(MemoryEngine& engine, const OpRequest& r) {
  const Json id = request_id(r.req);
  if (!base::truthy(id)) return refused(kNoId);
  return done_or_unknown(engine.forget(r.ws, text_key(r.req, "root"), id));
}

Json op_erase(MemoryEngine& engine, const OpRequest& r) {
  // An id that is no text names no entry, like a missing one.
  const Json* id = base::find(r.req, "id");
  const std::string entry_id = id != nullptr && id->is_string() ? id->get<std::string>() : "";
  if (entry_id.empty()) return refused(id != nullptr && base::truthy(*id) ? kUnknownId : kNoId);
  const std::string root = text_key(r.req, "root");
  Erased erased;
  try {
    erased = engine.erase(r.ws, root, entry_id);
  } catch (const std::system_error& e) {
    // A rule or a mode of the memory folder stopped it: a write refused,
    // which the router says in the rule's words, as edit_core's is.
    if (refused_by_folder(e)) return {{"ok", false}};
    return not_erased(e, e.code().value());
  } catch (const std::runtime_error& e) {
    return not_erased(e, 0);
  }
  if (erased) return {{"ok", true}};
  if (erased.kind == Erased::kCopyHeld) return copy_held(erased.copy);
  // Also false when the entry was found but its log could not be written
  // anew (the daemon's log says why): then the entry is still there.
  const Json still = engine.get_entry(r.ws, root, entry_id);
  const Json* entry = base::find(still, "entry");
  if (entry != nullptr && base::get_str(*entry, "id") == entry_id) return refused(kNotErased);
  return refused(kUnknownId);
}

}  // namespace tamberlow::recall_daemon
