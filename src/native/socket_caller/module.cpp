#include "native/socket_caller/socket_caller.h"

KIT_MODULE(socket_caller, m) {
    m.doc() = "The worker socket client: framed, compressed requests and replies, streams and file transfers "
              "over a WebSocket.";
    using namespace kvt::socket_caller;
    define_web_socket_client(m);
}
