// The bottom and random samplers of one CSV file: the last rows from one block
// cut from the end of the file, or a random spread of rows from evenly spaced
// chunks, without parsing the rest of the file.
//
// Both read the file as text ("replace" errors) at byte offsets, and count
// the byte sequences they read as U+FFFD for the load's notes. The text keeps
// the file's line breaks, which pandas reads as the whole-file read does: a
// carriage return inside a quoted field stays one. For UTF-8 and single-byte encodings the cutting runs on bytes in
// C++ with the GIL released and only the chosen rows are decoded and handed to
// pandas; other encodings are decoded by the interpreter's codecs.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "native/host_file/host_file.h"
#include "native/host_file/scan.h"
#include "kit/columns.h"
#include "kit/memory_file.h"
#include "kit/statements.h"

namespace kvt::host_file {

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";

struct CodecKind {
    bool fast;
    scan::Codec codec;
    std::string decode_name;  // the codec to decode cut bytes with
};

// Whether a codec decodes every byte to one character on its own, with the
// bytes 10 and 13 (and no other) as the line-break characters.
bool single_byte_codec(nb::handle name) {
    nb::bytes all_bytes(
        [] {
            std::string s(256, '\0');
            for (int i = 0; i < 256; ++i) s[(size_t)i] = (char)i;
            return s;
        }()
            .data(),
        256);
    PyObject *whole = PyUnicode_FromEncodedObject(all_bytes.ptr(), nb::str(name).c_str(), "replace");
    if (!whole) {
        PyErr_Clear();
        return false;
    }
    nb::object text = nb::steal(whole);
    if (PyUnicode_GET_LENGTH(whole) != 256) return false;
    for (Py_ssize_t i = 0; i < 256; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(whole, i);
        bool is_break = ch == '\n' || ch == '\r';
        if (is_break != (i == 10 || i == 13) || (i == 10 && ch != '\n') || (i == 13 && ch != '\r')) return false;
        char one = (char)i;
        PyObject *single = PyUnicode_Decode(&one, 1, nb::str(name).c_str(), "replace");
        if (!single) {
            PyErr_Clear();
            return false;
        }
        bool same = PyUnicode_GET_LENGTH(single) == 1 && PyUnicode_READ_CHAR(single, 0) == ch;
        Py_DECREF(single);
        if (!same) return false;
    }
    return true;
}

// codecs.lookup(encoding), raising LookupError for an unknown name, and how
// the samplers may cut text in that encoding.
const CodecKind &codec_kind(nb::handle encoding) {
    static std::unordered_map<std::string, CodecKind> cache;
    std::string key = nb::str(encoding).c_str();
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    nb::object info = kit::import("codecs").attr("lookup")(encoding);
    std::string name = nb::str(info.attr("name")).c_str();
    CodecKind kind{false, scan::Codec::SingleByte, name};
    if (name == "utf-8") {
        kind = {true, scan::Codec::Utf8, "utf-8"};
    } else if (name == "utf-8-sig") {
        kind = {true, scan::Codec::Utf8Sig, "utf-8"};
    } else {
        static const char *stateful[] = {"utf-7", "iso2022", "hz", "utf-16", "utf-32"};
        bool excluded = false;
        for (const char *s : stateful)
            if (name.rfind(s, 0) == 0) excluded = true;
        if (!excluded && single_byte_codec(info.attr("name"))) kind = {true, scan::Codec::SingleByte, name};
    }
    return cache.emplace(key, kind).first->second;
}

int64_t as_i64(nb::handle h) {
    long long v = PyLong_AsLongLong(h.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return (int64_t)v;
}

bool is_zero(nb::handle h) { return PyLong_Check(h.ptr()) && as_i64(h) == 0; }

// Whether a method takes an `encoding` argument by name.
bool takes_encoding(nb::handle method) {
    nb::object inspect = kit::import("inspect");
    nb::object signature;
    try {
        signature = inspect.attr("signature")(method);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return true;  // a native method without a signature: this class's own
    }
    nb::object parameter = inspect.attr("Parameter");
    for (nb::handle p : signature.attr("parameters").attr("values")()) {
        nb::object kind = p.attr("kind");
        if (kind.equal(parameter.attr("VAR_KEYWORD"))) return true;
        if (nb::str(p.attr("name")).equal(nb::str("encoding")) && !kind.equal(parameter.attr("POSITIONAL_ONLY")))
            return true;
    }
    return false;
}

// Step 1 of both samplers: the caller's estimate, or the read statistics'
// when none or 0 was given. `estimate` holds the value as it stands, so that
// a failure leaves the last value in place.
void ask_statistics(nb::handle self, nb::handle file_name, nb::handle encoding, nb::object &estimate) {
    if (!(estimate.is_none() || is_zero(estimate))) return;
    // measured in the sampler's own encoding (a detection of its own could
    // fail), where the method takes one: an override may keep the one-argument form
    nb::object method = self.attr("get_file_read_stats");
    nb::object stats;
    try {
        stats = takes_encoding(method) ? method(file_name, "encoding"_a = encoding) : method(file_name);
    } catch (nb::python_error &e) {
        // Statistics that fail on bytes the encoding cannot decode (their
        // preview decodes strictly) fail no sampler, which reads such bytes
        // as U+FFFD: the estimate comes from the file's line feeds.
        nb::object cause = nb::getattr(e.value(), "__cause__", nb::none());
        if (!e.matches(PyExc_OSError) || !PyObject_IsInstance(cause.ptr(), PyExc_UnicodeError) ||
            !kit::truthy(kit::import("os").attr("path").attr("isfile")(file_name)))
            throw;
        estimate = nb::int_(text_rows_estimate(file_name));
        return;
    }
    if (stats.is_none()) return;
    nb::object rows = stats.attr("estimated_rows");
    kit::require_int(rows, "estimated_rows", true);
    estimate = rows;
}

// Step 2: no estimate at all stands for 100000 rows.
int64_t settle_estimate(nb::object &estimate) {
    if (estimate.is_none()) estimate = nb::int_(100000);
    return as_i64(estimate);
}

// The rows cut from the file as text. Bytes that do not decode become U+FFFD;
// *replaced counts them, for the load's notes.
nb::object decode(const std::string &bytes, const CodecKind &kind, int64_t *replaced) {
    PyObject *s = PyUnicode_Decode(bytes.data(), (Py_ssize_t)bytes.size(), kind.decode_name.c_str(), "strict");
    if (s) return nb::steal(s);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
    PyErr_Clear();
    s = PyUnicode_Decode(bytes.data(), (Py_ssize_t)bytes.size(), kind.decode_name.c_str(), "replace");
    if (!s) throw nb::python_error();
    nb::object text = nb::steal(s);
    *replaced = as_i64(text.attr("count")("\ufffd"));
    if (kind.codec != scan::Codec::SingleByte)  // the file's own U+FFFD
        for (size_t at = bytes.find("\xEF\xBF\xBD"); at != std::string::npos; at = bytes.find("\xEF\xBF\xBD", at + 3))
            --*replaced;
    return text;
}

// Whether `text`, decoded from `bytes` (decode()) with nothing replaced,
// writes them as its UTF-8: always for a UTF-8 codec, for a single-byte one
// where the bytes are ASCII and read as ASCII.
bool text_is_bytes(nb::handle text, const std::string &bytes, const CodecKind &kind, int64_t replaced) {
    if (replaced != 0) return false;
    if (kind.codec != scan::Codec::SingleByte) return true;
    return PyUnicode_IS_ASCII(text.ptr()) && (size_t)PyUnicode_GET_LENGTH(text.ptr()) == bytes.size() &&
           std::memcmp(PyUnicode_DATA(text.ptr()), bytes.data(), bytes.size()) == 0;
}

// Tells the replaced byte sequences of the rows a sampler returns: those of
// the text it cut, as far as the rows drawn or kept still hold U+FFFD, with
// the first lines of those rows where `lines` tells the rows' lines.
void tell_replaced(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle df, int64_t replaced,
                   const std::function<nb::object()> &lines) {
    if (replaced <= 0) return;
    int64_t held = 0;
    nb::object rows = nb::none();  // the rows holding U+FFFD
    for (nb::handle name : df.attr("columns")) {
        if (PyUnicode_Check(name.ptr())) held += as_i64(nb::str(name).attr("count")("\ufffd"));
        nb::object column = df.attr("__getitem__")(name);
        if (kit::truthy(kit::import_attr("pandas.api.types", "is_numeric_dtype")(column))) continue;
        // a blank's count is NaN: the sum is a float
        nb::object counts = column.attr("astype")("str").attr("str").attr("count")("\ufffd");
        held += as_i64(nb::int_(counts.attr("sum")()));
        nb::object some = counts.attr("gt")(0);
        rows = rows.is_none() ? some : rows.attr("__or__")(some);
    }
    if (std::min(held, replaced) <= 0) return;
    note_replaced(self, file_name, encoding, std::min(held, replaced));
    nb::object sink = nb::getattr(self, "replaced_lines", nb::none());
    if (!lines || rows.is_none() || !PyList_Check(sink.ptr())) return;
    nb::object row_lines = lines();
    if (row_lines.is_none() || nb::len(row_lines) != nb::len(df)) return;
    nb::object np = kit::import("numpy");
    nb::object at = np.attr("asarray")(row_lines)[np.attr("flatnonzero")(rows.attr("to_numpy")())];
    nb::list found = nb::borrow<nb::list>(np.attr("sort")(at).attr("tolist")());
    for (size_t k = 0; k < nb::len(found) && k <= kLinesListed; ++k)
        nb::borrow<nb::list>(sink).append(nb::make_tuple(file_name, found[k]));
}

// The file's state as a read of it relies on: none where it cannot be looked at.
struct FileState {
    int64_t size = -1, changed = 0, node = 0;
    bool operator==(const FileState &) const = default;
};

FileState file_state(nb::handle path) {
    try {
        nb::object st = kit::import("os").attr("stat")(path);
        return {nb::cast<int64_t>(st.attr("st_size")), nb::cast<int64_t>(st.attr("st_mtime_ns")),
                nb::cast<int64_t>(st.attr("st_ino"))};
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return {};
    }
}

// Whether pandas splits a file of about `rows` rows among its threads: at
// least two of its pieces of rows. Fewer are parsed on one, after looks at
// the file that cost more than a read from memory.
bool rows_to_split(int64_t rows) {
    static const int64_t least = []() -> int64_t {
        nb::object readers = kit::import("pandas.io.parsers.readers");
        nb::object per_piece = nb::getattr(readers, "_PARALLEL_MIN_CHUNK_ROWS", nb::none());
        return PyLong_Check(per_piece.ptr()) ? 2 * nb::cast<int64_t>(per_piece) : 0;
    }();
    return rows >= least;
}

// The collected text as pandas parses it: its UTF-8 bytes, from the file
// sampled by its path where the text is all of it, byte for byte (`same`,
// its size `size` when it was cut), and large enough for pandas to parse the
// file on several threads; else from an in-memory buffer of them, which
// pandas parses on one (a text buffer it would hold as four bytes a
// character and encode again piece by piece as it reads, at more than twice
// the time). A text cut from parts of the file is not written to a file of
// its own: on two cores the writing (the system's fresh pages) costs more
// than pandas' threads gain. Without a text (an invalid handle), the file
// alone, where it is so large, on one thread where pandas would not split
// it (`rows`: the rows the file is thought to hold) or a memory limit holds
// it to one: nothing is cut or decoded.
class SampledText {
  public:
    SampledText(nb::handle text, nb::handle same, int64_t size, int64_t rows) : text_(nb::borrow(text)) {
        if (text.is_valid()) {
            utf8_ = PyUnicode_AsUTF8AndSize(text.ptr(), &n_);
            if (!utf8_) throw nb::python_error();
        }
        int64_t n = text.is_valid() ? (int64_t)n_ : size;
        if (!same.is_valid() || !parse_threads_may_free(n)) return;
        // the file alone is read on one thread where pandas' would not gain
        one_thread_ = parse_on_one_thread(n) || !rows_to_split(rows);
        if (one_thread_ && text.is_valid()) return;
        before_ = file_state(same);
        if (before_.size == size) path_ = nb::borrow(same);
    }
    // Whether the reads take the file's path, and pandas' parse of it is held to one thread.
    bool from_file() const { return path_.is_valid(); }
    bool one_thread() const { return one_thread_; }
    // Where a read takes the text from: the file's path, or a new buffer.
    nb::object source() {
        if (path_.is_valid()) return path_;
        if (!bytes_.is_valid()) {
            bytes_ = nb::steal(PyBytes_FromStringAndSize(utf8_, n_));
            if (!bytes_.is_valid()) throw nb::python_error();
        }
        return kit::import("io").attr("BytesIO")(bytes_);
    }
    // Whether the reads took the file's path and the file changed meanwhile
    // (a file written as it is read): then they are made again from the text
    // cut, which the notes' lines tell of.
    bool file_changed() {
        if (!path_.is_valid()) return false;
        if (!one_thread_) kit::give_back_freed_memory_beside();  // what pandas' parse threads freed
        bool changed = !(file_state(path_) == before_);
        path_ = nb::object();
        return changed;
    }

  private:
    nb::object text_, bytes_, path_;
    const char *utf8_ = nullptr;  // the text's own UTF-8, held by it
    Py_ssize_t n_ = 0;
    bool one_thread_ = false;
    FileState before_;
};

// read_unshifted over a sample (`source`: its text, or the file that is all
// of it), each read from `sampled`'s source. Lines skipped there are noted
// without numbers: the text is cut from the file. Without `tolerant` no
// option for malformed lines is given, and a row with more fields than the
// header (other than empty ones) fails the parse, unless it is the first
// (see read_unshifted). A read that meets a malformed line stops there
// (read_unshifted's first read refuses them), so pandas' threads take a
// text only until it meets one.
nb::object read_sample(SampledText &sampled, const CsvText &source, bool tolerant, bool name_open_quote,
                       SkipNotes &notes, ValueNotes &noted) {
    auto parse = [&](nb::handle from, nb::kwargs extra, SkipNotes &n) {
        bool own = PyUnicode_Check(from.ptr());  // a stream handed in is its maker's to close
        nb::object buffer = own ? sampled.source() : nb::borrow(from);
        bool close = own && !PyUnicode_Check(buffer.ptr());
        nb::kwargs options;
        if (own) options["encoding"] = "utf-8";
        options["sep"] = ",";
        if (tolerant) options["on_bad_lines"] = "warn";
        put_over(options, extra);
        nb::object df;
        try {
            df = kit::parsed(sampled.from_file() && sampled.one_thread(),
                             [&] { return read_csv_one_kind(buffer, options, n, false, "read_table"); });
        } catch (...) {
            if (close) buffer.attr("close")();
            throw;
        }
        if (close) buffer.attr("close")();
        return df;
    };
    Unshift how;
    how.numbered = false;
    how.refuse = !tolerant;
    how.name_open_quote = name_open_quote;
    return read_unshifted(parse, source, notes, how, &noted);
}

// pandas parses the collected text (SampledText; `same_file`: the file
// sampled, of `file_size` bytes, where the text is all of it, byte for byte,
// else an invalid handle; see read_sample), once more when data rows longer
// than the header shifted it. Without `skipped` the read refuses malformed
// lines; a first row wider than the header goes to `first_skipped`.
nb::object parse_text(nb::handle text, nb::handle same_file, int64_t file_size, int64_t rows, SkipNotes *skipped,
                      ValueNotes *values, bool name_open_quote = false, SkipNotes *first_skipped = nullptr) {
    SampledText sampled(text, same_file, file_size, rows);
    SkipNotes notes;
    ValueNotes noted;
    CsvText source{nb::handle(), nb::handle(), text};
    nb::object df = read_sample(sampled, source, skipped != nullptr, name_open_quote, notes, noted);
    if (sampled.file_changed()) {
        notes = SkipNotes();
        noted = ValueNotes();
        df = read_sample(sampled, source, skipped != nullptr, name_open_quote, notes, noted);
    }
    if (values) *values = std::move(noted);
    if (skipped) *skipped = notes;
    if (first_skipped) *first_skipped = notes;
    return df;
}

// A sample that is all of the file at `path` (`size` bytes: the header from
// its start and every row after it, taken as UTF-8), read as parse_text
// reads its text but from the file itself, scanned where it lies, where the
// file is as large as pandas parses on several threads: nothing is cut or
// decoded. An invalid object where it is not read so (a smaller file, bytes that are no UTF-8, a read that fails, the file changed
// meanwhile): the caller cuts and reads the text, whose read gives the
// warnings and errors the first gave.
nb::object parse_whole_file(nb::handle path, int64_t size, int64_t rows, SkipNotes *skipped, ValueNotes &values,
                            SkipNotes *first_skipped = nullptr) {
    SampledText sampled(nb::handle(), path, size, rows);
    if (!sampled.from_file()) return nb::object();
    nb::object warnings = kit::import("warnings");
    nb::object caught;
    SkipNotes notes;
    ValueNotes noted;
    nb::object df = kit::within(warnings.attr("catch_warnings")("record"_a = true), [&](nb::handle recorded) {
        caught = nb::borrow(recorded);
        warnings.attr("simplefilter")("always");
        try {
            return read_sample(sampled, CsvText{path, nb::str("utf-8")}, skipped != nullptr, true, notes, noted);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return nb::object();
        }
    });
    if (sampled.file_changed() || !df.is_valid()) return nb::object();
    for (nb::handle w : caught)
        warnings.attr("warn_explicit")(w.attr("message"), w.attr("category"), w.attr("filename"), w.attr("lineno"));
    values = std::move(noted);
    if (skipped) *skipped = notes;
    if (first_skipped) *first_skipped = notes;
    return df;
}

nb::object substring(nb::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject *s = PyUnicode_Substring(text.ptr(), start, end);
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

Py_ssize_t row_count(nb::handle df) { return (Py_ssize_t)nb::len(df); }

// How the text road reads a file at byte offsets. A block must start on a
// character: UTF-16 and UTF-32 text is read from offsets on a code unit, in
// the file's byte order (a "utf-16" file's mark tells it; without one, the
// machine's, as the codec reads it), since the codec's own guess at an
// offset past the mark is the machine's order.
struct TextReading {
    nb::object codec;
    int64_t unit = 1;  // bytes of a code unit
    int64_t start_of(int64_t offset) const { return offset - offset % unit; }
};

TextReading text_reading(const InFile &file, nb::handle encoding) {
    TextReading how{nb::borrow(encoding)};
    std::string name = nb::str(kit::import("codecs").attr("lookup")(encoding).attr("name")).c_str();
    for (auto [family, unit] : {std::pair<std::string, int64_t>{"utf-16", 2}, {"utf-32", 4}}) {
        if (name.rfind(family, 0) != 0) continue;
        how.unit = unit;
        if (name != family) break;  // -le or -be: the order is named
        std::string head = file.read_at(0, unit);
        std::string big_mark = unit == 2 ? std::string("\xFE\xFF") : std::string("\x00\x00\xFE\xFF", 4);
        std::string little_mark = unit == 2 ? std::string("\xFF\xFE") : std::string("\xFF\xFE\x00\x00", 4);
        bool big = head == big_mark || (head != little_mark && std::endian::native == std::endian::big);
        how.codec = nb::str((family + (big ? "-be" : "-le")).c_str());
    }
    return how;
}

// The text without a leading byte-order mark, which pandas leaves out too.
nb::object without_mark(nb::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == 0xFEFF) return substring(text, 1, n);
    return nb::borrow(text);
}

// The longest header line the bottom sampler reads before it gives up: a file
// without a line break that large (or a device that never ends) is no table.
constexpr int64_t kMaxHeaderBytes = int64_t(32) << 20;

[[noreturn]] void raise_header_too_long(nb::handle file_name) {
    kit::raise(PyExc_ValueError,
               nb::str("The first line of {} passes the header size limit of {} MiB: no header line found")
                   .format(file_name, kMaxHeaderBytes >> 20));
}

// A line that pandas passes over before the header: spaces and tabs only.
bool blank_line(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\t' && p[i] != '\n' && p[i] != '\r') return false;
    return true;
}

// The header: the first line that is not blank, with its break (the rest of the file when it has none). *header_bytes: where it
// ends in the file. Each read is scanned once; a header (blank lines before
// it included) longer than kMaxHeaderBytes returns kHeaderTooLong.
constexpr int kHeaderTooLong = -1;

int read_header_nogil(const InFile &f, std::string &header, bool strip_bom, int64_t *header_bytes) {
    const int64_t step = 1 << 16;
    int64_t line_start = 0;
    for (;;) {
        std::string raw;
        int64_t offset = line_start;
        size_t scanned = 0;
        bool eof = false;
        for (;;) {
            if (offset > kMaxHeaderBytes) return kHeaderTooLong;
            size_t before = raw.size();
            int err = f.read_at_nogil(raw, offset, step);
            if (err) return err;
            eof = raw.size() - before < (size_t)step;
            offset += (int64_t)(raw.size() - before);
            size_t len = 0;
            size_t at = scan::find_break(raw.data() + scanned, raw.size() - scanned, &len);
            if (at == scan::npos) {
                scanned = raw.size();
            } else {
                at += scanned;
                // A "\r" at the end of what was read may be the first half of "\r\n":
                // look at it again with the next read.
                if (!(at + 1 == raw.size() && raw[at] == '\r' && !eof)) {
                    raw.resize(at + len);
                    eof = false;
                    break;
                }
                scanned = at;
            }
            if (eof) break;
        }
        if (line_start + (int64_t)raw.size() > kMaxHeaderBytes) return kHeaderTooLong;
        size_t start = (strip_bom && line_start == 0 && raw.compare(0, 3, kBom) == 0) ? 3 : 0;
        if (!eof && blank_line(raw.data() + start, raw.size() - start)) {
            line_start += (int64_t)raw.size();
            continue;
        }
        *header_bytes = line_start + (int64_t)raw.size();
        if (line_start > 0 && blank_line(raw.data(), raw.size())) return 0;  // only blank lines
        header.append(raw.data() + start, raw.size() - start);
        return 0;
    }
}

// The text road's error handler: "replace", counting what it replaces (on
// the calling thread, which holds the interpreter while it decodes).
thread_local int64_t replaced_here = 0;

const char *counted_replace() {
    static const char *name = [] {
        const char *n = "korvantacore.host_file.counted_replace";
        kit::import("codecs").attr("register_error")(n, nb::cpp_function([](nb::handle error) {
                                                          ++replaced_here;
                                                          return nb::make_tuple(nb::str("\ufffd"), error.attr("end"));
                                                      }));
        return n;
    }();
    return name;
}

// The first `n` bytes of `raw` decoded as the text road reads them:
// undecodable sequences as U+FFFD, added to *replaced when given.
nb::object decode_counted(const std::string &raw, const std::string &codec, int64_t *replaced, size_t n = scan::npos) {
    int64_t before = replaced_here;
    PyObject *t = PyUnicode_Decode(raw.data(), (Py_ssize_t)std::min(n, raw.size()), codec.c_str(), counted_replace());
    if (!t) throw nb::python_error();
    if (replaced) *replaced += replaced_here - before;
    return nb::steal(t);
}

// The header on the text road, the first line that is not blank with its
// break, and the byte offset where it ends. The text reader's own position
// is no byte offset (after a lone "\r" it holds the decoder's state too), so
// the lines are read as the file writes them and the offset found where
// that many characters decode.
struct TextHeader {
    nb::object text;
    int64_t end = 0;
};

TextHeader text_header(const InFile &file, nb::handle file_name, const std::string &codec, int64_t *replaced,
                       int64_t *blank_lines = nullptr) {
    Py_ssize_t before = 0, through = 0;  // characters before the header, and up to its end
    bool none = false;                   // only blank lines
    nb::object f = kit::import("io").attr("open")(file_name, "r", "encoding"_a = codec.c_str(), "errors"_a = "replace",
                                                  "newline"_a = "");
    kit::within(f, [&](nb::handle) {
        for (bool first = true;; first = false) {
            nb::object line = f.attr("readline")(kMaxHeaderBytes + 1);
            Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
            through += length;
            if (through > (Py_ssize_t)kMaxHeaderBytes) raise_header_too_long(file_name);
            if (first) line = without_mark(line);
            Py_ssize_t n = 0;
            const char *p = PyUnicode_AsUTF8AndSize(line.ptr(), &n);
            if (!p) throw nb::python_error();
            bool blank = blank_line(p, (size_t)n);
            if (n > 0 && blank && (p[n - 1] == '\n' || p[n - 1] == '\r')) {
                before = through;
                if (blank_lines) ++*blank_lines;
                continue;
            }
            // a blank rest of the file after blank lines holds no header
            none = blank && !first;
            return nb::none();
        }
    });
    int64_t size = file.size();
    std::string raw = file.read_at(0, std::min<int64_t>(size, (int64_t)through * 8 + 16));
    nb::object decoder = kit::import("codecs").attr("getincrementaldecoder")(codec.c_str());
    auto chars = [&](size_t b) {
        nb::object text = decoder("errors"_a = "replace").attr("decode")(nb::bytes(raw.data(), b),
                                                                         "final"_a = (int64_t)b == size);
        return (Py_ssize_t)nb::len(text);
    };
    size_t low = 0, high = raw.size();  // the fewest bytes that decode to `through` characters
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (chars(mid) >= through)
            high = mid;
        else
            low = mid + 1;
    }
    TextHeader header{nb::str(""), (int64_t)low};
    nb::object lines = decode_counted(raw, codec, replaced, low);
    if (!none) {
        nb::object line = substring(lines, before, PyUnicode_GET_LENGTH(lines.ptr()));
        header.text = before == 0 ? without_mark(line) : line;
    }
    return header;
}

// The lines of a file before a byte offset, as an editor counts them (every
// line break, inside quoted fields too), and whether the text before it ends
// with a carriage return.
struct LinesBefore {
    int64_t lines = 0;
    bool after_cr = false;
};

// Counts the line breaks of pieces of text fed in order ("\r\n" cut between
// two pieces is one).
class LineCount {
  public:
    void feed(const char *p, size_t n) {
        if (n == 0) return;
        count_ += scan::count_breaks(p, n) - (after_cr_ && p[0] == '\n');
        after_cr_ = p[n - 1] == '\r';
    }
    LinesBefore now() const { return {count_, after_cr_}; }

