// Loading, appending and removing the vectors of a memory directory.

#include "engine/hooks/_embedding_cache/embedding_cache.h"

#include "engine/base/erased_ids.h"
#include "engine/base/fd_write.h"
#include "engine/base/fd_read.h"
#include "engine/base/files.h"
#include "engine/base/held_folder.h"
#include "engine/base/json_text.h"
#include "engine/base/line_reader.h"
#include "engine/base/log.h"
#include "engine/base/open_file.h"
#include "engine/base/path_identity.h"
#include "engine/base/small_file.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/base/value.h"
#include "engine/hooks/_embedding_cache/cache_internal.h"
#include "engine/hooks/_embedding_cache/model_name.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlow::embedding_cache {

using base::write_all;
using internal::join;

namespace {

// Where a removal puts the old id file while it replaces the pair.
constexpr std::string_view IDS_ASIDE_SUFFIX = ".old";

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "rows are IEEE 754 binary32");

void byteswap_floats(float* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = std::bit_cast<std::uint32_t>(p[i]);
    u = (u >> 24) | ((u >> 8) & 0xff00u) | ((u << 8) & 0xff0000u) | (u << 24);
    p[i] = std::bit_cast<float>(u);
  }
}

// Writes floats as little-endian binary32 through a bounded buffer.
class RowWriter {
 public:
  explicit RowWriter(int fd) : fd_(fd) { buf_.reserve(kChunk); }
  bool add(const float* p, std::size_t n) {
    while (n > 0) {
      std::size_t take = std::min(n, kChunk - buf_.size());
      buf_.insert(buf_.end(), p, p + take);
      p += take;
      n -= take;
      if (buf_.size() == kChunk && !flush()) return false;
    }
    return true;
  }
  bool flush() {
    if constexpr (std::endian::native == std::endian::big) byteswap_floats(buf_.data(), buf_.size());
    bool ok = write_all(fd_, buf_.data(), buf_.size() * sizeof(float));
    buf_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t kChunk = 1 << 18;  // floats, 1 MiB
  int fd_;
  std::vector<float> buf_;
};

bool write_floats(int fd, const float* p, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    return write_all(fd, p, n * sizeof(float));
  } else {
    RowWriter w(fd);
    return w.add(p, n) && w.flush();
  }
}

// A file's state before an append, so a failed append can put it back.
struct FileMark {
  std::string path;
  bool existed = false;
  off_t size = 0;
  bool touched = false;
};

FileMark mark_file(const std::string& path) {
  FileMark m;
  m.path = path;
  struct stat st;
  if (base::file_status(path, st)) {
    m.existed = true;
    m.size = st.st_size;
  }
  return m;
}

