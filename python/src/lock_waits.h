// Waits for another process's lock, as a Python caller sees them: the
// process's signals can end one.
#pragma once

namespace tolvane::py {

// Makes every engine wait for a lock ask Python whether to give up: when a
// signal interrupts the wait, the interpreter's signal handlers run, and
// when one raises (Ctrl-C raises KeyboardInterrupt) the engine gives the
// wait up, writes nothing, and the call raises that exception. A handler
// that does not raise lets the wait go on. Calls hold the interpreter lock
// throughout, so the handlers run on the waiting thread; Python runs them
// on the main thread only, so a wait on another thread lasts until the
// lock is free. Called once, when the module is loaded.
void make_lock_waits_interruptible();

}  // namespace tolvane::py
