// The "file_at" op: a file's text as of a recorded step (replayed from the
// captured edits), as of a git commit (the one given, the one a memory
// entry was learned at, or the one current at a time), or, with no commit to
// be had, replayed from the edits recorded up to a time. A replayed text
// that is not the file's whole text (the ledger keeps 400 characters of each
// text, and sees only the edits of a file it did not see created) says so
// in its reply; an edit the host refused is never replayed. A file git does
// not find at a commit is said absent only when git knows the commit. A
// file or commit text longer than any real one is named back cut. It only
// reads.
#include "engine/base/path_norm.h"
#include "engine/base/text.h"
#include "engine/base/value.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_edit_rewind/edit_rewind.h"
#include "engine/hooks/_event_journal/ledger_access.h"
#include "engine/hooks/_event_journal/paths.h"
#include "engine/hooks/_event_journal/query.h"
#include "engine/hooks/_event_journal/record.h"
#include "engine/hooks/_recall_ops/recall_ops.h"
#include "engine/hooks/recall_daemon/daemon/ops.h"
#include "engine/inhouse/_entry_vault/entry_vault.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace tamberlow::recall_daemon {

namespace ej = event_journal;

namespace {

// Every recorded event, scaffold and reverted edits included.
constexpr long long kEventsRead = 1000000;

constexpr std::string_view kRefusal = "need a resolvable commit (id/commit/at) and file";

// Why a replayed text is not the file's whole text (the reply's
// "partial_reasons").
constexpr std::string_view kCutReason = "cut-at-ledger-limit";
constexpr std::string_view kRegionReason = "edited-region-only";
constexpr std::string_view kStoppedReason = "stopped-at-unapplied-edit";

// A value that names something: not null, false, 0, "", [] or {}.
bool given(const Json& v) { return base::truthy(v); }

// A commit, a time or a path as the text git and the ledger read.

// The file path of the request: a text when it names one.
std::string path_text(const Json& rp) {
  if (!rp.is_string()) throw std::invalid_argument("file must be text, not " + base::value_text(rp));
  return rp.get<std::string>();
}

std::string channel_dir(const OpRequest& r) {
  return entry_vault::scope_dir(text_key(r.req, "root"), ws_text(r.req), "channel");
}

// Whether a recorded step is a whole number not greater than `upto`.
bool step_up_to(const ej::FieldValue& step, long long upto) {
  if (step.is_number_unsigned()) return upto >= 0 && step.get_uint() <= static_cast<std::uint64_t>(upto);
  return step.is_number_integer() && step.get_int() <= upto;
}

Json content_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The caller's file or commit as the reply names it back: as sent, but a
// text past recall_ops::ECHO_CHARS (no path or commit is that long) as a
// heading echoes it, on one line and cut with a mark naming its length,
// rather than carried back whole.
Json echo_back(const Json& given) {
  if (!given.is_string()) return given;
  const std::string& text = given.get_ref<const std::string&>();
  return base::cp_len(text) > recall_ops::ECHO_CHARS ? Json(recall_ops::echoed(text)) : given;
}

// A path as the ledger records it: one under the root as "./rest" (an
// absolute one made relative to the root), a relative one taken from the
// root; "~" forms and paths outside the root as given.
std::string ledger_spelling(const std::string& root, const std::string& path) {
  if (path.empty() || path.front() == '~') return path;
  if (path.front() == '/') return ej::norm_path(path, ej::norm_roots(root));
  const std::string rel = base::normpath(path);
  if (rel == "." || rel == ".." || rel.starts_with("../")) return path;
  return "./" + rel;
}

// The file rebuilt from `events` under the spelling the client sent, else
// under the ledger's spelling of it, so "src/a.py" and "/root/src/a.py" find
// what the ledger holds as "./src/a.py".
edit_rewind::Replay replay(std::span<const ej::LedgerRecord* const> events, const std::string& root,
                           const std::string& path, std::optional<std::string_view> bound = std::nullopt) {
  edit_rewind::Replay r = edit_rewind::replay_file(events, path, bound);
  if (r.text || r.stopped_at != nullptr) return r;
  const std::string stored = ledger_spelling(root, path);
  if (stored == path) return r;
  return edit_rewind::replay_file(events, stored, bound);
}

// The edit a replay stopped at, as the note names it: "the edit of step 12
// (at 2025-06-01T10:00:00)".
std::string edit_named(const ej::LedgerRecord& ev) {
  std::string out = "the edit";
  if (const ej::FieldValue step = ev.get("step"); step.is_number_integer()) {
    out += " of step " + base::value_text(step.to_json());
  }
  if (const std::string_view at = ev.get("at").str(); !at.empty()) out += " (at " + std::string(at) + ")";
  return out;
}

// What a replay's reply adds after its note: "partial", true when there is
// a text and it is not the file's whole text as of the point asked, and
// then the reasons a client can test ("partial_reasons"); the step of an
// edit that could not be applied ("stopped_at_step", when it has one); and
// the same in words at the end of the note. An exact replay gets "partial":
// false and its note unchanged; so does a replay that found nothing, but
// for the words and step of the edit that stopped it.
void say_how_partial(Json& reply, const edit_rewind::Replay& r) {
  reply["partial"] = r.text.has_value() && !r.exact();
  if (!reply["partial"].get<bool>() && r.stopped_at == nullptr) return;
  Json reasons = Json::array();
  if (r.cut) reasons.push_back(kCutReason);
  if (r.region) reasons.push_back(kRegionReason);
  std::string words;
  for (const std::string& clause : edit_rewind::partial_clauses(r)) {
    words.append(" Not the whole file: ").append(clause).append(".");
  }
  if (r.stopped_at != nullptr) {
    reasons.push_back(kStoppedReason);
    const ej::FieldValue step = r.stopped_at->get("step");
    if (step.is_number_integer()) reply["stopped_at_step"] = step.to_json();
    const bool kept = r.stopped_at->contains("new");
    words += " Stopped before " + edit_named(*r.stopped_at) + ": " +
             (kept ? "its old text is not in the replayed text" : "the ledger kept no text of it") + "; " +
             (r.text ? "this is the text before it, without that edit and the ones after it."
                     : "nothing before it could be replayed.");
  }
  if (reply["partial"].get<bool>()) reply["partial_reasons"] = std::move(reasons);
  reply["note"] = reply["note"].get<std::string>() + words;
}

// The step replay: every edit recorded up to step `upto`, whatever its time.
Json step_replay(const OpRequest& r, const Json& rp) {
  ej::LedgerQuery q;
  q.limit = kEventsRead;
  q.drop_scaffold = false;
  const ej::LedgerQueryResult read = ej::query(channel_dir(r), q);
  const long long upto = request_whole(r.req, "step", 0);
  ej::EventList kept;
  for (const ej::LedgerRecord* e : read.events) {
    if (step_up_to(e->get("step"), upto)) kept.push_back(e);
  }
  const edit_rewind::Replay replayed = replay(kept, text_key(r.req, "root"), path_text(rp));
  Json reply = Json::object();
  reply["file"] = echo_back(rp);
  reply["step"] = upto;
  reply["content"] = content_or_null(replayed.text);
  reply["found"] = replayed.text.has_value();
  reply["source"] = "ledger-replay";
  reply["note"] = "State as of recorded step " + std::to_string(upto) + ", replayed from captured edit deltas.";
  say_how_partial(reply, replayed);
  return reply;
}

// The time replay: the file's edits recorded up to `at` (all of them when it
// is not given); nullopt when no edit was found or the replay fails. A
// replay that stopped at an edit it could not apply answers all the same,
// saying so.
std::optional<Json> time_replay(const OpRequest& r, const Json& rp, const Json& at) {
  try {
    ej::LedgerQuery q;
    q.kind = Json::array({"file_edit", "file_create"});
    q.file = rp;
    q.limit = kEventsRead;
    q.drop_scaffold = false;
    const ej::LedgerQueryResult read = ej::query(channel_dir(r), q);
    std::optional<std::string> bound;
    if (given(at)) bound = base::value_text(at);
    const edit_rewind::Replay replayed = replay(read.events, text_key(r.req, "root"), path_text(rp), bound);
    if (!replayed.text && replayed.stopped_at == nullptr) return std::nullopt;
    Json reply = Json::object();
    reply["file"] = echo_back(rp);
    reply["content"] = content_or_null(replayed.text);
    reply["found"] = replayed.text.has_value();
    reply["source"] = "ledger-replay";
    reply["note"] = "Reconstructed from captured edit deltas (region-focused; git unavailable).";
    say_how_partial(reply, replayed);
    return reply;
  } catch (const ej::LedgerAccessError&) {
    throw;  // a ledger that cannot be read is said, not taken for one without edits
  } catch (...) {
    // The replay is the fallback of a fallback: the git answer or the
    // refusal follows.
    return std::nullopt;
  }
}

// The entry an id names (an empty map when none does), as the read tool
// answers it.
Json entry_named(MemoryEngine& engine, const OpRequest& r, const Json& id) {
  const Json reply = engine.get_entry(ws_keep_null(r.req), text_key(r.req, "root"), id);
  const Json* entry = base::find(reply, "entry");
  return entry != nullptr && entry->is_object() ? *entry : Json::object();
}

// The file as of a commit. A file git does not find there did not exist
// then only when git knows the commit: "commit_known" says whether it does
// (null when git could not be asked), and the note says which it was.
Json commit_reply(const std::string& root, const Json& commit, const Json& rp) {
  const std::string commit_text = base::value_text(commit);
  const std::optional<std::string> text = code_stamps::file_at_commit(root, commit_text, path_text(rp));
  const std::optional<bool> known = text ? std::optional<bool>(true) : code_stamps::commit_known(root, commit_text);
  const std::string named = recall_ops::echoed(commit_text);
  Json reply = Json::object();
  reply["file"] = echo_back(rp);
  reply["commit"] = echo_back(commit);
  reply["content"] = content_or_null(text);
  reply["found"] = text.has_value();
  if (known == true) {
    reply["note"] = "File as of commit " + named +
                    "; absent => it did not exist at that commit within observed history.";
  } else if (known == false) {
    reply["note"] = "Commit " + named + " is not known to the git repository at " + root +
                    ", so nothing was read: give a commit that git log lists there, or a step to replay the "
                    "recorded edits.";
  } else {
    reply["note"] = "Git could not read commit " + named + " at " + root +
                    " (no git repository there, or git did not answer), so nothing was read: give a step to "
                    "replay the recorded edits.";
  }
  reply["commit_known"] = known ? Json(*known) : Json(nullptr);
  return reply;
}

}  // namespace

