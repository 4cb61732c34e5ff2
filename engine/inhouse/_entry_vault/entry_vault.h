// The entry store: where the memory directories lie, what their entries log
// holds, the appends and rewrites that change it, and the texts the store
// itself makes from entries.
//
// A memory directory holds the entries log "memory.jsonl", the uses file
// "uses.jsonl", the co-use file "assoc.jsonl", the core block "core.md" and
// the rendered view "memory.md". The entries log is JSON Lines: entry
// versions (one `MemoryEntry` each, keys in the persisted order) and side
// records that change an entry without repeating it:
//
//   {"invalidate": id, "at": time[, "by": reason]}   retires the entry
//   {"pin": id, "value": bool, "at": time}            pins or unpins it
//   {"set_salience": id, "value": number, "at": time} sets its salience
//   {"id": id, "set": {field: value}, "at": time}      sets other fields
//   {"feedback": id, "verdict": text, "at": time}      counts a verdict
//
// Every side record names its entry under a key that hard erase looks up,
// so erasing an id removes its side records with it. Lines are written with
// ", " and ": " and non-ASCII characters as they are.
//
// Errors: an input/output error is a std::system_error; a bad argument
// (unknown scope, relative root, non-finite number) std::invalid_argument;
// undecodable bytes where a rewrite must keep them, DecodeError. Every
// function may be called from any thread.
#pragma once

#include "engine/base/files.h"
#include "engine/base/path_locks.h"
#include "engine/base/value.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tamberlow::entry_vault {

// Default character budget of an injected context block (code points).
// Roughly a dozen one-line memories with a little room for sub-lines.
inline constexpr long long DEFAULT_BUDGET = 1500;

// The store's own one-line rendering of an entry, used when there is no
// reference moment to date it by: "- " and the text as a reader is shown it
// (shown_text.h), then the id tag " [m:<id>]" when the entry has an id, so
// every injected line can still be traced back to its entry.
std::string _fmt_entry(const base::Json& e);

using base::Json;

// Bytes that should hold UTF-8 text do not, and the operation cannot skip
// them without losing them.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One record as the store hands it out. Shared, so the very same object can
// stand in the list of all versions, in the list of current entries and in a
// caller's cache: a change made through one list shows in the others.
using Record = std::shared_ptr<Json>;
using Records = std::vector<Record>;

// ---------------------------------------------------------------------------
// Memory directories and their files

// The scopes scope_dir takes.
inline constexpr std::array<std::string_view, 3> SCOPES{"channel", "project", "user"};

// The memory directory of a scope:
//   "channel", "project"  <root>/.tamberlow/memory (one directory per project;
//                         the workspace lives only in the entries' provenance)
//   "user"                <data root>/memory/user
// An empty root stands for no project: <data root>/memory/global. `ws` never
// becomes part of a path. Throws std::invalid_argument for any other scope, a
// relative root or one holding NUL. The directory may not exist yet.
std::string scope_dir(std::string_view root, std::string_view ws, std::string_view scope);

// scope_dir for a scope reference ("project" or "user") without a
// workspace; never empty.
std::string dir_for_ref(std::string_view root, std::string_view ref);

// The project's memory directory (where the injected-memory ring lives).
std::string project_memory_dir(std::string_view root);

// A memory directory a reader sees, with the label of its scope.
struct Source {
  std::string scope;
  std::string dir;
};

// The directories visible to a reader, in a fixed order: for "project" (and
// "channel") the project directory, then the user directory; for "user" the
// user directory alone. Throws std::invalid_argument for another reference.
// The user directory beside a project's is left out when a mode keeps this
// user from reading it or a file its reads open (its entries log, uses,
// co-uses or core block: one a run under sudo left to root, or one of the
// user's own whose mode denies its owner), or, to a daemon run by root,
// when another user owns it (base::foreign_to_root): it fails alone, and
// every project is served from its own directory. That is said
// once in the daemon's log (USER_MEMORY_LEFT_OUT, then the folder or file,
// its owner or mode and the step that gives it back), and this thread's
// user_memory_left_out says it until it is cleared.
std::vector<Source> resolve_sources(std::string_view root, std::string_view reader_ref);

inline constexpr std::string_view USER_MEMORY_LEFT_OUT = "the user's own memory is not shown: ";

// Why the last resolve_sources on this thread left the user directory out
// (base::read_denial's words), since clear_user_memory_left_out; nullopt
// when none did.
const std::optional<std::string>& user_memory_left_out();
void clear_user_memory_left_out();

// Files of a memory directory. Throw std::invalid_argument for an empty
// directory, which would name a file at the file-system root.
std::string jsonl_path(std::string_view dir);   // entries log
std::string core_path(std::string_view dir);    // core block
std::string assoc_path(std::string_view dir);   // co-use rows
std::string view_path(std::string_view dir);    // rendered view
// The uses file beside an entries log.
std::string uses_path(std::string_view jp);

// ---------------------------------------------------------------------------
// Stored fields no reader can use

