#include "engine/hooks/_event_journal/path_migration.h"

#include "engine/base/fd_write.h"
#include "engine/base/files.h"
#include "engine/base/json_text.h"
#include "engine/base/open_file.h"
#include "engine/base/path_locks.h"
#include "engine/base/path_norm.h"
#include "engine/base/text.h"
#include "engine/hooks/_embedding_cache/embedding_cache.h"
#include "engine/hooks/_event_journal/ingest.h"
#include "engine/hooks/_event_journal/parsed_ledger.h"
#include "engine/hooks/_event_journal/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace tamberlow::event_journal {

namespace {

using Fixer = void (*)(base::Json&, const NormRoots&);

// A text as read in text mode: "\r\n" and a lone "\r" become "\n".
std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string read_text(const std::string& path) {
  std::optional<std::string> bytes = base::read_file(path);
  if (!bytes) throw MigrationError("cannot read " + path);
  if (!base::is_valid_utf8(*bytes)) throw MigrationError("not valid UTF-8: " + path);
  return universal_newlines(*bytes);
}

void write_text(const std::string& path, std::string_view text) {
  if (!base::atomic_write(path, text, base::TmpName::kUnique)) throw MigrationError("cannot write " + path);
}

void remove_existing(const std::string& path) {
  if (!base::remove_file(path)) throw MigrationError("cannot remove " + path);
}

// A member to rewrite in place, or nullptr.
base::Json* find_member(base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

bool is_non_empty_text(const base::Json* v) { return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty(); }

const std::string& string_ref(const base::Json& v) { return v.get_ref<const std::string&>(); }

// Rewrites one JSON-lines file record by record; returns the number of lines
// whose text changed, or nullopt when the file does not exist. Blank lines
// are dropped (only when something else changed, since an unchanged file is
// not written); lines that are not JSON objects stay exactly as they were.
// Holds the path's lock from the read to the rename: the appenders of the
// ledger, the relation graph and the entries log take it too, so a line
// appended meanwhile waits and lands in the new file instead of being lost
// with the old one.
std::optional<long long> rewrite_lines(const std::string& path, Fixer fix, const NormRoots& roots) {
  base::PathLock lock(path);
  if (!base::file_exists(path)) return std::nullopt;
  const std::string text = read_text(path);
  std::vector<std::string> lines = base::split_on(text, "\n");
  // A final line feed ends the last line; it does not start another.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();

  long long changed = 0;
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (std::string& raw : lines) {
    if (base::strip(raw).empty()) continue;
    std::optional<base::Json> rec = base::parse_json(raw);
    if (!rec || !rec->is_object()) {
      out.push_back(std::move(raw));
      continue;
    }
    fix(*rec, roots);
    std::string encoded = base::dump_spaced(*rec, base::NonAscii::kKeep);
    if (encoded != raw) ++changed;
    out.push_back(std::move(encoded));
  }
  if (changed > 0) write_text(path, base::join(out, "\n") + "\n");
  return changed;
}

// Rewrites a whole free text; true when it changed.
bool rewrite_text(const std::string& path, const NormRoots& roots) {
  const std::string text = read_text(path);
  const std::string fixed = norm_text(text, roots);
  if (fixed == text) return false;
  write_text(path, fixed);
  return true;
}

// The marker is for the tooling; failing to write it fails nothing.
void write_marker(const std::string& path, const std::string& text) {
  const int fd = base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  base::write_all(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

void _fix_event(base::Json& e, const NormRoots& roots) {
  if (base::Json* v = find_member(e, "path"); is_non_empty_text(v)) {
    *v = norm_text(norm_path(string_ref(*v), roots), roots);
  }
  for (std::string_view key : {"cmd", "old", "new"}) {
    if (base::Json* v = find_member(e, key); is_non_empty_text(v)) *v = norm_text(string_ref(*v), roots);
  }
}

void _fix_edge(base::Json& e, const NormRoots& roots) {
  for (std::string_view key : {"node", "src_raw", "dst_raw"}) {
    if (base::Json* v = find_member(e, key); v != nullptr && v->is_string()) {
      *v = norm_text(string_ref(*v), roots);
    }
  }
  // Names written by hand: matched without regard to case.
  for (std::string_view key : {"src", "dst"}) {
    if (base::Json* v = find_member(e, key); v != nullptr && v->is_string()) {
      *v = _norm_text_ci(string_ref(*v), roots);
    }
  }
  if (base::Json* prov = find_member(e, "provenance"); prov != nullptr && prov->is_object()) {
    if (base::Json* of = find_member(*prov, "of"); of != nullptr && of->is_string()) {
      *of = norm_text(string_ref(*of), roots);
    }
  }
}

void _fix_entry(base::Json& e, const NormRoots& roots) {
  for (std::string_view key : {"text", "detail", "command", "subject"}) {
    if (base::Json* v = find_member(e, key); is_non_empty_text(v)) *v = norm_text(string_ref(*v), roots);
  }
  if (base::Json* files = find_member(e, "files"); files != nullptr && files->is_array()) {
    base::Json fixed = base::Json::array();
    for (const base::Json& f : *files) fixed.push_back(f.is_string() ? base::Json(norm_ref(string_ref(f), roots)) : f);
    *files = std::move(fixed);
  }
  if (base::Json* state = find_member(e, "file_state"); state != nullptr && state->is_object()) {
    // Two keys that become one keep the first one's place and the later value.
    base::Json fixed = base::Json::object();
    for (auto it = state->begin(); it != state->end(); ++it) fixed[norm_ref(it.key(), roots)] = it.value();
    *state = std::move(fixed);
  }
}

void _fix_session(base::Json& e, const NormRoots& roots) {
  if (base::Json* v = find_member(e, "path"); v != nullptr && v->is_string()) {
    *v = norm_text(norm_path(string_ref(*v), roots), roots);
  }
}

base::Json migrate_paths(const std::string& mem_dir, const std::optional<std::string>& root) {
  const std::optional<std::string> project =
      (root && !root->empty()) ? root : root_for_mem_dir(mem_dir);
  const NormRoots roots = norm_roots(project.value_or(""));
  base::Json stats = base::Json::object();
  auto in_dir = [&](std::string_view name) { return base::join_path(mem_dir, name); };
  auto rewrite = [&](std::string_view name, Fixer fix) {
    if (std::optional<long long> changed = rewrite_lines(in_dir(name), fix, roots)) stats[std::string(name)] = *changed;
  };

  rewrite(LEDGER_FILE, _fix_event);
  rewrite(GRAPH_FILE, _fix_edge);
  rewrite(ENTRIES_FILE, _fix_entry);
  rewrite(SESSIONS_FILE, _fix_session);

  for (std::string_view name : {MEMORY_VIEW_FILE, CORE_FILE}) {
    const std::string path = in_dir(name);
    if (base::file_exists(path) && rewrite_text(path, roots)) stats[std::string(name)] = 1;
  }

  // Derived files computed from the old texts.
  if (const std::string path = in_dir(LEDGER_VEC_FILE); base::file_exists(path)) {
    remove_existing(path);
    stats[std::string(LEDGER_VEC_FILE)] = -1;
  }
  if (const base::Json* n = base::find(stats, ENTRIES_FILE); n != nullptr && n->get<long long>() != 0) {
    for (std::string_view name : {embedding_cache::EMBED_ROWS_FILE, embedding_cache::EMBED_IDS_FILE,
                                  embedding_cache::EMBED_META_FILE}) {
      if (const std::string path = in_dir(name); base::file_exists(path)) {
        remove_existing(path);
        stats[std::string(name)] = -1;
      }
    }
  }

  _clear_ledger_memo();
  write_marker(in_dir(PATHS_MIGRATED_MARKER), base::dump_spaced(stats, base::NonAscii::kEscape));
  return stats;
}

}  // namespace tamberlow::event_journal
