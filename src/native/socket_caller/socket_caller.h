// Worker socket client: WebSocketClient, built from the units of its areas
// (connection, exchange, replies, streams and file transfers) and the native
// frame codec they share.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>

#include "kit/kit.h"
#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::socket_caller {

void define_web_socket_client(nb::module_ &m);

// ---------------------------------------------------------------- neighbours (looked up live)

inline nb::object core_def(const char *name) {
    return kit::import("korvantacore.base_terms").attr("CoreDef").attr(name);
}
inline nb::object api_footer() { return kit::import("korvantacore.socket_frames").attr("APIFooter"); }
inline nb::object op_result_cls() { return kit::import("korvantacore.base_terms").attr("OPResult"); }
inline nb::object success_result() { return op_result_cls()("success"_a = true); }

// Err.get_ex_details of the exception in flight (call inside a catch block).
nb::object ex_details(nb::handle exc);

// The client's logger (class attribute `logger`); every line is a debug line.
void log_debug(nb::handle self, nb::handle text);
void log_debug(nb::handle self, const char *text);
void log_debug_exc(nb::handle self, const char *text);

// True when the request's name is in CoreDef.REQUESTS_TO_SKIP_LOGGING.
bool skip_logging(nb::handle request);


// ---------------------------------------------------------------- time limits

// The moment (steady clock) by which one exchange must be over: connecting,
// sending and each read of the reply get only what is left of it. An
// exchange that fails because the moment has passed marks `passed`.
struct Deadline {
    double at;  // seconds on the steady clock
    bool passed = false;

    static double now();
    static Deadline in(double seconds) { return {now() + seconds}; }
    double left() const { return at - now(); }
    // Marks the deadline passed when `e` is a time-out, of the socket or of
    // websocket-client.
    void note(nb::python_error &e);
};

// Raises websocket-client's WebSocketTimeoutException, marking `deadline` passed.
[[noreturn]] void raise_deadline_passed(Deadline &deadline);

// ---------------------------------------------------------------- frame codec (frame_io.cpp)

constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;

struct Piece {
    const char *data;
    size_t size;
};

// One masked frame, written straight from the pieces to the connection's socket.
void send_frame(nb::handle webs, int opcode, std::initializer_list<Piece> pieces);

// The next data message of the connection: its opcode and payload (bytes).
// Pings are answered, pongs skipped; a closing frame is answered and comes
// back as kOpClose with an empty payload.
struct Message {
    int opcode;
    nb::object payload;
};
// With a deadline, every read of the socket waits at most what is left of it
// (the socket's own time-out is restored afterwards).
Message recv_message(nb::handle webs, Deadline *deadline = nullptr);

// One LZ4 frame (library default frame settings, content size stored).
struct Compressed {
    std::unique_ptr<char[]> data;
    size_t size;
};
Compressed lz4_compress(const char *src, size_t n);

// Expands one LZ4 frame into bytes, or into str (UTF-8) when `as_text`.
nb::object lz4_decompress(const char *src, size_t n, bool as_text);

// ---------------------------------------------------------------- WebSocketClient operations

// client.cpp
void reset_multi_part_state(nb::handle self);
// With a deadline, the connection is opened within what is left of it, and
// its socket's time-out is at most that.
void connect(nb::handle self, Deadline *deadline = nullptr);
void disconnect(nb::handle self);

// Holds the client's `request_lock` (a re-entrant lock) for one whole request,
// from connecting to the closing disconnect: requests from several threads on
// one client (a heartbeat beside the user's calls) never share a connection.
class RequestLock {
  public:
    explicit RequestLock(nb::handle self);

  private:
    kit::HeldLock held_;
};

// exchange.cpp
void send_message(nb::handle self, nb::handle message, nb::handle footer_dict, nb::handle compress);
nb::object api_primitive(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle compress,
                         nb::handle start_app_to_node, nb::handle start_node_to_app, nb::handle retry_connecting);
// api_primitive bounded by `deadline` (none: the client's own time-out only).
nb::object exchange_within(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle compress,
                           nb::handle start_app_to_node, nb::handle start_node_to_app, nb::handle retry_connecting,
                           Deadline *deadline);
void verbose_log_op_result(nb::handle self, nb::handle op_result);

// replies.cpp
nb::object create_response_obj(nb::handle name, nb::handle response_dict);
nb::object api_get_response(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                            nb::handle compress);
// api_get_response bounded by `deadline`.
nb::object get_response_within(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                               nb::handle compress, Deadline *deadline);
nb::object api_get_op_result(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                             nb::handle compress, nb::handle retry_connecting);
nb::object api_get_str(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                       nb::handle compress);
nb::object api_get_df(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle auto_shutdown,
                      nb::handle compress);
nb::object refresh_system_stat(nb::handle self);

// transfers.cpp
nb::object api_start_multipart_app_to_node(nb::handle self, nb::handle request, nb::handle reconnect,
                                           nb::handle compress);
nb::object api_start_multipart_node_to_app(nb::handle self, nb::handle request, nb::handle reconnect,
                                           nb::handle compress);
void api_send_multipart_app_to_node(nb::handle self, nb::handle message, nb::handle footer_dict, nb::handle compress);
void api_stop_multipart_app_to_node(nb::handle self);
nb::object generate_path_for_node(nb::handle node_path, nb::handle client_path, nb::handle client_path_to_cut);
nb::object generate_path_for_local(nb::handle node_path, nb::handle client_path, nb::handle node_path_to_cut);
void api_upload_files(nb::handle self, nb::handle client_path_list, nb::handle node_dir_path,
                      nb::handle client_path_to_cut, nb::handle recursive, nb::handle skip_unmodified_files);
void send_file_in_chunks(nb::handle self, nb::handle client_path, nb::handle path_for_node, nb::handle modified_epoch);
void wait_until_stored(nb::handle self, nb::handle file_status_list);
void api_download_files_request_handler(nb::handle self, nb::handle file_data, nb::handle op_result,
                                        nb::handle footer_dict);
void api_download_files(nb::handle self, nb::handle node_path_list, nb::handle client_dir_path,
                        nb::handle node_path_to_cut, nb::handle recursive, nb::handle skip_unmodified_files);

}  // namespace kvt::socket_caller