  private:
    int64_t count_ = 0;
    bool after_cr_ = false;
};

// The lines before each of `offsets` (ascending): on the file's bytes, or
// decoded with `codec` (offsets on a code unit) when it is not None.
std::vector<LinesBefore> lines_before_offsets(nb::handle path, nb::handle codec, const std::vector<int64_t> &offsets) {
    InFile file(path);
    constexpr int64_t kBlock = int64_t(1) << 22;
    LineCount lines;
    std::vector<LinesBefore> counts;
    int64_t at = 0;
    if (codec.is_none()) {
        int err = 0;
        {
            nb::gil_scoped_release nogil;
            std::string piece;
            for (int64_t offset : offsets) {
                while (at < offset && !err) {
                    piece.clear();
                    err = file.read_at_nogil(piece, at, std::min(offset - at, kBlock));
                    if (piece.empty()) break;
                    lines.feed(piece.data(), piece.size());
                    at += (int64_t)piece.size();
                }
                counts.push_back(lines.now());
            }
        }
        if (err) file.raise_error(err);
        return counts;
    }
    nb::object decoder = kit::import("codecs").attr("getincrementaldecoder")(codec)("errors"_a = "replace");
    for (int64_t offset : offsets) {
        while (at < offset) {
            std::string raw = file.read_at(at, std::min(offset - at, kBlock));
            if (raw.empty()) break;
            at += (int64_t)raw.size();
            nb::object text = decoder.attr("decode")(nb::bytes(raw.data(), raw.size()));
            Py_ssize_t n = 0;
            const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
            if (!p) throw nb::python_error();
            lines.feed(p, (size_t)n);
        }
        counts.push_back(lines.now());
    }
    return counts;
}

// The line an editor shows (from 1) of each record line (counted as the
// parser counts them, from 0) of a text.
std::function<int64_t(int64_t)> editor_lines_of(std::shared_ptr<const std::string> text) {
    auto records = std::make_shared<scan::LongRows>(-1, nullptr, false);
    {
        nb::gil_scoped_release nogil;
        records->feed(text->data(), text->size());
        records->finish();
    }
    return [records](int64_t line) { return records->editor_line(line); };
}

// The file's lines of the rows parsed from a sampler's text (`bytes`: the
// header, then pieces of the file's rows from the offsets `starts`, the first
// line of each being the file's line first_lines()[k], from 1), `rows` of
// them; None when the records scanned are not the rows parsed.
std::function<nb::object()> sampled_lines(std::shared_ptr<const std::string> bytes, std::vector<size_t> starts,
                                          std::function<std::vector<int64_t>()> first_lines, Py_ssize_t rows) {
    return [bytes = std::move(bytes), starts = std::move(starts), first_lines = std::move(first_lines),
            rows]() -> nb::object {
        scan::LongRows records(-1, nullptr, false);
        records.note_lines();
        std::vector<int64_t> kept_before, lines_before;
        {
            nb::gil_scoped_release nogil;
            const std::string &text = *bytes;
            size_t at = 0;
            for (size_t k = 0; k <= starts.size(); ++k) {
                size_t end = k < starts.size() ? starts[k] : text.size();
                records.feed(text.data() + at, end - at);
                at = end;
                if (k < starts.size()) {
                    kept_before.push_back(records.kept());
                    lines_before.push_back(records.lines());
                }
            }
            records.finish();
        }
        if (records.kept() != (int64_t)rows || starts.empty()) return nb::none();
        std::vector<int64_t> firsts = first_lines();
        nb::list lines;
        size_t k = 0;
        int64_t r = 0;
        for (int64_t line : records.record_lines()) {
            while (k + 1 < starts.size() && kept_before[k + 1] <= r) ++k;
            lines.append(nb::int_(firsts[k] + records.editor_line(line) - records.editor_line(lines_before[k])));
            ++r;
        }
        return lines;
    };
}

// The bottom sampler's cut on text (scan::bottom_rows_start on its UTF-8):
// the rows from where they begin, or None when more text before is needed.
nb::object text_rows(nb::handle tail, bool whole) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(tail.ptr(), &n);
    if (!p) throw nb::python_error();
    size_t start = scan::bottom_rows_start(p, (size_t)n, whole);
    if (start == scan::npos) return nb::none();
    PyObject *rows = PyUnicode_DecodeUTF8(p + start, n - (Py_ssize_t)start, "strict");
    if (!rows) throw nb::python_error();
    return nb::steal(rows);
}

