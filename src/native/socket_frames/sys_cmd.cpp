// SysCmd: the system command and statistics keys shared with a worker's
// service, and three numbers. A table of class constants.
#include "native/socket_frames/socket_frames.h"

namespace kvt::socket_frames {

void define_sys_cmd(nb::module_ &m) {
    kit::ClassBuilder c(m, "SysCmd");
    c.doc("The system command keys of worker messages.");
    auto key = [&c](const char *name) { c.attr(name, nb::str(name)); };
    c.attr("SYS_PROCESS_COUNT", nb::int_(1));
    for (const char *name : {"PING_SYS", "ACK", "ERROR_MSG", "REQ_HANDLER_UUID", "CREATE_PROCESS", "NEW_PROCESS_ID",
                             "NEW_PROCESS_OS_PID", "KILL_PROCESS", "PROCESS_ID_TO_KILL", "KILL_YOURSELF",
                             "GET_SYSTEM_STAT", "TOTAL_MEMORY", "FREE_MEMORY", "PROCESS_MEMORY_LIST",
                             "MAX_PROCESS_COUNT", "DISK_TOTAL", "DISK_FREE", "CPU_CORES", "CREATE_EXT_SVC"})
        key(name);
    c.attr("CREATE_EXT_SVC_NAME", nb::str("EXT_SVC_NAME"));
    for (const char *name : {"EXT_SVC_PORT", "CREATE_EXT_SVC_DARK_MODE", "CREATE_EXT_SVC_AUTO_START_AFTER_FAILURE",
                             "CREATE_EXT_SVC_SINGLETON_PER_NODE", "CREATE_EXT_SVC_OPTIONS", "CREATE_EXT_SVC_ERROR",
                             "RESTART_NODE_SVC", "CREATE_PLOT_SVC", "PLOT_TOKEN"})
        key(name);
    c.attr("MAX_SYS_DICT_SIZE", nb::int_(10000));
    c.attr("INTERNAL_PORT_RANGE_BEGIN", nb::int_(50000));
    key("BC_MSG");
    key("BC_MSG_VAL");
    c.finish();
}

}  // namespace kvt::socket_frames
