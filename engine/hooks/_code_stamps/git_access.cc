// Git answers come from the `git` program: argument vectors only, started in
// the project folder held by its descriptor so git finds the repository
// itself, a time-out that kills and reaps. Any failure (no git, no
// repository, a folder that cannot be held, a time-out, a refusal) is an
// absent answer.
#include "engine/base/files.h"
#include "engine/base/held_folder.h"
#include "engine/base/log.h"
#include "engine/base/path_norm.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/hooks/_code_stamps/code_stamps.h"
#include "engine/hooks/_code_stamps/internal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace tamberlow::code_stamps {
namespace {

struct GitRun {
  bool ok = false;  // started and finished in time
  int exit_code = -1;
  std::string out;
};

// Runs git in the project folder `folder` holds (internal::hold_project),
// which the child enters by its descriptor. A git that does not finish in
// time (one that waits on a named pipe in the repository, say) is stopped,
// and said once in the log.
GitRun run_git_in(const base::HeldFolder& folder, std::string_view root, std::vector<std::string> args,
                  int timeout_ms) {
  if (!folder.held()) return {};
  args.insert(args.begin(), "git");
  base::SpawnOptions opts;
  opts.cwd_fd = folder.fd();
  base::RunResult r = base::run_capture(args, std::chrono::milliseconds(timeout_ms), opts);
  if (r.started && r.timed_out) {
    base::log_once(fmt::format("git {} did not finish within {} s in the project {}: it was stopped, and the answer "
                               "is taken as absent",
                               args.size() > 1 ? args[1] : std::string(), timeout_ms / 1000.0, root));
  }
  GitRun run;
  run.ok = r.started && !r.timed_out;
  run.exit_code = r.exit_code;
  run.out = std::move(r.out);
  return run;
}

// Runs git in the project folder `root` names: beneath the request's pin
// when one holds the root (the very folder its memory is read from), else
// reached as a project root is. The root is taken in its normal form, so a
// ".." after a link steps back over the link's name, as it does for the
// memory, never into the folder above the link's target.
GitRun run_git(const std::string& root, std::vector<std::string> args, int timeout_ms) {
  return run_git_in(internal::hold_project(root), root, std::move(args), timeout_ms);
}

// Git's standard output as text: UTF-8, "\r\n" and lone "\r" read as "\n".
std::string decode(std::string_view raw) {
  if (!base::is_valid_utf8(raw)) throw DecodeError("git output is not UTF-8 text");
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// `path` relative to `start`, by text alone (both made absolute against the
// working directory first); may begin with "..".
std::string lexical_relpath(std::string_view path, std::string_view start) {
  const std::vector<std::string> to = base::split_on(base::abspath(path), "/");
  const std::vector<std::string> from = base::split_on(base::abspath(start), "/");
  auto components = [](const std::vector<std::string>& parts) {
    std::vector<std::string> kept;
    for (const std::string& p : parts) {
      if (!p.empty()) kept.push_back(p);
    }
    return kept;
  };
  const std::vector<std::string> a = components(to);
  const std::vector<std::string> b = components(from);
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::vector<std::string> rel(b.size() - common, "..");
  rel.insert(rel.end(), a.begin() + static_cast<std::ptrdiff_t>(common), a.end());
  return rel.empty() ? std::string(".") : base::join(rel, "/");
}

// `git show <commit>:<path>`; the revision is behind --end-of-options so a
// path or revision text can never be read as an option.
std::optional<std::string> show_blob(const std::string& root, const std::string& commit, const std::string& path,
                                     long long max_chars, bool& failed_hard) {
  GitRun run = run_git(root, {"show", "--end-of-options", commit + ":" + path}, GIT_READ_TIMEOUT_MS);
  if (!run.ok) {
    failed_hard = true;
    return std::nullopt;
  }
  if (run.exit_code != 0) return std::nullopt;
  return base::cp_slice(decode(run.out), 0, max_chars);
}

// HEAD, kept while nothing it rests on changed. Asking git costs a process,
// and a burst of new memories asks for one folder's HEAD again and again.
// An answer is kept for the folder git ran in, by its device and inode
// (never by a path text, which two folders can answer to in turn), with the
// stamps of what it rests on: the HEAD file, the ref it names, the packed
// refs, and each folder from the root up to the top of its work tree with
// its ".git" entry, where git finds the repository. A commit, a checkout, a
// reset, a repository made, moved or replaced on the way changes one of
// them, and the next question asks git again. The stamps are taken after
// git said what HEAD rests on and before it is asked for the commit, and
// the answer is kept only when git says the same of HEAD afterwards, so no
// answer is kept with stamps of another HEAD than its own.
struct Watched {
  std::string path;
  base::FileStamp stamp;
};

struct KeptHead {
  std::vector<Watched> watched;
  std::string id;
};

// Folders whose HEAD is kept at most; all are let go at once beyond.
constexpr std::size_t kKeptHeadsCap = 1024;

std::mutex g_heads_mu;
std::map<std::pair<dev_t, ino_t>, KeptHead> g_heads;

// What `path` is now: a folder by which one it is (its entries, and so its
// size and times, change with every write of git's index), anything else by
// its stamp; a default stamp when nothing can be examined there.
base::FileStamp watch_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  base::FileStamp stamp = base::stamp_of(st);
  if (S_ISDIR(st.st_mode)) stamp.size = stamp.mtime_ns = stamp.ctime_ns = 0;
  return stamp;
}

// The stamp watch_stamp gives the folder of device and inode `id`.
base::FileStamp watch_stamp_of_folder(std::pair<dev_t, ino_t> id) {
  return {.dev = static_cast<long long>(id.first), .ino = static_cast<long long>(id.second), .size = 0, .mtime_ns = 0};
}

bool unchanged(const std::vector<Watched>& watched) {
  return std::all_of(watched.begin(), watched.end(), [](const Watched& w) { return watch_stamp(w.path) == w.stamp; });
}

// The question whose answer watch_list reads.
const std::vector<std::string> kWhereHeadRests = {"rev-parse",    "--path-format=absolute", "--show-toplevel",
                                                 "--show-prefix", "--git-dir",              "--git-common-dir",
                                                 "--verify",      "--symbolic-full-name",   "HEAD"};

// The same question in a bare repository, which has no work tree to ask
// about: git finds the repository in the folder itself.
const std::vector<std::string> kWhereBareHeadRests = {"rev-parse", "--path-format=absolute", "--git-dir",
                                                     "--git-common-dir", "--verify", "--symbolic-full-name",
                                                     "HEAD"};

// Whether the folder held is a bare repository, as git tells one: a HEAD
// file beside the objects and refs folders.
bool bare_repository(const base::HeldFolder& folder) {
  const auto is = [&](const char* name, mode_t type) {
    struct stat st {};
    return ::fstatat(folder.fd(), name, &st, 0) == 0 && (st.st_mode & S_IFMT) == type;
  };
  return is("HEAD", S_IFREG) && is("objects", S_IFDIR) && is("refs", S_IFDIR);
}

// Adds what HEAD rests on in the git folder `git_dir` (its common folder
// `common_dir`, the ref HEAD names or "HEAD") to `watched`, and stamps
// every path of it now.
std::vector<Watched> with_head_files(std::vector<Watched> watched, const std::string& git_dir,
                                     const std::string& common_dir, const std::string& ref) {
  watched.push_back({git_dir + "/HEAD", {}});
  if (ref.starts_with("refs/")) watched.push_back({common_dir + "/" + ref, {}});
  watched.push_back({common_dir + "/packed-refs", {}});
  for (Watched& w : watched) w.stamp = watch_stamp(w.path);
  return watched;
}

// What HEAD rests on, stamped now, the folder git ran in first, from git's
// answer to kWhereHeadRests (the top of the work tree, the folder's path
// below it, the git folder, the common git folder, the ref HEAD names or
// "HEAD" when it names a commit); nullopt for any other answer (a git too
// old to know the question's words).
std::optional<std::vector<Watched>> watch_list(std::string_view out) {
  const std::vector<std::string> lines = base::split_on(out, "\n");
  if (lines.size() != 6 || !lines[5].empty()) return std::nullopt;
  const std::string top = base::normal_form(lines[0]);
  const std::string& git_dir = lines[2];
  const std::string& common_dir = lines[3];
  if (!top.starts_with('/') || !git_dir.starts_with('/') || !common_dir.starts_with('/')) return std::nullopt;
  std::vector<Watched> watched;
  std::string dir = base::normal_form(base::join_path(top, lines[1]));
  for (;;) {
    if (dir != top && !base::lies_below(dir, top)) return std::nullopt;
    watched.push_back({dir, {}});
    watched.push_back({base::join_path(dir, ".git"), {}});
    if (dir == top) break;
    dir = dir.substr(0, std::max<std::size_t>(dir.rfind('/'), 1));
  }
  return with_head_files(std::move(watched), git_dir, common_dir, lines[4]);
}

// The same from git's answer to kWhereBareHeadRests (the git folder, which
// is the folder git ran in, the common git folder, the ref).
std::optional<std::vector<Watched>> bare_watch_list(std::string_view out) {
  const std::vector<std::string> lines = base::split_on(out, "\n");
  if (lines.size() != 4 || !lines[3].empty()) return std::nullopt;
  const std::string git_dir = base::normal_form(lines[0]);
  if (!git_dir.starts_with('/') || !lines[1].starts_with('/')) return std::nullopt;
  return with_head_files({{git_dir, {}}}, git_dir, lines[1], lines[2]);
}

}  // namespace

