#include "engine/hooks/_event_journal/parsed_ledger.h"

#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/base/open_file.h"
#include "engine/base/path_identity.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_event_journal/file_reads.h"
#include "engine/hooks/_event_journal/json_line.h"
#include "engine/hooks/_event_journal/ledger_access.h"
#include "engine/hooks/_event_journal/ledger_store.h"
#include "engine/hooks/_event_journal/revert_pairs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tamberlow::event_journal {

namespace {

// A file's identity as far as the memo cares: modification time, size,
// device and inode, owner and mode. The time alone cannot tell a ledger
// replaced by rename from the old one: file times tick in clock ticks of
// several milliseconds, so a replacement of the same size written within
// one tick looks unchanged. A ledger whose owner or mode changed since it
// was read is opened again, so one this user may no longer read is said,
// not served from the memo.
struct Ident {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::uint64_t ino = 0;
  std::uint64_t dev = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  bool operator==(const Ident&) const = default;
};

Ident ident_of(const struct stat& st) {
  return {base::nanoseconds_of(st.st_mtim),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint32_t>(st.st_mode),
          static_cast<std::uint32_t>(st.st_uid)};
}

using internal::Presence;
using internal::RecordFields;
using internal::Snapshot;

// A parsed record with its fields.
struct Stored {
  LedgerRecord rec;
  RecordFields f;
  internal::FieldTexts texts;
};

// The records of one stretch of ledger bytes, in file order: their packed
// members in one block, and the lower-case copies of texts a query scans
// that differ from the texts.
struct RecordPart {
  std::vector<Stored> records;
  std::unique_ptr<char[]> block;
  OtherValues others;
  internal::TextArena texts;
  std::size_t bytes = 0;  // estimated resident bytes of the above
};

// The records of one parse. Each parse that extends a ledger adds a chunk
// that points at the chunk before it, so a snapshot holding the newest chunk
// keeps every record it lists alive.
struct RecordChunk {
  // In file order; a large read is parsed in several parts at once.
  std::vector<RecordPart> parts;
  // Records of earlier chunks listed again at a new place, with the step of
  // that place (see listed_record).
  std::deque<LedgerRecord> renumbered;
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

// One tool call of the parse state.
struct Slot {
  Stored* rec;
  // The record the published lists hold for the call: `rec`'s own, or a
  // copy of it with another step; null until `rec` is first listed.
  const LedgerRecord* shown;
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
  std::uint64_t resume_mark = 0;  // the file's prefix mark at `resume`
  // Keyed by views into the records, which the chunks keep alive.
  std::unordered_map<std::string_view, Slot> by_tid;
  std::uint64_t next_ordinal = 0;
  // kScaffold / kReverted by position in the all-events list.
  std::vector<std::uint8_t> flags;
  internal::RevertPairing pairing;
  std::shared_ptr<const RecordChunk> chunk;
  std::shared_ptr<const Snapshot> snap;
  // Estimated resident bytes of every chunk (a replaced record stays with
  // its chunk) and of the state.
  std::size_t bytes = 0;
};

struct MemoEntry {
  Ident ident;
  std::shared_ptr<const Snapshot> snap;
  std::shared_ptr<Builder> builder;
  std::size_t bytes = 0;
  std::uint64_t last_read = 0;  // a tick of kLedgerMemoClock
};

std::mutex kLedgerMemoLock;
// Ledger path as the caller passed it -> its last parse.
std::unordered_map<std::string, MemoEntry> kLedgerMemo;
std::size_t kLedgerMemoHeld = 0;  // bytes of the entries above
std::size_t kLedgerMemoBudget = kLedgerMemoBytes;
std::uint64_t kLedgerMemoClock = 0;

const std::shared_ptr<const Snapshot>& unexamined_snapshot() {
  static const std::shared_ptr<const Snapshot> empty = std::make_shared<const Snapshot>();
  return empty;
}

ParsedLedger view(const std::shared_ptr<const Snapshot>& snap) {
  ParsedLedger out;
  out.all = std::shared_ptr<const EventList>(snap, &snap->all);
  out.durable = std::shared_ptr<const EventList>(snap, &snap->durable_list());
  out.coverage = snap->coverage;
  out.owner = snap;
  return out;
}

// The record listed for a tool call at `pos`. A record without a step in
// its ledger line has its place in the time order as its step, so a ledger
// numbers alike however it was read: whole, or extended by appends that
// may put an older call before calls already listed. A published record
// never changes: a record of this parse is numbered in place, and one
// listed before at another place is listed by a copy with the new number.
const LedgerRecord* listed_record(Slot& slot, std::size_t pos, RecordChunk& fresh) {
  Stored& s = *slot.rec;
  const auto step = static_cast<std::int64_t>(pos);
  if (slot.shown == nullptr) {
    if (!s.f.step_in_line) s.rec.set_step(step);
    slot.shown = &s.rec;
  } else if (!s.f.step_in_line && slot.shown->assigned_step() != step) {
    LedgerRecord& copy = fresh.renumbered.emplace_back(*slot.shown);
    copy.set_step(step);
    slot.shown = &copy;
  }
  return slot.shown;
}

// A block as the allocator hands it out: its header, rounded up to 16.
std::size_t block_bytes(std::size_t n) { return (n + 8 + 15) / 16 * 16; }

std::size_t text_heap_bytes(const std::string& s) {
  return s.capacity() > 15 ? block_bytes(s.capacity() + 1) : 0;  // shorter texts live in the string itself
}

// The heap bytes a parsed value holds beyond its own slot.
std::size_t heap_bytes(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::string:
      return block_bytes(sizeof(std::string)) + text_heap_bytes(v.get_ref<const std::string&>());
    case base::Json::value_t::object: {
      const auto& members = v.get_ref<const base::Json::object_t&>();
      std::size_t n = block_bytes(sizeof(members)) + block_bytes(members.capacity() * sizeof(*members.begin()));
      for (const auto& [key, value] : members) n += text_heap_bytes(key) + heap_bytes(value);
      return n;
    }
    case base::Json::value_t::array: {
      const auto& items = v.get_ref<const base::Json::array_t&>();
      std::size_t n = block_bytes(sizeof(items)) + block_bytes(items.capacity() * sizeof(base::Json));
      for (const base::Json& item : items) n += heap_bytes(item);
      return n;
    }
    default:
      return 0;  // numbers, booleans and null live in the slot
  }
}

// What the parse state and the published lists hold per tool call beside
// its record: its entry in the tid map, its flags and its places in the
// lists of a snapshot.
constexpr std::size_t kPerCallBytes = 64 + 1 + 4 * sizeof(void*);

RecordPart parse_part(std::string_view bytes) {
  RecordPart out;
  std::vector<Stored>& records = out.records;
  records.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
  RecordPacker packer;
  std::vector<std::size_t> offsets;
  offsets.reserve(records.capacity());
  std::vector<bool> own_step;
  own_step.reserve(records.capacity());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const void* nl = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    const std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    std::optional<base::Json> rec = parse_json_line(line);
    // Undecodable bytes read as U+FFFD; only a line that failed is checked.
    if (!rec && !base::is_valid_utf8(line)) rec = parse_json_line(base::sanitize_utf8(line));
    if (!rec || !rec->is_object()) continue;
    // A record without a tid does not count.
    if (auto tid = rec->find("tid"); tid == rec->end() || !base::truthy(*tid)) continue;
    // A record without an integer "step" gets its place in the list as its
    // step: the member stays where it is, or comes last.
    auto step = rec->find("step");
    own_step.push_back(step != rec->end() && step->is_number_integer());
    offsets.push_back(packer.pack(*rec, !own_step.back()));
    records.emplace_back();
  }
  out.block = packer.take_block();
  out.others = packer.take_others();
  std::size_t text_bytes = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    Stored& s = records[i];
    RecordPacker::place(s.rec, out.block.get(), offsets[i]);
    s.f = internal::read_fields(s.rec, s.texts);
    s.f.step_in_line = own_step[i];
    s.f.has_step = true;  // its own, or its place once listed
    for (std::string_view t : {s.f.path, s.f.cmd, s.f.symbol}) {
      if (internal::TextArena::lowers_to_copy(t)) text_bytes += t.size();
    }
  }
  // Room for the lower case of every scanned text that has a capital (one
  // that grows in lower case takes another block).
  out.texts.reserve(text_bytes);
  for (Stored& s : records) {
    s.f.lower_path = out.texts.copy_lower(s.f.path);
    s.f.lower_cmd = out.texts.copy_lower(s.f.cmd);
    s.f.lower_symbol = out.texts.copy_lower(s.f.symbol);
    if (s.texts) out.bytes += block_bytes(sizeof(std::string) * internal::kFieldTextSlots + 8);
    out.bytes += kPerCallBytes;
  }
  if (out.others) {
    for (const base::Json& v : *out.others) out.bytes += sizeof(base::Json) + heap_bytes(v);
  }
  out.bytes += block_bytes(records.capacity() * sizeof(Stored)) + block_bytes(packer.size()) + out.texts.held();
  return out;
}

