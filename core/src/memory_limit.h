// How much memory this process can have, and the check that memory sized
// by a count read from a stream or a file fits in it.
//
// Such a count is only declared: an Arrow batch whose columns hold no
// buffers passes full validation whatever row count it states, and a zstd
// frame may state any content size. Arrow's default memory pools reserve
// address space without committing it, so a request far beyond the
// machine is granted and the process then grows until the system kills
// it. Memory sized by a declared count is therefore checked here before it
// is asked for, and a request that can never be met fails the way a failed
// allocation does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <arrow/status.h>

namespace tolvane {

struct MemoryLimit {
  uint64_t bytes = 0;
  // What sets the limit: "physical memory", "RLIMIT_AS", "RLIMIT_DATA" or
  // "cgroup memory limit".
  std::string_view source;
};

// The least of the machine's physical memory, the soft address-space and
// data-segment limits (RLIMIT_AS, RLIMIT_DATA) and the memory limit of the
// process's control group (see cgroup_memory_limit, read under
// /sys/fs/cgroup). Physical memory and the control-group limit are read
// once per process; the resource limits, which the process may lower at
// any time, on every call (two system calls, well under a microsecond).
MemoryLimit process_memory_limit();

// OK when `bytes` fit in process_memory_limit(); otherwise an OutOfMemory
// status naming the request, the limit and what sets it, for the caller to
// report as it reports a failed allocation.
arrow::Status check_memory_request(uint64_t bytes);

// The least memory limit of the control groups named in `proc_self_cgroup`
// (text in the form of /proc/self/cgroup) and of their ancestors, read
// below `cgroup_root`: for a cgroup v2 group ("0::/path") the file
// memory.max under `cgroup_root` or, where v1 hierarchies sit beside it,
// under `cgroup_root`/unified; for a v1 group of the memory controller
// ("N:...memory...:/path") memory.limit_in_bytes under `cgroup_root`/memory.
// Every level from the hierarchy's root down to the group is read, so a
// limit set on a parent counts, and a group whose directory is not visible
// (a container that sees only its own part of the tree) falls back to the
// levels that are. Missing or unreadable files, "max" and anything that is
// not a number set no limit. UINT64_MAX when nothing sets one.
uint64_t cgroup_memory_limit(std::string_view proc_self_cgroup, const std::string& cgroup_root);

}  // namespace tolvane
