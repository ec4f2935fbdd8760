// Malformed lines: the CSV readers skip a line with more fields than the
// header, as they always have, and now say so. A read passes on_bad_lines
// "warn", which keeps exactly the rows "skip" keeps, and the parser's
// "Skipping line N" notes are caught instead of printed. The lines skipped by
// one load gather in LocalFile.skipped_lines; each read logs a warning.
//
// The notes travel as warnings, so they are caught with catch_warnings, which
// swaps the interpreter's warning state: other warnings of the read are
// passed on afterwards.
//
// When the first data row is longer than the header (a trailing separator is
// a common export artefact), pandas takes the leading columns as the row
// index and every value lands one column over; a later row with a trailing
// separator is skipped as malformed. So every read passes index_col false,
// which keeps the default row index and drops one trailing column that holds
// nothing. Where the parser still cut values off or skipped lines, the read
// is done again once its records are scanned: extra fields that are all
// empty are dropped, and a record with a real value past the header's fields
// is left out (the second read parses the text of the other records) and
// noted as any malformed line. The parser's own skiprows is not used for
// that: it misreads some lines, one that ends in a lone "\r", or one that
// begins with an empty field before a quoted line break. A clean file is
// read once.
//
// The header's width is known before the parse: the header and the first
// data row are scanned first. A first row wider than the header would make
// the parser build one column per field of it over every row, so such a text
// goes straight to the scanned read, which parses only the records' text cut
// to the header's fields. A text that ends inside a quoted field is refused:
// by the rules of CSV everything after the quote is one field, and the
// tolerant parser would read it as records.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "native/host_file/host_file.h"
#include "native/host_file/scan.h"
#include "kit/columns.h"
#include "kit/statements.h"
#include "kit/values.h"

namespace kvt::host_file {

namespace {

// The tolerant parser's note of a field it cut off at its size limit.
constexpr const char *kFieldLimit = "field larger than field limit";

// Takes the "Skipping line N: ..." notes of one warning; returns the note of
// a field cut off at the size limit ("N: field larger ..."), empty when there
// is none.
std::string take_notes(nb::handle text, SkipNotes &notes, bool numbered) {
    std::string s = nb::str(text).c_str();
    std::string cut_field;
    static const std::string marker = "Skipping line ";
    for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker, at + 1)) {
        size_t i = at + marker.size();
        long long n = 0;
        bool digits = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            n = n * 10 + (s[i++] - '0');
            digits = true;
        }
        if (numbered && digits)
            notes.lines.push_back(n);
        else
            ++notes.unnumbered;
        size_t end = s.find('\n', at);
        std::string note = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (cut_field.empty() && note.find(kFieldLimit) != std::string::npos) cut_field = note.substr(marker.size());
    }
    return cut_field;
}

[[noreturn]] void raise_parser_error(nb::handle message) {
    kit::raise(kit::import_attr("pandas.errors", "ParserError").ptr(), message);
}

// "The tolerant parser cannot read line 3: field larger than field limit (131072)"
constexpr const char *kCutFieldPrefix = "The tolerant parser cannot read line ";

nb::object plural(size_t n, const char *one, const char *many) {
    return nb::str(n == 1 ? one : many);
}

// self.<name> as a list, made when it is missing.
nb::list list_attr(nb::handle self, const char *name) {
    nb::object all = nb::getattr(self, name, nb::none());
    if (!PyList_Check(all.ptr())) {
        all = nb::list();
        nb::setattr(self, name, all);
    }
    return nb::borrow<nb::list>(all);
}

}  // namespace

nb::object reading_noting_skips(const std::function<nb::object()> &read, SkipNotes &notes, bool numbered) {
    nb::object warnings = kit::import("warnings");
    nb::object caught;
    nb::object df = kit::within(warnings.attr("catch_warnings")("record"_a = true), [&](nb::handle recorded) {
        caught = nb::borrow(recorded);
        warnings.attr("simplefilter")("always");
        return read();
    });
    nb::object parser_warning = kit::import_attr("pandas.errors", "ParserWarning");
    nb::object dtype_warning = kit::import_attr("pandas.errors", "DtypeWarning");
    std::string cut_field;
    for (nb::handle w : caught) {
        nb::object message = w.attr("message");
        bool parser_note = PyObject_IsSubclass(w.attr("category").ptr(), parser_warning.ptr()) == 1;
        nb::str text(message);
        // chunks of the fast parser read a column as different kinds: the
        // caller reads those columns again whole
        if (PyObject_IsSubclass(w.attr("category").ptr(), dtype_warning.ptr()) == 1)
            note_mixed_columns(message, notes);
        else if (parser_note && kit::truthy(text.attr("startswith")("Skipping line "))) {
            std::string cut = take_notes(message, notes, numbered);
            if (cut_field.empty()) cut_field = cut;
        } else if (parser_note && kit::truthy(text.attr("startswith")("Length of header or names does not match")))
            notes.cut = true;
        else
            warnings.attr("warn_explicit")(message, w.attr("category"), w.attr("filename"), w.attr("lineno"));
    }
    // The rest of that field would be read as records.
    if (!cut_field.empty()) raise_parser_error(nb::str((kCutFieldPrefix + cut_field).c_str()));
    return df;
}

namespace {

bool is_parser_error(const nb::python_error &e) { return e.matches(kit::import_attr("pandas.errors", "ParserError")); }

// A read with on_bad_lines "error" met a line with more fields than the header.
bool is_bad_line(const nb::python_error &e) {
    if (!is_parser_error(e)) return false;
    std::string text = nb::str(e.value()).c_str();
    return text.find("Expected ") != std::string::npos && text.find(" fields in line ") != std::string::npos;
}

// The fast parser's "EOF inside string", or a field the tolerant one cut off
// (noted, or, when told to stop at malformed lines, raised) or left open at
// the end of the text.
bool quote_trouble(const nb::python_error &e) {
    if (!is_parser_error(e)) return false;
    std::string text = nb::str(e.value()).c_str();
    return text.find("EOF inside string") != std::string::npos || text.rfind(kCutFieldPrefix, 0) == 0 ||
           text.find(kFieldLimit) != std::string::npos || text.find("unexpected end of data") != std::string::npos;
}

}  // namespace

nb::object fast_then_tolerant(nb::handle source, SkipNotes &notes,
                              const std::function<nb::object(const char *engine, SkipNotes &notes)> &read) {
    try {
        SkipNotes mine;
        nb::object df = read("c", mine);
        notes = std::move(mine);
        return df;
    } catch (nb::python_error &e) {
        // a malformed line met when asked to stop there: the other parser
        // would stop there too; and where memory ran out, the other (which
        // holds more of it) would fail as well, only later
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError) || quote_trouble(e) || is_bad_line(e))
            throw;
    }
    notes = SkipNotes();
    rewind(source);
    return read("python", notes);
}

