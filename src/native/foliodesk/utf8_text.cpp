// A str made from a long UTF-8 text on the worker threads: the text is cut
// at character bounds, each piece checked and measured (its characters and
// its widest one), then decoded into its place in the str. What is not
// strict UTF-8 is left to the interpreter's decoder, which raises its own
// error for it.
#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "native/foliodesk/foliodesk.h"
#include "native/foliodesk/text_blocks.h"

namespace kvt::foliodesk {

namespace {

constexpr size_t kPieceBytes = 1 << 20;  // below one piece, the interpreter's decoder alone

// The code point at p (p < end) and its length in bytes; 0 for bytes that
// are not one strictly (overlong forms, surrogates, past U+10FFFF, cut off).
inline int code_point(const unsigned char *p, const unsigned char *end, uint32_t &cp) {
    unsigned c = p[0];
    auto cont = [&](int i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c < 0xC2) return 0;
    if (c < 0xE0) {
        if (!cont(1)) return 0;
        cp = (c & 0x1F) << 6 | (p[1] & 0x3F);
        return 2;
    }
    if (c < 0xF0) {
        if (!cont(1) || !cont(2)) return 0;
        cp = (c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
        return cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) ? 0 : 3;
    }
    if (c < 0xF5) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        cp = (c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
        return cp < 0x10000 || cp > 0x10FFFF ? 0 : 4;
    }
    return 0;
}

struct Piece {
    const unsigned char *begin, *end;
    size_t chars = 0, at = 0;  // its characters, and where in the str they go
    uint32_t widest = 0;
    bool ok = true;
};

// Whether the 8 bytes at p are ASCII.
inline bool ascii8(const unsigned char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return !(w & 0x8080808080808080ull);
}

void measure(Piece &piece) {
    for (const unsigned char *p = piece.begin; p < piece.end;) {
        if (piece.end - p >= 8 && ascii8(p)) {
            piece.chars += 8;
            piece.widest = std::max<uint32_t>(piece.widest, 0x7F);  // (any ASCII makes the same str)
            p += 8;
            continue;
        }
        uint32_t cp;
        int n = code_point(p, piece.end, cp);
        if (!n) {
            piece.ok = false;
            return;
        }
        piece.widest = std::max(piece.widest, cp);
        ++piece.chars;
        p += n;
    }
}

template <typename Char>
void decode(const Piece &piece, Char *out) {
    out += piece.at;
    for (const unsigned char *p = piece.begin; p < piece.end;) {
        if (piece.end - p >= 8 && ascii8(p)) {
            for (int i = 0; i < 8; ++i) out[i] = p[i];
            out += 8;
            p += 8;
            continue;
        }
        uint32_t cp;
        p += code_point(p, piece.end, cp);
        *out++ = (Char)cp;
    }
}

template <class Work>
void on_workers(size_t count, Work work) {
    std::vector<std::thread> pool;
    for (size_t i = 1; i < count; ++i) {
        try {
            pool.emplace_back([&work, i] { work(i); });
        } catch (const std::system_error &) {
            for (size_t j = i; j < count; ++j) work(j);  // no thread to be had: here
            break;
        }
    }
    work(0);
    for (std::thread &t : pool) t.join();
}

nb::object decoded(const char *data, size_t size) {
    PyObject *made = PyUnicode_DecodeUTF8(data ? data : "", (Py_ssize_t)size, "strict");
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

}  // namespace

nb::object str_of_utf8(const char *data, size_t size) {
    size_t threads = worker_count();
    if (size < kPieceBytes || threads < 2) return decoded(data, size);
    const unsigned char *text = (const unsigned char *)data, *end = text + size;
    std::vector<Piece> pieces;
    size_t step = std::max(kPieceBytes, size / threads + 1);
    for (const unsigned char *p = text; p < end;) {
        const unsigned char *q = p + std::min(step, (size_t)(end - p));
        while (q < end && (*q & 0xC0) == 0x80) ++q;  // a character is not cut
        pieces.push_back({p, q});
        p = q;
    }
    {
        nb::gil_scoped_release release;
        on_workers(pieces.size(), [&](size_t i) { measure(pieces[i]); });
    }
    size_t chars = 0;
    uint32_t widest = 0;
    for (Piece &piece : pieces) {
        if (!piece.ok) return decoded(data, size);
        piece.at = chars;
        chars += piece.chars;
        widest = std::max(widest, piece.widest);
    }
    PyObject *made = PyUnicode_New((Py_ssize_t)chars, (Py_UCS4)widest);
    if (!made) throw nb::python_error();
    nb::object out = nb::steal(made);
    int kind = PyUnicode_KIND(made);
    void *into = PyUnicode_DATA(made);
    {
        nb::gil_scoped_release release;
        on_workers(pieces.size(), [&](size_t i) {
            if (kind == PyUnicode_1BYTE_KIND) decode(pieces[i], (Py_UCS1 *)into);
            else if (kind == PyUnicode_2BYTE_KIND) decode(pieces[i], (Py_UCS2 *)into);
            else decode(pieces[i], (Py_UCS4 *)into);
        });
    }
    return out;
}

}  // namespace kvt::foliodesk
