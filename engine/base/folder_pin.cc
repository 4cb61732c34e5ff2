#include "engine/base/folder_pin.h"

#include "engine/base/path_norm.h"
#include "engine/base/state_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tamberlow::base {

struct Pin {
  std::string path;  // as pinned, without a trailing "/"
  HeldFolder folder;
  std::string real;  // for a pin made by_real_path: its folder's real path then
  bool only_reads = false;

  // The state folders its walks reached, by path, with what they were (and,
  // for a pin of a request that only reads, the folder itself).
  struct Seen {
    std::string path;
    dev_t dev;
    ino_t ino;
    HeldFolder first;
  };
  mutable std::mutex mu;
  mutable std::vector<Seen> seen;
};

namespace {

// Folders a pin remembers at most: an operation reaches a few.
constexpr std::size_t kSeenCap = 64;

thread_local std::vector<std::shared_ptr<Pin>> t_pins;  // made on this thread
thread_local LentPinSet t_lent;                          // lent to it
// Pins made and pin sets lent, in force on any thread: while there are
// none, no thread need look at its own.
std::atomic<long> g_in_force{0};

bool none_here() { return g_in_force.load(std::memory_order_relaxed) == 0 || (t_pins.empty() && t_lent.empty()); }

// Where the rest of `path` begins when it is `base` or lies below it;
// npos otherwise.
std::size_t covers(std::string_view base, std::string_view path) {
  if (base.empty() || !path.starts_with(base)) return std::string_view::npos;
  if (path.size() == base.size() || base.back() == '/' || path[base.size()] == '/') return base.size();
  return std::string_view::npos;
}

struct Nearest {
  const Pin* pin = nullptr;
  std::size_t rest = 0;  // where the part below the pin begins in the path
};

void consider(const Pin& pin, std::string_view path, bool by_real_path_only, Nearest& best) {
  if (by_real_path_only && pin.real.empty()) return;
  for (std::string_view base : {std::string_view(pin.path), std::string_view(pin.real)}) {
    const std::size_t at = covers(base, path);
    if (at != std::string_view::npos && (best.pin == nullptr || at > best.rest)) best = {&pin, at};
  }
}

// The pin in force nearest above `path` (of those made by_real_path only,
// when asked).
Nearest nearest(std::string_view path, bool by_real_path_only = false) {
  Nearest best;
  for (const std::shared_ptr<Pin>& p : t_pins) consider(*p, path, by_real_path_only, best);
  for (const std::shared_ptr<const Pin>& p : t_lent) consider(*p, path, by_real_path_only, best);
  return best;
}

// The real path of the folder open at `fd` (the one named `path`).
std::string real_path_of(int fd, const std::string& path) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
    std::string real(buf, static_cast<std::size_t>(n));
    if (!real.ends_with(" (deleted)")) return real;
  }
  return realpath_lenient(path);
}