// Two fields of a stored entry may hold a value of a form no reader can
// use, written by hand or by a client: "salience" (readers take a number,
// true or false, or a text spelling a number) and "provenance" (a map, or
// a value that is false: null, "", 0, false, [], {}). A loaded version
// keeps such a value aside under the runtime key MALFORMED_KEY ({field:
// value as stored}) and holds no such field, so every reader takes the
// field's default for a missing one (salience 0.5 for ranking); the first
// load in a process that meets one logs it, once per id and field. Every
// rewrite of the log writes the stored value back (persisted_form), so
// nothing stored is lost until a client mends the entry, and a valid value
// set later (a salience record, a field record) takes its place.
inline constexpr std::string_view MALFORMED_KEY = "_malformed";
inline constexpr std::array<std::string_view, 2> MALFORMED_FIELDS{"salience", "provenance"};

// Why `value` is no usable form of `field` ("salience is not a number:
// high", "provenance is not a map: x"); nullopt when it is, and for every
// other field.
std::optional<std::string> malformed_field(std::string_view field, const Json& value);

// The first of the two fields of `entry` whose value is not usable, with
// the reason as malformed_field gives it; nullopt when both are.
std::optional<std::string> malformed_entry(const Json& entry);

// ---------------------------------------------------------------------------
// Reading

// What an entries log looks like on disk, with its uses file (the use counts
// of the entries come from there). Equal exactly when neither changed; a
// missing file has its own value. Each mark is base::prefix_mark of the
// file at its size: a file rewritten under a reused inode differs there;
// the change time tells one written in place with its old modification
// time put back.
struct FileIdent {
  long long log_dev = 0, log_ino = 0, log_size = -1, log_mtime_ns = 0, log_ctime_ns = 0;
  std::uint64_t log_mark = 0;
  long long uses_dev = 0, uses_ino = 0, uses_size = -1, uses_mtime_ns = 0, uses_ctime_ns = 0;
  std::uint64_t uses_mark = 0;
  bool operator==(const FileIdent&) const = default;
};
FileIdent _file_ident(const std::string& jp);
// Whether the log at `jp` is the file measured in `was`, appended to or not:
// the same device and inode, no shorter, and the same mark at the measured
// size. False when it was missing then or is now; read errors count as
// replaced.
bool _log_only_grew(const std::string& jp, const FileIdent& was);

namespace internal {
class WatchedWrite;
}  // namespace internal

// The entries log as one look at its status finds it (base::file_stamp);
// the default stamp, size -1, when it is missing or cannot be looked at.
using LogStamp = base::FileStamp;
LogStamp log_stamp(const std::string& jp);

// Whether an entries log changed by this thread's writes alone while the
// watch lived. Made before the thread first reads the log, it stamps the
// log; every write the store then makes to an entries log on this thread
// (appends, salience sweeps, rewrites) is checked under the log's lock to
// start from the log as the thread's own writes so far left it. An append
// or a replacement by another thread, process or tool in between is seen
// at the thread's next write or, at the latest, by `settled`. One watch per
// thread at a time; a thread without one pays nothing for it.
class OwnLogWrites {
 public:
  explicit OwnLogWrites(const std::string& jp);
  ~OwnLogWrites();
  OwnLogWrites(const OwnLogWrites&) = delete;
  OwnLogWrites& operator=(const OwnLogWrites&) = delete;

  // The log as the watch found it.
  const LogStamp& start() const { return start_; }
  // The log now, when nothing but this thread's writes changed it since
  // the start; nullopt when anything else did.
  std::optional<LogStamp> settled() const;

 private:
  friend class internal::WatchedWrite;
  // One write of this thread, from the log as `before` to `after`;
  // `appended` is the bytes of an append (a newline written first to end a
  // torn line may add one), -1 for a replacement.
  void note(const LogStamp& before, const LogStamp& after, long long appended);

  std::string jp_;
  LogStamp start_;
  LogStamp expect_;  // the log as this thread's writes left it
  bool broken_ = false;
  OwnLogWrites* outer_ = nullptr;
};

// Every entry version of the log, superseded and retired ones included, in
// log order, as new objects on every call. Side records are folded into the
// latest version of their id as it stood at that point of the log: an
// invalidation or a superseding version gives it `valid_to`, a pin `pinned`,
// a salience record `salience`, a field record its fields, a feedback
// verdict "helpful" or "stale" one more `helpful_count` or `stale_count`.
// The latest version of each id also carries `use_count`, `last_used` and
// the runtime count `_uses_recent` (uses in the last RECENT_USE_DAYS days)
// from the uses file. A line that is blank, not UTF-8, not JSON, not an
// object or a record of no known kind is skipped. A missing log gives an
// empty list; any other read error is a std::system_error.
Records load_entries(const std::string& jp);
// load_entries without a look at the uses file: every version as with no
// use at all. For a reader that needs the entries but not their counts
// (a ranking) while the uses file is too large to count at once (an older
// build's holds hundreds of megabytes).
Records load_entries_without_uses(const std::string& jp);
// The bytes of the uses file beside `jp` that the counts of its uses have
// not taken in yet: all of it when no read has, when it was written anew
// since the last, and while another thread reads it. Never waits. Read
// errors throw std::system_error.
long long unread_use_bytes(const std::string& jp);
// Lets go of what the reads of the counts of the uses file beside `jp` hold
// (they read it again when next asked): before a fold writes it anew.
void forget_use_counts(const std::string& jp);

