#include "engine/hooks/_event_journal/parsed_ledger.h"

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/hooks/_event_journal/json_line.h"
#include "engine/hooks/_event_journal/revert_pairs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tamberlow::event_journal {

namespace {

// A file's identity as far as the memo cares: modification time and size.
struct Ident {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  bool operator==(const Ident&) const = default;
};

Ident ident_of(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_size)};
}

// The records of one parse. Each parse that extends a ledger adds a chunk
// that points at the chunk before it, so a snapshot holding the newest chunk
// keeps every record it lists alive.
struct RecordChunk {
  std::vector<LedgerEvent> records;
  mutable std::shared_ptr<const RecordChunk> prev;

  RecordChunk() = default;
  RecordChunk(const RecordChunk&) = delete;
  RecordChunk& operator=(const RecordChunk&) = delete;
  // A ledger extended many times makes a long chain; release it link by
  // link instead of by recursion.
  ~RecordChunk() {
    std::shared_ptr<const RecordChunk> p = std::move(prev);
    while (p && p.use_count() == 1) {
      std::shared_ptr<const RecordChunk> next = std::move(p->prev);
      p = std::move(next);
    }
  }
};

// What one parse publishes. Never changed after publication.
struct Snapshot {
  EventList all;
  EventList durable;
  // No scaffold and no revert pair: `durable` is left empty and `all` serves.
  bool durable_is_all = false;
  LedgerCoverage coverage;
  std::shared_ptr<const RecordChunk> records;
};

// One tool call of the parse state.
struct Slot {
  LedgerEvent* rec;
  // The record's "at" ("" when missing, null or not a text).
  std::string_view at;
  // Where the tool call first appeared in the file; breaks ties in "at".
  std::uint64_t ordinal;
  // Place in the published all-events list.
  std::size_t pos;
};

constexpr std::uint8_t kScaffold = 1;
constexpr std::uint8_t kReverted = 2;

// The parse state of one ledger, kept to extend the next parse from where
// this one stopped. Published snapshots never refer to it, so it is changed
// in place, under its own lock, one parse at a time.
struct Builder {
  std::mutex mu;
  // False until a parse completed, and while one is being applied.
  bool valid = false;
  Ident ident;
  std::uint64_t ino = 0;
  // The end of the last complete line read: the next parse starts here, so
  // a line that was still being written is read again once it is whole.
  std::int64_t resume = 0;
  std::unordered_map<std::string, Slot> by_tid;
  std::uint64_t next_ordinal = 0;
  // kScaffold / kReverted by position in the all-events list.
  std::vector<std::uint8_t> flags;
  internal::RevertPairing pairing;
  std::shared_ptr<const RecordChunk> chunk;
  std::shared_ptr<const Snapshot> snap;
};

struct MemoEntry {
  Ident ident;
  std::shared_ptr<const Snapshot> snap;
  std::shared_ptr<Builder> builder;
};

std::mutex _LEDGER_MEMO_LOCK;
// Ledger path as the caller passed it -> its last parse.
std::unordered_map<std::string, MemoEntry> _LEDGER_MEMO;

const std::shared_ptr<const Snapshot>& unexamined_snapshot() {
  static const std::shared_ptr<const Snapshot> empty = std::make_shared<const Snapshot>();
  return empty;
}

ParsedLedger view(const std::shared_ptr<const Snapshot>& snap) {
  ParsedLedger out;
  out.all = std::shared_ptr<const EventList>(snap, &snap->all);
  out.durable = std::shared_ptr<const EventList>(snap, snap->durable_is_all ? &snap->all : &snap->durable);
  out.coverage = snap->coverage;
  out.owner = snap;
  return out;
}

// The key a record is kept under: its "tid" text; "" when the record does
// not count (no tid, or an empty one). A tid of another type is keyed by its
// JSON text, apart from every text tid.
std::string tid_key(const LedgerEvent& rec) {
  const base::Json* tid = base::find(rec, "tid");
  if (tid == nullptr || !base::truthy(*tid)) return std::string();
  if (tid->is_string()) return tid->get<std::string>();
  return "\x01" + base::dump_compact(*tid);
}

std::string_view at_of(const LedgerEvent& rec) {
  const base::Json* at = base::find(rec, "at");
  if (at == nullptr || !at->is_string()) return {};
  return at->get_ref<const std::string&>();
}

bool has_step(const LedgerEvent& rec) {
  const base::Json* step = base::find(rec, "step");
  return step != nullptr && step->is_number_integer();
}