// `at`, a state folder a walk beneath `pin` reached, as the pin's walks
// first found it there: nullopt when it is that folder (remembered when it
// is the first); the first (a share of it, for a pin that only reads; not
// held otherwise) when another replaced it since.
std::optional<HeldFolder> first_seen(const Pin& pin, HeldFolder& at) {
  const struct stat& st = at.status();
  std::lock_guard<std::mutex> hold(pin.mu);
  for (const Pin::Seen& s : pin.seen) {
    if (s.path != at.path()) continue;
    if (s.dev == st.st_dev && s.ino == st.st_ino) return std::nullopt;
    return s.first.share();
  }
  if (pin.seen.size() < kSeenCap) {
    Pin::Seen& s = pin.seen.emplace_back(Pin::Seen{at.path(), st.st_dev, st.st_ino, HeldFolder()});
    if (pin.only_reads) {
      at.make_shareable();
      s.first = at.share();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<HeldFolder> reach_pinned(const std::string& dir, bool make_missing) {
  if (none_here()) return std::nullopt;
  const std::string normal = normal_form(dir);
  const std::string_view path = normal;
  const Nearest found = nearest(path);
  if (found.pin == nullptr) return std::nullopt;
  HeldFolder at = found.pin->folder.share();
  for (std::size_t from = found.rest; at.held() && from < path.size();) {
    std::size_t end = path.find('/', from);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(from, end - from);
    from = end + 1;
    if (name.empty() || name == ".") continue;
    at = at.folder(name, make_missing);
    if (!at.held() || !at.in_state()) continue;
    std::optional<HeldFolder> first = first_seen(*found.pin, at);
    if (!first) continue;
    if (first->held()) {
      // A request that only reads goes on in the folder it read.
      at = std::move(*first);
      at.replaced_ = true;
      continue;
    }
    HeldFolder failed;
    failed.err_ = ESTALE;
    refuse_use(replaced_folder_problem(at.path()));
    at = std::move(failed);
  }
  at.path_ = dir;
  errno = at.err_;
  return at;
}

bool pinned(std::string_view path) {
  if (none_here()) return false;
  return nearest(normal_form(path)).pin != nullptr;
}

std::optional<std::string> pinned_canonical(std::string_view spelled) {
  if (none_here()) return std::nullopt;
  const std::string normal = normal_form(spelled);
  const std::string_view lexical = normal;
  const Nearest found = nearest(lexical, /*by_real_path_only=*/true);
  if (found.pin == nullptr) return std::nullopt;
  const std::string_view rest = lexical.substr(found.rest);
  if (rest.empty()) return found.pin->real;
  // Below the pin only a state folder right in it keeps its path as
  // written: canonical_dir resolves links everywhere else.
  const std::size_t state = state_folder_prefix(lexical);
  if (state == 0 || state - STATE_FOLDER_NAME.size() != found.rest + 1) return std::nullopt;
  return join_path(found.pin->real, rest.substr(1));
}

FolderPin::FolderPin(std::string dir, Options options) {
  std::string path = normal_form(dir);
  const Nearest found = nearest(path);
  if (found.pin != nullptr && found.rest == path.size()) {
    // An outer pin holds the very folder: its descriptor counts.
    folder_ = *reach_pinned(dir, options.make_missing);
    return;
  }
  folder_ = options.own_links_only ? HeldFolder::project_root(dir) : HeldFolder(dir, options.make_missing);
  if (!folder_.held()) return;
  folder_.make_shareable();
  own_ = std::make_shared<Pin>();
  own_->path = std::move(path);
  own_->folder = folder_.share();
  if (options.by_real_path) own_->real = real_path_of(folder_.fd(), own_->path);
  // A pin below one of a request that only reads is that request's too.
  own_->only_reads = options.only_reads || (found.pin != nullptr && found.pin->only_reads);
  t_pins.push_back(own_);
  g_in_force.fetch_add(1, std::memory_order_relaxed);
}

FolderPin::~FolderPin() { let_go(); }

FolderPin::FolderPin(FolderPin&& other) noexcept
    : folder_(std::move(other.folder_)), own_(std::move(other.own_)) {}

FolderPin& FolderPin::operator=(FolderPin&& other) noexcept {
  if (this != &other) {
    let_go();
    folder_ = std::move(other.folder_);
    own_ = std::move(other.own_);
  }
  return *this;
}

void FolderPin::let_go() {
  if (!own_) return;
  for (auto it = t_pins.rbegin(); it != t_pins.rend(); ++it) {
    if (*it == own_) {
      t_pins.erase(std::next(it).base());
      break;
    }
  }
  own_.reset();
  g_in_force.fetch_sub(1, std::memory_order_relaxed);
}

LentPinSet pins_to_lend() {
  LentPinSet out = t_lent;
  out.insert(out.end(), t_pins.begin(), t_pins.end());
  return out;
}

LentPins::LentPins(LentPinSet pins) : before_(std::move(t_lent)) {
  t_lent = std::move(pins);
  g_in_force.fetch_add(1, std::memory_order_relaxed);
}

LentPins::~LentPins() {
  t_lent = std::move(before_);
  g_in_force.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace tamberlow::base