// Both samplers' argument checks; returns the sample size.
int64_t check_reader_arguments(nb::handle file_name, nb::handle encoding, nb::handle samples,
                               nb::handle estimated_row_count) {
    kit::require_str(file_name, "file_name");
    kit::require_str(encoding, "encoding");
    kit::require_int(samples, "samples");
    kit::require_int(estimated_row_count, "estimated_row_count", true);
    return as_i64(samples);
}

}  // namespace

nb::object lf_load_bottom(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle samples,
                          nb::handle estimated_row_count) {
    int64_t n_samples = check_reader_arguments(file_name, encoding, samples, estimated_row_count);
    nb::object estimate = nb::borrow(estimated_row_count);
    nb::object text;
    nb::object same_file;  // the file, where the text is all of it byte for byte
    int64_t same_size = -1;
    // the sample read from the file that is all of it (parse_whole_file), its bytes read where the rows' lines are asked
    nb::object df;
    ValueNotes values;
    SkipNotes first_row;
    std::function<std::shared_ptr<const std::string>()> file_bytes;
    int64_t rows = 0;      // the rows the file is thought to hold
    int64_t replaced = 0;  // byte sequences read as U+FFFD
    // The lines of the file before the rows read (the header's included),
    // counted only for a message that names a line.
    std::function<int64_t()> breaks_before;
    // The text parsed as bytes, and where its rows begin, for their lines.
    std::shared_ptr<const std::string> sample;
    size_t rows_at = 0;
    try {
        InFile file(file_name);
        const CodecKind &kind = codec_kind(encoding);
        ask_statistics(self, file_name, encoding, estimate);
        rows = settle_estimate(estimate);
        std::string buffer;
        int64_t file_size = 0, header_end = 0, from = 0;
        if (kind.fast) {
            // pandas leaves a UTF-8 file's byte-order mark out, "utf-8" or not
            bool drop_mark = kind.codec != scan::Codec::SingleByte;
            int err = 0;
            {
                nb::gil_scoped_release nogil;
                err = read_header_nogil(file, buffer, drop_mark, &header_end);
                if (!err) file_size = file.size_nogil(&err);
            }
            if (err == kHeaderTooLong) raise_header_too_long(file_name);
            if (err) file.raise_error(err);
            rows_at = buffer.size();
            int64_t delta = std::min(scan::bottom_block_size(n_samples, scan::true_div(file_size, rows)), file_size);
            from = file_size - delta;
            // A block that begins inside the header, of a file whose header
            // is its first line: the sample is the whole file.
            if (kind.codec != scan::Codec::SingleByte && from < header_end && (int64_t)rows_at == header_end) {
                df = parse_whole_file(file_name, file_size, rows, nullptr, values, &first_row);
                if (df.is_valid()) {
                    nb::object path = nb::borrow(file_name);
                    breaks_before = [path, header_end]() {
                        return lines_before_offsets(path, nb::none(), {header_end})[0].lines;
                    };
                    file_bytes = [path, file_size] {
                        return std::make_shared<const std::string>(InFile(path).read_at(0, file_size));
                    };
                }
            }
        }
        if (df.is_valid()) {
        } else if (kind.fast) {
            int err = 0;
            int64_t rows_from = 0;
            {
                nb::gil_scoped_release nogil;
                // A block that begins inside the header holds the rows after it;
                // one that holds no whole row, or whose first line break lies
                // inside a quoted field, reaches back to where a row begins.
                // The block is read after the header, and what comes before
                // its rows taken out.
                bool whole = from < header_end;
                int64_t low = whole ? header_end : from;
                err = file.read_at_nogil(buffer, low, file_size - low);
                size_t start = 0;
                while (!err) {
                    size_t tail = buffer.size() - rows_at;
                    start = scan::bottom_rows_start(buffer.data() + rows_at, tail, whole);
                    if (start != scan::npos) break;
                    int64_t lower = std::max(header_end, low - std::max<int64_t>((int64_t)tail, 1 << 16));
                    std::string before;
                    err = file.read_at_nogil(before, lower, low - lower);
                    buffer.insert(rows_at, before);
                    low = lower;
                    whole = low == header_end;
                }
                if (!err) {
                    rows_from = low + (int64_t)start;
                    buffer.erase(rows_at, start);
                }
            }
            if (err) file.raise_error(err);
            text = decode(buffer, kind, &replaced);
            // the header from the file's start and every row after it
            if (buffer.size() == (size_t)file_size && text_is_bytes(text, buffer, kind, replaced)) {
                same_file = nb::borrow(file_name);
                same_size = file_size;
            }
            sample = std::make_shared<const std::string>(std::move(buffer));
            nb::object path = nb::borrow(file_name);
            breaks_before = [path, rows_from]() { return lines_before_offsets(path, nb::none(), {rows_from})[0].lines; };
        } else {
            TextReading how = text_reading(file, encoding);
            std::string codec = nb::str(how.codec).c_str();
            TextHeader header = text_header(file, file_name, codec, &replaced);
            int64_t file_size = file.size();
            int64_t delta = std::min(scan::bottom_block_size(n_samples, scan::true_div(file_size, rows)), file_size);
            int64_t from = file_size - delta;
            bool whole = from < header.end;
            // The block runs from its offset (on a code unit) to the end: its
            // characters are no more than its bytes. The same cut as on bytes,
            // on the text as UTF-8; where it needs more than the block, the
            // rows after the header.
            int64_t low = whole ? header.end : how.start_of(from);
            int64_t in_block = 0;
            nb::object tail = decode_counted(file.read_at(low, file_size - low), codec, &in_block);
            nb::object cut = text_rows(tail, whole);
            if (cut.is_none()) {
                in_block = 0;
                tail = decode_counted(file.read_at(header.end, file_size - header.end), codec, &in_block);
                cut = text_rows(tail, true);
            }
            replaced += in_block;
            text = header.text + cut;
            Py_ssize_t n = 0, header_n = 0;
            const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
            if (!p || !PyUnicode_AsUTF8AndSize(header.text.ptr(), &header_n)) throw nb::python_error();
            sample = std::make_shared<const std::string>(p, (size_t)n);
            rows_at = (size_t)header_n;
            // the rows run to the end of the file: the lines before them are
            // the file's less their own
            breaks_before = [path = nb::borrow(file_name), codec = how.codec, file_size, sample, rows_at]() {
                int64_t all = lines_before_offsets(path, codec, {file_size})[0].lines;
                return all - scan::count_breaks(sample->data() + rows_at, sample->size() - rows_at);
            };
        }
    } catch (const scan::ArithmeticFault &) {
        raise_object(exception_object());
    }
    try {
        if (!df.is_valid()) df = parse_text(text, same_file, same_size, rows, nullptr, &values, true, &first_row);
    } catch (nb::python_error &e) {
        if (!e.matches(kit::import_attr("pandas.errors", "ParserError")) || !breaks_before) throw;
        // The parser counts the lines of the text read; the message names the file's.
        nb::object message = nb::str(e.value());
        // the rows' lines in the text, past the header's, on the file's lines before them
        auto editor_line = editor_lines_of(sample);
        int64_t shift = breaks_before() - editor_line(1) + 1;
        nb::object renumber = nb::cpp_function([shift, editor_line](nb::handle match) {
            long long line = nb::cast<long long>(nb::int_(match.attr("group")(1)));
            return nb::str("line {}").format(line > 1 ? editor_line(line - 1) + shift : line);
        });
        nb::object told = kit::import("re").attr("sub")("line ([0-9]+)", renumber, message);
        kit::raise(kit::import_attr("pandas.errors", "ParserError").ptr(), told);
    }
    if (first_row.unnumbered > 0) {
        // the rows read begin at a line's start: the first is the line after those before it
        if (breaks_before) first_row = SkipNotes{{1 + breaks_before()}};
        record_skips(self, file_name, first_row);
    }
    if (file_bytes) {
        values.lines = [file_bytes, rows_at, breaks_before, n = row_count(df)] {
            return sampled_lines(
                file_bytes(), {rows_at}, [breaks_before] { return std::vector<int64_t>{1 + breaks_before()}; }, n)();
        };
    } else if (breaks_before) {
        values.lines = sampled_lines(
            sample, {rows_at}, [breaks_before] { return std::vector<int64_t>{1 + breaks_before()}; }, row_count(df));
    }
    if (row_count(df) > n_samples) {
        df = df.attr("tail")(n_samples).attr("reset_index")("drop"_a = true);
        last_rows(values, n_samples);
    }
    tell_replaced(self, file_name, encoding, df, replaced, values.lines);
    remember_values(self, file_name, df, values);
    return df;
}

