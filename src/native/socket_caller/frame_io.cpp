// The native frame codec of the worker connection: masked WebSocket frames
// written straight from the message's buffers to the socket, whole messages
// read into one buffer, and LZ4 frames made and expanded without
// intermediate copies. The connection itself (handshake, TLS, proxy, close)
// stays with websocket-client; only data frames pass through here.
#include <lz4frame.h>
#include <sys/random.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "native/socket_caller/socket_caller.h"

namespace kvt::socket_caller {

namespace {

constexpr size_t kChunk = size_t(1) << 20;  // bytes masked and sent per socket call

nb::object ws_error(const char *name) { return kit::import("websocket").attr(name); }

[[noreturn]] void raise_ws(const char *name, const char *text) {
    nb::object exc = ws_error(name)(text);
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

// The socket's own time-out surfaces as the library's time-out error.
[[noreturn]] void rethrow_socket_error(nb::python_error &e) {
    if (e.matches(PyExc_TimeoutError)) {
        std::string text = nb::str(e.value()).c_str();
        raise_ws("WebSocketTimeoutException", text.c_str());
    }
    throw;
}

nb::object socket_of(nb::handle webs) {
    nb::object sock = webs.attr("sock");
    if (sock.is_none()) raise_ws("WebSocketConnectionClosedException", "socket is already closed.");
    return sock;
}

// Holds one of the connection's locks (websocket-client's `lock` / `readlock`,
// a real lock or its no-op stand-in: both are context managers).
class Locked {
  public:
    Locked(nb::handle webs, const char *name) : lock_(webs.attr(name)) { lock_.attr("__enter__")(); }
    ~Locked() { kit::call_quietly(lock_, "__exit__", {Py_None, Py_None, Py_None}); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    nb::object lock_;
};

void xor_copy(unsigned char *dst, const unsigned char *src, size_t n, const unsigned char key[4], size_t offset) {
    unsigned char k[8];
    for (int i = 0; i < 8; ++i) k[i] = key[(offset + i) & 3];
    uint64_t k64;
    std::memcpy(&k64, k, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, src + i, 8);
        v ^= k64;
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ k[i & 7];
}

nb::object writable_view(char *p, size_t n) {
    PyObject *mv = PyMemoryView_FromMemory(p, (Py_ssize_t)n, PyBUF_WRITE);
    if (!mv) throw nb::python_error();
    return nb::steal(mv);
}

void send_all(nb::handle sock, char *p, size_t n) {
    try {
        sock.attr("sendall")(writable_view(p, n));
    } catch (nb::python_error &e) {
        rethrow_socket_error(e);
    }
}

// Puts a socket's time-out back as it was, keeping any error in flight.
class KeptTimeout {
  public:
    explicit KeptTimeout(nb::handle sock, bool keep)
        : sock_(keep ? nb::borrow(sock) : nb::object()), timeout_(keep ? sock.attr("gettimeout")() : nb::object()) {}
    ~KeptTimeout() {
        if (sock_.is_valid()) kit::call_quietly(sock_, "settimeout", {timeout_});
    }
    KeptTimeout(const KeptTimeout &) = delete;
    KeptTimeout &operator=(const KeptTimeout &) = delete;

  private:
    nb::object sock_, timeout_;
};

void read_exact(nb::handle sock, char *dst, size_t n, Deadline *deadline) {
    nb::object recv_into = sock.attr("recv_into");
    size_t got = 0;
    while (got < n) {
        if (deadline) {
            double left = deadline->left();
            if (left <= 0) raise_deadline_passed(*deadline);
            sock.attr("settimeout")(left);
        }
        nb::object r;
        try {
            r = recv_into(writable_view(dst + got, n - got));
        } catch (nb::python_error &e) {
            if (deadline) deadline->note(e);
            rethrow_socket_error(e);
        }
        size_t k = nb::cast<size_t>(r);
        if (k == 0) raise_ws("WebSocketConnectionClosedException", "Connection to remote host was lost.");
        got += k;
    }
}

struct DctxFree {
    void operator()(LZ4F_dctx *c) const { LZ4F_freeDecompressionContext(c); }
};

[[noreturn]] void raise_lz4(const char *what, size_t code) {
    PyErr_Format(PyExc_RuntimeError, "LZ4F_%s failed with code: %s", what, LZ4F_getErrorName(code));
    throw nb::python_error();
}

}  // namespace

double Deadline::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Deadline::note(nb::python_error &e) {
    if (e.matches(PyExc_TimeoutError) || e.matches(ws_error("WebSocketTimeoutException"))) passed = true;
}

void raise_deadline_passed(Deadline &deadline) {
    deadline.passed = true;
    raise_ws("WebSocketTimeoutException", "timed out");
}

void send_frame(nb::handle webs, int opcode, std::initializer_list<Piece> pieces) {
    nb::object sock = socket_of(webs);
    uint64_t total = 0;
    for (const Piece &p : pieces) total += p.size;

    unsigned char key[4];
    if (getrandom(key, sizeof key, 0) != (ssize_t)sizeof key) kit::raise(PyExc_OSError, "no random mask key");

    size_t cap = (size_t)std::min<uint64_t>(total + 14, kChunk);
    std::unique_ptr<char[]> buf(new char[cap]);
    auto *out = reinterpret_cast<unsigned char *>(buf.get());
    size_t used = 0;
    out[used++] = (unsigned char)(0x80 | opcode);
    if (total < 126) {
        out[used++] = (unsigned char)(0x80 | total);
    } else if (total < 65536) {
        out[used++] = 0x80 | 126;
        out[used++] = (unsigned char)(total >> 8);
        out[used++] = (unsigned char)total;
    } else {
        out[used++] = 0x80 | 127;
        for (int s = 56; s >= 0; s -= 8) out[used++] = (unsigned char)(total >> s);
    }
    std::memcpy(out + used, key, 4);
    used += 4;

    Locked lock(webs, "lock");
    size_t offset = 0;  // position in the payload, for the mask
    for (const Piece &p : pieces) {
        const auto *src = reinterpret_cast<const unsigned char *>(p.data);
        size_t left = p.size;
        while (left > 0) {
            size_t n = std::min(left, cap - used);
            xor_copy(out + used, src, n, key, offset);
            used += n;
            src += n;
            left -= n;
            offset += n;
            if (used == cap) {
                send_all(sock, buf.get(), used);
                used = 0;
            }
        }
    }
    if (used > 0) send_all(sock, buf.get(), used);
}

Message recv_message(nb::handle webs, Deadline *deadline) {
    Locked lock(webs, "readlock");
    nb::object sock = socket_of(webs);
    KeptTimeout kept(sock, deadline != nullptr);
    int message_opcode = -1;
    std::string fragments;  // only for a message split over several frames
    for (;;) {
        unsigned char hdr[8];
        read_exact(sock, reinterpret_cast<char *>(hdr), 2, deadline);
        bool fin = hdr[0] & 0x80;
        int opcode = hdr[0] & 0x0f;
        bool masked = hdr[1] & 0x80;
        uint64_t len = hdr[1] & 0x7f;
        if (hdr[0] & 0x70) raise_ws("WebSocketProtocolException", "rsv is not implemented, yet");
        if (len == 126) {
            read_exact(sock, reinterpret_cast<char *>(hdr), 2, deadline);
            len = (uint64_t(hdr[0]) << 8) | hdr[1];
        } else if (len == 127) {
            read_exact(sock, reinterpret_cast<char *>(hdr), 8, deadline);
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | hdr[i];
        }
        if (len > (uint64_t)PY_SSIZE_T_MAX) raise_ws("WebSocketProtocolException", "frame too long");
        unsigned char key[4] = {0, 0, 0, 0};
        if (masked) read_exact(sock, reinterpret_cast<char *>(key), 4, deadline);
        bool control = opcode & 0x8;
        if (!control && opcode != 0 && opcode != kOpText && opcode != kOpBinary)
            raise_ws("WebSocketProtocolException", "Invalid opcode");

        nb::object payload = nb::steal(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)len));
        if (!payload.is_valid()) throw nb::python_error();
        char *data = PyBytes_AS_STRING(payload.ptr());
        read_exact(sock, data, (size_t)len, deadline);
        if (masked)
            xor_copy(reinterpret_cast<unsigned char *>(data), reinterpret_cast<unsigned char *>(data), (size_t)len, key,
                     0);

        if (control) {
            if (opcode == 0x9) {
                webs.attr("pong")(payload);
            } else if (opcode == kOpClose) {
                webs.attr("send_close")();
                return {kOpClose, nb::bytes("", 0)};
            }
            continue;  // pong
        }
        if (opcode != 0) {
            if (message_opcode != -1) raise_ws("WebSocketProtocolException", "Illegal frame");
            message_opcode = opcode;
            if (fin) return {opcode, payload};
        } else if (message_opcode == -1) {
            raise_ws("WebSocketProtocolException", "Illegal frame");
        }
        fragments.append(data, (size_t)len);
        if (fin) {
            nb::object whole = nb::steal(PyBytes_FromStringAndSize(fragments.data(), (Py_ssize_t)fragments.size()));
            if (!whole.is_valid()) throw nb::python_error();
            return {message_opcode, whole};
        }
    }
}

Compressed lz4_compress(const char *src, size_t n) {
    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof prefs);
    prefs.frameInfo.contentSize = n;
    size_t bound = LZ4F_compressFrameBound(n, &prefs);
    Compressed out{std::unique_ptr<char[]>(new char[bound]), 0};
    size_t r;
    {
        nb::gil_scoped_release release;
        r = LZ4F_compressFrame(out.data.get(), bound, src, n, &prefs);
    }
    if (LZ4F_isError(r)) raise_lz4("compressFrame", r);
    out.size = r;
    return out;
}