// A record shared by every reader and never changed.
using FrozenRecord = std::shared_ptr<const Json>;
using FrozenRecords = std::vector<FrozenRecord>;

// An entries log as load_entries gives it (`all`) and as current_entries
// gives its current entries (`current`), for a reader that only reads.
struct FrozenLog {
  FrozenRecords all;
  FrozenRecords current;

  // The latest version of `id` in `all` (the last record with that text
  // id); null when none. The index is built on the first look-up and kept
  // with the read, so a read that many requests share builds it once.
  const Json* latest(std::string_view id) const;

 private:
  mutable std::once_flag indexed_;
  mutable std::unordered_map<std::string_view, const Json*> latest_;
};

// The log read through the store's memo (a few logs at a time): the records
// are shared with the memo and with other readers instead of copied, and
// only the lines appended since the last read are folded, as long as the log
// is the same file (device and inode) and its bytes before that point are as
// they were (its first and last few kilobytes are compared: every rewrite by
// the store goes through a new file, so this only has to catch an inode
// reused by a later rewrite). Any other change (compaction, hard erase, a
// file written anew) is read whole. The uses are kept the same way. A log
// whose last line is still being written is read whole without the memo.
std::shared_ptr<const FrozenLog> load_entries_frozen(const std::string& jp);

// Whether the log holds an entry version (as load_entries reads it) whose id
// is exactly `id`; false for "". Answered from the memo of
// load_entries_frozen, which folds the lines appended since its last read
// first, so the answer is the log as it is now. A missing log holds none;
// another read error is a std::system_error.
bool log_has_version(const std::string& jp, std::string_view id);

// Uses younger than this many days count in `_uses_recent`.
inline constexpr int RECENT_USE_DAYS = 14;

// The uses of one entry as load_entries folds them into its latest version.
struct EntryUses {
  long long total = 0;    // `use_count`
  long long recent = 0;   // `_uses_recent`
  std::string last_used;  // `last_used`; "" when no use carries a time
};

// The first day ("YYYY-MM-DD") whose uses count in `_uses_recent` now.
std::string uses_recent_from_day();

// Uses recorded since a reader's last look, for a reader that keeps current
// entries between loads of an unchanged entries log: when only the uses
// file grew, re-applying `changed` (apply_entry_uses) to the entries it
// names gives what a full load would, as long as `recent_from_day` is still
// the day the kept entries were counted with.
struct UsesSince {
  // False when the uses file is now shorter than `from`, or is no longer
  // the file `seen_as` describes (it was rewritten, by a fold or an erase):
  // the reader must load afresh.
  bool complete = false;
  std::string recent_from_day;
  // Every id with a use in the bytes from `from` on (widened to the start
  // of the line `from` falls in), with its counts over the whole file now.
  std::unordered_map<std::string, EntryUses> changed;
};
// `from` is the uses file's size when the reader last loaded (its
// FileIdent's uses_size, 0 when the file was missing), `seen_as` that
// FileIdent when the reader kept it: the file must then still be that file
// (same inode and the same mark at that size), or the read is incomplete.
// Read errors other than a missing file are std::system_error.
UsesSince load_entry_uses_since(const std::string& jp, long long from, const FileIdent* seen_as = nullptr);

// Sets `use_count`, `last_used` (when known) and `_uses_recent` of an entry
// version from its uses, exactly as load_entries does.
void apply_entry_uses(Json& entry, const EntryUses& uses);

// The current entries among `records`: for each id its latest version,
// unless that carries a non-empty `valid_to`; in log order. The very same
// objects as in `records`, never copies.
Records current_entries(const Records& records);

// The core block of a directory; empty when it has none. A read error other
// than a missing file is a std::system_error. A file longer than
// CORE_READ_MAX is read only that far, back to its last line break there
// (a code point when it has none), and closed by CORE_CUT_MARKER on a line
// of its own, as a block cut to fit is: no reader takes it for the whole.
// That is said once in the log.
std::string read_core(std::string_view dir);

