"""The one bound of every wait in the suites, and the waits that end at their event."""

import ctypes
import os
import time

# How long a wait gives its event before it reports that the event never came: the bound of a test that has
# gone wrong, never a guess at how long the event takes (a window manager's first start on a busy machine
# can take tens of seconds, the same start warm a fraction of one). The C++ suites' kEventWait is the same.
EVENT_WAIT = 60.0

PR_SET_CHILD_SUBREAPER = 36


def wait_until(predicate, what="condition", step=0.05):
    """The first true value of `predicate`, asked every `step` seconds; fails after EVENT_WAIT."""
    deadline = time.monotonic() + EVENT_WAIT
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def adopt_orphans():
    """Makes this process the reaper of what its children leave behind: a program the test started that
    starts others (a browser, a terminal) and ends before them hands them to this process, not to init."""
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def wait_for_no_children(what="the programs the test started"):
    """Waits until every child of this process has ended and reaps it; with adopt_orphans, everything a
    program started has then ended too. Only for a test with no process of its own still running."""
    def none_left():
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            return True
        return False
    wait_until(none_left, what=f"{what} to end")
