"""What the test rig's own long-running processes share: each ends with the
process that started it, however that one ends."""
import ctypes
import os
import signal

PR_SET_PDEATHSIG = 1


def die_with_parent():
    """SIGKILL when the process that started this one ends, even by SIGKILL;
    one whose parent has ended already ends now."""
    parent = os.getppid()
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:
        os._exit(1)