// ---------------------------------------------------------------------------
// Uses and co-use. Every block shown appends, for each memory directory it
// showed entries of, one line to the uses file and one to the co-use file.
// A block carries every pinned memory, so the ids shown again and again
// together are written once per file as a set, and each block names the
// set instead of listing them. Old uses and rows are folded into records at
// the head of their files by consolidation.
//
// The uses file "uses.jsonl":
//
//   {"use": id, "at": time}                           one use (older builds)
//   {"uses_rollup": {name: [last_at, day, n, gap, n, ...], ...}}
//     uses per name: the latest "at" among them, then their days, each with
//     its count (n > 0): the first day as a day number (days since
//     1970-01-01), every later one as the gap (> 0) from the one before. A
//     name is an entry's id, or "set:" and the key of a set the file
//     declares before that line: one use of each id of the set per count.
//     A block's uses are one such record; a fold merges them.
//   {"set": key, "ids": [id, ...]}                    declares a set
//   {"set": key, "of": key, "but": [name, ...]}       declares a part of a set
//     the ids of the set `of` but those the names name: a text names the
//     one id of that set that begins with it (a prefix no other id of the
//     set began with when written), [text] the id equal to it (one that
//     begins another). A block with no room for all its pinned memories
//     names the part it shows of the set of them all: what it records
//     grows with the few it leaves out, not with those it shows
//
// The co-use file "assoc.jsonl" (pairs of ids are ordered as they stand):
//
//   {"co": [id, ...], "at": time}                     a row: every two places
//                                                     of it make one pair
//   {"set": key, "ids": [id, ...]}                    declares a set
//   {"set": key, "of": key, "but": [name, ...]}       declares a part of a set
//   {"co": [id, ...], "set": key, "at": time}         a row of the set's ids
//     and its own, each once, in ascending order (an undeclared set: a row
//     of its own ids only, as older builds read it)
//   {"co_counts": {"ids": [id, ...], "pairs": [a, b, n, ...]}}
//     pair counts (a and b index "ids"); from a fold also "first", the
//     pairs' first places (below) in runs of pairs listed one after another:
//     the run's place as the step from the last run's, then n > 0 for n
//     pairs in the order of their ids' texts, or -n and the places i, j of
//     each of n pairs
//   {"co_sets": {"set": key, "first": place, "n": n, "with": [id, place, n, ...]}}
//     a fold of rows of the set: every pair of its ids n more times, first
//     at `first`, and each id of "with" paired with every id of the set n
//     more times, first at its place
//
// A set's key names the latest declaration of it above the line that uses
// it (in the uses file, one below it when there is none above: an older
// build's fold moves its records above the declarations); its ids are
// ascending, each once. A part's `of` names the latest declaration above
// it, which must list its ids (a part of anything else declares nothing).
// A line stands for the ids it names that are entries of the folder (a
// record of its entries log names them by "id"), in every form: a use, a
// row, a counts record, a set's partners, a declared set; a line of ids no
// entry has, however many, counts nothing and costs its readers the
// folder's entries, not its length, and a fold keeps none of it. Pairs count in the order they first
// appear: by the place of their record (each record after the last, the
// records of one fold at the head at the places they stand for), then
// within it in the order of the two ids' texts for a row of ascending ids
// (the daemon's rows, set rows, a fold's own records) and of their places
// otherwise. Lines of other kinds count nothing. Older builds read the uses of
// the ids a block listed, the rows and each counts record's pairs, and skip
// the kinds of declaration they do not know (a part, or every set).
//
// Every reader takes a fold's records where they stand as all the uses or
// rows folded into them: use counts, `last_used` and `_uses_recent` of
// load_entries and load_entry_uses_since, the uses per day of
// load_uses_rollup, the counts of load_assoc and load_assoc_since (and
// their order), and a hard erase (rollup_without) give after a fold what
// they gave before it. No record a fold writes is longer than
// FOLD_LINE_MAX bytes: what does not fit goes on into more records.

// How a part of a set names an id it leaves out: by a prefix of it that no
// other id of the set begins with, or, for an id that begins another, by
// the whole id (`whole`).
struct LeftOutName {
  std::string text;
  bool whole = false;
  bool operator==(const LeftOutName&) const = default;
};

// How often two entries were used together: one count per ordered pair of
// ids (as they stand in the rows), pairs in order of first appearance.
struct AssocCount {
  std::string a;
  std::string b;
  long long n = 0;
};
// A missing file gives an empty list; another read error is a
// std::system_error.
std::vector<AssocCount> load_assoc(const std::string& path);

// Where a fold's pair first appeared (the "first" of a counts record): the
// place of its record, and in it the places of its two ids (`i` < 0: the
// order of their texts).
struct FoldPlace {
  std::uint64_t at = 0;
  long long i = -1, j = 0;
};
// One id paired with every id of a set (co_sets "with").
struct SetPartner {
  std::string id;
  std::uint64_t at = 0;
  long long n = 0;
};

// One record of the co-use file as it counts. A row of n ids holds
// n(n-1)/2 pairs, so a reader that needs only the pairs of a few ids keeps
// the records, not pairs.
struct AssocRecord {
  enum class Kind : std::uint8_t {
    kRow,      // a row (`row`, the texts of its "co" list that are not
               // empty, a repeat kept) or a counts record (`counted`)
    kSet,      // declares `set` as the ids `row`
    kSetRow,   // the row of the ids of `set` and of `row`
    kSetFold,  // a co_sets record of `set`
  };
  std::vector<std::string> row;
  std::vector<AssocCount> counted;
  Kind kind = Kind::kRow;
  std::string set;
  // kSet of a part: the set it is part of ("" for a list) and the names of
  // the ids it leaves out.
  std::string of;
  std::vector<LeftOutName> but;
  std::string at;  // a row's time ("" when it has none)
  // A counts record from a fold: the first place of each pair of `counted`
  // (empty for one of an older build, whose pairs stand in its own place).
  std::vector<FoldPlace> first;
  // kSetFold: the set's place, its count and its partners.
  std::uint64_t set_at = 0;
  long long set_n = 0;
  std::vector<SetPartner> with;
};

// A set a uses or co-use file declares: the ids of a list, or a part of a
// list, its ids but those at the places `left_out`.
struct DeclaredSet {
  std::string key;               // the key it was declared under
  std::vector<std::string> ids;  // a list's, ascending, each once; empty for a part
  std::shared_ptr<const DeclaredSet> of;  // a part's list
  std::vector<std::uint32_t> left_out;    // places in of->ids, ascending, each once

