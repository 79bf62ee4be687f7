// The store lock: an exclusive advisory lock on a store directory. An
// append holds it from reading the manifest to rewriting it, so that
// concurrent appenders (other processes included) take turns and each
// builds on the chunk list the previous one wrote; creators of a store
// hold it while they look for the manifest and write a fresh one. Readers
// do not lock. The lock adds no file; it is released when dropped.
#pragma once

#include "file_io.h"

namespace tolvane {

using StoreLock = DirectoryLock;

}  // namespace tolvane