// The records of ledger bytes, in file order.
struct ParsedBytes {
  std::shared_ptr<RecordChunk> chunk;
};

// A whole ledger of some size is cut at line feeds into this many parts at
// most, parsed on threads of their own.
constexpr std::size_t kParallelParseMinBytes = 4u << 20;
constexpr unsigned kMaxParseParts = 4;

ParsedBytes parse_bytes(std::string_view bytes) {
  ParsedBytes out;
  out.chunk = std::make_shared<RecordChunk>();

  unsigned parts = 1;
  if (bytes.size() >= kParallelParseMinBytes) parts = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxParseParts);
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (unsigned i = 1; i < parts && from < bytes.size(); ++i) {
    const std::size_t nl = bytes.find('\n', std::max(from, bytes.size() / parts * i));
    if (nl == std::string_view::npos) break;
    pieces.push_back(bytes.substr(from, nl + 1 - from));
    from = nl + 1;
  }
  pieces.push_back(bytes.substr(from));

  // A part whose thread cannot be started (near the thread limit) is parsed
  // here, in its place.
  std::vector<std::future<RecordPart>> others;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    try {
      others.push_back(std::async(std::launch::async, parse_part, pieces[i]));
    } catch (const std::system_error&) {
      std::promise<RecordPart> here;
      here.set_value(parse_part(pieces[i]));
      others.push_back(here.get_future());
    }
  }
  out.chunk->parts.push_back(parse_part(pieces[0]));
  for (std::future<RecordPart>& f : others) out.chunk->parts.push_back(f.get());
  return out;
}

