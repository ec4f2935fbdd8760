// What a file's bytes say it is, before any encoding is guessed or any text
// parsed: a file whose first bytes mark an archive, a spreadsheet, a Parquet
// table (with "PAR1" at its end too) or a PDF (with its version) is no CSV
// text, whatever a detector reads into it; sampled bytes that are UTF-8
// holding characters past ASCII are UTF-8 text, also where a few of their
// lines are not (a line saved by another editor), and those lines are named
// by their line in the file.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

// A format's own marks past its first bytes, where a text could begin with
// them too (a header "PAR1,PAR2" of numbered parameters, a column "%PDF").
enum class Mark { first_bytes, parquet_footer, pdf_version };

struct Kind {
    std::string_view magic;
    const char *what;  // as the message names it
    const char *hint;  // what works with this package instead
    Mark mark = Mark::first_bytes;
};

constexpr const char *kWriteOut = "the loads read CSV text and .xlsx spreadsheets: write it out as one of those";

// The first bytes of each kind: fixed by its format, not by its content.
constexpr Kind kKinds[] = {
    {std::string_view("PK\x03\x04", 4), "a spreadsheet (.xlsx) or another zip archive",
     "a spreadsheet loads under the ending .xlsx, another archive once unpacked"},
    {std::string_view("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8), "an older spreadsheet (.xls) or another Office file",
     kWriteOut},
    {std::string_view("PAR1", 4), "a Parquet file", kWriteOut, Mark::parquet_footer},
    {std::string_view("\x1f\x8b", 2), "a gzip archive", "unpack it first and load the file it holds"},
    {std::string_view("%PDF-", 5), "a PDF document", "a PDF holds no table to load", Mark::pdf_version},
};


// A Parquet file ends with its footer's length (4 bytes) and "PAR1" again.
constexpr int64_t kParquetLeast = 12;

// Whether the file's bytes carry the rest of the kind's marks.
bool marked(const Kind &kind, const InFile &file, std::string_view head) {
    switch (kind.mark) {
        case Mark::first_bytes:
            return true;
        case Mark::parquet_footer: {
            int64_t size = file.size();
            return size >= kParquetLeast && file.read_at(size - 4, 4) == "PAR1";
        }
        case Mark::pdf_version: {
            // "%PDF-1.7": a digit, a point and a digit
            auto digit = [](char c) { return c >= '0' && c <= '9'; };
            return head.size() >= 8 && digit(head[5]) && head[6] == '.' && digit(head[7]);
        }
    }
    return true;
}

// The length of the UTF-8 character whose bytes start p[0, n): 0 where they
// are no UTF-8, -1 where they are a valid start cut off by n.
int utf8_length(const unsigned char *p, size_t n) {
    unsigned char b = p[0];
    if (b < 0x80) return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte (no overlong form, no surrogate)
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (int k = 1; k < len; ++k) {
        if ((size_t)k >= n) return -1;
        unsigned char c = p[k];
        if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return 0;
    }
    return len;
}

}  // namespace

nb::object not_csv_text(const InFile &file, std::string_view head, nb::handle path) {
    for (const Kind &kind : kKinds)
        if (head.substr(0, kind.magic.size()) == kind.magic && marked(kind, file, head))
            return nb::str("{} is {}, not CSV text; {}").format(nb::repr(path), nb::str(kind.what), nb::str(kind.hint));
    return nb::object();
}

nb::object not_csv_text(nb::handle path) {
    try {
        InFile file(path);
        return not_csv_text(file, file.read_at(0, kKindBytes), path);
    } catch (nb::python_error &e) {
        // a file that cannot be read fails the read itself, with its own error
        if (!e.matches(PyExc_OSError)) throw;
    }
    return nb::object();
}

void raise_not_csv_text(nb::handle told) {
    kit::raise(kit::import_attr("korvantacore.exceptions", "NotCsvTextError").ptr(), told);
}

void require_csv_text(nb::handle path) {
    nb::object told = not_csv_text(path);
    if (told.is_valid()) raise_not_csv_text(told);
}