// Appends and syncs: the rows must be on disk before the ids that commit them.
bool append_to(FileMark& m, const void* data, std::size_t len, bool floats) {
  int fd = base::open_file(m.path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return false;
  m.touched = true;
  bool ok = floats ? write_floats(fd, static_cast<const float*>(data), len / sizeof(float))
                   : write_all(fd, data, len);
  ok = ok && ::fdatasync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Shortens the file at `path` to `size` bytes; false on an error.
bool truncate_to(const std::string& path, off_t size) {
  const int fd = base::open_file(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

bool restore(const FileMark& m) {
  if (!m.touched) return true;
  if (m.existed) return truncate_to(m.path, m.size);
  return base::remove_file(m.path);
}

// Last resort when the pair may be out of step: the cache is derived data and
// the engine embeds the entries again, whereas a mismatched pair would hand
// every later id the wrong vector.
void purge(const std::string& scope_dir) {
  base::remove_file(_embed_cache_path(scope_dir));
  base::remove_file(_embed_ids_path(scope_dir));
  base::remove_file(_embed_meta_path(scope_dir));
  base::remove_file(_embed_cut_path(scope_dir));
  base::remove_file(_embed_ids_path(scope_dir) + std::string(IDS_ASIDE_SUFFIX));
  kEmbedMemo.drop(_embed_memo_key(scope_dir));
}

// Writes a whole file from scratch and flushes it to disk.
template <typename Fill>
bool write_fresh(const std::string& path, Fill fill) {
  int fd = base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = fill(fd) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// A line of the id file without its surrounding white space (as
// base::strip gives it), viewing `line`. Ids are written stripped, so a
// line that starts and ends with a printable ASCII byte is its id as it is.
std::string_view stripped(std::string_view line) {
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (line.empty() || (plain(line.front()) && plain(line.back()))) return line;
  const std::string left = base::lstrip(line);
  return line.substr(line.size() - left.size(), base::rstrip(left).size());
}

// How far the id file was read for the rows it pairs with.
struct IdScan {
  std::size_t ids = 0;          // the whole ids read
  off_t end = 0;                // just past the line end of the last of them
  std::int64_t too_long = -1;   // where a line longer than any id begins, when one came before
};

// The bytes of the id file read at once, and while a line is passed over.
constexpr std::int64_t kIdChunk = std::int64_t{1} << 20;
constexpr std::int64_t kPassingChunk = std::int64_t{1} << 30;

// Reads the id file open at `fd` (of `size` bytes) a line at a time,
// handing `each` every whole id in order: a line's text ended by "\n" or
// "\r", without its surrounding white space (a blank one holds none). It
// stops at the `max_ids`-th (no more rows are there to pair with), or at
// a line longer than any id (damage, base::RECORD_LINE_MAX): the lines
// after it cannot be paired with rows by their place. So it reads no
// further than the rows reach, and holds no line longer than an id, however
// long the file. False on a read error (errno set).
bool scan_ids(int fd, std::int64_t size, std::size_t max_ids, IdScan& scan,
              const std::function<void(std::string_view id)>& each) {
  bool stop = max_ids == 0;
  const auto take = [&](std::string_view line, std::int64_t from, bool ended) {
    for (std::size_t start = 0; !stop;) {
      const std::size_t cr = line.find('\r', start);
      if (cr == std::string_view::npos && !ended) return;
      const std::size_t end = cr == std::string_view::npos ? line.size() : cr;
      const std::string_view id = stripped(line.substr(start, end - start));
      if (!id.empty()) {
        each(id);
        ++scan.ids;
        scan.end = static_cast<off_t>(from + static_cast<std::int64_t>(end) + 1);
        stop = scan.ids == max_ids;
      }
      if (cr == std::string_view::npos) return;
      start = cr + 1;
    }
  };
  base::LineCursor cur;
  bool whole = size == 0;  // the file read to its end
  while (!stop && scan.too_long < 0 && !whole) {
    const std::int64_t was = cur.at;
    // A line passed over is read on far at once: its holes are skipped
    // whole, and ids cannot come before it ends.
    const std::int64_t to = std::min(size, cur.at + (cur.passing ? kPassingChunk : kIdChunk));
    const bool read = base::read_lines(
        fd, to, base::RECORD_LINE_MAX, cur,
        [&](std::string_view line, std::int64_t from) {
          if (scan.too_long < 0) take(line, from, true);
        },
        [&](const base::PassedOver::Span& s) {
          if (!stop && scan.too_long < 0) scan.too_long = s.from;
        },
        /*at_end=*/to == size);
    if (!read) return false;
    whole = cur.at >= size || cur.at == was;  // at its end, or it ends sooner
  }
  // The last line, not ended: the ids in it that "\r" ends.
  if (whole && scan.too_long < 0) take(cur.pending, cur.line_from, false);
  return true;
}

// Says once that the id file holds a line too long for an id: the vectors
// from there on are no longer paired with their ids.
void say_too_long(const std::string& ids_path, const IdScan& scan) {
  if (scan.too_long < 0) return;
  base::log_once(fmt::format("{} is damaged: the line from byte {} on is over {} MiB, longer than any entry id; the "
                             "vectors cached from there on are dropped, and their entries embedded again",
                             ids_path, scan.too_long, base::RECORD_LINE_MAX >> 20));
}

// Faults the pages of a large new block in with one call, rather than one
// fault per page as a read fills it (150 MB of vectors are 37,500 pages);
// a kernel without the advice leaves them to the read.
void populate(void* block, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t begin = (at + page - 1) / page * page;
  const std::uintptr_t end = (at + bytes) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

// Up to `max_rows` whole rows of `dim` floats from the start of the row
// file; nullopt on a file-system error.
std::optional<std::pair<std::unique_ptr<float[]>, std::size_t>> read_rows(const std::string& path, std::size_t dim,
                                                                          std::size_t max_rows) {
  int fd = base::open_file(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::size_t n = std::min(static_cast<std::size_t>(st.st_size) / sizeof(float) / dim, max_rows);
  std::size_t want = n * dim * sizeof(float);
  auto block = std::make_unique_for_overwrite<float[]>(n * dim);
  populate(block.get(), want);
  char* p = reinterpret_cast<char*>(block.get());
  std::size_t got = 0;
  while (got < want) {
    ssize_t r = ::read(fd, p + got, want - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;  // shrank since fstat: keep the whole rows that came
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  n = got / sizeof(float) / dim;
  if constexpr (std::endian::native == std::endian::big) byteswap_floats(block.get(), n * dim);
  return std::make_pair(std::move(block), n);
}

// Shortens a file to `size` bytes when it is longer; false on an error.
bool cut_to(const std::string& path, off_t size, off_t now) {
  return now <= size || truncate_to(path, size);
}


// What becomes of a cache whose meta record cannot be read.
constexpr std::string_view kRebuilt = "the vectors cached beside it are dropped, and their entries embedded again";

bool write_meta(const std::string& scope_dir, std::size_t dim, std::string_view model) {
  std::string text = "{\"dim\": " + std::to_string(dim) + ", \"dtype\": \"float32\"";
  if (!model.empty()) text += ", \"model\": " + base::dump_spaced(base::Json(std::string(model)));
  text += "}";
  return base::atomic_write(_embed_meta_path(scope_dir), text);
}

std::optional<base::Json> read_meta(const std::string& scope_dir) {
  const std::string path = _embed_meta_path(scope_dir);
  std::optional<std::string> text = base::read_small_file(path, EMBED_META_MAX, "meta record of the embedding cache",
                                                          kRebuilt);
  if (!text) return std::nullopt;
  std::optional<base::Json> meta = base::parse_json(*text);
  if (!meta || !meta->is_object()) {
    base::log_once(
        fmt::format("{} is damaged: it holds no meta record of the embedding cache, and {}", path, kRebuilt));
    return std::nullopt;
  }
  return meta;
}

// A mark of the cut file: an id, and the tokens its vector's text kept
// (nullopt: the mark is cleared).
using CutLine = std::pair<std::string, std::optional<long long>>;

// The marks of the cut file in their order (a later one of an id counts);
// a line that is no mark (one a killed write left torn) is passed over.
std::vector<CutLine> read_cut_marks(const std::string& scope_dir) {
  std::vector<CutLine> out;
  base::each_line_of(_embed_cut_path(scope_dir), base::RECORD_LINE_MAX, "mark of a cut text's vector",
                     [&](std::string_view line, std::int64_t) {
                       const std::optional<base::Json> mark = base::parse_json(line);
                       if (!mark || !mark->is_object()) return;
                       const base::Json* id = base::find(*mark, "id");
                       const base::Json* kept = base::find(*mark, "kept");
                       if (!id || !id->is_string() || !kept) return;
                       if (kept->is_null()) {
                         out.emplace_back(id->get<std::string>(), std::nullopt);
                       } else if (kept->is_number_integer() && kept->get<long long>() > 0) {
                         out.emplace_back(id->get<std::string>(), kept->get<long long>());
                       }
                     });
  return out;
}

// Appends whole mark lines to the cut file and syncs them: after a line a
// killed write left without its end, on a line of their own.
bool append_cut_marks(const std::string& scope_dir, const std::vector<CutLine>& marks) {
  if (marks.empty()) return true;
  const std::string path = _embed_cut_path(scope_dir);
  std::string text;
  struct stat st;
  if (base::file_status(path, st) && st.st_size > 0) {
    const base::UniqueFd fd(base::open_file(path, O_RDONLY));
    char last = '\n';
    if (fd.get() < 0 || ::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return false;
    if (last != '\n') text += '\n';
  }
  for (const auto& [id, kept] : marks) {
    text += base::dump_compact(base::Json{{"id", id}, {"kept", kept ? base::Json(*kept) : base::Json(nullptr)}});
    text += '\n';
  }
  FileMark mark = mark_file(path);
  return append_to(mark, text.data(), text.size(), false);
}

}  // namespace

std::string _embed_cache_path(const std::string& scope_dir) { return join(scope_dir, EMBED_ROWS_FILE); }
std::string _embed_ids_path(const std::string& scope_dir) { return join(scope_dir, EMBED_IDS_FILE); }
std::string _embed_meta_path(const std::string& scope_dir) { return join(scope_dir, EMBED_META_FILE); }
std::string _embed_cut_path(const std::string& scope_dir) { return join(scope_dir, EMBED_CUT_FILE); }

long long _embed_dim(const std::string& scope_dir) {
  std::optional<base::Json> meta = read_meta(scope_dir);
  if (!meta) return 0;
  const base::Json* dim = base::find(*meta, "dim");
  if (!dim) return 0;
  if (dim->is_number_unsigned()) {
    std::uint64_t u = dim->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(LLONG_MAX) ? 0 : static_cast<long long>(u);  // beyond any real width
  }
  if (dim->is_number_integer()) return dim->get<long long>();
  if (dim->is_number_float()) {
    double d = dim->get<double>();
    // Truncation toward zero; widths beyond ±2^62 mean nothing.
    if (!std::isfinite(d) || std::fabs(d) >= 0x1p62) return 0;
    return static_cast<long long>(d);
  }
  if (dim->is_string()) return base::parse_int(dim->get_ref<const std::string&>()).value_or(0);
  // null, booleans, lists and objects: the cache never writes them.
  return 0;
}

std::string _embed_model(const std::string& scope_dir) {
  std::optional<base::Json> meta = read_meta(scope_dir);
  if (!meta) return {};
  const base::Json* model = base::find(*meta, "model");
  return model && model->is_string() ? model->get<std::string>() : std::string();
}

std::optional<EmbedCacheIdent> _embed_ident(const std::string& scope_dir) {
  struct stat rows, ids;
  if (!base::file_status(_embed_cache_path(scope_dir), rows)) return std::nullopt;
  if (!base::file_status(_embed_ids_path(scope_dir), ids)) return std::nullopt;
  return EmbedCacheIdent{static_cast<std::int64_t>(rows.st_dev), static_cast<std::int64_t>(rows.st_ino),
                         base::nanoseconds_of(rows.st_mtim),     static_cast<std::int64_t>(rows.st_size),
                         static_cast<std::int64_t>(ids.st_dev),  static_cast<std::int64_t>(ids.st_ino),
                         base::nanoseconds_of(ids.st_mtim),      static_cast<std::int64_t>(ids.st_size)};
}

std::string _embed_memo_key(const std::string& scope_dir) { return base::folder_key(scope_dir); }

namespace internal {

// The id file is the pair's commit point: an append syncs its rows before it
// writes their ids, and a removal takes the id file away before it replaces
// the rows. What an interrupted write leaves (rows without ids, a torn last
// id line, rows with no id file at all) is cut back here to the whole rows
// that have whole ids, so a later append lands every id beside its own row.
// Without a usable width nothing can be paired, and the cache goes: it is
// derived data, and the entries are embedded again.
void heal_held(const std::string& scope_dir) {
  const std::string rows_path = _embed_cache_path(scope_dir);
  const std::string ids_path = _embed_ids_path(scope_dir);
  struct stat rows, ids;
  const bool has_rows = base::file_status(rows_path, rows);
  const bool has_ids = base::file_status(ids_path, ids);
  if (!has_rows && !has_ids) return;
  const long long dim = _embed_dim(scope_dir);
  if (!has_rows || !has_ids || dim <= 0) {
    if ((has_rows && rows.st_size > 0) || (has_ids && ids.st_size > 0)) purge(scope_dir);
    return;
  }
  std::int64_t ids_size = 0;
  const base::UniqueFd fd(base::open_regular_file(ids_path, &ids_size));
  if (fd.get() < 0) return;
  const off_t row_bytes = static_cast<off_t>(dim) * static_cast<off_t>(sizeof(float));
  IdScan scan;
  const std::size_t rows_n = static_cast<std::size_t>(rows.st_size / row_bytes);
  if (!scan_ids(fd.get(), ids_size, rows_n, scan, [](std::string_view) {})) return;
  say_too_long(ids_path, scan);
  const std::size_t n = scan.ids;
  const off_t ids_keep = n == 0 ? 0 : scan.end;
  // No kill leaves more than a torn id after the last id with a row (an
  // append syncs its rows before it writes their ids).
  if (scan.too_long < 0 && ids_size - ids_keep > static_cast<std::int64_t>(base::RECORD_LINE_MAX)) {
    base::log_once(fmt::format("{} is damaged: from byte {} on it holds more than {} MiB that no cached vector pairs "
                               "with, and is cut off there",
                               ids_path, ids_keep, base::RECORD_LINE_MAX >> 20));
  }
  if (!cut_to(rows_path, static_cast<off_t>(n) * row_bytes, rows.st_size) ||
      !cut_to(ids_path, ids_keep, static_cast<off_t>(ids_size))) {
    purge(scope_dir);
  }
}

std::shared_ptr<EmbeddingMap> load_held(const std::string& scope_dir) {
  migrate_held(scope_dir);
  const std::string key = _embed_memo_key(scope_dir);
  std::optional<EmbedCacheIdent> ident = _embed_ident(scope_dir);
  if (ident) {
    if (auto memo = kEmbedMemo.hit(key, *ident)) return memo;
  }
  heal_held(scope_dir);
  ident = _embed_ident(scope_dir);
  if (!ident) return std::make_shared<EmbeddingMap>();
  long long dim = _embed_dim(scope_dir);
  if (dim <= 0) return std::make_shared<EmbeddingMap>();

  // Ids before rows: an append writes rows before ids, so whatever a
  // concurrent writer elsewhere has done, every id read has its row. As
  // many as the rows the file holds, no more, and none past damage (which
  // heal_held could not cut off in a folder that refuses writes).
  const std::string ids_path = _embed_ids_path(scope_dir);
  std::int64_t ids_size = 0;
  const base::UniqueFd fd(base::open_regular_file(ids_path, &ids_size));
  if (fd.get() < 0) return std::make_shared<EmbeddingMap>();
  const std::size_t row_bytes = static_cast<std::size_t>(dim) * sizeof(float);
  std::string ids_text;  // each id and a "\n", which `ids` views
  std::vector<std::size_t> ends;
  IdScan scan;
  const bool read = scan_ids(fd.get(), ids_size, static_cast<std::size_t>(ident->rows_size) / row_bytes, scan,
                             [&](std::string_view id) {
                               ids_text.append(id);
                               ends.push_back(ids_text.size());
                               ids_text.push_back('\n');
                             });
  if (!read) return std::make_shared<EmbeddingMap>();
  say_too_long(ids_path, scan);
  if (!base::is_valid_utf8(ids_text)) throw EmbedCacheError("embedding id file is not valid UTF-8: " + ids_path);
  std::vector<std::string_view> ids;
  ids.reserve(ends.size());
  for (std::size_t i = 0, from = 0; i < ends.size(); from = ends[i++] + 1) {
    ids.push_back(std::string_view(ids_text).substr(from, ends[i] - from));
  }
  auto rows = read_rows(_embed_cache_path(scope_dir), static_cast<std::size_t>(dim), ids.size());
  if (!rows) return std::make_shared<EmbeddingMap>();

  auto map = std::make_shared<EmbeddingMap>();
  MapBuilder::set_model(*map, _embed_model(scope_dir));
  MapBuilder::set_width(*map, static_cast<std::size_t>(dim));
  MapBuilder::put_rows(*map, ids, std::move(rows->first), static_cast<std::size_t>(dim), rows->second);
  for (const auto& [id, kept] : read_cut_marks(scope_dir)) MapBuilder::mark_cut(*map, id, kept);
  kEmbedMemo.store_evicting(key, *ident, map);
  return map;
}

bool append_held(const std::string& scope_dir, const IdVecs& id_vecs, std::string_view model, const CutMarks& cuts) {
  if (id_vecs.empty()) return true;
  // One call holds the vectors of one model, so of one width; cutting or
  // padding a vector to fit would store a vector no model gave.
  const std::size_t dim = id_vecs.front().second.size();
  if (dim == 0) throw EmbedCacheError("cannot cache an empty vector");

  // The whole call is checked before any file is touched: a pair rejected
  // half-way would leave rows without ids.
  for (std::size_t i = 0; i < id_vecs.size(); ++i) {
    if (const char* why = id_fault(id_vecs[i].first)) {
      throw EmbedCacheError("cannot cache vector " + std::to_string(i) + ": " + why);
    }
    if (id_vecs[i].second.size() != dim) {
      throw EmbedCacheError("cannot cache vector " + std::to_string(i) + " (" + id_vecs[i].first + "): " +
                            std::to_string(id_vecs[i].second.size()) + " components where the first has " +
                            std::to_string(dim));
    }
  }
  // A memoised map whose files are unchanged was whole when it was read or
  // last appended to; anything else may be what a killed writer left.
  const std::string key = _embed_memo_key(scope_dir);
  {
    std::optional<EmbedMemo::Entry> held = kEmbedMemo.get(key);
    std::optional<EmbedCacheIdent> now = _embed_ident(scope_dir);
    if (!held || !now || !(held->ident == *now)) heal_held(scope_dir);
  }
  long long known = _embed_dim(scope_dir);
  // Rows whose width no meta record says (it was removed, or is damaged)
  // pair with no id for sure: the cache starts over.
  if (known <= 0) purge(scope_dir);
  // Vectors of another width than the model they are said to be of came
  // from another one (the server changed its model while they were made):
  // they are kept nowhere, and made again for the model there is now.
  if (const std::size_t named = named_width(model); named > 0 && named != dim) return true;
  const std::string recorded = known > 0 ? _embed_model(scope_dir) : std::string();
  // Rows of another width or model are no use beside these: they are
  // embedded again, into a cache that starts over.
  if (known > 0 && (static_cast<std::size_t>(known) != dim || !model_fits(recorded, static_cast<std::size_t>(known), model))) {
    purge(scope_dir);
    known = 0;
  }
  const bool new_width = known <= 0;
  // A cache from before models were recorded, or from before its server
  // named its model, takes this one's name as its own.
  const std::string name =
      model.empty() ? (new_width ? std::string() : recorded) : name_to_record(model, new_width ? "" : recorded);
  const bool adopt_model = !new_width && name != recorded;
  const std::size_t n = id_vecs.size();
  auto rows = std::make_unique_for_overwrite<float[]>(n * dim);
  std::string ids_text;
  std::vector<std::string_view> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (const char* why = encode_row(id_vecs[i].second, dim, rows.get() + i * dim)) {
      throw EmbedCacheError("cannot cache vector " + std::to_string(i) + " (" + id_vecs[i].first + "): " + why);
    }
    ids_text += id_vecs[i].first;
    ids_text += '\n';
    ids.push_back(id_vecs[i].first);
  }

  if (!base::make_dirs(scope_dir)) throw EmbedCacheError("cannot create embedding cache folder: " + scope_dir);
  if ((new_width || adopt_model) && !write_meta(scope_dir, dim, name)) {
    throw EmbedCacheError("cannot write embedding meta file: " + _embed_meta_path(scope_dir));
  }
  // A memoised map names the model the meta file named when it was read.
  if (adopt_model) kEmbedMemo.drop(key);

  // The marks of the vectors of cut texts go first, so none is ever kept
  // unmarked; a whole text's vector clears its id's mark once it is kept.
  std::vector<CutLine> marked, cleared;
  {
    std::vector<CutLine> known_marks;
    if (!new_width && base::file_exists(_embed_cut_path(scope_dir))) known_marks = read_cut_marks(scope_dir);
    for (const IdVec& iv : id_vecs) {
      auto cut = std::find_if(cuts.begin(), cuts.end(), [&](const auto& c) { return c.first == iv.first; });
      if (cut != cuts.end()) {
        marked.emplace_back(iv.first, cut->second);
        continue;
      }
      auto last = std::find_if(known_marks.rbegin(), known_marks.rend(),
                               [&](const CutLine& m) { return m.first == iv.first; });
      if (last != known_marks.rend() && last->second) cleared.emplace_back(iv.first, std::nullopt);
    }
  }
  std::optional<EmbedCacheIdent> before = _embed_ident(scope_dir);
  if (!append_cut_marks(scope_dir, marked)) return false;
  FileMark rows_mark = mark_file(_embed_cache_path(scope_dir));
  FileMark ids_mark = mark_file(_embed_ids_path(scope_dir));
  bool ok = append_to(rows_mark, rows.get(), n * dim * sizeof(float), true) &&
            append_to(ids_mark, ids_text.data(), ids_text.size(), false);
  if (!ok) {
    // Said once: a file of the pair that cannot be written (root's, left
    // by a run under sudo) costs every call its saving, named with its fix.
    // A rule's refusal (a folder replaced under a read) was said where it
    // was met.
    const int err = errno;
    const std::optional<base::StateFolderProblem>& refusal = base::last_refusal();
    const bool named = refusal && (refusal->what.starts_with(rows_mark.path) || refusal->what.starts_with(ids_mark.path));
    if (!refusal || refusal->use_only()) {
      base::log_once("the vectors of memories are not kept: " +
                     (named ? refusal->what
                            : "cannot append to the embedding cache in " + scope_dir + ": " + std::strerror(err)));
    }
    if (!restore(rows_mark) || !restore(ids_mark)) purge(scope_dir);
    return false;
  }
  // A clear that is lost leaves a mark: the vector is made again once,
  // from a text that is whole.
  append_cut_marks(scope_dir, cleared);

  // Refresh the memo only when its map is what the files held before this
  // append; otherwise (the files were deleted or rewritten elsewhere) the map
  // is stale and the next load must read the files.
  std::optional<EmbedMemo::Entry> held = kEmbedMemo.get(key);
  if (held) {
    if (before && held->ident == *before) {
      MapBuilder::put_rows(*held->map, ids, std::move(rows), dim, n);
      for (const auto& [id, kept] : marked) MapBuilder::mark_cut(*held->map, id, kept);
      for (const auto& [id, kept] : cleared) MapBuilder::mark_cut(*held->map, id, kept);
      std::optional<EmbedCacheIdent> after = _embed_ident(scope_dir);
      if (!after || !kEmbedMemo.restamp(key, *after)) kEmbedMemo.drop(key);
    } else {
      kEmbedMemo.drop(key);
    }
  }
  return true;
}

}  // namespace internal

namespace {

std::shared_ptr<const EmbeddingMap> for_model(std::shared_ptr<const EmbeddingMap> map, std::string_view model) {
  if (model_fits(map->model(), map->width(), model)) return map;
  auto other = std::make_shared<EmbeddingMap>();
  internal::MapBuilder::set_other(*other, map->model(), map->width());
  return other;
}

}  // namespace

// Under the directory's lock, which holds the folder its path led to (a
// base::FolderPin), a call examines, reads, heals and writes the files of
// that one folder, and keys the memo by that folder's identity.
std::shared_ptr<const EmbeddingMap> _load_embed_cache(const std::string& given_dir, std::string_view model) {
  const std::string scope_dir = base::canonical_dir(given_dir);
  // Warm path without the directory lock: one existence check for a legacy
  // file, three stats, one memo look-up. Anything else (a missing file of
  // the pair among them) goes through the lock, where a torn pair is
  // healed. The memo serves a map only for the very files it was read
  // from (their devices and inodes), whatever folder the path led to when
  // its key was taken.
  if (!base::file_exists(join(scope_dir, LEGACY_EMBED_FILE))) {
    if (std::optional<EmbedCacheIdent> ident = _embed_ident(scope_dir)) {
      if (auto memo = kEmbedMemo.hit(_embed_memo_key(scope_dir), *ident)) return for_model(std::move(memo), model);
    }
  }
  // A read: a folder this process may read but not write still serves it.
  auto lk = internal::lock_dir(scope_dir, base::LockUse::kRead);
  return for_model(internal::load_held(scope_dir), model);
}

void _append_embed_vectors(const std::string& given_dir, const IdVecs& id_vecs, std::string_view model,
                           const CutMarks& cuts) {
  if (id_vecs.empty()) return;
  const std::string scope_dir = base::canonical_dir(given_dir);
  auto lk = internal::lock_dir(scope_dir);
  // Asked under the lock the erase's removal holds: a vector worked out
  // from entries read before an erase does not bring the erased id back.
  const base::ErasedIds erased = base::erased_in(scope_dir);
  if (erased.none()) {
    internal::append_held(scope_dir, id_vecs, model, cuts);
    return;
  }
  IdVecs kept;
  for (const IdVec& iv : id_vecs) {
    if (!erased.contains(iv.first)) kept.push_back(iv);
  }
  internal::append_held(scope_dir, kept, model, cuts);
}

bool _remove_embed_vector(const std::string& given_dir, const std::string& entry_id) {
  const std::string scope_dir = base::canonical_dir(given_dir);
  auto lk = internal::lock_dir(scope_dir);
  // What a removal killed before its last step left: copies that may hold
  // the ids of an entry erased then. No other writer of these names runs
  // while the lock is held.
  for (const std::string& left : {_embed_cache_path(scope_dir) + ".tmp", _embed_ids_path(scope_dir) + ".tmp"}) {
    base::remove_file(left);
  }
  if (base::file_exists(_embed_ids_path(scope_dir))) base::remove_file(_embed_ids_path(scope_dir) + std::string(IDS_ASIDE_SUFFIX));
  std::shared_ptr<EmbeddingMap> map = internal::load_held(scope_dir);
  if (!map->contains(entry_id)) return true;
  // A snapshot, so the memo's map is not changed; `map` keeps its storage
  // alive while the spans are written out.
  std::vector<std::pair<std::string, Vector>> items = map->items();
  std::erase_if(items, [&](const auto& kv) { return kv.first == entry_id; });

  long long known = _embed_dim(scope_dir);
  if (known <= 0) {
    // Rows without a width could only be rewritten by guessing one.
    purge(scope_dir);
    return true;
  }
  const std::size_t dim = static_cast<std::size_t>(known);
  for (const auto& [id, vec] : items) {
    if (vec.size() < dim) {
      throw EmbedCacheError("cached vector of " + id + " has fewer components than the row width " +
                            std::to_string(dim));
    }
  }

  const std::string rows_path = _embed_cache_path(scope_dir);
  const std::string ids_path = _embed_ids_path(scope_dir);
  const std::string rows_tmp = rows_path + ".tmp";
  const std::string ids_tmp = ids_path + ".tmp";
  bool ok = write_fresh(rows_tmp, [&](int fd) {
    RowWriter w(fd);
    for (const auto& kv : items) {
      if (!w.add(kv.second.data(), dim)) return false;
    }
    return w.flush();
  });
  ok = ok && write_fresh(ids_tmp, [&](int fd) {
         std::string text;
         for (const auto& kv : items) {
           text += kv.first;
           text += '\n';
         }
         return write_all(fd, text.data(), text.size());
       });
  // The old ids step aside first: until the new ids are in place the rows
  // have no id file at all, so a stop between the renames empties the cache
  // (see heal_held) instead of pairing the old ids with the new rows.
  const std::string ids_aside = ids_path + std::string(IDS_ASIDE_SUFFIX);
  if (!ok || internal::do_rename(ids_path.c_str(), ids_aside.c_str()) != 0) {
    base::remove_file(rows_tmp);
    base::remove_file(ids_tmp);
    return false;
  }
  kEmbedMemo.drop(_embed_memo_key(scope_dir));
  if (internal::do_rename(rows_tmp.c_str(), rows_path.c_str()) != 0 ||
      internal::do_rename(ids_tmp.c_str(), ids_path.c_str()) != 0) {
    base::remove_file(rows_tmp);
    base::remove_file(ids_tmp);
    purge(scope_dir);
    return true;
  }
  base::remove_file(ids_aside);
  base::fsync_dir(scope_dir);
  return true;
}

}  // namespace tamberlow::embedding_cache