nb::object lz4_decompress(const char *src, size_t n, bool as_text) {
    LZ4F_dctx *raw = nullptr;
    size_t r = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
    if (LZ4F_isError(r)) raise_lz4("createDecompressionContext", r);
    std::unique_ptr<LZ4F_dctx, DctxFree> ctx(raw);

    LZ4F_frameInfo_t info;
    size_t consumed = n;
    r = LZ4F_getFrameInfo(ctx.get(), &info, src, &consumed);
    if (LZ4F_isError(r)) raise_lz4("getFrameInfo", r);
    size_t pos = consumed;

    if (info.contentSize > 0 && info.contentSize <= (unsigned long long)PY_SSIZE_T_MAX) {
        // Known size: expand straight into the result object (an ASCII str
        // when text is asked for; other text is decoded from it afterwards).
        size_t size = (size_t)info.contentSize;
        nb::object out = nb::steal(as_text ? PyUnicode_New((Py_ssize_t)size, 127)
                                           : PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)size));
        if (!out.is_valid()) throw nb::python_error();
        char *dst = as_text ? (char *)PyUnicode_1BYTE_DATA(out.ptr()) : PyBytes_AS_STRING(out.ptr());
        size_t written = 0;
        {
            nb::gil_scoped_release release;
            while (r != 0 && pos < n) {
                size_t dst_size = size - written, src_size = n - pos;
                r = LZ4F_decompress(ctx.get(), dst + written, &dst_size, src + pos, &src_size, nullptr);
                if (LZ4F_isError(r)) break;
                written += dst_size;
                pos += src_size;
                if (dst_size == 0 && src_size == 0) break;
            }
        }
        if (LZ4F_isError(r)) raise_lz4("decompress", r);
        if (r != 0 || written != size) kit::raise(PyExc_RuntimeError, "LZ4 frame is incomplete");
        if (as_text && !kit::all_ascii(dst, size)) {
            PyObject *text = PyUnicode_DecodeUTF8(dst, (Py_ssize_t)size, "strict");
            if (!text) throw nb::python_error();
            return nb::steal(text);
        }
        return out;
    }

    std::string acc;
    {
        nb::gil_scoped_release release;
        char block[1 << 16];
        while (r != 0 && pos < n) {
            size_t dst_size = sizeof block, src_size = n - pos;
            r = LZ4F_decompress(ctx.get(), block, &dst_size, src + pos, &src_size, nullptr);
            if (LZ4F_isError(r)) break;
            acc.append(block, dst_size);
            pos += src_size;
            if (dst_size == 0 && src_size == 0) break;
        }
    }
    if (LZ4F_isError(r)) raise_lz4("decompress", r);
    if (r != 0) kit::raise(PyExc_RuntimeError, "LZ4 frame is incomplete");
    PyObject *o = as_text ? PyUnicode_DecodeUTF8(acc.data(), (Py_ssize_t)acc.size(), "strict")
                          : PyBytes_FromStringAndSize(acc.data(), (Py_ssize_t)acc.size());
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

}  // namespace kvt::socket_caller