  // The ids the set is drawn from: its own, or its list's.
  const std::vector<std::string>& drawn_from() const { return of ? of->ids : ids; }
  std::size_t size() const { return drawn_from().size() - left_out.size(); }
  bool holds(std::string_view id) const;
  // Calls fn(id) for each of its ids, ascending.
  template <typename Fn>
  void each(Fn&& fn) const {
    const std::vector<std::string>& all = drawn_from();
    std::size_t k = 0;
    for (std::uint32_t i = 0; i < all.size(); ++i) {
      if (k < left_out.size() && left_out[k] == i) {
        ++k;
        continue;
      }
      fn(all[i]);
    }
  }
  std::vector<std::string> list() const;
};

// The co-use records of a file as what each adds, at the places its pairs
// first appear. Fed the records of one file in order (one read after
// another), it keeps the sets declared so far and the places reached.
class AssocWalk {
 public:
  // A set as declared (DeclaredSet); the same object for every record that
  // names one declaration.
  using IdSet = std::shared_ptr<const DeclaredSet>;
  // The first place of a pair: its record's place, then in it the order of
  // the two ids' texts (`by_text`) or the places `i`, `j` of the pair.
  struct Place {
    std::uint64_t at = 0;
    bool by_text = true;
    std::uint64_t i = 0, j = 0;
  };
  // What the records add; each call counts its pairs once more (`n` times).
  struct Sink {
    virtual ~Sink() = default;
    // Every two places of `ids` (each pair once per two places, the earlier
    // id first), the pair's place at `at`: in the order of the texts when
    // `ascending` (each id once, ascending), else of the places.
    virtual void row(const std::vector<std::string>& ids, bool ascending, std::uint64_t at) = 0;
    virtual void pair(const AssocCount& c, const Place& place) = 0;
    // Every two ids of the set, the lesser first.
    virtual void set(const IdSet& set, std::uint64_t at, long long n) = 0;
    // `id` (no id of the set) with every id of the set, the lesser first.
    virtual void partner(const std::string& id, const IdSet& set, std::uint64_t at, long long n) = 0;
  };

  // With `entries_log`, the entries log of the file's folder, a declared
  // list keeps only the ids of entries (see the formats above); without,
  // every id it lists.
  explicit AssocWalk(std::string entries_log = {}) : entries_log_(std::move(entries_log)) {}

  void walk(const AssocRecord& record, Sink& sink);
  // The set `key` names now; null when none is declared.
  IdSet set_named(const std::string& key) const;

 private:
  std::uint64_t place_of_next();
  std::uint64_t fold_place(std::uint64_t at);

  std::string entries_log_;
  std::unordered_map<std::string, IdSet> sets_;
  std::uint64_t next_ = 0;  // the place of the next record
  // The records of a fold: their places count from `fold_base_`.
  bool in_fold_ = false;
  std::uint64_t fold_base_ = 0, fold_end_ = 0;
};

// The pair counts of `records`, pairs in order of first appearance:
// load_assoc of a file is count_assoc of its records with the entries log
// of its folder. Every pair of every set is counted: for a check of what a
// reader of a few ids gives. Without `entries_log`, a declared list keeps
// every id it lists.
std::vector<AssocCount> count_assoc(const std::vector<AssocRecord>& records, const std::string& entries_log = {});
// The records from byte `from` on (widened to the start of the line `from`
// falls in, so a row being written at the last read is counted once it is
// whole), and `end`, the offset to read from next time. Reading from 0,
// then from each `end`, and taking the records in that order gives the
// whole file's. nullopt when the file is now shorter than `from` (it was
// rewritten): the reader must start again from 0. With `from_mark`, the
// `end_mark` of the read that ended at `from`, also nullopt when the bytes
// before `from` are not those read then: a rewrite may leave the file no
// shorter, under its old inode. A missing file reads as empty from 0. A
// declared list's row holds only the ids among its ids that are entries of
// the file's folder.
struct AssocTail {
  std::vector<AssocRecord> records;
  long long end = 0;
  std::uint64_t end_mark = 0;  // the file's prefix mark at `end`
  // What was read in the forms older builds wrote a block in, which
  // fold_use_files makes compact: the ids of rows of BLOCK_ROW_IDS or more
  // ascending ids, and the bytes of lines declaring a list (every block
  // whose pinned memories did not all fit declared one of its own), each
  // as written, whatever it names.
  std::size_t block_row_ids = 0;
  long long list_bytes = 0;
};
std::optional<AssocTail> load_assoc_since(const std::string& path, long long from,
                                          std::optional<std::uint64_t> from_mark = std::nullopt);
// load_assoc_since with each record handed to `fn` as it is read rather
// than kept in `records` (left empty): a reader that keeps what records
// add, not the records, holds one at a time.
std::optional<AssocTail> each_assoc_since(const std::string& path, long long from,
                                          std::optional<std::uint64_t> from_mark,
                                          const std::function<void(const AssocRecord&)>& fn);

