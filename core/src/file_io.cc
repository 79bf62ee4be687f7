#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace tolvane {

namespace {

constexpr const char* kWriteZero = "failed to write whole buffer";
constexpr const char* kNulInPath = "path contains a NUL byte";
constexpr const char* kNotRegularFile = "not a regular file";

// The path as the system takes it. Every path reaches the system through
// here: one that holds a NUL byte would be cut short at the NUL and name
// another file, so it names none.
Result<const char*> os_path(const std::string& path) {
  TVN_RETURN_IF_ERROR(check_path_text(path));
  return path.c_str();
}

Result<FileDescriptor> open_descriptor(const std::string& path, int flags, mode_t mode = 0) {
  TVN_ASSIGN_OR_RETURN(const char* name, os_path(path));
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return EngineError::from_errno(errno);
  return FileDescriptor(fd);
}

// Decodes one UTF-8 sequence at `p` (of `n` bytes). Returns its length, or
// the length of the maximal invalid prefix negated (at least 1).
int utf8_sequence(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    if (static_cast<size_t>(i) >= n) return -i;
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return -i;
  }
  return len;
}

Status write_all(int fd, std::span<const std::span<const uint8_t>> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (auto piece : pieces) {
    if (!piece.empty()) {
      iov.push_back({const_cast<uint8_t*>(piece.data()), piece.size()});
    }
  }
  size_t first = 0;
  while (first < iov.size()) {
    int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t written = ::writev(fd, iov.data() + first, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return EngineError::from_errno(errno);
    }
    if (written == 0) return EngineError::from_io_text(kWriteZero);
    size_t left = static_cast<size_t>(written);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return ok_status();
}

// Flushes the entries of directory `dir` ("" for the current one) to
// stable storage, best effort. Nothing is reported: a directory that may
// be written but not read cannot even be opened for this, and a sync
// that follows a committed change cannot undo it (SQLite treats a
// directory's sync the same way).
void sync_directory(const std::string& dir) {
  auto fd = open_descriptor(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
  if (fd.ok()) (void)::fsync(fd->get());
}

int make_directory(const char* name) { return ::mkdir(name, 0777) == 0 ? 0 : errno; }

// Makes `path` and its missing ancestors, adding to `holders` the
// directory that holds each one made. True when this call made `path`
// itself, false when a directory stood there already.
Result<bool> make_directories(const std::string& path, std::vector<std::string>& holders) {
  if (path.empty() || is_directory(path)) return false;
  TVN_ASSIGN_OR_RETURN(const char* name, os_path(path));
  int err = make_directory(name);
  if (err == ENOENT) {
    // An ancestor is missing: make it, then this one. A file where an
    // ancestor belongs gives ENOTDIR from mkdir itself.
    std::string parent = parent_path(path);
    if (!parent.empty() && parent != path) {
      TVN_RETURN_IF_ERROR(make_directories(parent, holders));
      err = make_directory(name);
    }
  }
  if (err == 0) {
    std::string holder = parent_path(path);
    if (std::find(holders.begin(), holders.end(), holder) == holders.end()) {
      holders.push_back(std::move(holder));
    }
    return true;
  }
  if (err == EEXIST && is_directory(path)) return false;  // made meanwhile
  return EngineError::from_errno(err);
}

// Creates `path` as a new, empty file for writing and reading back. Whatever
// stands at that name is removed first without following it: a file left
// by an earlier attempt, or a link planted there to make the engine write
// to the file it points to. The create is exclusive and follows no link,
// so a name made again in between fails ("File exists") instead of being
// shared.
Result<FileDescriptor> create_fresh_file(const std::string& path) {
  TVN_ASSIGN_OR_RETURN(const char* name, os_path(path));
  if (::unlink(name) != 0 && errno != ENOENT) return EngineError::from_errno(errno);
  return open_descriptor(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
}

// ---- waits for locks ---------------------------------------------------------

std::atomic<WaitInterruptCheck> wait_interrupt_check{nullptr};

bool wait_given_up() {
  WaitInterruptCheck check = wait_interrupt_check.load(std::memory_order_acquire);
  return check != nullptr && check();
}

// Takes the exclusive lock of `fd`. A free lock is taken at once; a held
// one is waited for, and the wait is given up as the interrupt check says,
// before it starts (a signal may have come earlier in the call) and after
// every signal that interrupts it.
Status lock_exclusively(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ok_status();
  if (errno != EWOULDBLOCK && errno != EINTR) return EngineError::from_errno(errno);
  for (;;) {
    if (wait_given_up()) return EngineError::from_errno(EINTR);
    if (::flock(fd, LOCK_EX) == 0) return ok_status();
    if (errno != EINTR) return EngineError::from_errno(errno);
  }
}

// ---- the temporary file of concurrent writers ---------------------------------

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The only entry at a temporary name that is written through as it is: a
// regular file with no other name, owned by this process's user, who may
// read and write it. Through a second name its bytes would change another
// file, and another user could hold it open and change the bytes after
// they were committed.
bool is_fit_temporary(const struct stat& st) {
  constexpr mode_t kReadWrite = S_IRUSR | S_IWUSR;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
         (st.st_mode & kReadWrite) == kReadWrite;
}

// The metadata of the entry `name` itself (links not followed), or none
// when there is no such entry.
Result<std::optional<struct stat>> entry_status(const char* name) {
  struct stat st;
  if (::lstat(name, &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return EngineError::from_errno(errno);
}

// The metadata of the file open as `fd` while `name` still refers to it;
// none once the name refers to another file or to none (the writer before
// renamed this one away while this one waited for its lock).
Result<std::optional<struct stat>> status_while_named(const char* name, int fd) {
  struct stat held;
  if (::fstat(fd, &held) != 0) return EngineError::from_errno(errno);
  TVN_ASSIGN_OR_RETURN(std::optional<struct stat> entry, entry_status(name));
  if (!entry || !same_file(*entry, held)) return std::optional<struct stat>();
  return std::optional<struct stat>(held);
}

// Holds the exclusive lock of directory `dir` ("" for the current one), or
// nothing when the directory cannot be opened for reading.
Result<FileDescriptor> lock_directory_if_readable(const std::string& dir) {
  auto opened = open_descriptor(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
  if (!opened.ok()) return FileDescriptor();
  TVN_RETURN_IF_ERROR(lock_exclusively(opened->get()));
  return std::move(opened).value();
}

// Removes `seen`, the entry found at the temporary name `path` and judged
// unfit, unless it has been replaced meanwhile (the caller looks again).
// Writers of one target take turns at this under the lock of the directory
// that holds it (best effort: a directory that may be written but not read
// cannot be locked), so that none removes a file that another has just
// made in its place. A regular file is removed while its lock is held, so
// a writer still at work on it (another user's, say) finishes first.
Status remove_unfit_temporary(const std::string& path, const struct stat& seen) {
  TVN_ASSIGN_OR_RETURN(const char* name, os_path(path));
  TVN_ASSIGN_OR_RETURN(FileDescriptor turn, lock_directory_if_readable(parent_path(path)));
  FileDescriptor file;
  if (S_ISREG(seen.st_mode)) {
    int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      file = FileDescriptor(fd);
      TVN_RETURN_IF_ERROR(lock_exclusively(fd));
    }
  }
  TVN_ASSIGN_OR_RETURN(std::optional<struct stat> now, entry_status(name));
  if (!now || !same_file(*now, seen)) return ok_status();
  if (::unlink(name) != 0 && errno != ENOENT) return EngineError::from_errno(errno);
  return ok_status();
}

// Opens the temporary file `path` for a writer of kConcurrent, holding its
// exclusive lock and emptied: the file found there, or a new one, once it
// is fit and still named `path` with the lock held.
Result<FileDescriptor> lock_temporary_file(const std::string& path) {
  TVN_ASSIGN_OR_RETURN(const char* name, os_path(path));
  for (;;) {
    TVN_ASSIGN_OR_RETURN(std::optional<struct stat> entry, entry_status(name));
    if (entry && !is_fit_temporary(*entry)) {
      TVN_RETURN_IF_ERROR(remove_unfit_temporary(path, *entry));
      continue;
    }
    // O_NOFOLLOW and O_NONBLOCK: a link or a pipe planted since the look
    // above is neither followed nor waited on; the next look removes it.
    int fd = ::open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ELOOP || err == ENXIO || err == EISDIR) continue;
      // A file that is there but may not be opened is removed like any
      // unfit one; when nothing was there, the directory refuses the file.
      if (!entry || (err != EACCES && err != EPERM)) return EngineError::from_errno(err);
      TVN_RETURN_IF_ERROR(remove_unfit_temporary(path, *entry));
      continue;
    }
    FileDescriptor file(fd);
    TVN_RETURN_IF_ERROR(lock_exclusively(fd));
    TVN_ASSIGN_OR_RETURN(std::optional<struct stat> held, status_while_named(name, fd));
    if (!held || !is_fit_temporary(*held)) continue;  // the next look clears an unfit one
    // A leftover of an earlier attempt is reused: its old bytes go first.
    if (held->st_size > 0 && ::ftruncate(fd, 0) != 0) return EngineError::from_errno(errno);
    return file;
  }
}

// Writes `pieces` into the empty temporary file `file` (named `tmp`),
// flushes it, renames it over `target_name` and syncs the directory: the
// common end of both kinds of replacement.
Result<ReadFile> commit_temporary(FileDescriptor file, const std::string& tmp,
                                  const char* target_name,
                                  std::span<const std::span<const uint8_t>> pieces) {
  TVN_RETURN_IF_ERROR(write_all(file.get(), pieces));
  // The new contents reach stable storage before the rename makes them
  // visible under the target's name.
  if (::fdatasync(file.get()) != 0) return EngineError::from_errno(errno);
  if (::rename(tmp.c_str(), target_name) != 0) return EngineError::from_errno(errno);
  // The rename is the commit point: from here on the call has happened.
  sync_directory(parent_path(tmp));
  // A writer waiting for this file's lock finds the name gone and starts
  // again with a file of its own.
  (void)::flock(file.get(), LOCK_UN);
  return ReadFile::of_descriptor(std::move(file));
}

}  // namespace

Status check_path_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return EngineError::from_io_text(kNulInPath);
  return ok_status();
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileDescriptor::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return EngineError::from_errno(errno);
  return ok_status();
}

std::optional<struct stat> path_status(const std::string& path) {
  auto name = os_path(path);
  struct stat st;
  if (!name.ok() || ::stat(*name, &st) != 0) return std::nullopt;
  return st;
}

bool is_directory(const std::string& path) {
  auto st = path_status(path);
  return st && S_ISDIR(st->st_mode);
}

bool is_regular_file(const std::string& path) {
  auto st = path_status(path);
  return st && S_ISREG(st->st_mode);
}

bool path_exists(const std::string& path) { return path_status(path).has_value(); }

Status create_directories(std::span<const std::string> paths) {
  std::vector<std::string> holders;
  Status made = ok_status();
  for (const std::string& path : paths) {
    Result<bool> one = make_directories(path, holders);
    if (!one.ok()) {
      made = std::move(one).error();
      break;
    }
  }
  // What was made stays, also after a failure: make its entries durable.
  for (const std::string& holder : holders) sync_directory(holder);
  return made;
}

Result<bool> create_directory(const std::string& path) {
  std::vector<std::string> holders;
  Result<bool> made = make_directories(path, holders);
  for (const std::string& holder : holders) sync_directory(holder);
  return made;
}

Result<std::vector<std::string>> list_subdirectories(const std::string& dir) {
  std::vector<std::string> names;
  if (!is_directory(dir)) return names;
  TVN_ASSIGN_OR_RETURN(const char* name, os_path(dir));
  struct StreamCloser {
    void operator()(DIR* stream) const { ::closedir(stream); }
  };
  std::unique_ptr<DIR, StreamCloser> stream(::opendir(name));
  if (!stream) return EngineError::from_errno(errno);
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(stream.get());
    if (!entry) {
      if (errno != 0) return EngineError::from_errno(errno);
      break;
    }
    std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return EngineError::from_errno(errno);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace_back(entry_name);
  }
  return names;
}