// "line 3" or "lines 3, 5" (with the file's name before them when the
// entries name several files, or a file other than `load_path`, the folder
// loaded) for (path, line or None) entries; None when no line is known.
nb::object lines_listing(nb::handle entries, nb::handle load_path) {
    std::vector<nb::object> files;  // in order of first appearance
    // of each file, the lines listed at most and how many it has
    std::map<size_t, std::vector<nb::object>> lines;
    std::map<size_t, size_t> counts;
    size_t last = 0;
    for (nb::handle entry : entries) {
        // the pairs load_csv makes are read without an index object per item
        bool pair = PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2;
        nb::object path = pair ? nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0)) : nb::object(entry[0]);
        nb::object line = pair ? nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1)) : nb::object(entry[1]);
        // entries of one read share their path object: look at the last file first
        size_t k = last < files.size() && files[last].is(path) ? last : 0;
        while (k < files.size() && !files[k].is(path) && !files[k].equal(path)) ++k;
        if (k == files.size()) files.push_back(path);
        last = k;
        if (line.is_none()) continue;
        ++counts[k];
        if (lines[k].size() <= kLinesListed) lines[k].push_back(line);
    }
    nb::list parts;
    size_t listed = 0;
    bool cut = false;
    for (size_t k = 0; k < files.size(); ++k) {
        const auto &numbers = lines[k];
        if (numbers.empty()) continue;
        nb::list shown;
        for (const nb::object &n : numbers) {
            if (listed == kLinesListed) {
                cut = true;
                break;
            }
            shown.append(nb::str(n));
            ++listed;
        }
        if (nb::len(shown) == 0) break;
        nb::object part = plural(counts[k], "line ", "lines ") + nb::str(", ").attr("join")(shown);
        bool other = load_path.is_valid() && !load_path.is_none() && !files[k].equal(load_path);
        if (files.size() > 1 || other)
            part = nb::str(kit::import("os.path").attr("basename")(files[k])) + nb::str(": ") + part;
        parts.append(part);
        if (cut) break;
    }
    if (nb::len(parts) == 0) return nb::none();
    nb::object listing = nb::str("; ").attr("join")(parts);
    if (cut) listing = listing + nb::str(", …");
    return listing;
}

namespace {

// The text of `total` skipped lines, listed from `listed`: the entries, or
// the first ones of a single file's entries, enough for the listing.
nb::object skipped_text(size_t total, nb::handle listed, nb::handle load_path = nb::handle()) {
    if (total == 0) return nb::none();
    nb::object text = nb::str("{} malformed {} skipped").format(total, plural(total, "line", "lines"));
    nb::object listing = lines_listing(listed, load_path);
    if (listing.is_none()) return text;
    return text + nb::str(" (") + listing + nb::str(")");
}

}  // namespace

nb::object skipped_lines_text(nb::handle entries) { return skipped_text(nb::len(entries), entries); }

