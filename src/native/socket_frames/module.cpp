#include "native/socket_frames/socket_frames.h"

KIT_MODULE(socket_frames, m) {
    m.doc() = "Worker wire framing: the message footer and the system command keys.";
    using namespace kvt::socket_frames;
    define_api_footer(m);
    define_sys_cmd(m);
}