// Use lines and co-use rows younger than this many days stay as they are
// (a block's roll-up record folds at once: it holds nothing a fold loses),
// except in fold_use_files, which folds the lines of the forms older
// builds wrote a block in whatever their age.
inline constexpr int USES_FOLD_DAYS = RECENT_USE_DAYS;

// A co-use row (ascending) of this many ids or more lists a block as older
// builds wrote one: its pinned memories and the few beside them.
inline constexpr std::size_t BLOCK_ROW_IDS = 64;

// The bytes of the lines of the uses file beside the entries log `jp`, as
// it is now, in the forms older builds wrote a block in: one use each
// ({"use": id, "at": time}; one per memory a block showed, a million lines
// for a thousand blocks of a thousand pinned memories), or a declaration of
// a list (one per block whose pinned memories did not all fit);
// fold_use_files makes them compact.
// Read errors other than a missing file throw std::system_error.
long long old_use_bytes(const std::string& jp);

// The most bytes of one record a fold writes (a line past
// base::RECORD_LINE_MAX is damage to every reader).
inline constexpr std::size_t FOLD_LINE_MAX = std::size_t{8} << 20;

// Folds into roll-up records at the head of the uses file beside `jp`
// every roll-up record and every use line dated before `before_day`
// ("YYYY-MM-DD") that is exactly {"use": id, "at": time}, with the sets
// they name. Rewritten through base::fold_lines: under the file's lock,
// one rename, uses appended meanwhile kept. True when the file changed.
// Throws std::invalid_argument for a bad day, std::system_error when the
// file cannot be read or replaced (it is then as it was).
bool fold_uses(const std::string& jp, std::string_view before_day);

// Folds into records at the head of the co-use file the rows from its start
// up to the first row dated on or after `before_day` (a leading run only:
// pairs count in order of first appearance), with the records of folds and
// the sets among them. Lines that are no record stay, after the head.
// Errors as fold_uses.
bool fold_assoc(const std::string& path, std::string_view before_day);

// Both folds of a memory directory, folding what is older than
// USES_FOLD_DAYS days before `now` (seconds since the epoch), and the
// lines of the forms older builds wrote a block in whatever their age:
// every use line, and the leading co-use rows of BLOCK_ROW_IDS ids or
// more. A file left as the last fold of this process left it, or only
// appended to since with nothing old enough to fold, is not read, but for
// the lines appended to the co-use file: one that holds what a fold drops
// (an id no entry has, a fold's record, which no block appends) has the
// file folded at once.
void fold_use_files(const std::string& dir, double now);

// For a hard erase of `id`: a line of the store's own kinds in either file
// (a roll-up, counts or co_sets record, a set's declaration) without what
// it holds of the id ("" when nothing is left of it); nullopt for a line
// of no such kind. A part's declaration is kept as it is: it names the ids
// it leaves out by prefixes of its list's (TraceEraser).
std::optional<std::string> rollup_without(std::string_view line, std::string_view id);

// A hard erase's edit of a uses or co-use file, given its lines in file
// order from the first (start() before each pass over them): each line as
// rollup_without leaves it, and a part of a list that held the id no
// longer names it among those it leaves out.
class TraceEraser {
 public:
  explicit TraceEraser(std::string id) : id_(std::move(id)) {}
  void start() { held_.clear(); }
  std::optional<std::string> edit(std::string_view line);

 private:
  std::string id_;
  // The lists whose latest declaration so far held the id, by key: their
  // ids as declared.
  std::unordered_map<std::string, std::vector<std::string>> held_;
};

// Uses per day ("YYYY-MM-DD") that the uses file keeps in roll-up records
// rather than line by line, summed over the ids.
std::map<std::string, long long> load_uses_rollup(const std::string& jp);
// The uses the uses file beside `jp` keeps line by line: `fn` gets the
// "at" of each line holding an object with a "use" that names an entry of
// the log (any of its versions), "" when it has no text there. A file that
// cannot be read gives nothing.
void each_use_line(const std::string& jp, const std::function<void(std::string_view at)>& fn);

// The workspace ids that wrote into the project's memory (the provenance
// `channel` of its entry versions), in order of first appearance.
Json list_channel_refs(std::string_view root);

// The latest version of one entry as load_entries would fold it (without
// its uses), as a copy of its own, or null when the log holds no version of
// it. Answered like log_has_version, from the log as it is now: cheap
// enough to call right before a write that depends on the entry's current
// value, under the directory's write lock.
Record latest_version(const std::string& jp, std::string_view id);

// ---------------------------------------------------------------------------
// Writing. Appends create the memory directory when missing and write one
// whole line per record; a failure is a std::system_error. All writers of one
// file share one lock, so a rewrite never loses a concurrent append.
//
// An entry erased from the directory, by this process or another
// (base/erased_ids.h), stays erased, whatever a writer read before the erase: under the file's
// lock, a side record, use or co-use about it is not written (the append
// returns false; a use or co-use append leaves out its ids), an entry
// version's `supersedes` naming it becomes null and an invalidation's
// reason naming it keeps only its kind ("merge:<id>" becomes "merge"). A
// new version of the erased id itself stores it again.