Utf8Reading utf8_reading(const char *data, size_t n, bool cut_start, bool cut_end) {
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    size_t i = 0;
    // a block taken from inside the file may start within a character
    if (cut_start)
        while (i < n && i < 3 && (p[i] & 0xC0) == 0x80) ++i;
    bool wide = false;
    while (i < n) {
        int len = utf8_length(p + i, n - i);
        // a character cut off at the block's end tells nothing either way: the
        // block is read as far as it goes
        if (len < 0) return !cut_end ? Utf8Reading::not_utf8 : wide ? Utf8Reading::multi_byte : Utf8Reading::plain;
        if (len == 0) return Utf8Reading::not_utf8;
        wide = wide || len > 1;
        i += (size_t)len;
    }
    return wide ? Utf8Reading::multi_byte : Utf8Reading::plain;
}


size_t Utf8Lines::feed(const char *data, size_t n, bool last) {
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b == '\n' || b == '\r') {
            if (!(b == '\n' && after_cr_)) end_line();
            after_cr_ = b == '\r';
            ++i;
            continue;
        }
        after_cr_ = false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        int len = utf8_length(p + i, n - i);
        if (len < 0 && !last) {  // the rest comes with the next piece
            offset_ += i;
            return i;
        }
        if (len <= 0) {
            if (!line_bad_) {
                line_bad_ = true;
                if (first_bad.size() <= kLinesListed) first_bad.push_back({line_, b, offset_ + (int64_t)i});
            }
            ++i;
            continue;
        }
        line_wide_ = true;
        i += (size_t)len;
    }
    offset_ += n;
    if (last) end_line();
    return n;
}

void Utf8Lines::end_line() {
    if (line_bad_) ++bad;
    else if (line_wide_) ++wide;
    line_bad_ = line_wide_ = false;
    ++line_;
}

bool Utf8Lines::mostly_utf8() const { return bad < wide; }