void number(LedgerEvent& rec, std::size_t pos) {
  if (!has_step(rec)) rec["step"] = static_cast<std::int64_t>(pos);
}

bool is_scaffold(const LedgerEvent& rec) {
  const base::Json* s = base::find(rec, "scaffold");
  return s != nullptr && base::truthy(*s);
}

// Bytes [from, to) of an open file; fewer when it ends sooner. nullopt on a
// read error.
std::optional<std::string> read_range(int fd, std::int64_t from, std::int64_t to) {
  std::string buf;
  if (to <= from) return buf;
  buf.resize(static_cast<std::size_t>(to - from));
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(from + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  return buf;
}

// The records of ledger bytes, in file order, with their tid keys.
struct ParsedBytes {
  std::shared_ptr<RecordChunk> chunk;
  std::vector<std::string> keys;
  // Bytes up to and including the last line feed.
  std::size_t complete = 0;
};

ParsedBytes parse_bytes(std::string_view bytes) {
  ParsedBytes out;
  out.chunk = std::make_shared<RecordChunk>();
  std::vector<LedgerEvent>& records = out.chunk->records;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const void* nl = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    const std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (nl) out.complete = end + 1;
    if (line.empty()) continue;
    std::optional<base::Json> rec = parse_json_line(line);
    // Undecodable bytes read as U+FFFD; only a line that failed is checked.
    if (!rec && !base::is_valid_utf8(line)) rec = parse_json_line(base::sanitize_utf8(line));
    if (!rec || !rec->is_object()) continue;
    std::string key = tid_key(*rec);
    if (key.empty()) continue;
    // Give "step" its place now: numbering later only sets the value, so
    // the record's members never move once other views point into them.
    if (!has_step(*rec)) (*rec)["step"] = nullptr;
    records.push_back(std::move(*rec));
    out.keys.push_back(std::move(key));
  }
  return out;
}

void finish_coverage(Snapshot& snap) {
  snap.coverage.examined = true;
  snap.coverage.n = static_cast<long long>(snap.all.size());
  // The list is in "at" order, so the smallest stamp is the first non-empty
  // one and the largest the last.
  for (const LedgerEvent* rec : snap.all) {
    const std::string_view at = at_of(*rec);
    if (!at.empty()) {
      snap.coverage.observed_from = std::string(at);
      break;
    }
  }
  if (!snap.all.empty()) {
    const std::string_view last = at_of(*snap.all.back());
    if (!last.empty()) snap.coverage.observed_to = std::string(last);
  }
}

void finish_durable(Snapshot& snap, const std::vector<std::uint8_t>& flags) {
  snap.durable.clear();
  std::size_t kept = 0;
  for (std::uint8_t f : flags) kept += (f == 0);
  if (kept == snap.all.size()) {
    snap.durable_is_all = true;
    return;
  }
  snap.durable.reserve(kept);
  for (std::size_t i = 0; i < snap.all.size(); ++i) {
    if (flags[i] == 0) snap.durable.push_back(snap.all[i]);
  }
}

void mark_reverted(Builder& b, const std::vector<std::size_t>& reverted) {
  for (std::size_t pos : reverted) b.flags[pos] |= kReverted;
}

// Sorts every tool call by "at" (ties in first-appearance order), numbers
// the records that have no step yet, and derives the durable list and the
// coverage from scratch.
std::shared_ptr<Snapshot> rebuild(Builder& b) {
  std::vector<Slot*> order;
  order.reserve(b.by_tid.size());
  for (auto& [key, slot] : b.by_tid) order.push_back(&slot);
  std::sort(order.begin(), order.end(), [](const Slot* x, const Slot* y) {
    const int c = x->at.compare(y->at);
    return c != 0 ? c < 0 : x->ordinal < y->ordinal;
  });

  auto snap = std::make_shared<Snapshot>();
  snap->all.reserve(order.size());
  b.flags.assign(order.size(), 0);
  internal::PositionedEdits edits;
  for (std::size_t i = 0; i < order.size(); ++i) {
    Slot& s = *order[i];
    s.pos = i;
    number(*s.rec, i);
    snap->all.push_back(s.rec);
    if (is_scaffold(*s.rec)) {
      b.flags[i] = kScaffold;
    } else if (internal::is_revert_edit(*s.rec)) {
      edits.emplace_back(i, s.rec);
    }
  }
  b.pairing = internal::RevertPairing();
  std::vector<std::size_t> reverted;
  b.pairing.add(edits, reverted);
  mark_reverted(b, reverted);
  finish_durable(*snap, b.flags);
  finish_coverage(*snap);
  return snap;
}