// Serialises the work that reads a memory directory and writes back what it
// decided, in every process and through every path that reaches the
// directory (base::FolderLock): ingestion from its load of the log to its
// last append (so two extractions cannot both find a fact new, or both
// replace one entry), and a salience change from its read of the latest
// value to the append of the new one. Plain appends need only the file's own
// lock. Take it before any file lock and never twice on one thread. It makes
// the directory when missing, so that its lock is the folder's own.
class DirWriteLock {
 public:
  explicit DirWriteLock(const std::string& dir);

 private:
  base::FolderLock lock_;
};

struct NewEntryOptions {
  Json tags = Json::array();
  double salience = 0.5;
  bool pinned = false;
  Json provenance = Json::object();
  Json supersedes = nullptr;
};

// A new entry: a fresh `id` (32 lower-case hex digits from 128 random
// bits), `created_at` and `valid_from` now, and the given fields. Throws
// std::invalid_argument for a salience that is not finite.
Json new_entry(std::string_view text, const Json& type, const NewEntryOptions& opts = {});

// The fields a stored entry keeps, in the order an entry version is written
// with them; other keys follow, and runtime keys (leading "_") are not
// stored.
inline constexpr std::array<std::string_view, 23> PERSISTED_FIELDS{
    "id",         "type",      "text",       "tags",         "created_at",      "valid_from",    "valid_to",
    "supersedes", "salience",  "pinned",     "provenance",   "subject",         "polarity",      "detail",
    "command",    "files",     "file_state", "code_changed", "command_missing", "helpful_count", "stale_count",
    "use_count",  "last_used",
};

// Appends one entry version: the persisted fields in their fixed order, then
// any other key in its order; runtime keys (leading "_") are dropped. False,
// writing nothing, for a value that is not an object or has no non-empty
// text `id`.
bool append_entry(const std::string& jp, const Json& entry);

// Side records; true when written.
bool append_invalidation(const std::string& jp, std::string_view id,
                         std::optional<std::string_view> by = std::nullopt);
bool append_pin(const std::string& jp, std::string_view id, bool value = true);
// Throws std::invalid_argument for a non-finite salience.
bool append_salience(const std::string& jp, std::string_view id, double value);
// One salience record per change, all stamped with one time and written
// in one append of whole lines, with one sync: for a pass that sets many
// entries' salience, which would otherwise hold the log's lock and sync
// once per entry. A change about an entry erased meanwhile is left out.
// Throws std::invalid_argument, writing nothing, for a non-finite value.
// How many records were written.
struct SalienceSet {
  std::string id;
  double value = 0.0;
};
std::size_t append_saliences(const std::string& jp, std::span<const SalienceSet> changes);

// A salience for one entry, decided from the entry as load_entries_frozen
// gives it (with its uses); nullopt leaves the entry as it is. It must
// depend on nothing but the entry: it may be asked twice about one entry.
using SalienceRule = std::function<std::optional<double>(const Json& entry)>;
struct SalienceDecision {
  FrozenRecord entry;  // the entry the value was decided from
  double value = 0.0;
};
// Sets the salience of the current entries of the log at `jp` that `rule`
// gives one to, as append_saliences does (one record each, one time, one
// append, one sync), for a sweep over every entry of a large log that must
// not make the directory's writers wait for it. The rule is applied
// without any lock, to a read of the log (given back in `seen`); then,
// under the directory's DirWriteLock (so it must not be held) and the
// log's lock, only the entries that changed or came since are decided
// again, so every record is what the rule makes of the entry as it is when
// the record is appended: a change made meanwhile is never overwritten.
// The records are folded into the store's memo as they are appended, so
// the next reader does not parse them again. An entry erased meanwhile is
// left out. The decisions written, in the order of their records. Throws
// std::invalid_argument, writing nothing, when the rule gives a value that
// is not finite, std::system_error when the log cannot be written.
std::vector<SalienceDecision> set_saliences(const std::string& jp, const SalienceRule& rule,
                                            std::shared_ptr<const FrozenLog>* seen = nullptr);
// Sets `field` of the entry to `value`. Throws std::invalid_argument for the
// field "id" or a runtime field (leading "_").
bool append_flag(const std::string& jp, std::string_view id, std::string_view field, const Json& value);
// One use of the entry, into the uses file beside `jp`: {"use": id, "at": time}.
bool append_use(const std::string& jp, std::string_view id);
// One use of each id given (an id given twice, two), as one roll-up record
// (one line: a kill leaves all of them or none). Those of `lasting` (the
// ids blocks show again and again: every pinned id of the folder) among
// them, when there are eight or more, go in as a set the file declares in
// the same write before its first use, and later blocks of the same set
// only name: the set of all of `lasting` when the block shows them all,
// else the part of it the block shows. False, writing nothing, for no ids.
bool append_uses(const std::string& jp, std::span<const std::string_view> ids,
                 std::span<const std::string_view> lasting = {});
// The record as it is, one line. Throws std::invalid_argument for a value
// that is not an object.
bool _append_raw(const std::string& jp, const Json& record);
// One co-use row of the ids as given, one line, with those of `lasting` as
// append_uses takes them (the row then holds each id once, ascending);
// false, writing nothing, for fewer than two ids.
bool append_assoc(const std::string& path, const std::vector<std::string>& ids,
                  std::span<const std::string_view> lasting = {});