namespace {

// Main road of the random sampler: the chunk plan, the chunks' complete lines
// and the draw. Any failure is the caller's cue for the fallback road.
nb::object random_main_road(nb::handle self, nb::handle file_name, nb::handle encoding, int64_t n_samples,
                            nb::object &estimate, bool &read_whole, bool may_plan_again = true) {
    try {
        ask_statistics(self, file_name, encoding, estimate);
        int64_t rows = settle_estimate(estimate);
        nb::object text;
        int64_t replaced = 0;  // byte sequences read as U+FFFD
        InFile file(file_name);
        const CodecKind &kind = codec_kind(encoding);
        bool misses = false;  // the chunks leave bytes of the file unread
        // For the rows' lines: the text parsed as bytes, where the header
        // ends and each chunk's rows begin in it, the file's lines there.
        std::shared_ptr<const std::string> sample;
        size_t rows_at = 0;
        std::vector<size_t> starts;
        std::vector<int64_t> offsets;
        std::function<std::vector<int64_t>()> first_lines;
        nb::object same_file;  // the file, where the text is all of it byte for byte
        int64_t same_size = -1;
        SkipNotes skipped;
        ValueNotes values;
        nb::object df;
        // One chunk of all of a UTF-8 file whose header is its first line and
        // whose last line ends in a break (a chunk takes no line without
        // one): the sample is the whole file (parse_whole_file), its bytes
        // read where the rows' lines are asked.
        std::function<std::shared_ptr<const std::string>()> file_bytes;
        if (kind.fast && kind.codec != scan::Codec::SingleByte) {
            int err = 0;
            int64_t file_size = file.size_nogil(&err);
            std::string head, last;
            int64_t head_end = 0;
            scan::RandomPlan plan{};
            if (!err && file_size > 0) plan = scan::plan_random(rows, file_size, n_samples);
            if (!err && file_size > 0 && plan.chunks == 1 &&
                (plan.bytes_to_read_per_chunk < 0 || plan.bytes_to_read_per_chunk >= file_size)) {
                nb::gil_scoped_release nogil;
                err = read_header_nogil(file, head, true, &head_end);
                if (!err) err = file.read_at_nogil(last, file_size - 1, 1);
            }
            if (!err && !head.empty() && (int64_t)head.size() == head_end && (last == "\n" || last == "\r")) {
                df = parse_whole_file(file_name, file_size, rows, &skipped, values);
                if (df.is_valid()) {
                    nb::object path = nb::borrow(file_name);
                    rows_at = (size_t)head_end;
                    starts = {rows_at};
                    first_lines = [path, head_end] {
                        return std::vector<int64_t>{1 + lines_before_offsets(path, nb::none(), {head_end})[0].lines};
                    };
                    file_bytes = [path, file_size] {
                        return std::make_shared<const std::string>(InFile(path).read_at(0, file_size));
                    };
                }
            }
        }
        if (df.is_valid()) {
        } else if (kind.fast) {
            int err = 0;
            int64_t file_size = file.size_nogil(&err);
            if (err) file.raise_error(err);
            scan::RandomPlan plan = scan::plan_random(rows, file_size, n_samples);
            misses = (double)plan.chunks * (double)plan.bytes_to_read_per_chunk < (double)file_size;
            bool drop_mark = kind.codec != scan::Codec::SingleByte;
            std::string buffer;
            int64_t header_end = 0;
            {
                nb::gil_scoped_release nogil;
                // The header is read whole, wherever the first chunk ends; the
                // chunks take the rows after it.
                err = read_header_nogil(file, buffer, drop_mark, &header_end);
                rows_at = buffer.size();
                std::string raw;
                for (int64_t index = 0; index < plan.chunks && !err; ++index) {
                    int64_t at = index * plan.bytes_per_chunk;
                    if (at > file_size) break;
                    int64_t chars = plan.bytes_to_read_per_chunk;
                    if (at + chars > file_size) chars = file_size - at;
                    // Most text takes about a byte a character: read that much
                    // first and more while the characters run short.
                    int64_t left = file_size - at;
                    int64_t want = chars < 0 ? left : std::min(left, chars + chars / 8 + 64);
                    raw.clear();
                    size_t piece_len = 0;
                    for (;;) {
                        err = file.read_at_nogil(raw, at + (int64_t)raw.size(), want - (int64_t)raw.size());
                        if (err) break;
                        bool at_eof = at + (int64_t)raw.size() >= file_size;
                        int64_t counted = 0;
                        piece_len = scan::prefix_bytes(raw.data(), raw.size(), chars, kind.codec, at_eof, &counted);
                        if (counted >= chars || at_eof || (int64_t)raw.size() < want) break;
                        // A character takes at most 4 bytes; one more tells "\r" from "\r\n".
                        want = std::min(left, (int64_t)raw.size() + (chars - counted) * 4 + 1);
                    }
                    if (err) break;
                    // a chunk that begins within the header takes the rows after it
                    size_t skip = at < header_end ? (size_t)(header_end - at) : 0;
                    if (skip >= piece_len) continue;
                    const char *piece = raw.data() + skip;
                    bool to_end = at + (int64_t)piece_len >= file_size;
                    scan::Piece records = scan::chunk_records(piece, piece_len - skip, at <= header_end, to_end);
                    if (records.end > records.begin) {
                        starts.push_back(buffer.size());
                        offsets.push_back(at + (int64_t)(skip + records.begin));
                        buffer.append(piece + records.begin, records.end - records.begin);
                    }
                }
            }
            if (err == kHeaderTooLong) raise_header_too_long(file_name);
            if (err) file.raise_error(err);
            text = decode(buffer, kind, &replaced);
            // the header from the file's start, then the chunks' rows one
            // after another to the file's end
            bool whole = (int64_t)rows_at == header_end;
            int64_t next = header_end;
            for (size_t k = 0; k < starts.size() && whole; ++k) {
                size_t end = k + 1 < starts.size() ? starts[k + 1] : buffer.size();
                whole = offsets[k] == next;
                next = offsets[k] + (int64_t)(end - starts[k]);
            }
            if (whole && next == file_size && text_is_bytes(text, buffer, kind, replaced)) {
                same_file = nb::borrow(file_name);
                same_size = file_size;
            }
            sample = std::make_shared<const std::string>(std::move(buffer));
            first_lines = [path = nb::borrow(file_name), offsets = std::move(offsets)] {
                std::vector<int64_t> lines;
                for (const LinesBefore &before : lines_before_offsets(path, nb::none(), offsets))
                    lines.push_back(1 + before.lines);
                return lines;
            };
        } else {
            // A chunk is read as text from its offset (on a code unit), its
            // characters counted as text mode counts them, but never past the
            // start of the next chunk, whatever its characters take.
            TextReading how = text_reading(file, encoding);
            int64_t file_size = file.size();
            scan::RandomPlan plan = scan::plan_random(rows, file_size, n_samples);
            misses = (double)plan.chunks * (double)plan.bytes_to_read_per_chunk < (double)file_size;
            std::string codec = nb::str(how.codec).c_str();
            TextHeader header = text_header(file, file_name, codec, &replaced);
            int64_t header_end = header.end;
            auto text_of = [&](int64_t from, int64_t to, int64_t *count) {
                return decode_counted(file.read_at(from, to - from), codec, count);
            };
            std::string buffer;
            std::vector<int64_t> skipped_breaks;
            std::vector<bool> leading_lf;
            for (int64_t index = 0; index < plan.chunks; ++index) {
                int64_t at = index * plan.bytes_per_chunk;
                if (at > file_size) break;
                int64_t chars = plan.bytes_to_read_per_chunk;
                if (at + chars > file_size) chars = file_size - at;
                int64_t base = how.start_of(at);
                int64_t next = index + 1 < plan.chunks ? how.start_of((index + 1) * plan.bytes_per_chunk) : file_size;
                // no character takes more than 8 bytes in a codec of this road
                int64_t end = std::min({file_size, next, base + chars * 8 + 8});
                nb::object chunk = text_of(base, end, &replaced);
                Py_ssize_t length = PyUnicode_GET_LENGTH(chunk.ptr());
                bool to_end = end == file_size && length <= chars;
                if (length > chars) chunk = substring(chunk, 0, (Py_ssize_t)chars);
                bool first = at <= header_end;
                if (at < header_end) {  // the header is taken whole above
                    // the header's own replacements are counted with it
                    int64_t in_header = 0;
                    Py_ssize_t header_chars = PyUnicode_GET_LENGTH(text_of(base, header_end, &in_header).ptr());
                    replaced -= in_header;
                    Py_ssize_t n = PyUnicode_GET_LENGTH(chunk.ptr());
                    if (header_chars >= n) continue;
                    chunk = substring(chunk, header_chars, n);
                }
                Py_ssize_t n = 0;
                const char *p = PyUnicode_AsUTF8AndSize(chunk.ptr(), &n);
                if (!p) throw nb::python_error();
                scan::Piece records = scan::chunk_records(p, (size_t)n, first, to_end);
                if (records.end > records.begin) {
                    // where the rows begin: the lines before the chunk's
                    // offset, then those of its text before them (the first
                    // chunk's rows begin after the header)
                    starts.push_back(buffer.size());
                    offsets.push_back(at < header_end ? header_end : base);
                    skipped_breaks.push_back(scan::count_breaks(p, records.begin));
                    leading_lf.push_back(at >= header_end && n > 0 && p[0] == '\n');
                    buffer.append(p + records.begin, records.end - records.begin);
                }
            }
            PyObject *rows_text = PyUnicode_DecodeUTF8(buffer.data(), (Py_ssize_t)buffer.size(), "strict");
            if (!rows_text) throw nb::python_error();
            text = header.text + nb::steal(rows_text);
            Py_ssize_t header_n = 0;
            const char *header_p = PyUnicode_AsUTF8AndSize(header.text.ptr(), &header_n);
            if (!header_p) throw nb::python_error();
            rows_at = (size_t)header_n;
            for (size_t &start : starts) start += rows_at;
            buffer.insert(0, header_p, (size_t)header_n);
            sample = std::make_shared<const std::string>(std::move(buffer));
            first_lines = [path = nb::borrow(file_name), codec = how.codec, offsets = std::move(offsets),
                           skipped_breaks = std::move(skipped_breaks), leading_lf = std::move(leading_lf)] {
                std::vector<LinesBefore> before = lines_before_offsets(path, codec, offsets);
                std::vector<int64_t> lines;
                for (size_t k = 0; k < before.size(); ++k)  // a "\r\n" cut at the offset is one break
                    lines.push_back(1 + before[k].lines + skipped_breaks[k] - (before[k].after_cr && leading_lf[k]));
                return lines;
            };
        }
        if (!df.is_valid()) df = parse_text(text, same_file, same_size, rows, &skipped, &values);
        // Rows longer than the chunks (a first row of millions of
        // separators): the chunks held none, the whole file is read.
        if (row_count(df) == 0 && misses) {
            read_whole = true;
            kit::raise(PyExc_ValueError, "the chunks hold no whole row of the file");
        }
        // An estimate from the file's line feeds counts each line break inside
        // a quoted field as a row. Where the chunks gave no more rows than
        // asked (nothing to draw from) and their rows hold such breaks, the
        // estimate is cut by the rows' share of the lines, and the chunks are
        // planned by it once more.
        if (may_plan_again && kind.fast && misses && sample && row_count(df) > 0 && row_count(df) <= n_samples) {
            int64_t lines = scan::count_breaks(sample->data() + rows_at, sample->size() - rows_at);
            double share = (double)row_count(df) / (double)std::max<int64_t>(lines, 1);
            int64_t measured = (int64_t)((double)rows * share);
            if (share < 0.9 && measured > 0) {
                estimate = nb::int_(measured);
                return random_main_road(self, file_name, encoding, n_samples, estimate, read_whole, false);
            }
        }
        record_skips(self, file_name, skipped);
        if (file_bytes) {
            values.lines = [file_bytes, starts, first_lines, n = row_count(df)] {
                return sampled_lines(file_bytes(), starts, first_lines, n)();
            };
        } else if (first_lines) {
            values.lines = sampled_lines(sample, starts, first_lines, row_count(df));
        }
        if (row_count(df) > n_samples) {
            nb::object picked = df.attr("sample")("n"_a = n_samples);
            pick_rows(values, picked.attr("index"));
            df = picked.attr("reset_index")("drop"_a = true);
        }
        tell_replaced(self, file_name, encoding, df, replaced, values.lines);
        remember_values(self, file_name, df, values);
        return df;
    } catch (const scan::ArithmeticFault &) {
        raise_object(exception_object());
    }
}

// The blank lines that pandas passes over before the header.
int64_t blank_lines_before_header(nb::handle file_name, nb::handle encoding) {
    InFile file(file_name);
    int64_t blank = 0;
    text_header(file, file_name, nb::str(text_reading(file, encoding).codec).c_str(), nullptr, &blank);
    return blank;
}

// The python parser's line numbers miss the rows skipped before a bad line,
// so with every_nth its notes carry no numbers; the fast parser's are right.
nb::object read_every_nth(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle every_nth) {
    SkipNotes notes;
    ValueNotes values;
    CsvText source{file_name, encoding};
    // no step reads every line, the fast parser first as for a whole read
    int64_t step = greater_than(every_nth, nb::int_(0)) ? as_i64(every_nth) : 1;
    // lines counted from the header, the first line that is not blank; the
    // blank lines before it are left to the parser (the fast one, skipping a
    // line of a lone carriage return, loses the line after it)
    int64_t header_line = blank_lines_before_header(file_name, encoding);
    auto take = [step, header_line](int64_t line) { return line < header_line || (line - header_line) % step == 0; };
    Unshift how;
    if (step > 1) how.read_line = take;
    nb::object df = read_unshifted(
        [&](nb::handle from, nb::kwargs extra, SkipNotes &n) {
            nb::kwargs options;
            // pandas asks once per line of the file whether to skip it: keep
            // lines 0, n, 2n, ... (a stream holds only the lines to keep)
            if (PyUnicode_Check(from.ptr()) && how.read_line)
                options["skiprows"] = nb::cpp_function([take](nb::handle line) {
                    long long i = PyLong_AsLongLong(line.ptr());
                    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
                    return !take(i);
                });
            options["encoding"] = encoding;
            options["encoding_errors"] = "replace";  // as the main road reads: decoding never fails
            options["on_bad_lines"] = "warn";
            put_over(options, extra);
            return fast_then_tolerant(from, n, [&](const char *engine, SkipNotes &engine_notes) {
                options["engine"] = engine;
                bool fast = engine[0] == 'c';
                return read_csv_one_kind(from, options, engine_notes, fast);
            });
        },
        source, notes, how, &values);
    record_skips(self, file_name, notes);
    values.lines = [path = nb::borrow(file_name), encoding = nb::borrow(encoding), take = how.read_line] {
        return record_lines(CsvText{path, encoding}, -1, take);
    };
    remember_values(self, file_name, df, values);
    return df;
}

}  // namespace