bool same_shape(const LedgerEvent& x, const LedgerEvent& y) {
  for (std::string_view key : {"at", "ev", "path", "old", "new", "scaffold"}) {
    const base::Json* a = base::find(x, key);
    const base::Json* c = base::find(y, key);
    if ((a == nullptr) != (c == nullptr)) return false;
    if (a != nullptr && *a != *c) return false;
  }
  return true;
}

// A first parse: every record goes into the tool-call map, the later line of
// a tid replacing the earlier one at its first place.
std::shared_ptr<Snapshot> fill(Builder& b, ParsedBytes& parsed) {
  std::vector<LedgerEvent>& records = parsed.chunk->records;
  b.by_tid.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    LedgerEvent* rec = &records[i];
    auto [it, inserted] = b.by_tid.try_emplace(std::move(parsed.keys[i]), Slot{rec, {}, b.next_ordinal, 0});
    if (inserted) {
      ++b.next_ordinal;
    } else {
      it->second.rec = rec;
    }
  }
  for (auto& [key, slot] : b.by_tid) slot.at = at_of(*slot.rec);
  return rebuild(b);
}

// Takes the records of appended bytes into the parse state. When the new
// tool calls all sort after the old ones and every replaced record keeps its
// place and its pairing (the usual case: a live append), the lists are
// extended instead of rebuilt.
std::shared_ptr<Snapshot> extend(Builder& b, ParsedBytes& parsed) {
  struct NewCall {
    std::string key;
    LedgerEvent* rec;
    std::uint64_t ordinal;
  };
  std::vector<std::pair<Slot*, LedgerEvent*>> replaced;
  std::unordered_map<Slot*, std::size_t> replaced_at;
  std::vector<NewCall> added;
  std::unordered_map<std::string, std::size_t> added_at;

  std::vector<LedgerEvent>& records = parsed.chunk->records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    LedgerEvent* rec = &records[i];
    std::string& key = parsed.keys[i];
    if (auto it = b.by_tid.find(key); it != b.by_tid.end()) {
      Slot* slot = &it->second;
      if (auto r = replaced_at.find(slot); r != replaced_at.end()) {
        replaced[r->second].second = rec;
      } else {
        replaced_at.emplace(slot, replaced.size());
        replaced.emplace_back(slot, rec);
      }
    } else if (auto a = added_at.find(key); a != added_at.end()) {
      added[a->second].rec = rec;
    } else {
      added_at.emplace(key, added.size());
      added.push_back({std::move(key), rec, b.next_ordinal++});
    }
  }
  std::stable_sort(added.begin(), added.end(),
                   [](const NewCall& x, const NewCall& y) { return at_of(*x.rec) < at_of(*y.rec); });

  const Snapshot& old = *b.snap;
  bool in_place = true;
  for (const auto& [slot, rec] : replaced) in_place = in_place && same_shape(*slot->rec, *rec);
  if (in_place && !added.empty() && !old.all.empty()) in_place = at_of(*added.front().rec) >= at_of(*old.all.back());

  if (!in_place) {
    for (const auto& [slot, rec] : replaced) {
      slot->rec = rec;
      slot->at = at_of(*rec);
    }
    for (NewCall& call : added) {
      b.by_tid.emplace(std::move(call.key), Slot{call.rec, at_of(*call.rec), call.ordinal, 0});
    }
    return rebuild(b);
  }

  auto snap = std::make_shared<Snapshot>();
  snap->all.reserve(old.all.size() + added.size());
  snap->all = old.all;
  for (const auto& [slot, rec] : replaced) {
    slot->rec = rec;
    slot->at = at_of(*rec);
    number(*rec, slot->pos);
    snap->all[slot->pos] = rec;
  }
  internal::PositionedEdits edits;
  for (NewCall& call : added) {
    const std::size_t pos = snap->all.size();
    number(*call.rec, pos);
    snap->all.push_back(call.rec);
    b.flags.push_back(0);
    if (is_scaffold(*call.rec)) {
      b.flags.back() = kScaffold;
    } else if (internal::is_revert_edit(*call.rec)) {
      edits.emplace_back(pos, call.rec);
    }
    b.by_tid.emplace(std::move(call.key), Slot{call.rec, at_of(*call.rec), call.ordinal, pos});
  }
  std::vector<std::size_t> reverted;
  b.pairing.add(edits, reverted);
  mark_reverted(b, reverted);
  finish_durable(*snap, b.flags);
  finish_coverage(*snap);
  return snap;
}