void finish_coverage(Snapshot& snap) {
  snap.coverage.examined = true;
  snap.coverage.n = static_cast<long long>(snap.all.size());
  // The list is in "at" order, so the smallest stamp is the first non-empty
  // one and the largest the last.
  for (const RecordFields* f : snap.all_fields) {
    if (!f->at.empty()) {
      snap.coverage.observed_from = std::string(f->at);
      break;
    }
  }
  if (!snap.all_fields.empty() && !snap.all_fields.back()->at.empty()) {
    snap.coverage.observed_to = std::string(snap.all_fields.back()->at);
  }
}

void finish_durable(Snapshot& snap, const std::vector<std::uint8_t>& flags) {
  std::size_t kept = 0;
  for (std::uint8_t f : flags) kept += (f == 0);
  if (kept == snap.all.size()) {
    snap.durable_is_all = true;
    return;
  }
  snap.durable.reserve(kept);
  snap.durable_fields.reserve(kept);
  for (std::size_t i = 0; i < snap.all.size(); ++i) {
    if (flags[i] != 0) continue;
    snap.durable.push_back(snap.all[i]);
    snap.durable_fields.push_back(snap.all_fields[i]);
  }
}

// Appends a tool call to the lists at the next position and notes what the
// durable list needs to know of it.
void place(Snapshot& snap, Builder& b, Slot& slot, RecordChunk& fresh, internal::PositionedEdits& edits) {
  const std::size_t pos = snap.all.size();
  const Stored& s = *slot.rec;
  slot.pos = pos;
  snap.all.push_back(listed_record(slot, pos, fresh));
  snap.all_fields.push_back(&s.f);
  b.flags.push_back(0);
  if (s.f.scaffold) {
    b.flags.back() = kScaffold;
  } else if (s.f.is_revert_edit()) {
    edits.emplace_back(pos, &s.f);
  }
}

