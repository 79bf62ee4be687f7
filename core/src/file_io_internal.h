// What the sources of the file services share among themselves and nobody
// else uses: the door through which a path reaches the system, retries of
// interrupted system calls, and lock waits. Engine code outside the file
// services includes file_io.h only.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "error.h"
#include "file_io.h"

namespace tolvane::file_services {

// The path as the system takes it. Every path reaches the system through
// here: one that holds a NUL byte would be cut short at the NUL and name
// another file, so it names none.
Result<const char*> os_path(const std::string& path);

// True when the wait interrupt check says to give up (false without one).
bool wait_given_up();

// How often one system call is retried after signals interrupted it, when
// the interrupt check lets it go on each time: a call that a signal stops
// again and again without progress fails instead of running without end.
inline constexpr int kMaxInterruptions = 100;

// Runs `call`, a system call that fails with -1 and errno, and runs it
// again after each EINTR, asking the wait interrupt check before every
// retry, as Python's own I/O does. Gives up with errno EINTR when the
// check says so or after kMaxInterruptions retries.
template <typename Call>
auto retry_interrupted(Call call) -> decltype(call()) {
  for (int interruptions = 0;; ++interruptions) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
    // The check runs signal handlers, which may change errno.
    bool give_up = interruptions == kMaxInterruptions || wait_given_up();
    errno = EINTR;
    if (give_up) return result;
  }
}

// Opens `path` with `flags` (O_CLOEXEC added), retrying interruptions.
Result<FileDescriptor> open_descriptor(const std::string& path, int flags, mode_t mode = 0);

// Takes the exclusive flock of `fd`. A free lock is taken at once; a held
// one is waited for as long as its holder keeps it, and the wait is given
// up as the interrupt check says, before it starts (a signal may have come
// earlier in the call) and after every signal that interrupts it.
Status lock_exclusively(int fd);

// The metadata of the entry `name` itself (links not followed), or none
// when there is no such entry.
Result<std::optional<struct stat>> entry_status(const char* name);

// Flushes the entries of directory `dir` ("" for the current one) to
// stable storage, best effort.
void sync_directory(const std::string& dir);

}  // namespace tolvane::file_services
