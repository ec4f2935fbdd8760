/*
 * Builds the socket_caller extension module; define_web_socket_client registers its contents.
 */
#include "korvantacore/socket_caller/socket_caller.h"

KIT_MODULE(socket_caller, m) {
    using namespace kvt::socket_caller;
    define_web_socket_client(m);
}