void pair_and_finish(Snapshot& snap, Builder& b, const internal::PositionedEdits& edits) {
  std::vector<std::size_t> reverted;
  b.pairing.add(edits, reverted);
  for (std::size_t pos : reverted) b.flags[pos] |= kReverted;
  finish_durable(snap, b.flags);
  finish_coverage(snap);
}

bool slot_before(const Slot* x, const Slot* y) {
  const int c = x->rec->f.at.compare(y->rec->f.at);
  return c != 0 ? c < 0 : x->ordinal < y->ordinal;
}

// Sorts every tool call by "at" (ties in first-appearance order), numbers
// them by their places, and derives the durable list and the coverage from
// scratch.
std::shared_ptr<Snapshot> rebuild(Builder& b, RecordChunk& fresh) {
  // Ordinals number the tool calls densely in first-appearance order.
  std::vector<Slot*> order(b.by_tid.size());
  for (auto& [key, slot] : b.by_tid) order[slot.ordinal] = &slot;
  // A ledger is mostly written in time order; sort by time only when not.
  if (!std::is_sorted(order.begin(), order.end(), slot_before)) std::stable_sort(order.begin(), order.end(), slot_before);

  auto snap = std::make_shared<Snapshot>();
  snap->all.reserve(order.size());
  snap->all_fields.reserve(order.size());
  b.flags.clear();
  b.flags.reserve(order.size());
  b.pairing = internal::RevertPairing();
  internal::PositionedEdits edits;
  for (Slot* slot : order) place(*snap, b, *slot, fresh, edits);
  pair_and_finish(*snap, b, edits);
  return snap;
}

// A replacing record that leaves the sort, the durable list and the pairing
// as they were. An outcome line that says the host refused an edit takes it
// out of the pairing, so its pair, if any, is undone.
bool same_shape(const RecordFields& x, const RecordFields& y) {
  return x.at == y.at && x.ev_is == y.ev_is && x.ev == y.ev && x.path_is == y.path_is && x.path == y.path &&
         x.old_is == y.old_is && x.old_text == y.old_text && x.new_text == y.new_text && x.scaffold == y.scaffold &&
         x.refused() == y.refused();
}

// A first parse: every record goes into the tool-call map, the later line of
// a tid replacing the earlier one at its first place.
std::shared_ptr<Snapshot> fill(Builder& b, ParsedBytes& parsed) {
  RecordChunk& fresh = *parsed.chunk;
  std::size_t count = 0;
  for (const RecordPart& part : parsed.chunk->parts) count += part.records.size();
  b.by_tid.reserve(count);
  for (RecordPart& part : parsed.chunk->parts) {
    for (Stored& s : part.records) {
      auto [it, inserted] = b.by_tid.try_emplace(s.f.tid, Slot{&s, nullptr, b.next_ordinal, 0});
      if (inserted) {
        ++b.next_ordinal;
      } else {
        it->second.rec = &s;
      }
    }
  }
  return rebuild(b, fresh);
}

