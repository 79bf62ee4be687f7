#include "lock_waits.h"

#include "binding/python_api.h"
#include "file_io.h"

namespace tolvane::py {

namespace {

// Runs the handlers of the signals that arrived; true, with the exception
// set, when one raised.
bool signal_handler_raised() { return PyErr_CheckSignals() != 0; }

}  // namespace

void make_lock_waits_interruptible() { set_wait_interrupt_check(signal_handler_raised); }

}  // namespace tolvane::py