nb::object lf_load_random(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle samples,
                          nb::handle estimated_row_count) {
    int64_t n_samples = check_reader_arguments(file_name, encoding, samples, estimated_row_count);
    nb::object estimate = nb::borrow(estimated_row_count);
    bool read_whole = false;  // the chunks missed every row: each line is read
    try {
        return random_main_road(self, file_name, encoding, n_samples, estimate, read_whole);
    } catch (...) {
        nb::object exc = exception_object();
        // Interrupts and exits are not failures of the read.
        if (!PyObject_IsInstance(exc.ptr(), PyExc_Exception)) throw;
        {
            kit::HandledException handled(exc);
            log("warning", nb::str("Could not load ") + nb::str(file_name) + nb::str(" random"), true);
        }
    }
    if (estimate.is_none()) {
        log("warning", "estimated_row_count is None");
        estimate = nb::int_(1000);
    }
    if (read_whole) return read_every_nth(self, file_name, encoding, nb::int_(1));
    PyObject *ratio = PyNumber_TrueDivide(estimate.ptr(), samples.ptr());
    if (!ratio) throw nb::python_error();
    PyObject *every_nth = PyNumber_Long(ratio);
    Py_DECREF(ratio);
    if (!every_nth) throw nb::python_error();
    return read_every_nth(self, file_name, encoding, nb::steal(every_nth));
}

void define_sampling_helpers(nb::module_ &m) {
    // The random sampler's chunk plan, for checks of the planning step:
    // (chunks, rows_needed_per_chunk, bytes_to_read_per_chunk, bytes_per_chunk).
    m.def(
        "_plan_random_chunks",
        [](int64_t estimate, int64_t file_size, int64_t samples) {
            try {
                scan::RandomPlan p = scan::plan_random(estimate, file_size, samples);
                return nb::make_tuple(p.chunks, p.rows_needed_per_chunk, p.bytes_to_read_per_chunk, p.bytes_per_chunk);
            } catch (const scan::ArithmeticFault &) {
                raise_object(exception_object());
            }
        },
        "estimate"_a, "file_size"_a, "samples"_a);
}

}  // namespace kvt::host_file