namespace {

bool utf8_codec(nb::handle encoding) {
    std::string name = nb::str(kit::import("codecs").attr("lookup")(encoding).attr("name")).c_str();
    return name == "utf-8" || name == "utf-8-sig";
}

// Whether an encoding writes ASCII as ASCII does, one byte a character, so
// that its lines end at the bytes of a line break: the single-byte
// encodings and the double-byte ones whose second bytes are never those.
bool ascii_lines(nb::handle encoding) {
    static const char kAscii[] = "0123456789 abcxyzABCXYZ,;\"\r\n";
    PyObject *written = PyUnicode_AsEncodedString(nb::str(kAscii).ptr(), nb::str(encoding).c_str(), "strict");
    if (!written) {
        PyErr_Clear();
        return false;
    }
    bool same = PyBytes_GET_SIZE(written) == (Py_ssize_t)(sizeof kAscii - 1) &&
                std::memcmp(PyBytes_AS_STRING(written), kAscii, sizeof kAscii - 1) == 0;
    Py_DECREF(written);
    return same;
}

// The bytes up to and with the line break ending the line that starts at p[i].
size_t line_end(const char *p, size_t n, size_t i) {
    while (i < n && p[i] != '\n' && p[i] != '\r') ++i;
    if (i < n && p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') ++i;
    return i < n ? i + 1 : n;
}

// The lines of a file of an encoding that writes ASCII as ASCII does that do
// not decode in it: the file's pieces are decoded whole, and the lines of a
// piece that fails one at a time.
void undecodable_lines(const InFile &file, nb::handle encoding, Utf8Lines &found) {
    std::string codec = nb::str(encoding).c_str();
    constexpr int64_t kBlock = int64_t(1) << 20;
    std::string carry, block;
    int64_t line = 1, offset = 0;
    auto wide = [](const char *p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if ((unsigned char)p[i] >= 0x80) return true;
        return false;
    };
    for (int64_t at = 0;; at += kBlock) {
        block = file.read_at(at, kBlock);
        bool last = (int64_t)block.size() < kBlock;
        std::string piece = carry + block;
        size_t cut = last ? piece.size() : piece.find_last_of('\n');
        if (cut == std::string::npos) cut = 0;
        else if (!last) ++cut;
        carry.assign(piece, cut, std::string::npos);
        const char *p = piece.data();
        PyObject *whole = PyUnicode_Decode(p, (Py_ssize_t)cut, codec.c_str(), "strict");
        if (!whole && !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
        PyErr_Clear();
        bool decoded = whole != nullptr;
        Py_XDECREF(whole);
        for (size_t i = 0; i < cut;) {
            size_t end = line_end(p, cut, i);
            if (!decoded) {
                PyObject *one = PyUnicode_Decode(p + i, (Py_ssize_t)(end - i), codec.c_str(), "strict");
                if (one) {
                    Py_DECREF(one);
                    if (wide(p + i, end - i)) ++found.wide;
                } else {
                    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
                    nb::python_error raised;  // (taken: the error indicator is cleared)
                    nb::object error = nb::borrow(raised.value());
                    size_t start = nb::cast<size_t>(nb::getattr(error, "start"));
                    ++found.bad;
                    if (found.first_bad.size() <= kLinesListed)
                        found.first_bad.push_back({line, (unsigned char)p[i + start], offset + (int64_t)(i + start)});
                }
            } else if (wide(p + i, end - i)) {
                ++found.wide;
            }
            ++line;
            i = end;
        }
        offset += (int64_t)cut;
        if (last) break;
    }
}

}  // namespace

void raise_undecodable_lines(nb::handle path, nb::handle encoding) {
    bool utf8 = utf8_codec(encoding);
    if (!utf8 && !ascii_lines(encoding)) return;
    Utf8Lines lines;
    std::string block, line_bytes;
    size_t in_line = 0;
    {
        InFile file(path);
        if (utf8) {
            int err = 0;
            {
                nb::gil_scoped_release nogil;
                constexpr int64_t kBlock = int64_t(1) << 20;
                std::string carry;
                for (int64_t at = 0;; at += kBlock) {
                    block.clear();
                    if ((err = file.read_at_nogil(block, at, kBlock)) != 0) break;
                    bool last = (int64_t)block.size() < kBlock;
                    std::string piece = carry + block;
                    size_t used = lines.feed(piece.data(), piece.size(), last);
                    carry.assign(piece, used, std::string::npos);
                    if (last) break;
                }
            }
            if (err) file.raise_error(err);
        } else {
            undecodable_lines(file, encoding, lines);
        }
        if (lines.first_bad.empty()) return;
        // the first line that is not, for the error's bytes
        int64_t from = lines.first_bad[0].offset;
        std::string around = file.read_at(std::max<int64_t>(0, from - 4096), 8192);
        size_t at = (size_t)(from - std::max<int64_t>(0, from - 4096));
        size_t begin = around.find_last_of("\r\n", at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t end = around.find_first_of("\r\n", at);
        line_bytes = around.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        in_line = at - begin;
    }
    // "line 2502 is not UTF-8 text (byte 0xeb)", "lines 4, 9 are not UTF-8
    // text (bytes 0xe9, 0xfc)", "40 lines are not UTF-8 text (lines 2, 3, …; byte 0xe9)"
    int64_t count = lines.bad;
    nb::list numbers, bytes;
    for (size_t k = 0; k < lines.first_bad.size() && k < kLinesListed; ++k) {
        numbers.append(nb::str(std::to_string(lines.first_bad[k].line).c_str()));
        nb::object byte = nb::str("0x{:02x}").format(nb::int_(lines.first_bad[k].byte));
        if (!nb::cast<bool>(bytes.attr("__contains__")(byte))) bytes.append(byte);
    }
    if (count > (int64_t)kLinesListed) numbers.append(nb::str("…"));
    nb::object listed = nb::str(", ").attr("join")(numbers);
    nb::object shown = nb::str("{} {}").format(nb::len(bytes) == 1 ? "byte" : "bytes", nb::str(", ").attr("join")(bytes));
    nb::object name = utf8 ? nb::str("UTF-8") : nb::str(encoding);
    nb::object message =
        count == 1 ? nb::object(nb::str("{}: line {} is not {} text ({})").format(nb::repr(path), listed, name, shown))
        : count <= (int64_t)kLinesListed
            ? nb::object(nb::str("{}: lines {} are not {} text ({})").format(nb::repr(path), listed, name, shown))
            : nb::object(nb::str("{}: {} lines are not {} text (lines {}; {})")
                             .format(nb::repr(path), count, name, listed, shown));
    if (lines.wide > 0) message = message + nb::str("; the rest of the file is");
    nb::object error = kit::import_attr("korvantacore.exceptions", "TextDecodeError")(
        encoding, nb::bytes(line_bytes.data(), line_bytes.size()), in_line, in_line + 1, message);
    nb::list numbered;
    for (const auto &bad : lines.first_bad) numbered.append(nb::int_(bad.line));
    nb::setattr(error, "lines", numbered);
    nb::setattr(error, "rest_is_text", nb::bool_(lines.wide > 0));
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

}  // namespace kvt::host_file