// Takes the records of appended bytes into the parse state. When the new
// tool calls all sort after the old ones and every replaced record keeps its
// place and its pairing (the usual case: a live append), the lists are
// extended instead of rebuilt.
std::shared_ptr<Snapshot> extend(Builder& b, ParsedBytes& parsed) {
  struct NewCall {
    Stored* rec;
    std::uint64_t ordinal;
  };
  RecordChunk& fresh = *parsed.chunk;
  std::vector<std::pair<Slot*, Stored*>> replaced;
  std::unordered_map<Slot*, std::size_t> replaced_at;
  std::vector<NewCall> added;
  std::unordered_map<std::string_view, std::size_t> added_at;

  for (RecordPart& part : parsed.chunk->parts) {
    for (Stored& s : part.records) {
      if (auto it = b.by_tid.find(s.f.tid); it != b.by_tid.end()) {
        Slot* slot = &it->second;
        if (auto r = replaced_at.find(slot); r != replaced_at.end()) {
          replaced[r->second].second = &s;
        } else {
          replaced_at.emplace(slot, replaced.size());
          replaced.emplace_back(slot, &s);
        }
      } else if (auto a = added_at.find(s.f.tid); a != added_at.end()) {
        added[a->second].rec = &s;
      } else {
        added_at.emplace(s.f.tid, added.size());
        added.push_back({&s, b.next_ordinal++});
      }
    }
  }
  std::stable_sort(added.begin(), added.end(),
                   [](const NewCall& x, const NewCall& y) { return x.rec->f.at < y.rec->f.at; });

  const Snapshot& old = *b.snap;
  bool in_place = true;
  for (const auto& [slot, rec] : replaced) in_place = in_place && same_shape(slot->rec->f, rec->f);
  if (in_place && !added.empty() && !old.all.empty()) in_place = added.front().rec->f.at >= old.all_fields.back()->at;

  if (!in_place) {
    for (const auto& [slot, rec] : replaced) *slot = Slot{rec, nullptr, slot->ordinal, slot->pos};
    for (const NewCall& call : added) b.by_tid.emplace(call.rec->f.tid, Slot{call.rec, nullptr, call.ordinal, 0});
    return rebuild(b, fresh);
  }

  auto snap = std::make_shared<Snapshot>();
  snap->all.reserve(old.all.size() + added.size());
  snap->all_fields.reserve(old.all.size() + added.size());
  snap->all = old.all;
  snap->all_fields = old.all_fields;
  for (const auto& [slot, rec] : replaced) {
    *slot = Slot{rec, nullptr, slot->ordinal, slot->pos};
    snap->all[slot->pos] = listed_record(*slot, slot->pos, fresh);
    snap->all_fields[slot->pos] = &rec->f;
  }
  internal::PositionedEdits edits;
  for (const NewCall& call : added) {
    auto [it, inserted] = b.by_tid.emplace(call.rec->f.tid, Slot{call.rec, nullptr, call.ordinal, 0});
    place(*snap, b, it->second, fresh, edits);
  }
  pair_and_finish(*snap, b, edits);
  return snap;
}

// Parses the file (all of it, or from the builder's resume point) and
// publishes the result in the builder. False when the file cannot be read;
// the builder is then as it was.
bool parse_into(Builder& b, int fd, const struct stat& st, bool from_resume, const std::string& lpath) {
  const std::int64_t start = from_resume ? b.resume : 0;
  // Exactly the bytes the status reported: what is appended meanwhile is
  // read by the next parse. A line too long to be an event is passed over
  // once, unread: the next parse goes on after it.
  base::LinesText read;
  if (!base::read_lines_text(fd, start, static_cast<std::int64_t>(st.st_size), base::RECORD_LINE_MAX, read)) return false;
  base::say_passed_over(lpath, read.passed, "event");
  ParsedBytes parsed = parse_bytes(read.text);
  std::size_t parsed_bytes = 0;
  for (const RecordPart& part : parsed.chunk->parts) parsed_bytes += part.bytes;

  b.valid = false;
  b.bytes = (from_resume ? b.bytes : 0) + parsed_bytes;
  parsed.chunk->prev = b.chunk;
  std::shared_ptr<const RecordChunk> chunk = parsed.chunk;
  std::shared_ptr<Snapshot> snap = from_resume ? extend(b, parsed) : fill(b, parsed);
  b.bytes += block_bytes(parsed.chunk->renumbered.size() * sizeof(LedgerRecord));
  snap->records = chunk;
  b.chunk = std::move(chunk);
  b.snap = std::move(snap);
  b.ident = ident_of(st);
  b.ino = static_cast<std::uint64_t>(st.st_ino);
  b.resume = read.whole_end;
  b.resume_mark = base::prefix_mark(fd, b.resume);
  b.valid = true;
  return true;
}

// A compaction writes the ledger anew, and the new file can have the old
// inode and be longer: the bytes before the resume point tell.
bool can_extend(const Builder& b, int fd, const struct stat& st) {
  const auto ino = static_cast<std::uint64_t>(st.st_ino);
  return b.valid && ino != 0 && ino == b.ino && static_cast<std::uint64_t>(st.st_dev) == b.ident.dev &&
         static_cast<std::int64_t>(st.st_size) > b.ident.size &&
         base::prefix_mark(fd, b.resume) == b.resume_mark;
}