// Parses the file (all of it, or from the builder's resume point) and
// publishes the result in the builder. False when the file cannot be read;
// the builder is then as it was.
bool parse_into(Builder& b, int fd, const struct stat& st, bool from_resume) {
  const std::int64_t start = from_resume ? b.resume : 0;
  // Exactly the bytes the status reported: what is appended meanwhile is
  // read by the next parse.
  std::optional<std::string> bytes = read_range(fd, start, static_cast<std::int64_t>(st.st_size));
  if (!bytes) return false;
  ParsedBytes parsed = parse_bytes(*bytes);

  b.valid = false;
  parsed.chunk->prev = b.chunk;
  std::shared_ptr<const RecordChunk> chunk = parsed.chunk;
  std::shared_ptr<Snapshot> snap = from_resume ? extend(b, parsed) : fill(b, parsed);
  snap->records = chunk;
  b.chunk = std::move(chunk);
  b.snap = std::move(snap);
  b.ident = ident_of(st);
  b.ino = static_cast<std::uint64_t>(st.st_ino);
  b.resume = start + static_cast<std::int64_t>(parsed.complete);
  b.valid = true;
  return true;
}

bool can_extend(const Builder& b, const struct stat& st) {
  const auto ino = static_cast<std::uint64_t>(st.st_ino);
  return b.valid && ino != 0 && ino == b.ino && static_cast<std::int64_t>(st.st_size) > b.ident.size;
}

void memo_store(const std::string& lpath, MemoEntry entry) {
  std::lock_guard<std::mutex> lock(_LEDGER_MEMO_LOCK);
  if (_LEDGER_MEMO.size() >= _LEDGER_MEMO_CAP) _LEDGER_MEMO.clear();
  _LEDGER_MEMO[lpath] = std::move(entry);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Json LedgerCoverage::to_json() const {
  base::Json out = base::Json::object();
  out["n"] = n;
  if (!examined) return out;
  out["observed_from"] = observed_from ? base::Json(*observed_from) : base::Json(nullptr);
  out["observed_to"] = observed_to ? base::Json(*observed_to) : base::Json(nullptr);
  return out;
}

ParsedLedger _parsed_ledger(const std::string& lpath) {
  struct stat st {};
  if (::stat(lpath.c_str(), &st) != 0) return view(unexamined_snapshot());

  std::shared_ptr<Builder> builder;
  {
    std::lock_guard<std::mutex> lock(_LEDGER_MEMO_LOCK);
    if (auto it = _LEDGER_MEMO.find(lpath); it != _LEDGER_MEMO.end()) {
      if (it->second.ident == ident_of(st)) return view(it->second.snap);
      builder = it->second.builder;
    }
  }

  // Status and content from the same open file, so a ledger replaced in
  // between is never read with the other file's identity.
  Fd fd(::open(lpath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return view(unexamined_snapshot());

  std::shared_ptr<const Snapshot> snap;
  if (builder) {
    std::lock_guard<std::mutex> lock(builder->mu);
    if (builder->valid && builder->ident == ident_of(st) && builder->ino == static_cast<std::uint64_t>(st.st_ino)) {
      snap = builder->snap;  // another thread parsed this very state meanwhile
    } else if (can_extend(*builder, st)) {
      if (!parse_into(*builder, fd.get(), st, /*from_resume=*/true)) return view(unexamined_snapshot());
      snap = builder->snap;
    }
  }
  if (!snap) {
    builder = std::make_shared<Builder>();
    if (!parse_into(*builder, fd.get(), st, /*from_resume=*/false)) return view(unexamined_snapshot());
    snap = builder->snap;
  }
  memo_store(lpath, {ident_of(st), snap, builder});
  return view(snap);
}

EventList _net_reverts(const EventList& events) {
  internal::PositionedEdits edits;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (internal::is_revert_edit(*events[i])) edits.emplace_back(i, events[i]);
  }
  std::vector<std::size_t> reverted;
  internal::RevertPairing().add(edits, reverted);
  if (reverted.empty()) return events;
  std::vector<bool> drop(events.size(), false);
  for (std::size_t pos : reverted) drop[pos] = true;
  EventList out;
  out.reserve(events.size() - reverted.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!drop[i]) out.push_back(events[i]);
  }
  return out;
}

void _clear_ledger_memo() {
  std::lock_guard<std::mutex> lock(_LEDGER_MEMO_LOCK);
  _LEDGER_MEMO.clear();
}

std::size_t _ledger_memo_size() {
  std::lock_guard<std::mutex> lock(_LEDGER_MEMO_LOCK);
  return _LEDGER_MEMO.size();
}

}  // namespace tamberlow::event_journal