// Compacts the log to `records` (entry records, written like append_entry).
// `since` is the log as measured (_file_ident) just before the caller read
// the records it passes: lines appended after its size (and a line the size
// fell inside) are kept after the records. Without it, or when the log was
// missing then (the caller could not measure), every line now in the log is
// kept after the records. False, changing nothing, when the log was
// replaced since the measure (another device or inode: a hard erase or
// another compaction rewrote it, and the caller's records may hold what it
// removed) or is now smaller than the measured size.
//
// The split is exact whatever the caller read after measuring: the store
// folds the lines before the split itself, and an id the log already holds
// is written as that fold leaves it. That fold, the writing of the result
// and its sync run without the log's lock, on the measured file; under the
// lock the log is checked to be that file still, grown or not, and only
// the lines after the split are added before the rename, so appenders wait
// for little more than the rename. The store's memo then holds the new log
// without reading it back. An id whose
// latest version there is current is written once, as that version (so a
// counting record in the kept tail counts once, and no retired record can
// retire it); an id retired there keeps only the retired records among
// `records` (an older version without an end cannot bring it back). Records
// of ids the log does not hold are written as given, except a retired one
// whose id has a current record among `records`. Throws DecodeError when the
// kept tail is not UTF-8, std::system_error when the rewrite fails; the log
// is unchanged in both cases.
bool rewrite_log(const std::string& jp, std::span<const Json> records, const std::optional<FileIdent>& since);

// ---------------------------------------------------------------------------
// Texts made from entries

// The view file's text: a heading, then one `_fmt_entry` line per entry in
// the order given.
std::string render_view(std::span<const Record> entries);

// The view of the current entries of a log: what
// render_view(current_entries(load_entries(jp))) gives, without building
// the records or reading the uses file. A missing log gives the view of no
// entries; another read error is a std::system_error.
std::string render_log_view(const std::string& jp);

// Replaces the view file of `dir` with render_log_view of its log, through
// a unique temporary file and a rename under the view's lock; false,
// writing nothing, when the directory does not exist. Called holding the
// directory's DirWriteLock, by every writer of the view, so the view is
// the log as the last rewrite under that lock left it: two rewrites at
// once cannot leave the view of the older one. Errors are
// std::system_error.
bool write_view(const std::string& dir);

// write_view for a writer that does not hold the directory's DirWriteLock
// (it takes it, so it must not be held): the view is rendered and written
// to a synced temporary file without the lock, which is then held only for
// the rename, so that writers of the directory do not wait for the
// rendering of a large log. The view is that of the log as it stood when
// rendered; lines appended while it was (which no rewrite removed) are
// left out, as every line appended after a view is. A log replaced
// meanwhile (a hard erase, a compaction) is rendered again under the lock.
// False, writing nothing, when the directory does not exist. Errors are
// std::system_error.
bool write_view_ahead(const std::string& dir);

// Closes a core block that was cut to fit an injected block.
inline constexpr std::string_view CORE_CUT_MARKER = "[core block cut to fit; the whole of it is in core.md]";
// The most of core.md that is read: more than any block shows of it. The
// block goes into a reply that clients read up to 4,000,000 bytes, beside
// the memories and with some of its bytes escaped, and a block handed to
// an agent is far shorter still (DEFAULT_BUDGET). A longer file is damage,
// or a file put there by hand.
inline constexpr long long CORE_READ_MAX = 1LL << 20;
// The room the core block has in a block of a smaller budget (0 included):
// a few of its first lines and the marker still go in.
inline constexpr long long CORE_HEAD_MIN = 300;

// The core text as an injected block of `budget` code points takes it: the
// text trimmed, whole while it fits max(budget, CORE_HEAD_MIN); else cut to
// that room: its first lines that fit, then CORE_CUT_MARKER on a line of its
// own (a first line longer than the room keeps its head). The core block is
// written by hand or by a model and has no size limit of its own, and it goes
// into every prompt: a long one must not flood the prompt, nor lose more
// of itself than the budget asks.
std::string core_for_block(std::string_view core_text, long long budget);

// A context block chosen without ranking: the core text (as core_for_block
// gives it), then one
// `_fmt_entry` line per entry, pinned entries first, then those in
// `boost_ids`, then by salience (0.5 when unreadable) and the newer time
// (`valid_from`, else `created_at`), ties in the order given. Lines go in
// while the block stays within `budget` code points (the core text counts
// but always goes in; each line counts one more for its line break); pinned
// entries always go in. No input or output; the same arguments give the
// same text.
std::string select_for_injection(std::span<const Record> entries, std::string_view core_text = "",
                                 long long budget = DEFAULT_BUDGET,
                                 const std::unordered_set<std::string>& boost_ids = {});

// select_for_injection's choice when every line, pinned or not, also goes
// in only while the text written as a JSON string stays within `byte_cap`
// bytes (base::ReplyRoom; the core always goes in): the text, and how many
// pinned entries' lines that left out.
struct Selection {
  std::string text;
  std::size_t pinned_left_out = 0;
};
Selection select_within_room(std::span<const Record> entries, std::string_view core_text, long long budget,
                             const std::unordered_set<std::string>& boost_ids, std::size_t byte_cap);

}  // namespace tamberlow::entry_vault