// The memo is keyed by the ledger's folder's identity and its name
// (base::file_key), never by its path: a folder put at the path of another
// is never served the other's parse.
void memo_store(const std::string& key, MemoEntry entry) {
  std::lock_guard<std::mutex> lock(kLedgerMemoLock);
  entry.last_read = ++kLedgerMemoClock;
  MemoEntry& slot = kLedgerMemo[key];
  kLedgerMemoHeld -= slot.bytes;
  slot = std::move(entry);
  kLedgerMemoHeld += slot.bytes;
  // The least recently read go first; the one just stored stays.
  while (kLedgerMemoHeld > kLedgerMemoBudget && kLedgerMemo.size() > 1) {
    auto oldest = kLedgerMemo.end();
    for (auto it = kLedgerMemo.begin(); it != kLedgerMemo.end(); ++it) {
      if (it->first != key && (oldest == kLedgerMemo.end() || it->second.last_read < oldest->second.last_read)) {
        oldest = it;
      }
    }
    kLedgerMemoHeld -= oldest->second.bytes;
    kLedgerMemo.erase(oldest);
  }
}

using Fd = base::UniqueFd;

void memo_forget(const std::string& key) {
  std::lock_guard<std::mutex> lock(kLedgerMemoLock);
  if (auto it = kLedgerMemo.find(key); it != kLedgerMemo.end()) {
    kLedgerMemoHeld -= it->second.bytes;
    kLedgerMemo.erase(it);
  }
}

// Whether the file at `lpath` holds the bytes `b` parsed (as far as its
// prefix mark tells).
bool same_bytes(Builder& b, const std::string& lpath) {
  off_t size = 0;
  const Fd fd(open_regular(lpath, &size));
  if (fd.get() < 0) return false;
  std::lock_guard<std::mutex> lock(b.mu);
  return b.valid && base::prefix_mark(fd.get(), b.resume) == b.resume_mark;
}

// The memo's parse of a ledger as the file stands now, and the parse state
// it came from (none when the ledger is missing). A ledger that is there
// and cannot be read throws LedgerAccessError: only a missing file holds no
// events.
struct CurrentParse {
  std::shared_ptr<const Snapshot> snap;
  std::shared_ptr<Builder> builder;
};

[[noreturn]] void unreadable(const std::string& lpath, int err) {
  throw ledger_access_error(lpath, err != 0 ? err : EIO, LedgerUse::kRead);
}

CurrentParse current_parse(const std::string& lpath) {
  const std::string key = base::file_key(lpath);
  // As the read below reaches the file: beneath the folders the caller holds.
  struct stat st {};
  if (!base::file_status(lpath, st)) {
    if (errno == ENOENT) return {unexamined_snapshot(), nullptr};
    unreadable(lpath, errno);
  }

  std::shared_ptr<Builder> builder;
  {
    std::lock_guard<std::mutex> lock(kLedgerMemoLock);
    if (auto it = kLedgerMemo.find(key); it != kLedgerMemo.end()) {
      if (it->second.ident == ident_of(st)) {
        it->second.last_read = ++kLedgerMemoClock;
        return {it->second.snap, it->second.builder};
      }
      builder = it->second.builder;
    }
  }

  // Status and content from the same open file, so a ledger replaced in
  // between is never read with the other file's identity. Only a regular
  // file is opened: a FIFO in its place must not stall the caller.
  if (!S_ISREG(st.st_mode)) unreadable(lpath, EINVAL);
  Fd fd(base::open_file(lpath, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {unexamined_snapshot(), nullptr};  // removed meanwhile
    unreadable(lpath, errno);
  }
  if (::fstat(fd.get(), &st) != 0) unreadable(lpath, errno);
  if (!S_ISREG(st.st_mode)) unreadable(lpath, EINVAL);

  std::shared_ptr<const Snapshot> snap;
  if (builder) {
    std::lock_guard<std::mutex> lock(builder->mu);
    if (builder->valid && builder->ident == ident_of(st)) {
      snap = builder->snap;  // another thread parsed this very state meanwhile
    } else if (can_extend(*builder, fd.get(), st)) {
      if (!parse_into(*builder, fd.get(), st, /*from_resume=*/true, lpath)) unreadable(lpath, errno);
      snap = builder->snap;
    }
  }
  if (!snap) {
    builder = std::make_shared<Builder>();
    if (!parse_into(*builder, fd.get(), st, /*from_resume=*/false, lpath)) unreadable(lpath, errno);
    snap = builder->snap;
  }
  std::size_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(builder->mu);
    bytes = builder->bytes;
  }
  memo_store(key, {ident_of(st), snap, builder, bytes});
  return {snap, builder};
}

}  // namespace

