"""What /proc says of the processes a test started: whether one is gone, which of a process group still run."""
import os


def _stat(pid):
    """(state, process group) of a process, or None when there is none."""
    with open(f"/proc/{pid}/stat") as f:
        state, _, group = f.read().rsplit(")", 1)[1].split()[:3]
    return state, int(group)


def ended(pid):
    """Whether the process is gone or only waits to be reaped (a zombie)."""
    try:
        return _stat(pid)[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def group(pgid):
    """The process ids of the running members of a process group."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            state, of = _stat(entry)
        except OSError:
            continue
        if of == pgid and state not in ("Z", "X"):
            found.append(int(entry))
    return found
