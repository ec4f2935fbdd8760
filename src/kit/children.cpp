// Children that end with their parent (children.h). The watcher is a small
// Python process of its own session, reading the pipe whose write end only
// this process holds (it is closed on exec, so no other child keeps it): each
// line is the process group of a child, written by the child itself between
// fork and exec, when it already leads its group and before it can start
// anything. The end of the pipe is the end of the parent.
//
// Threading contract: own_group is called with the GIL held; starting the
// watcher is serialised by a mutex taken with the GIL released.
#include "kit/children.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace kit {

using namespace nb::literals;

namespace {

// The watcher's program. A group is the parent's while its leader is the
// process registered (same start time in /proc) or gone: the kernel hands a
// process id out again only once no process group uses it.
const char *const kWatcher = R"py(import os, signal, time
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
GRACE = 5.0

def born(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None

def present(group):
    try:
        os.killpg(group, 0)
        return True
    except OSError:
        return False

def ours(group, start):
    now = born(group)
    return (now is None or now == start) and present(group)

def signal_all(groups, sig):
    for group in groups:
        try:
            os.killpg(group, sig)
        except OSError:
            pass

groups, rest = {}, b""
while True:
    try:
        chunk = os.read(0, 4096)
    except InterruptedError:
        continue
    if not chunk:
        break
    rest += chunk
    *lines, rest = rest.split(b"\n")
    for line in lines:
        if line.isdigit():
            groups[int(line)] = born(int(line))
    if len(groups) > 256:
        groups = {g: s for g, s in groups.items() if ours(g, s)}
left = [g for g, s in groups.items() if ours(g, s)]
signal_all(left, signal.SIGTERM)
deadline = time.monotonic() + GRACE
while left and time.monotonic() < deadline:
    time.sleep(0.05)
    left = [g for g in left if present(g)]
signal_all(left, signal.SIGKILL)
)py";

std::mutex g_starting;
// The watcher's Popen, kept for the life of the process (its pipe closes
// when the process ends, and only then).
PyObject *g_watcher = nullptr;

// The write end of the pipe to a running watcher, started when there is
// none or the last one ended; -1 when none can run.
int watcher_fd() {
    {
        nb::gil_scoped_release unlocked;
        g_starting.lock();
    }
    std::lock_guard<std::mutex> held(g_starting, std::adopt_lock);
    if (g_watcher) {
        nb::handle running(g_watcher);
        if (running.attr("poll")().is_none()) return nb::cast<int>(running.attr("stdin").attr("fileno")());
        Py_CLEAR(g_watcher);
    }
    // An interpreter embedded in another program (a web server's) may name
    // that program: only a Python is asked to run the watcher.
    nb::object executable = import("sys").attr("executable");
    if (executable.is_none() || !truthy(executable) ||
        !truthy(import("os").attr("path").attr("basename")(executable).attr("startswith")("python")))
        return -1;
    nb::object subprocess = import("subprocess");
    nb::list argv;
    argv.append(executable);
    for (const char *part : {"-I", "-S", "-c", kWatcher}) argv.append(nb::str(part));
    nb::object started;
    try {
        started = subprocess.attr("Popen")(argv, "stdin"_a = subprocess.attr("PIPE"),
                                           "stdout"_a = subprocess.attr("DEVNULL"),
                                           "stderr"_a = subprocess.attr("DEVNULL"), "cwd"_a = "/",
                                           "start_new_session"_a = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return -1;  // the parent-death signal alone then
    }
    int fd = nb::cast<int>(started.attr("stdin").attr("fileno")());
    g_watcher = started.release().ptr();
    return fd;
}

// Runs in the child between fork and exec, where only async-signal-safe
// calls are allowed; the child already leads its session.
void in_child(int fd, pid_t parent) {
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    // A parent that ended before the signal was set would never send it.
    if (getppid() != parent) _exit(1);
    if (fd < 0) return;
    char text[24];
    int n = 0;
    char digits[20];
    int k = 0;
    for (unsigned long v = static_cast<unsigned long>(getpid()); v > 0 || k == 0; v /= 10)
        digits[k++] = static_cast<char>('0' + v % 10);
    while (k > 0) text[n++] = digits[--k];
    text[n++] = '\n';
    // A watcher that is gone must not end the child by SIGPIPE (the child's
    // signals are reset to their defaults by now).
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    while (write(fd, text, n) < 0 && errno == EINTR) {
    }
    sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace

void own_group(nb::dict &kw) {
    kw["start_new_session"] = true;
    int fd = watcher_fd();
    pid_t parent = getpid();
    kw["preexec_fn"] = nb::cpp_function([fd, parent]() { in_child(fd, parent); }, nb::name("_own_group"));
}

}  // namespace kit