Json op_file_at(MemoryEngine& engine, const OpRequest& r) {
  const Json& req = r.req;
  // Handed to git, a time it cannot read means now.
  check_time_key(req, "at", TimeForms::kTime);
  Json rp = key_or(req, "file");
  if (!key_or(req, "step").is_null() && given(rp)) return step_replay(r, rp);

  Json commit = key_or(req, "commit");
  if (const Json id = key_or(req, "id"); given(id)) {
    const Json entry = entry_named(engine, r, id);
    if (!given(commit)) {
      const Json* prov = base::find(entry, "provenance");
      commit = prov != nullptr ? key_or(*prov, "commit") : Json(nullptr);
    }
    if (!given(rp)) {
      const Json* files = base::find(entry, "files");
      rp = files != nullptr && files->is_array() && !files->empty() ? (*files)[0] : Json(nullptr);
    }
  }
  const Json at = key_or(req, "at");
  const std::string root = text_key(req, "root");
  if (!given(commit) && given(at)) {
    const std::optional<std::string> found = code_stamps::commit_at_time(root, base::value_text(at));
    commit = found ? Json(*found) : Json(nullptr);
  }
  if (!given(commit) && given(rp)) {
    if (std::optional<Json> replayed = time_replay(r, rp, at)) return *replayed;
  }
  if (given(commit) && given(rp)) return commit_reply(root, commit, rp);
  Json reply = Json::object();
  reply["error"] = kRefusal;
  reply["commit"] = echo_back(commit);
  reply["file"] = echo_back(rp);
  return reply;
}

}  // namespace tamberlow::recall_daemon