base::Json LedgerCoverage::to_json() const {
  base::Json out = base::Json::object();
  out["n"] = n;
  if (!examined) return out;
  out["observed_from"] = observed_from ? base::Json(*observed_from) : base::Json(nullptr);
  out["observed_to"] = observed_to ? base::Json(*observed_to) : base::Json(nullptr);
  return out;
}

ParsedLedger _parsed_ledger(const std::string& lpath) { return view(current_parse(lpath).snap); }

std::vector<CallRecord> _call_records(const std::string& lpath, const std::vector<std::string_view>& tids) {
  std::vector<CallRecord> out(tids.size(), CallRecord::kAbsent);
  CurrentParse cur = current_parse(lpath);
  // A file status can match another file: a ledger removed and made again
  // with the old one's inode, size and time stamp. A call taken as held
  // that is not would never be written, so the bytes where the parse
  // stopped are compared too, and a ledger that differs is read afresh.
  if (cur.builder && !same_bytes(*cur.builder, lpath)) {
    memo_forget(base::file_key(lpath));
    cur = current_parse(lpath);
  }
  if (!cur.builder) return out;
  std::lock_guard<std::mutex> lock(cur.builder->mu);
  // A parse that failed half way left the map part done: nothing is taken
  // as held, so a call is written again rather than lost.
  if (!cur.builder->valid) return out;
  const auto& by_tid = cur.builder->by_tid;
  for (std::size_t i = 0; i < tids.size(); ++i) {
    if (auto it = by_tid.find(tids[i]); it != by_tid.end()) {
      out[i] = it->second.rec->f.ok < 0 ? CallRecord::kNoOutcome : CallRecord::kOutcome;
    }
  }
  return out;
}

PackedRecords pack_records(std::vector<base::Json> objects) {
  struct Held {
    std::vector<LedgerRecord> records;
    std::unique_ptr<char[]> block;
    OtherValues others;
  };
  auto held = std::make_shared<Held>();
  RecordPacker packer;
  std::vector<std::size_t> offsets;
  offsets.reserve(objects.size());
  for (base::Json& obj : objects) offsets.push_back(packer.pack(obj, /*step_slot=*/false));
  held->block = packer.take_block();
  held->others = packer.take_others();
  held->records.resize(objects.size());
  PackedRecords out;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    RecordPacker::place(held->records[i], held->block.get(), offsets[i]);
    out.events.push_back(&held->records[i]);
  }
  out.owner = std::move(held);
  return out;
}

EventList _net_reverts(const EventList& events) {
  std::vector<internal::FieldTexts> texts(events.size());
  std::vector<RecordFields> fields(events.size());
  internal::PositionedEdits edits;
  for (std::size_t i = 0; i < events.size(); ++i) {
    fields[i] = internal::read_fields(*events[i], texts[i]);
    if (fields[i].is_revert_edit()) edits.emplace_back(i, &fields[i]);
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
  std::lock_guard<std::mutex> lock(kLedgerMemoLock);
  kLedgerMemo.clear();
  kLedgerMemoHeld = 0;
}

std::size_t _ledger_memo_size() {
  std::lock_guard<std::mutex> lock(kLedgerMemoLock);
  return kLedgerMemo.size();
}

std::size_t _ledger_memo_bytes() {
  std::lock_guard<std::mutex> lock(kLedgerMemoLock);
  return kLedgerMemoHeld;
}

std::size_t _set_ledger_memo_budget(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(kLedgerMemoLock);
  return std::exchange(kLedgerMemoBudget, bytes);
}

}  // namespace tamberlow::event_journal
