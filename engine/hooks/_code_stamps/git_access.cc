// Git answers come from the `git` program: argument vectors only, started in
// the project folder held by its descriptor so git finds the repository
// itself, a time-out that kills and reaps. Any failure (no git, no
// repository, a folder that cannot be held, a time-out, a refusal) is an
// absent answer.
#include "engine/base/held_folder.h"
#include "engine/base/path_norm.h"
#include "engine/base/process.h"
#include "engine/base/text.h"
#include "engine/base/time.h"
#include "engine/hooks/_code_stamps/code_stamps.h"

#include <chrono>
#include <map>
#include <mutex>

namespace tamberlow::code_stamps {
namespace {

struct HeadAnswer {
  double at = 0.0;  // monotonic seconds when the lookup finished
  std::optional<std::string> id;
};

std::mutex g_head_mu;
std::map<std::string, HeadAnswer, std::less<>> g_git_head_cache;

struct GitRun {
  bool ok = false;  // started and finished in time
  int exit_code = -1;
  std::string out;
};

// Runs git in the project folder `root` names, which the child enters by
// the descriptor held here: beneath the request's pin when one holds the
// root (the very folder its memory is read from), else reached as a
// project root is. The root is taken in its normal form, so a ".." after
// a link steps back over the link's name, as it does for the memory,
// never into the folder above the link's target. Holding the folder
// leaves what a request's last refusal says as it was.
GitRun run_git(const std::string& root, std::vector<std::string> args, int timeout_ms) {
  std::optional<base::StateFolderProblem> met = base::last_refusal();
  const base::HeldFolder folder = base::HeldFolder::project_root(base::normal_form(root));
  base::set_last_refusal(std::move(met));
  if (!folder.held()) return {};
  args.insert(args.begin(), "git");
  base::SpawnOptions opts;
  opts.cwd_fd = folder.fd();
  base::RunResult r = base::run_capture(args, std::chrono::milliseconds(timeout_ms), opts);
  GitRun run;
  run.ok = r.started && !r.timed_out;
  run.exit_code = r.exit_code;
  run.out = std::move(r.out);
  return run;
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

}  // namespace

std::optional<std::string> git_head(const std::string& root) {
  {
    std::lock_guard<std::mutex> lock(g_head_mu);
    auto it = g_git_head_cache.find(root);
    if (it != g_git_head_cache.end() && base::monotonic() - it->second.at < GIT_HEAD_TTL) return it->second.id;
  }
  std::optional<std::string> id;
  GitRun run = run_git(root, {"rev-parse", "--short", "HEAD"}, GIT_HEAD_TIMEOUT_MS);
  if (run.ok && run.exit_code == 0) {
    std::string text = base::strip(decode(run.out));
    if (!text.empty()) id = std::move(text);
  }
  std::lock_guard<std::mutex> lock(g_head_mu);
  g_git_head_cache[root] = HeadAnswer{base::monotonic(), id};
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