std::optional<std::string> git_head(const std::string& root) {
  const base::HeldFolder folder = internal::hold_project(root);
  if (!folder.held()) return std::nullopt;
  const std::pair<dev_t, ino_t> key = folder.identity();
  std::optional<KeptHead> kept;
  {
    std::lock_guard<std::mutex> lock(g_heads_mu);
    if (auto it = g_heads.find(key); it != g_heads.end()) kept = it->second;
  }
  if (kept && unchanged(kept->watched)) return kept->id;

  // No repository, or no commit yet: there is no HEAD to name.
  const std::vector<std::string>* where_rests = &kWhereHeadRests;
  GitRun where = run_git_in(folder, root, *where_rests, GIT_HEAD_TIMEOUT_MS);
  if (where.ok && where.exit_code != 0 && bare_repository(folder)) {
    where_rests = &kWhereBareHeadRests;
    where = run_git_in(folder, root, *where_rests, GIT_HEAD_TIMEOUT_MS);
  }
  if (!where.ok || where.exit_code != 0) return std::nullopt;
  std::optional<std::vector<Watched>> watched =
      where_rests == &kWhereHeadRests ? watch_list(where.out) : bare_watch_list(where.out);
  const GitRun run = run_git_in(folder, root, {"rev-parse", "--short", "HEAD"}, GIT_HEAD_TIMEOUT_MS);
  if (!run.ok || run.exit_code != 0) return std::nullopt;
  std::string id = base::strip(decode(run.out));
  if (id.empty()) return std::nullopt;
  // Kept only when git ran in the folder held here, found at its path, and
  // HEAD still rests on what was stamped (a checkout in between would leave
  // the new branch's ref unwatched).
  if (watched && watched->front().stamp == watch_stamp_of_folder(key) &&
      run_git_in(folder, root, *where_rests, GIT_HEAD_TIMEOUT_MS).out == where.out) {
    std::lock_guard<std::mutex> lock(g_heads_mu);
    if (g_heads.size() >= kKeptHeadsCap) g_heads.clear();
    g_heads.insert_or_assign(key, KeptHead{std::move(*watched), id});
  }
  return id;
}

