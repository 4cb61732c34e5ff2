// Whether an entries log and its uses file are still the files a reader
// measured.
#include "engine/inhouse/_entry_vault/entry_vault.h"
#include "engine/inhouse/_entry_vault/internal.h"

#include <sys/stat.h>
#include <system_error>

namespace tamberlow::entry_vault {

namespace {

using internal::ident_into;

}  // namespace

FileIdent _file_ident(const std::string& jp) {
  FileIdent f;
  ident_into(jp, f.log_dev, f.log_ino, f.log_size, f.log_mtime_ns, f.log_ctime_ns, f.log_mark);
  ident_into(uses_path(jp), f.uses_dev, f.uses_ino, f.uses_size, f.uses_mtime_ns, f.uses_ctime_ns, f.uses_mark);
  return f;
}

// True when the path still leads to the same device and inode, the file is no shorter, and the
// mark over its first was.log_size bytes is unchanged. Measured at 500 bytes and now 620, it is
// judged by its first 500; at 480 it fails.
bool _log_only_grew(const std::string& jp, const FileIdent& was) {
  if (was.log_size < 0) return false;
  internal::ReadFile f;
  try {
    if (!f.open(jp)) return false;
    const struct stat st = f.status();
    // The size test comes before the mark, so a mark is asked only of bytes the file has.
    return static_cast<long long>(st.st_dev) == was.log_dev && static_cast<long long>(st.st_ino) == was.log_ino &&
           static_cast<long long>(st.st_size) >= was.log_size && f.mark(was.log_size) == was.log_mark;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tamberlow::entry_vault