std::string join_path(std::string_view root, std::string_view component) {
  std::string out(root);
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
  return out;
}

std::optional<std::pair<size_t, size_t>> final_component(std::string_view path) {
  size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    size_t start = (slash == std::string_view::npos || end == 0) ? 0 : slash + 1;
    if (end == 0) return std::nullopt;
    std::string_view comp = path.substr(start, end - start);
    if (comp == "." && start > 0) {
      end = start;
      continue;
    }
    if (comp.empty() || comp == "." || comp == "..") return std::nullopt;
    return std::make_pair(start, end);
  }
}

std::string parent_path(std::string_view path) {
  auto comp = final_component(path);
  size_t start;
  if (comp) {
    start = comp->first;
  } else {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
    if (slash == std::string_view::npos) return std::string();
    start = slash + 1;
  }
  size_t end = start;
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == 1 && path[0] == '/') return "/";
  return std::string(path.substr(0, end == start ? end : end));
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    // Skip ASCII quickly, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    int len = utf8_sequence(p + i, n - i);
    if (len < 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

std::string path_display(std::string_view path) {
  if (is_valid_utf8(path)) return std::string(path);
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  size_t n = path.size(), i = 0;
  while (i < n) {
    int len = utf8_sequence(p + i, n - i);
    if (len > 0) {
      out.append(path.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-len);
    }
  }
  return out;
}

Result<ReadFile> ReadFile::open(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, forever if none
  // comes. Regular files, the only ones read, ignore the flag.
  TVN_ASSIGN_OR_RETURN(FileDescriptor fd, open_descriptor(path, O_RDONLY | O_NONBLOCK));
  return of_descriptor(std::move(fd));
}

Result<ReadFile> ReadFile::of_descriptor(FileDescriptor fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return EngineError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return EngineError::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return EngineError::from_io_text(kNotRegularFile);
  return ReadFile(std::move(fd), st);
}

Status ReadFile::read_at(uint64_t offset, void* out, size_t size) const {
  auto* dst = static_cast<char*>(out);
  while (size > 0) {
    ssize_t got = ::pread(fd_.get(), dst, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return EngineError::from_errno(errno);
    }
    if (got == 0) return EngineError::from_io_text("failed to fill whole buffer");
    dst += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return ok_status();
}

Result<std::string> ReadFile::read_all() const {
  // Read the size the file reported, then on until the end.
  std::string out(static_cast<size_t>(size()), '\0');
  size_t have = 0;
  for (;;) {
    char probe[4096];
    bool full = have == out.size();
    char* into = full ? probe : out.data() + have;
    size_t room = full ? sizeof probe : out.size() - have;
    ssize_t got = ::pread(fd_.get(), into, room, static_cast<off_t>(have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return EngineError::from_errno(errno);
    }
    if (got == 0) break;
    if (full) {
      out.append(probe, static_cast<size_t>(got));
      have = out.size();
    } else {
      have += static_cast<size_t>(got);
    }
  }
  out.resize(have);
  return out;
}

Result<std::string> read_file(const std::string& path) {
  TVN_ASSIGN_OR_RETURN(ReadFile file, ReadFile::open(path));
  return file.read_all();
}

Result<std::string> utf8_text(std::string bytes) {
  if (!is_valid_utf8(bytes)) return EngineError::from_io_text("stream did not contain valid UTF-8");
  return bytes;
}

Result<std::string> read_text_file(const std::string& path) {
  TVN_ASSIGN_OR_RETURN(std::string bytes, read_file(path));
  return utf8_text(std::move(bytes));
}

std::string temporary_path(std::string_view target, std::string_view fallback_name) {
  auto comp = final_component(target);
  if (comp) {
    std::string_view name = target.substr(comp->first, comp->second - comp->first);
    if (is_valid_utf8(name)) {
      std::string out(target.substr(0, comp->first));
      out += name;
      out += ".tmp";
      return out;
    }
    std::string out(target.substr(0, comp->first));
    out += fallback_name;
    out += ".tmp";
    return out;
  }
  std::string out = join_path(target, fallback_name);
  out += ".tmp";
  return out;
}

Result<ReadFile> replace_file(const std::string& target,
                              std::span<const std::span<const uint8_t>> pieces,
                              std::string_view fallback_name, Writers writers) {
  TVN_ASSIGN_OR_RETURN(const char* target_name, os_path(target));
  std::string parent = parent_path(target);
  if (!parent.empty()) TVN_RETURN_IF_ERROR(create_directories(parent));
  std::string tmp = temporary_path(target, fallback_name);
  TVN_ASSIGN_OR_RETURN(FileDescriptor file, writers == Writers::kConcurrent
                                                ? lock_temporary_file(tmp)
                                                : create_fresh_file(tmp));
  return commit_temporary(std::move(file), tmp, target_name, pieces);
}

void set_wait_interrupt_check(WaitInterruptCheck check) {
  wait_interrupt_check.store(check, std::memory_order_release);
}

Result<DirectoryLock> DirectoryLock::acquire(const std::string& dir) {
  TVN_ASSIGN_OR_RETURN(FileDescriptor fd, open_descriptor(dir, O_RDONLY | O_DIRECTORY));
  TVN_RETURN_IF_ERROR(lock_exclusively(fd.get()));
  return DirectoryLock(std::move(fd));
}

}  // namespace tolvane
