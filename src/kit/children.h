// Processes the package starts that outlive a call (a model server, a
// cluster's coordinator and agents, a job's script, a test app) each lead a
// process group of their own, and end when the process that started them
// ends, however it ends: SIGKILL and the kernel's out-of-memory killer run no
// handler of the parent's.
#pragma once

#include "kit/kit.h"

namespace kit {

// Adds to the keyword arguments of a subprocess.Popen call what makes the
// child lead a session (so a process group) of its own that ends with this
// process:
//  - a watcher, one process per parent, started on first use, that learns
//    each such group from the child itself before it runs its program, and
//    when the parent is gone (the pipe from it ends) sends the groups still
//    there SIGTERM and, 5 seconds later, SIGKILL; so the children's own
//    children end too, daemons that left the child's shell included;
//  - where the system has it, a parent-death signal (SIGTERM) on the child,
//    should the watcher itself be gone. It comes when the thread that starts
//    the child ends, so only a thread that lives as long as its child (one
//    that waits for it) may start one this way.
// The child checks that its parent still runs once both are set, so that a
// parent that ended during the start leaves nothing.
KIT_API void own_group(nb::dict &kw);

}  // namespace kit