std::optional<std::string> file_at_commit(const std::string& root, const std::string& commit,
                                          const std::string& relpath, long long max_bytes) {
  if (root.empty() || commit.empty() || relpath.empty()) return std::nullopt;
  // `git show --output=<file>` would write wherever the text says.
  if (commit.front() == '-') return std::nullopt;
  std::string path = relpath;
  if (path.front() == '/') path = lexical_relpath(path, root);

  bool failed_hard = false;
  std::optional<std::string> text = show_blob(root, commit, path, max_bytes, failed_hard);
  if (text || failed_hard) return text;

  const std::size_t slash = path.rfind('/');
  const std::string base_name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base_name.empty() || base_name == path) return std::nullopt;

  // The file may have moved since: one file of that name anywhere in the
  // commit's tree is taken to be it. Names come back unquoted so non-ASCII
  // names compare as they are.
  GitRun listing = run_git(root, {"-c", "core.quotepath=off", "ls-tree", "-r", "--name-only", "--end-of-options",
                                  commit},
                           GIT_READ_TIMEOUT_MS);
  if (!listing.ok || listing.exit_code != 0) return std::nullopt;
  std::vector<std::string> matches;
  for (const std::string& line : base::split_lf(decode(listing.out))) {
    const std::size_t cut = line.rfind('/');
    const std::string_view last = cut == std::string::npos ? std::string_view(line)
                                                           : std::string_view(line).substr(cut + 1);
    if (!line.empty() && last == base_name) matches.push_back(line);
  }
  if (matches.size() != 1) return std::nullopt;
  return show_blob(root, commit, matches.front(), max_bytes, failed_hard);
}

std::optional<bool> commit_known(const std::string& root, const std::string& commit) {
  if (root.empty() || commit.empty() || commit.front() == '-') return std::nullopt;
  // Exit 0: a commit; 1: no such commit in the repository; anything else
  // (128: no repository) says nothing of the commit.
  const GitRun run = run_git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", commit + "^{commit}"},
                             GIT_READ_TIMEOUT_MS);
  if (!run.ok || (run.exit_code != 0 && run.exit_code != 1)) return std::nullopt;
  return run.exit_code == 0;
}

std::optional<std::string> commit_at_time(const std::string& root, const std::string& iso_ts) {
  if (root.empty() || iso_ts.empty()) return std::nullopt;
  GitRun run = run_git(root, {"rev-list", "-1", "--before=" + iso_ts, "--all"}, GIT_READ_TIMEOUT_MS);
  if (!run.ok) return std::nullopt;
  // A failing git prints nothing here, so the exit status adds nothing.
  const std::string id = base::strip(decode(run.out));
  if (id.empty()) return std::nullopt;
  return id.substr(0, COMMIT_ID_CHARS);
}

}  // namespace tamberlow::code_stamps
