/*
 * Builds the socket_frames extension module by running define_api_footer, then define_sys_cmd.
 */
#include "korvantacore/socket_frames/socket_frames.h"

KIT_MODULE(socket_frames, m) {
    using namespace kvt::socket_frames;
    define_api_footer(m);
    define_sys_cmd(m);
}