namespace {

// Keys of the instance dictionary: the list of pairs, and the parts of a
// load in progress not yet made into pairs.
nb::handle skipped_key() {
    static PyObject *key = PyUnicode_InternFromString("skipped_lines");
    return key;
}
nb::handle parts_key() {
    static PyObject *key = PyUnicode_InternFromString("_skipped_parts");
    return key;
}

// Sets out[at, at + n_lines + unnumbered) to the pairs (path, line) of the
// lines given, then (path, None) for those without a number.
void fill_pairs(PyObject *out, size_t at, nb::handle path, const long long *lines, size_t n_lines,
                long long unnumbered) {
    // a pair of a plain text and a number or None holds nothing a cycle
    // could pass through: the collector need not follow it (it would come
    // to the same finding on its first pass)
    bool acyclic = PyUnicode_CheckExact(path.ptr());
    auto pair = [&](PyObject *line) {
        if (!line) throw nb::python_error();
        PyObject *t = PyTuple_New(2);
        if (!t) {
            Py_DECREF(line);
            throw nb::python_error();
        }
        PyTuple_SET_ITEM(t, 0, Py_NewRef(path.ptr()));
        PyTuple_SET_ITEM(t, 1, line);
        if (acyclic) PyObject_GC_UnTrack(t);
        PyList_SET_ITEM(out, (Py_ssize_t)at++, t);
    };
    for (size_t i = 0; i < n_lines; ++i) pair(PyLong_FromLongLong(lines[i]));
    for (long long i = 0; i < unnumbered; ++i) pair(Py_NewRef(Py_None));
}

nb::list new_list(size_t n) {
    nb::list out = nb::steal<nb::list>(PyList_New((Py_ssize_t)n));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

// Hundreds of thousands of pairs would set off collections that walk every object.
struct NoCollections {
    int was_enabled = PyGC_Disable();
    ~NoCollections() {
        if (was_enabled) PyGC_Enable();
    }
};

// A part held for skipped_lines: (path, the numbered lines as int64 bytes,
// the count of lines without a number).
struct HeldPart {
    nb::handle path;
    const long long *lines;
    size_t n_lines;
    long long unnumbered;
};

HeldPart held_part(nb::handle part) {
    if (!PyTuple_CheckExact(part.ptr()) || PyTuple_GET_SIZE(part.ptr()) != 3 ||
        !PyBytes_CheckExact(PyTuple_GET_ITEM(part.ptr(), 1)))
        kit::raise(PyExc_TypeError, nb::str("skipped lines held in an unknown form"));
    PyObject *lines = PyTuple_GET_ITEM(part.ptr(), 1);
    long long unnumbered = PyLong_AsLongLong(PyTuple_GET_ITEM(part.ptr(), 2));
    if (unnumbered == -1 && PyErr_Occurred()) throw nb::python_error();
    return {PyTuple_GET_ITEM(part.ptr(), 0), reinterpret_cast<const long long *>(PyBytes_AS_STRING(lines)),
            (size_t)PyBytes_GET_SIZE(lines) / sizeof(long long), unnumbered};
}

// The instance dictionary's entry under `key`, borrowed; null when missing.
PyObject *dict_entry(nb::handle self, nb::handle key) {
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return nullptr;
    return PyDict_GetItemWithError(*dict, key.ptr());
}

// The held parts of a load in progress whose pairs are not made yet: a
// list, or null.
PyObject *held_parts(nb::handle self) {
    if (dict_entry(self, skipped_key())) return nullptr;  // the pairs are made (or set by the caller)
    PyObject *parts = dict_entry(self, parts_key());
    if (!parts && PyErr_Occurred()) throw nb::python_error();
    return parts && PyList_CheckExact(parts) ? parts : nullptr;
}

}  // namespace

void record_skips(nb::handle self, nb::handle file_path, const SkipNotes &notes) {
    if (notes.lines.empty() && notes.unnumbered == 0) return;
    size_t total = notes.lines.size() + (size_t)notes.unnumbered;
    // one file's numbered lines come first: those past the ones listed
    // change nothing but the total
    size_t listed_lines = std::min(notes.lines.size(), kLinesListed + 1);
    nb::list listed = new_list(listed_lines);
    fill_pairs(listed.ptr(), 0, file_path, notes.lines.data(), listed_lines, 0);
    log("warning", skipped_text(total, listed) + nb::str(" reading ") + nb::str(file_path));
    if (!self.is_valid() || self.is_none()) return;
    if (PyObject *parts = held_parts(self)) {
        nb::bytes lines(reinterpret_cast<const char *>(notes.lines.data()), notes.lines.size() * sizeof(long long));
        if (PyList_Append(parts, nb::make_tuple(file_path, lines, notes.unnumbered).ptr()) != 0)
            throw nb::python_error();
        return;
    }
    nb::list mine = new_list(total);
    {
        NoCollections paused;
        fill_pairs(mine.ptr(), 0, file_path, notes.lines.data(), notes.lines.size(), notes.unnumbered);
    }
    list_attr(self, "skipped_lines").extend(mine);
}

void hold_skips(nb::handle self) {
    if (PyObject_DelAttr(self.ptr(), skipped_key().ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    nb::setattr(self, parts_key(), nb::list());
}

nb::object lf_skipped_lines(nb::handle self) {
    PyObject *parts = held_parts(self);
    if (!parts) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'skipped_lines'",
                     Py_TYPE(self.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::object keep = nb::borrow(parts);
    size_t total = 0;
    for (nb::handle part : nb::borrow<nb::list>(keep)) {
        HeldPart p = held_part(part);
        total += p.n_lines + (size_t)p.unnumbered;
    }
    nb::list all = new_list(total);
    {
        NoCollections paused;
        size_t at = 0;
        for (nb::handle part : nb::borrow<nb::list>(keep)) {
            HeldPart p = held_part(part);
            fill_pairs(all.ptr(), at, p.path, p.lines, p.n_lines, p.unnumbered);
            at += p.n_lines + (size_t)p.unnumbered;
        }
    }
    if (PyObject_DelAttr(self.ptr(), parts_key().ptr()) != 0) throw nb::python_error();
    return all;
}

namespace {

// The bytes scanned per read of a file; the first read is small, since the
// scan before each parse needs only the header and the first row.
constexpr int64_t kScanBlock = int64_t(1) << 20;
constexpr int64_t kFirstScanBlock = int64_t(64) << 10;

}  // namespace

bool scanned_as_bytes(nb::handle encoding) {
    std::string name = nb::str(kit::import("codecs").attr("lookup")(encoding).attr("name")).c_str();
    return name == "utf-8" || name == "utf-8-sig" || name == "ascii";
}

namespace {

// Feeds the bytes of a file to the scan, block by block, until the scan is
// done, the file ends or `stop` is set; an errno value, 0 on success. Runs
// without the GIL.
int feed_bytes(scan::LongRows &rows, const InFile &file, const std::atomic<bool> *stop = nullptr) {
    std::string block;
    for (int64_t at = 0, size = kFirstScanBlock; !rows.done(); at += size, size = kScanBlock) {
        if (stop && stop->load(std::memory_order_relaxed)) return 0;
        block.clear();
        int err = file.read_at_nogil(block, at, size);
        if (err || block.empty()) return err;
        rows.feed(block.data(), block.size());
    }
    return 0;
}

// Feeds a file to the scan: UTF-8 and ASCII as they are, with the GIL
// released; any other encoding decoded by the interpreter and fed as UTF-8.
void scan_file(scan::LongRows &rows, nb::handle path, nb::handle encoding) {
    if (scanned_as_bytes(encoding)) {
        InFile file(path);
        int err = 0;
        {
            nb::gil_scoped_release nogil;
            err = feed_bytes(rows, file);
        }
        if (err) file.raise_error(err);
        return;
    }
    nb::object stream = kit::import("io").attr("open")(path, "r", "encoding"_a = encoding, "errors"_a = "replace",
                                                       "newline"_a = "");
    kit::within(stream, [&](nb::handle) {
        for (int64_t size = kFirstScanBlock; !rows.done(); size = kScanBlock) {
            nb::object block = stream.attr("read")(size);
            Py_ssize_t n = 0;
            const char *p = PyUnicode_AsUTF8AndSize(block.ptr(), &n);
            if (!p) throw nb::python_error();
            if (n == 0) break;
            rows.feed(p, (size_t)n);
        }
        return nb::none();
    });
}

void scan_records(scan::LongRows &rows, const CsvText &source) {
    if (source.text.is_valid()) {
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(source.text.ptr(), &n);
        if (!p) throw nb::python_error();
        nb::gil_scoped_release nogil;
        rows.feed(p, (size_t)n);
    } else {
        scan_file(rows, source.path, source.encoding);
    }
    rows.finish();
}

// The scan of a file's records that notes their cells, run on a thread of
// its own while the parser reads the same file: the bytes come from the page
// cache again, the work from another core. Only a UTF-8 or ASCII file is
// scanned so (the scan never takes the GIL); for another source, or when
// the thread cannot start, nothing runs and finish() says false.
class ScanBeside {
  public:
    ScanBeside(scan::LongRows &rows, const CsvText &source) : rows_(rows) {
        if (source.text.is_valid() || !scanned_as_bytes(source.encoding)) return;
        if (!kit::threads_may_start(1)) return;
        file_.emplace(source.path);
        try {
            worker_ = std::thread([this] {
                kit::ready_for_throws();
                try {
                    err_ = feed_bytes(rows_, *file_, &stop_);
                    if (!err_ && !stop_.load()) rows_.finish();
                } catch (...) {
                    // out of memory: finish() says so, and the scan after the read raises it
                    err_ = ENOMEM;
                }
            });
        } catch (const std::system_error &) {
            // no thread to spare: the notes are scanned after the read
        }
    }
    ScanBeside(const ScanBeside &) = delete;
    ScanBeside &operator=(const ScanBeside &) = delete;
    ~ScanBeside() {
        stop_.store(true);
        wait();
    }
    // Waits for the scan; whether it read the whole text.
    bool finish() {
        if (!worker_.joinable()) return false;
        wait();
        return err_ == 0;
    }

  private:
    void wait() {
        if (!worker_.joinable()) return;
        nb::gil_scoped_release nogil;
        worker_.join();
    }
    scan::LongRows &rows_;
    std::optional<InFile> file_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    int err_ = 0;
};

// Reads the bytes [begin, end) of a file block by block into a buffer of
// its own, handing each block to `take` (its bytes, and the first `extra`
// bytes after it where the range holds them) until it says stop; an errno
// value, 0 on success. Runs without the GIL.
int read_range(const InFile &file, int64_t begin, int64_t end, int64_t extra,
               const std::function<bool(const char *, size_t, size_t)> &take) {
    std::unique_ptr<char[]> block(new char[(size_t)(kScanBlock + extra)]);
    for (int64_t at = begin; at < end; at += kScanBlock) {
        int64_t got = 0;
        int err = file.read_at_nogil(block.get(), at, std::min(kScanBlock + extra, end - at), &got);
        if (err || got == 0) return err;
        if (!take(block.get(), (size_t)std::min(kScanBlock, got), (size_t)got)) return 0;
    }
    return 0;
}

// Feeds the bytes [begin, end) of a file to the scan, block by block; an
// errno value, 0 on success. Runs without the GIL.
int feed_range(scan::LongRows &rows, const InFile &file, int64_t begin, int64_t end) {
    return read_range(file, begin, end, 0, [&](const char *p, size_t n, size_t) {
        rows.feed(p, n);
        return true;
    });
}

// Bytes below which a file's records are read in one part.
constexpr int64_t kPartBytes = int64_t(8) << 20;

// Where the parts of a file read on threads of their own begin (one part per
// core the process may use, of kPartBytes at least), and its end: each part
// after the first past the first line feed from its share of the file on.
std::vector<int64_t> part_bounds(const InFile &file) {
    int64_t size = file.size();
    int64_t parts = std::min<int64_t>((int64_t)kit::data_threads(), size / kPartBytes);
    std::vector<int64_t> bounds{0};
    for (int64_t k = 1; k < parts; ++k) {
        int64_t at = std::max(size * k / parts, bounds.back() + 1);
        std::string block = file.read_at(at, kFirstScanBlock);
        const void *lf = std::memchr(block.data(), '\n', block.size());
        if (!lf) continue;
        int64_t start = at + (static_cast<const char *>(lf) - block.data()) + 1;
        if (start < size) bounds.push_back(start);
    }
    bounds.push_back(size);
    return bounds;
}


// The records of a UTF-8 or ASCII file scanned after the parser's read, in
// parts on threads of their own (while the parser reads, every core is left
// to it). The parts begin after line breaks, which end records where no
// quoted field began: a file in which one did is not scanned so. `rows` is a
// scan that notes cells and has read nothing, of a header of `header_fields`
// fields; parts beyond the first are made like it. False (rows left
// part-read) where the file is not scanned so.
bool scan_in_parts(scan::LongRows &rows, const CsvText &source, int64_t header_fields,
                   const std::vector<std::string> &words) {
    if (source.text.is_valid() || !scanned_as_bytes(source.encoding) || header_fields < 1) return false;
    InFile file(source.path);
    std::vector<int64_t> starts = part_bounds(file);
    size_t n = starts.size() - 1;
    if (n < 2) return false;
    std::vector<std::unique_ptr<scan::LongRows>> more;
    for (size_t k = 1; k < n; ++k) {
        more.push_back(std::make_unique<scan::LongRows>(-1, nullptr, false));
        more.back()->note_cells(words);
        more.back()->resume_after(header_fields);
    }
    auto part = [&](size_t k) -> scan::LongRows & { return k == 0 ? rows : *more[k - 1]; };
    std::vector<int> errors(n, 0);
    bool started = run_parts(n, [&](size_t k) {
        try {
            errors[k] = feed_range(part(k), file, starts[k], starts[k + 1]);
            if (k + 1 == n && !errors[k]) part(k).finish();
        } catch (...) {
            errors[k] = ENOMEM;
        }
    });
    if (!started) return false;  // no thread to spare: the file is scanned in one part
    for (size_t k = 0; k < n; ++k)
        if (errors[k] || part(k).met_quote()) return false;
    for (size_t k = 1; k < n; ++k) rows.append(part(k));
    return true;
}

// Whether the records of a read's source may hold a field that a scan
// noting cells notes as a number with leading zeros (see scan::ZeroLook):
// a UTF-8 or ASCII file looked at in parts on threads of their own, a text
// as it is; true for a file in another encoding, which is not looked at.
bool may_hold_zero_leads(const CsvText &source) {
    if (source.text.is_valid()) {
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(source.text.ptr(), &n);
        if (!p) throw nb::python_error();
        nb::gil_scoped_release nogil;
        scan::ZeroLook look;
        look.feed(p, (size_t)n, (size_t)n);
        return look.found();
    }
    if (!scanned_as_bytes(source.encoding)) return true;
    InFile file(source.path);
    std::vector<int64_t> bounds = part_bounds(file);
    size_t n = bounds.size() - 1;
    std::atomic<bool> found{false};
    std::vector<int> errors(n, 0);
    bool ran = run_parts(n, [&](size_t k) {
        scan::ZeroLook look;
        // the byte after a block tells whether a "0" at its end is before a digit
        errors[k] = read_range(file, bounds[k], bounds[k + 1], 64, [&](const char *p, size_t m, size_t avail) {
            look.feed(p, m, avail);
            if (look.found()) found.store(true, std::memory_order_relaxed);
            return !found.load(std::memory_order_relaxed);
        });
    });
    // a part not read is taken to hold one: the scan meets what stopped it
    if (!ran) return true;
    for (int err : errors)
        if (err) return true;
    return found.load();
}

}  // namespace

bool run_parts(size_t n, const std::function<void(size_t)> &work) {
    nb::gil_scoped_release nogil;
    return kit::on_threads(n, work, /*all_or_none=*/true);
}

namespace {

// pandas' own missing-value words (not the empty text), which it reads as blank.
const std::vector<std::string> &missing_words() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> out;
        for (nb::handle word : kit::import_attr("pandas._libs.parsers", "STR_NA_VALUES"))
            if (nb::len(word) > 0) out.emplace_back(nb::str(word).c_str());
        std::sort(out.begin(), out.end());
        return out;
    }();
    return words;
}

[[noreturn]] void raise_open_quote(const scan::LongRows &rows, const Unshift &how) {
    if (how.numbered || how.name_open_quote)
        raise_parser_error(nb::str("The quote opened on line {} is never closed: the file ends inside a quoted field")
                               .format(rows.open_quote_line()));
    raise_parser_error(nb::str("A quote in the rows read is never closed: the file ends inside a quoted field"));
}

// The columns whose header pandas renamed: a repeated name gets ".1", ".2",
// ... A blank name, which pandas calls "Unnamed: N", is no rename.
nb::list renamed_headers(const std::vector<std::string> &names, nb::handle df) {
    nb::list renamed;
    nb::object index = df.attr("columns");
    // The labels' bytes where Arrow keeps them: a name written as its label's
    // UTF-8 is no rename. The others are told by the labels themselves.
    std::vector<std::optional<std::string_view>> bytes;
    std::vector<kit::ArrowTexts> chunks;
    if (kit::arrow_chunks(index, &chunks))
        for (const kit::ArrowTexts &c : chunks)
            for (size_t i = 0; i < c.length; ++i)
                bytes.push_back(c.valid(i) ? std::optional(std::string_view(c.text(i), c.size(i))) : std::nullopt);
    nb::object columns;  // an index looked up by position costs per call: its list, made when asked
    size_t labels = nb::len(index), n = std::min(names.size(), labels);
    bool by_bytes = bytes.size() == labels;
    for (size_t i = 0; i < n; ++i) {
        if (names[i].empty()) continue;
        if (by_bytes && bytes[i] && *bytes[i] == names[i]) continue;
        if (!columns.is_valid()) columns = index.attr("tolist")();
        PyObject *raw = PyUnicode_DecodeUTF8(names[i].data(), (Py_ssize_t)names[i].size(), "replace");
        if (!raw) throw nb::python_error();
        nb::object name = nb::steal(raw);
        nb::object column = columns[nb::int_(i)];
        if (!column.equal(name)) renamed.append(nb::make_tuple(name, column));
    }
    return renamed;
}

// The columns at which a number written with leading zeros lost them: the
// columns of numbers, and of those that hold such a field, the columns of
// exact whole numbers or decimals held as objects (ids past int64).
std::vector<Py_ssize_t> zero_columns(nb::handle df, const scan::GrowingArray<scan::LongRows::CellNote> &zeros) {
    std::vector<Py_ssize_t> out = number_columns(df);
    std::vector<uint8_t> noted;
    for (const auto &note : zeros) {
        if ((size_t)note.column >= noted.size()) noted.resize((size_t)note.column + 1, 0);
        noted[(size_t)note.column] = 1;
    }
    nb::object infer = kit::import_attr("pandas.api.types", "infer_dtype");
    Py_ssize_t i = 0;
    for (nb::handle dtype : kit::column_dtypes(df)) {
        if ((size_t)i < noted.size() && noted[(size_t)i] && numpy_kind(dtype) == 'O') {
            nb::object kind = infer(kit::column_values(df, i), "skipna"_a = true);
            if (kit::text_is(kind, "integer") || kit::text_is(kind, "decimal")) out.push_back(i);
        }
        ++i;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The columns of ValueNotes.cells as they are noted (see cells_frame).
struct CellColumns {
    nb::list labels, columns;

    // Truth values (rows x the columns at `at`, the array `flags` of them row
    // by row) under the columns (kind, name).
    void add(nb::handle df, const char *kind, const std::vector<Py_ssize_t> &at, nb::handle flags) {
        nb::list names = nb::borrow<nb::list>(df.attr("columns").attr("tolist")());
        nb::object array = flags.attr("reshape")(nb::make_tuple(nb::len(df), at.size()));
        nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
        for (size_t k = 0; k < at.size(); ++k) {
            labels.append(nb::make_tuple(kind, names[at[k]]));
            columns.append(array[nb::make_tuple(all_rows, k)]);
        }
    }
    void add(nb::object label, nb::object column) {
        labels.append(label);
        columns.append(column);
    }
    bool empty() const { return nb::len(labels) == 0; }
};


// A numpy array of n truth values, all false, and its data.
nb::object false_flags(size_t n, uint8_t **data) {
    nb::object flags = kit::new_array(n, "bool", reinterpret_cast<void **>(data));
    if (n) std::memset(*data, 0, n);
    return flags;
}

// The columns at `at` (ascending) that hold a noted field, as flags over
// the frame's rows (n_rows x the columns found), the columns found going to
// `found`; None when there are none.
nb::object flagged(const scan::GrowingArray<scan::LongRows::CellNote> &notes, const std::vector<Py_ssize_t> &at,
                   Py_ssize_t width, Py_ssize_t n_rows, std::vector<Py_ssize_t> &found,
                   const std::function<void(const scan::LongRows::CellNote &)> &each = {}) {
    std::vector<Py_ssize_t> slot((size_t)width, -1);
    for (const auto &note : notes) {
        if (note.column >= width || !std::binary_search(at.begin(), at.end(), (Py_ssize_t)note.column)) continue;
        slot[(size_t)note.column] = 0;
    }
    for (Py_ssize_t j = 0; j < width; ++j)
        if (slot[(size_t)j] == 0) {
            slot[(size_t)j] = (Py_ssize_t)found.size();
            found.push_back(j);
        }
    if (found.empty()) return nb::none();
    uint8_t *flags;
    nb::object array = false_flags((size_t)n_rows * found.size(), &flags);
    for (const auto &note : notes) {
        if (note.column >= width || slot[(size_t)note.column] < 0) continue;
        flags[(size_t)note.row * found.size() + (size_t)slot[(size_t)note.column]] = 1;
        if (each) each(note);
    }
    return array;
}

// Cells read as blank from missing-value words (in the columns at `blanks`,
// those holding blanks), short rows padded and numbers read without their
// leading zeros, from a scan of the records the read took (rows in step with
// the frame's).
void note_cells(CellColumns &parts, nb::handle df, const scan::LongRows &rows, bool numbered,
                const std::vector<Py_ssize_t> &blanks) {
    Py_ssize_t n_rows = (Py_ssize_t)nb::len(df), width = (Py_ssize_t)nb::len(nb::object(df.attr("columns")));
    if (rows.kept() != n_rows) return;  // not the same rows: nothing to tell
    if (!rows.word_fields().empty()) {
        std::vector<Py_ssize_t> at;
        nb::object array = flagged(rows.word_fields(), blanks, width, n_rows, at);
        if (!array.is_none()) parts.add(df, "words", at, array);
    }
    nb::object line_column;
    double *lines = nullptr;
    auto line_of = [&](const scan::LongRows::CellNote &note) {
        if (!numbered) return;
        if (!lines) {
            line_column = kit::new_array((size_t)n_rows, "float64", reinterpret_cast<void **>(&lines));
            std::fill(lines, lines + n_rows, std::nan(""));
        }
        lines[note.row] = (double)rows.editor_line(note.line);
    };
    if (!rows.short_records().empty()) {
        int64_t least = width;
        for (const auto &note : rows.short_records()) least = std::min(least, note.column);
        std::vector<Py_ssize_t> at;
        for (Py_ssize_t j = least; j < width; ++j) at.push_back(j);
        uint8_t *flags;
        nb::object array = false_flags((size_t)n_rows * at.size(), &flags);
        for (const auto &note : rows.short_records()) {
            for (Py_ssize_t j = note.column; j < width; ++j) flags[(size_t)note.row * at.size() + (size_t)(j - least)] = 1;
            line_of(note);
        }
        if (!at.empty()) parts.add(df, "padded", at, array);
    }
    if (!rows.zero_fields().empty()) {
        std::vector<Py_ssize_t> at;
        nb::object array = flagged(rows.zero_fields(), zero_columns(df, rows.zero_fields()), width, n_rows, at, line_of);
        if (!array.is_none()) parts.add(df, "zeros", at, array);
    }
    if (lines && !parts.empty()) parts.add(nb::make_tuple("line", ""), line_column);
}

}  // namespace

nb::object read_again(const CsvRead &read, nb::handle source, nb::handle extra, nb::handle positions,
                      const char *dtype) {
    nb::kwargs again;
    put_over(again, extra);
    again["usecols"] = positions;
    again["dtype"] = dtype;
    rewind(source);
    SkipNotes ignored;
    return read(source, again, ignored);
}

namespace {

// The columns at `positions` read again as texts by the read that gave a
// frame: its source, its options and `extra` over them.
nb::object read_as_texts(const CsvRead &read, nb::handle source, nb::handle extra, nb::handle positions) {
    return read_again(read, source, extra, positions, "object");
}

// Whole numbers past 2**53 that the parser read into a float64 column beside
// decimals, rounded ("9007199254740993" as 9007199254740992.0): the cells so
// changed, from the column's texts read again, added to `parts` where there are any.
void rounded_cells(CellColumns &parts, const CsvRead &read, nb::handle source, nb::handle extra, nb::handle df,
                   const std::vector<FloatLook> &floats) {
    std::vector<Py_ssize_t> at;
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    for (size_t i = 0; i < floats.size(); ++i)
        if (floats[i].past) at.push_back((Py_ssize_t)i);
    if (at.empty()) return;
    nb::list positions;
    for (Py_ssize_t j : at) positions.append(nb::int_(j));
    nb::object texts = read_as_texts(read, source, extra, positions);
    size_t n = nb::len(df);
    if (nb::len(texts) != n) return;  // not the same rows: nothing to tell
    uint8_t *flags;
    nb::object array = false_flags(n * at.size(), &flags);
    bool any = false;
    nb::object py_int = kit::import("builtins").attr("int");
    for (size_t k = 0; k < at.size(); ++k) {
        nb::list words = nb::borrow<nb::list>(texts.attr("iloc")[nb::make_tuple(all_rows, (Py_ssize_t)k)].attr("tolist")());
        nb::list read_as = nb::borrow<nb::list>(df.attr("iloc")[nb::make_tuple(all_rows, at[k])].attr("tolist")());
        for (size_t r = 0; r < n; ++r) {
            nb::handle word = words[r];
            if (!PyUnicode_Check(word.ptr())) continue;
            std::string_view t(PyUnicode_AsUTF8(word.ptr()));
            size_t from = !t.empty() && (t[0] == '-' || t[0] == '+');
            if (t.size() <= from + 15 || t.find_first_not_of("0123456789", from) != std::string_view::npos) continue;
            double x = nb::cast<double>(read_as[r]);
            if (std::isnan(x) || py_int(word).equal(py_int(nb::float_(x)))) continue;
            flags[r * at.size() + k] = 1;
            any = true;
        }
    }
    if (any) parts.add(df, "rounded", at, array);
}

// `scanned`: a scan of the read's records that noted their cells (the read
// of scanned records), or none, when the source is scanned here if it may
// hold what is noted.
void note_values(ValueNotes *values, const CsvRead &read, nb::handle source, const CsvText &origin, nb::handle extra,
                 nb::handle df, const std::vector<std::string> &names, const Unshift &how,
                 const scan::LongRows *scanned) {
    if (!values) return;
    values->renamed = renamed_headers(names, df);
    std::vector<Py_ssize_t> blanks;
    std::vector<FloatLook> floats = look_at_float_columns(df);
    for (nb::handle at : blank_columns(df, floats)) blanks.push_back(nb::cast<Py_ssize_t>(at));
    CellColumns parts;
    // words and padding leave blanks, dropped zeros numbers
    std::optional<scan::LongRows> own;
    bool whole = how.keep_limit < 0 && !how.read_line;
    // Of a whole text whose frame holds no blank, only the numbers read
    // without their leading zeros are left to note: a look at its bytes
    // tells far sooner than the scan that it writes none.
    bool zeros_only = blanks.empty() && whole;
    if (!scanned && nb::len(df) > 0 &&
        (!blanks.empty() || !number_columns(df).empty() || opens_with_exact_number(df)) &&
        (!zeros_only || (how.zero_leads ? *how.zero_leads : may_hold_zero_leads(origin)))) {
        own.emplace(how.keep_limit, how.read_line, false);
        own->note_cells(missing_words());
        if (!whole || !scan_in_parts(*own, origin, (int64_t)names.size(), missing_words())) {
            own.emplace(how.keep_limit, how.read_line, false);
            own->note_cells(missing_words());
            scan_records(*own, origin);
        }
        scanned = &*own;
    }
    if (scanned) note_cells(parts, df, *scanned, how.numbered, blanks);
    rounded_cells(parts, read, source, extra, df, floats);
    if (parts.empty()) return;
    values->cells = nb::make_tuple(parts.labels, parts.columns, df.attr("index"));
}

}  // namespace

void put_over(nb::kwargs &options, nb::handle extra) {
    if (PyDict_Update(options.ptr(), extra.ptr()) < 0) throw nb::python_error();
}

void rewind(nb::handle source) {
    if (!PyUnicode_Check(source.ptr())) source.attr("seek")(0);
}

namespace {

// The frame with its integer columns in their exact kind (see
// kit::exact_integers), the columns that need it read again as texts, long
// ids with blanks first as integers (ids_as_ints).
// `long_texts`: the columns the read's bytes may write a long number in (see
// NumeralLook), where they were looked at; `look` the look itself, which may
// have found no long run at all.
nb::object exact_columns(nb::handle df, const CsvRead &read, nb::handle source, nb::handle extra,
                         const std::vector<char> *long_texts = nullptr, const NumeralLook *look = nullptr) {
    bool no_long_run = long_texts && look && look->told() && !look->told()->long_numeral;
    nb::object ints = ids_as_ints(df, [&](nb::handle positions) { return read_as_ints(read, source, extra, positions); });
    return kit::exact_integers(
        ints, [&](nb::handle positions) { return read_as_texts(read, source, extra, positions); }, long_texts,
        no_long_run);
}

}  // namespace

namespace {

// Files up to this size are scanned before their first read when that may
// spare the read.
constexpr int64_t kScanFirstSize = int64_t(1) << 20;

// The bytes of a read's source when it is a small file of valid UTF-8 text,
// which the parser reads as the scan does (no decoding error of its own to
// meet first): read once, for every scan of it.
std::optional<std::string> small_utf8_file(const CsvText &source) {
    if (source.text.is_valid()) return std::nullopt;
    std::string name = nb::str(kit::import("codecs").attr("lookup")(source.encoding).attr("name")).c_str();
    if (name != "utf-8" && name != "utf-8-sig") return std::nullopt;
    std::string all;
    if (const std::string *held = held_file_bytes(source.path)) {
        all = *held;
    } else {
        InFile file(source.path);
        int64_t size = file.size();
        if (size > kScanFirstSize) return std::nullopt;
        all = file.read_at(0, size);
    }
    PyObject *decoded = PyUnicode_DecodeUTF8(all.data(), (Py_ssize_t)all.size(), "strict");
    if (!decoded) {
        PyErr_Clear();
        return std::nullopt;
    }
    Py_DECREF(decoded);
    return all;
}

// Whether pandas reads the file at `path` as the bytes it holds: a path
// whose ending names no compression (where one does, pandas would unpack
// its bytes first), nor a chained address ("::").
bool read_as_held(nb::handle path) {
    static const std::vector<std::string> endings = [] {
        std::vector<std::string> out;
        for (nb::handle ending : kit::import_attr("pandas.io.common", "extension_to_compression"))
            out.emplace_back(nb::str(ending).c_str());
        return out;
    }();
    if (!PyUnicode_Check(path.ptr())) return false;
    std::string name = nb::str(path.attr("lower")()).c_str();
    if (name.find("::") != std::string::npos) return false;
    for (const std::string &ending : endings)
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            return false;
    return true;
}

// Scans the records of a text held in memory.
void scan_bytes(scan::LongRows &rows, const std::string &text) {
    {
        nb::gil_scoped_release nogil;
        rows.feed(text.data(), text.size());
    }
    rows.finish();
}

}  // namespace

namespace {

// A text whose every data row holds one field more than its header, the row's
// name first (R's write.table and write.csv with row.names and no name for
// them): read as pandas reads it, the names as a column of their own, named
// as pandas' reset_index names its index. Invalid where the header's names
// repeat (they could not all be named).
nb::object read_row_names(const CsvRead &read, nb::handle source, const CsvText &origin, SkipNotes &notes,
                          const std::vector<std::string> &header, const Unshift &how, ValueNotes *values) {
    std::vector<std::string> sorted = header;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return nb::object();
    auto taken = [&](const std::string &name) { return std::binary_search(sorted.begin(), sorted.end(), name); };
    std::string first = taken("index") ? "level_0" : "index";
    for (int k = 1; taken(first); ++k) first = "index_" + std::to_string(k);
    nb::list names;
    names.append(nb::str(first.c_str()));
    for (const std::string &name : header) names.append(nb::str(name.c_str(), name.size()));
    nb::kwargs extra;
    extra["index_col"] = false;
    extra["header"] = 0;
    extra["names"] = names;
    rewind(source);
    SkipNotes own;
    nb::object df = read(source, extra, own);
    notes = own;
    df = exact_columns(df, read, source, extra);
    if (!values) return df;
    values->row_names = names[0];
    // the rows' cells noted as any file's, the names' field counted as a column
    scan::LongRows rows(how.keep_limit, how.read_line, false);
    rows.widen_header(1);
    rows.note_cells(missing_words());
    scan_records(rows, origin);
    std::vector<std::string> columns{first};
    columns.insert(columns.end(), header.begin(), header.end());
    note_values(values, read, source, origin, extra, df, columns, how, &rows);
    return df;
}

}  // namespace

nb::object read_unshifted(const CsvRead &read, const CsvText &source, SkipNotes &notes, const Unshift &how,
                          ValueNotes *values) {
    nb::handle first_source = source.text.is_valid() ? source.text : source.path;
    // a small file is read once (or not at all, when the samplers, the preview
    // or a refusing read take part of it)
    std::optional<std::string> small;
    if (!how.refuse && !how.read_line && how.keep_limit < 0) small = small_utf8_file(source);
    // and parsed from the bytes held: pandas' opening of a path (its handle,
    // the looks for compression and for threads) costs more than the parse
    // of a small file
    nb::object held;
    if (small && read_as_held(source.path)) {
        held = kit::import("io").attr("BytesIO")(nb::bytes(small->data(), small->size()));
        first_source = held;
    }
    scan::LongRows head(-1, how.read_line, false);
    head.stop_after_first_row();
    if (small)
        scan_bytes(head, *small);
    else
        scan_records(head, source);
    // A first row wider than the header is judged as every other row: with
    // index_col false pandas would drop its last field, and that of every
    // later row as wide, values and all, where a later row is skipped.
    bool wide_first = head.header_fields() >= 0 &&
                      (head.first_row_fields() > head.header_fields() || !head.refused().empty());

    SkipNotes first;
    nb::object df;
    std::optional<nb::python_error> failed;  // a parse error the scan may explain
    nb::kwargs no_index;
    no_index["index_col"] = false;
    // The first read stops at the first malformed line: pandas' notes of
    // skipped lines cost it time that grows with the square of their number,
    // and the scan names them all.
    nb::kwargs stop_at_bad;
    stop_at_bad["index_col"] = false;
    if (!how.refuse) stop_at_bad["on_bad_lines"] = "error";
    bool bad_line = false;
    // pandas' tolerant parser fails ("substring not found") on a marked text
    // whose first header name is quoted and holds the separator; the scanned
    // read's text has no mark.
    bool mark_trouble = false;
    // The scan of the records: with their text kept (for a read of the
    // records kept, cut to the header's fields), except where a small file
    // is scanned before its read, most of which need no second read: its
    // records are counted by the 64 bytes, and kept only if one is needed.
    std::optional<scan::LongRows> scan_of_rows;
    auto new_rows = [&](bool keep_text) -> scan::LongRows & {
        scan_of_rows.emplace(how.keep_limit, how.read_line, keep_text);
        if (values) scan_of_rows->note_cells(missing_words());
        return *scan_of_rows;
    };
    bool kept_text = true;
    bool scanned = false;
    // A small file with a value past the header's on a line the parser
    // meets after its first row is read once: the first read would stop
    // there, to be read again without such lines.
    if (small && !wide_first && head.header_fields() >= 0 && head.first_row_fields() <= head.header_fields()) {
        kept_text = false;
        scan_bytes(new_rows(false), *small);
        scanned = true;
    } else {
        new_rows(true);
    }
    scan::LongRows &rows = *scan_of_rows;
    bool scanned_bad = scanned && !rows.open_quote() && !rows.refused().empty();
    // The cells of the first records of a file, read by the first read, are
    // noted by a scan that runs beside it (the parser reads them on one
    // core); those of a whole file, by a scan in parts after it.
    std::optional<scan::LongRows> beside_rows;
    std::optional<ScanBeside> beside;
    if (values && !scanned && !wide_first && !how.read_line && how.keep_limit >= 0) {
        beside_rows.emplace(how.keep_limit, how.read_line, false);
        beside_rows->note_cells(missing_words());
        beside.emplace(*beside_rows, source);
    }
    // The columns whose texts may write a number no double spells, looked
    // for beside the read in the bytes it reads (a sample's first records:
    // only as far as those).
    std::optional<NumeralLook> numerals;
    auto look_for_numerals = [&](int64_t records) {
        numerals.reset();
        if (small)
            numerals.emplace(small->data(), small->size(), (size_t)head.header_fields());
        else
            numerals.emplace(source, (size_t)head.header_fields(), records);
        if (how.bytes_told && records < 0) numerals->told_before(*how.bytes_told);
        if (how.lines && records < 0 && !small) numerals->count_lines(how.lines);
        numerals->start();
    };
    if (!how.read_line && head.header_fields() >= 0) look_for_numerals(how.keep_limit);
    auto long_texts = [&](const SkipNotes &skipped) -> const std::vector<char> * {
        // lines the parser skipped take records of a sample's: the look goes that much further
        int64_t more = (int64_t)skipped.lines.size() + skipped.unnumbered;
        if (numerals && how.keep_limit >= 0 && more > 0) look_for_numerals(how.keep_limit + more);
        return numerals ? numerals->finish() : nullptr;
    };
    if (!wide_first && !scanned_bad) {
        try {
            df = read(first_source, stop_at_bad, first);
        } catch (nb::python_error &e) {
            // the tolerant parser raises a field cut at its size limit, where it would note it
            bool cut_field = is_parser_error(e) && std::string(nb::str(e.value()).c_str()).find(kFieldLimit) != std::string::npos;
            bad_line = !how.refuse && (is_bad_line(e) || cut_field);
            mark_trouble = head.had_mark() && e.matches(PyExc_ValueError) && !is_parser_error(e) &&
                           !e.matches(PyExc_UnicodeError);
            if (!bad_line && !(how.refuse && is_parser_error(e)) && !quote_trouble(e) && !mark_trouble) throw;
            if (!bad_line) failed.emplace(std::move(e));
        }
        bool skipped = !first.lines.empty() || first.unnumbered > 0;
        if (!bad_line && !failed && !first.cut && !skipped) {
            notes = first;
            const std::vector<char> *marked = long_texts(first);
            df = exact_columns(df, read, first_source, no_index, marked, marked ? &*numerals : nullptr);
            const scan::LongRows *noted = scanned ? &rows : beside && beside->finish() ? &*beside_rows : nullptr;
            // the look beside the read told of leading zeros in the bytes it read, where they are the text's own
            if (!how.zero_leads && marked && numerals->told() && how.keep_limit < 0 &&
                (small || source.text.is_valid() || scanned_as_bytes(source.encoding))) {
                Unshift told = how;
                told.zero_leads = numerals->told()->zero_leads;
                note_values(values, read, first_source, source, no_index, df, head.header_names(), told, noted);
                return df;
            }
            note_values(values, read, first_source, source, no_index, df, head.header_names(), how, noted);
            return df;
        }
    }
    beside.reset();
    if (!scanned) scan_records(rows, source);
    if (rows.open_quote()) raise_open_quote(rows, how);
    if (failed && quote_trouble(*failed) && rows.done()) {
        // The parser met the end of the text inside a quote past the rows
        // taken: find where it opened.
        scan::LongRows all(-1, nullptr, false);
        scan_records(all, source);
        if (all.open_quote()) raise_open_quote(all, how);
    }
    int64_t width = rows.header_fields();
    // the records refused among the lines the read takes
    size_t refused_taken = 0;
    for (int64_t line : rows.refused()) refused_taken += !how.read_line || how.read_line(line);
    if (refused_taken > 0) refuse_other_separator(rows, how);
    if (!failed && rows.kept() == 0 && !rows.refused().empty() &&
        rows.refused_one_more() == (int64_t)rows.refused().size()) {
        nb::object df = read_row_names(read, first_source, source, notes, rows.header_names(), how, values);
        if (df.is_valid()) return df;
    }
    // Rows one empty field wider than the header are a trailing separator's:
    // those with a value there are skipped as malformed.
    if (refused_taken > 0 && rows.kept() == rows.kept_wide() &&
        (rows.kept() == 0 || rows.wide_least_fields() > width + 1))
        refuse_every_row(rows);
    if (how.refuse && !rows.refused().empty()) {
        // A first data row wider than the header does not fail pandas' parse
        // (it takes the row's leading fields for row labels): it is left out
        // and noted, as the other readers leave it out. Any later one fails.
        bool first_refused = *rows.refused().begin() == rows.first_row_line();
        size_t n = rows.refused().size() - (first_refused ? 1 : 0);
        if (n > 0) {
            if (failed) throw std::move(*failed);
            raise_parser_error(nb::str("{} {} values past the header's {} {}")
                                   .format(n, n == 1 ? "row holds" : "rows hold", width, width == 1 ? "field" : "fields"));
        }
    }
    bool mend = width >= 0 && (!rows.refused().empty() || rows.trailing_empties() || mark_trouble);
    if (!mend && !wide_first) {
        if (failed) throw std::move(*failed);
        if (bad_line) {
            // a line pandas takes for malformed that the scan does not: its own skipping
            first = SkipNotes();
            rewind(first_source);
            df = read(first_source, no_index, first);
        }
        for (long long &line : first.lines) line = rows.editor_line(line - 1);
        notes = first;  // nothing the scan can mend
        const std::vector<char> *marked = long_texts(first);
        df = exact_columns(df, read, first_source, no_index, marked, marked ? &*numerals : nullptr);
        note_values(values, read, first_source, source, no_index, df, head.header_names(), how, &rows);
        return df;
    }
    SkipNotes refused;
    refused.lines.reserve(how.numbered ? rows.refused().size() : 0);
    for (int64_t line : rows.refused()) {
        if (how.read_line && !how.read_line(line)) continue;
        if (how.numbered)
            refused.lines.push_back(rows.editor_line(line));
        else
            ++refused.unnumbered;
    }
    // The text of the records kept, cut to the header's fields, as UTF-8.
    if (!kept_text) scan_bytes(new_rows(true), *small);
    std::string &text = rows.kept_text();
    nb::bytes kept(text.data(), text.size());
    nb::object second_source = kit::import("io").attr("BytesIO")(kept);
    std::string().swap(text);
    // the text read is the records kept: looked at whole
    numerals.reset();
    if (width >= 0) {
        numerals.emplace(PyBytes_AsString(kept.ptr()), nb::len(kept), (size_t)width);
        numerals->start();
    }
    nb::kwargs extra;
    extra["index_col"] = false;
    extra["encoding"] = "utf-8";
    SkipNotes second;
    df = read(second_source, extra, second);
    if (!second.lines.empty()) {
        refused.lines.insert(refused.lines.end(), second.lines.begin(), second.lines.end());
        std::sort(refused.lines.begin(), refused.lines.end());
    }
    refused.unnumbered += second.unnumbered;
    refused.cut = second.cut;
    notes = std::move(refused);
    const std::vector<char> *marked = numerals ? numerals->finish() : nullptr;
    df = exact_columns(df, read, second_source, extra, marked, marked ? &*numerals : nullptr);
    note_values(values, read, second_source, source, extra, df, rows.header_names(), how, &rows);
    return df;
}

nb::object record_lines(const CsvText &source, int64_t keep_limit, const std::function<bool(int64_t)> &read_line) {
    scan::LongRows rows(keep_limit, read_line, false);
    rows.note_lines();
    scan_records(rows, source);
    nb::list lines;
    for (int64_t line : rows.record_lines()) lines.append(nb::int_(rows.editor_line(line)));
    return lines;
}

void remember_values(nb::handle self, nb::handle file_path, nb::handle df, ValueNotes &values) {
    // Only a load_csv in progress collects them: a reader called alone keeps no frame.
    nb::object sink = nb::getattr(self, "_read_values", nb::none());
    nb::object lines = values.lines ? nb::object(nb::cpp_function(values.lines)) : nb::none();
    if (PyList_Check(sink.ptr())) nb::borrow<nb::list>(sink).append(nb::make_tuple(df, values.cells, lines));
    nb::list renamed = list_attr(self, "renamed_headers");
    for (nb::handle pair : values.renamed) renamed.append(nb::make_tuple(file_path, pair[0], pair[1]));
    if (!values.row_names.is_none()) list_attr(self, "row_names").append(nb::make_tuple(file_path, values.row_names));
}

// The path the last load_csv was given (None outside one).
nb::object load_path_of(nb::handle self) { return nb::getattr(self, "_load_path", nb::none()); }

nb::object lf_skipped_lines_text(nb::handle self) {
    if (PyObject *parts = held_parts(self)) {
        // the total, and of each part the entries enough for the listing
        size_t total = 0;
        nb::list listed;
        for (nb::handle part : nb::borrow<nb::list>(nb::borrow(parts))) {
            HeldPart p = held_part(part);
            total += p.n_lines + (size_t)p.unnumbered;
            size_t shown = std::min(p.n_lines, kLinesListed + 1);
            nb::list some = new_list(shown + (p.unnumbered > 0));
            fill_pairs(some.ptr(), 0, p.path, p.lines, shown, p.unnumbered > 0);
            listed.extend(some);
        }
        return skipped_text(total, listed, load_path_of(self));
    }
    nb::object entries = nb::getattr(self, "skipped_lines", nb::none());
    if (entries.is_none()) return nb::none();
    return skipped_text(nb::len(entries), entries, load_path_of(self));
}

}  // namespace kvt::host_file
