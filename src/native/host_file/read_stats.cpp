// Read statistics: LocalFileReadStats and the forms that measure delimited
// text files, worksheet files, spreadsheets, any other file and folders, with
// the encoding detection they share.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "kit/values.h"
#include "native/host_file/host_file.h"
#include "native/host_file/scan.h"

namespace kvt::host_file {

namespace {

// Bytes in the megabyte the timings are told for: a block's seconds times this, divided by the
// block's bytes, gives seconds per megabyte.
constexpr double kMegabyte = 1048576.0;

// ---------------------------------------------------------------- the record

bool is_number(nb::handle h) {
    // Plain floats and ints, with their subclasses such as bool, are told by a type check. Other
    // numbers, such as numpy's scalars, are asked of numbers.Number, under which they are
    // registered.
    if (PyFloat_Check(h.ptr()) || PyLong_Check(h.ptr())) return true;
    int r = PyObject_IsInstance(h.ptr(), kit::import("numbers").attr("Number").ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Gives the number as a Python float, so the int 0 some forms pass as a confidence is stored as
// 0.0. A text such as "1" is refused, though Python's float() would read it, because is_number is
// asked first.
nb::object as_real(nb::handle h, const char *param) {
    if (!is_number(h)) {
        PyErr_Format(PyExc_TypeError, "argument '%s' must be a number, not %s", param, Py_TYPE(h.ptr())->tp_name);
        throw nb::python_error();
    }
    // A value that is a Number can still fail here: a complex has no float, and an int past a
    // double's range overflows. The error Python has set is then thrown on.
    PyObject *f = PyNumber_Float(h.ptr());
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

// The checks and conversions come before the first setattr, so a refused argument leaves no field
// set. preview_df is stored as given.
void stats_init(nb::handle self, nb::handle file_size, nb::handle estimated_rows, nb::handle sec_per_mb,
                nb::handle encoding, nb::handle confidence, nb::handle preview_text, nb::handle preview_df) {
    kit::require_int(file_size, "file_size");
    kit::require_int(estimated_rows, "estimated_rows", true);
    nb::object sec = as_real(sec_per_mb, "estimated_sec_to_process_1_mb");
    kit::require_str(encoding, "encoding");
    nb::object conf = as_real(confidence, "encoding_confidence");
    kit::require_str(preview_text, "preview_text", true);
    nb::setattr(self, KIT_NAME("file_size"), file_size);
    nb::setattr(self, KIT_NAME("estimated_rows"), estimated_rows);
    nb::setattr(self, KIT_NAME("estimated_sec_to_process_1_mb"), sec);
    nb::setattr(self, KIT_NAME("encoding"), encoding);
    nb::setattr(self, KIT_NAME("encoding_confidence"), conf);
    nb::setattr(self, KIT_NAME("preview_text"), preview_text);
    nb::setattr(self, KIT_NAME("preview_df"), preview_df);
}

// The table is static, so it holds functions that fetch each attribute name when asked and no
// Python object of its own. The two previews are left out of the text, and the text ends with a
// space.
nb::object stats_str(nb::handle self) {
    static const std::pair<const char *, nb::handle (*)()> parts[] = {
        {"file_size: ", [] { return KIT_NAME("file_size"); }},
        {" estimated_rows: ", [] { return KIT_NAME("estimated_rows"); }},
        {" estimated_sec_to_process_1_mb: ", [] { return KIT_NAME("estimated_sec_to_process_1_mb"); }},
        {" encoding: ", [] { return KIT_NAME("encoding"); }},
        {" encoding_confidence: ", [] { return KIT_NAME("encoding_confidence"); }},
    };
    std::string out;
    for (const auto &[label, name] : parts) {
        out += label;
        out += nb::str(nb::getattr(self, name())).c_str();
    }
    out += " ";
    return nb::str(out.c_str(), out.size());
}

// ---------------------------------------------------------------- helpers

// The estimate shared by the text and worksheet forms: 0 becomes 10, 2 and
// more lose one (the header line).
int64_t settle_rows(int64_t estimate) {
    // Estimates of 0, 1, 2 and 100 settle as 10, 1, 1 and 99, so an estimate that is not negative
    // never settles at 0 rows.
    if (estimate == 0) return 10;
    if (estimate >= 2) return estimate - 1;
    return estimate;
}

// The constant counts kilobytes and the result is in bytes: the most that the text, folio and
// any-file forms read from one place of a file.
int64_t block_bytes() { return nb::cast<int64_t>(core_const("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS")) * 1024; }

nb::object file_size_of(nb::handle path) { return kit::import("os").attr("path").attr("getsize")(path); }

// False for a folder and also for a path that does not exist, which is how the public form comes
// to send both to the directory form.
bool is_regular_file(nb::handle path) { return kit::truthy(kit::import("os").attr("path").attr("isfile")(path)); }

nb::object py_float(double v) { return nb::steal(PyFloat_FromDouble(v)); }

// The match minds case: a path ending in ".JSON" does not end with ".json".
nb::object ends_with(nb::handle text, const char *suffix) { return text.attr("endswith")(suffix); }

// ---------------------------------------------------------------- delimited text

struct TextMeasure {
    // block_size starts as the size asked for and is cut to the file's size by rows_of; the
    // timings are scaled with the cut value.
    int64_t file_size = 0, lines_top = 0, lines_bottom = 0, block_size = 0;
    double top_sec = 0, bottom_sec = 0;
    std::string top, bottom;
};

// The file's size and its top and bottom blocks, their line feeds counted
// and their reads timed.
TextMeasure measure_blocks(nb::handle file_path) {
    TextMeasure m;
    m.block_size = block_bytes();
    m.file_size = nb::cast<int64_t>(file_size_of(file_path));
    InFile file(file_path);
    int err = 0;
    {
        // The interpreter's lock is let go for the reads and the counts, so nothing in this scope
        // may touch a Python object. A failure is carried out in err and raised once the lock is
        // held again.
        nb::gil_scoped_release nogil;
        double t0 = wall_clock();
        err = file.read_at_nogil(m.top, 0, m.block_size);
        double t1 = wall_clock();
        m.top_sec = t1 - t0;
        if (!err) {
            m.lines_top = scan::count_lf(m.top.data(), m.top.size());
            // The bottom block is placed by the size of the file as opened, not by file_size,
            // which was asked by path before the open.
            int64_t length = file.size_nogil(&err);
            if (!err) {
                // A file shorter than a block is read whole both times: with a block of 100 bytes
                // and a file of 60, delta is 60 and the offset 0. The two counts are then equal,
                // and their average is the file's own count.
                int64_t delta = std::min(m.block_size, length);
                double t2 = wall_clock();
                err = file.read_at_nogil(m.bottom, length - delta, delta);
                double t3 = wall_clock();
                m.bottom_sec = t3 - t2;
                m.lines_bottom = scan::count_lf(m.bottom.data(), m.bottom.size());
            }
        }
    }
    if (err) file.raise_error(err);
    return m;
}

// The row estimate of measured blocks (the block size cut to the file's).
int64_t rows_of(TextMeasure &m) {
    // Changes m, and measure_text_file relies on it for its divisions. For a file of 1,000,000
    // bytes with blocks of 100,000 holding 990 and 1,010 line feeds, the average is 1,000 and the
    // ratio 10: 10,000 lines, settled as 9,999 rows.
    if (m.file_size < m.block_size) m.block_size = m.file_size;
    double average_lines = (double)(m.lines_top + m.lines_bottom) / 2.0;
    double ratio = scan::true_div(m.file_size, m.block_size);
    return settle_rows(scan::trunc_int(ratio * average_lines));
}

// Told by the error's class and the start of its message together. If that wording changes where
// the error is raised, measure_text_file reports an open quote as a failure of the encoding.
bool is_open_quote(nb::handle exc) {
    nb::object parser_error = kit::import_attr("pandas.errors", "ParserError");
    if (PyObject_IsInstance(exc.ptr(), parser_error.ptr()) != 1) return false;
    return kit::truthy(nb::str(exc).attr("startswith")("The quote opened on line "));
}

// The preview of a top block without a whole line: the header's columns and
// no row. pandas makes an empty column at a time for it (a header of 100,000
// names takes it seconds); its parser names the columns, and the frame is made
// at once. Not valid where the parser does not tell the names.
nb::object columns_only(nb::handle read_csv, nb::handle source, nb::kwargs options) {
    // The options are copied first, so that "iterator" does not reach the ordinary read the caller
    // falls back on with the same options.
    nb::kwargs opened;
    put_over(opened, options);
    opened["iterator"] = true;
    nb::object reader = read_csv(source, **opened);
    // _engine is a private attribute of pandas' reader, so either step may be missing and gives
    // None instead of raising. The reader is closed before the names are judged, so it does not
    // stay open when they turn out unusable.
    nb::object names = nb::getattr(nb::getattr(reader, "_engine", nb::none()), "names", nb::none());
    reader.attr("close")();
    if (!PyList_Check(names.ptr())) return nb::object();
    nb::object np = kit::import("numpy");
    // A single array of 0 rows and as many columns as names backs the whole frame, so its cost
    // does not grow by one array for each column.
    nb::object empty = np.attr("empty")(nb::make_tuple(0, nb::len(names)), "dtype"_a = "object");
    return pandas().attr("DataFrame")(empty, "columns"_a = pandas().attr("Index")(names));
}

// Raises IOError for a failure of the measuring, with the failure as its cause.
[[noreturn]] void raise_stats_error(nb::handle cause, nb::handle file_path, nb::handle encoding, double confidence) {
    {
        kit::HandledException handled(cause);
        log("error", nb::str("Could not get file stats ") + nb::str(file_path), true);
    }
    // The confidence is a share of 1 and the message tells percent: 0.73456 is shown as 73.46, and
    // 1.0 as 100.0.
    nb::object percent = kit::import("builtins").attr("round")(py_float(confidence * 100), 2);
    nb::object message = nb::str(
                             "Could not read file with detected encoding '{0}' (detection confidence is {1}%).\n"
                             "File can be corrupted, please consider exporting from the source system again, "
                             "ideally with 'utf-8' encoding.\n\nFile path: {2}")
                             .format(encoding, percent, file_path);
    PyObject *exc = PyObject_CallOneArg(PyExc_OSError, message.ptr());
    if (!exc) throw nb::python_error();
    // Setting the cause and setting the context each take over a reference, hence an inc_ref for
    // each. PyErr_SetObject holds its own reference to exc, so the one made above is dropped after
    // it. The cause is more than decoration: found_encoding reads it to learn the encoding from a
    // failed measuring.
    PyException_SetCause(exc, cause.inc_ref().ptr());
    PyException_SetContext(exc, cause.inc_ref().ptr());
    PyErr_SetObject(PyExc_OSError, exc);
    Py_DECREF(exc);
    throw nb::python_error();
}

// The detector names ASCII for text whose blocks it saw hold nothing else; the
// rest of the file may hold more, and UTF-8 reads ASCII the same.
nb::object as_superset(nb::handle detected) {
    try {
        // The codec registry gives one name for the many spellings, so "US-ASCII" is recognised as
        // "ascii" too. A name Python has no codec for is handed back unchanged.
        nb::object name = kit::import("codecs").attr("lookup")(detected).attr("name");
        if (nb::str(name).equal(nb::str("ascii"))) return nb::str("utf-8");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_LookupError)) throw;
    }
    return nb::borrow(detected);
}

// Whether an encoding name names the codec `codec` under any spelling.
bool same_codec(nb::handle name, const char *codec) {
    // Both names go through the codec registry, so "UTF8" and "utf-8" agree. A name with no codec
    // is the same as nothing and gives false, while errors other than LookupError pass on.
    nb::object lookup = kit::import("codecs").attr("lookup");
    try {
        return nb::str(lookup(name).attr("name")).equal(nb::str(lookup(codec).attr("name")));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_LookupError)) throw;
    }
    return false;
}

// Python keeps "utf-8" and "utf-8-sig" as two codecs, so same_codec on one of them would miss the
// other.
bool utf8_family(nb::handle encoding) { return same_codec(encoding, "utf-8") || same_codec(encoding, "utf-8-sig"); }

// The codec a byte-order mark at the start of `p` names, or null.
const char *byte_order_mark(const char *p, size_t n) {
    // The four-byte marks go first: FF FE 00 00 (UTF-32) begins with FF FE, the whole mark of
    // UTF-16, and would be taken for it. They are given with their length because they hold NULs,
    // at which a plain literal would end. A text shorter than a mark simply does not match it.
    std::string_view head(p, std::min<size_t>(n, 4));
    if (head == std::string_view("\x00\x00\xFE\xFF", 4) || head == std::string_view("\xFF\xFE\x00\x00", 4))
        return "utf-32";
    if (head.substr(0, 2) == "\xFF\xFE" || head.substr(0, 2) == "\xFE\xFF") return "utf-16";
    if (head.substr(0, 3) == "\xEF\xBB\xBF") return "utf-8-sig";
    return nullptr;
}

// With `named` (an encoding the caller gives) the text is measured in it and
// nothing is detected.
nb::object measure_text_file(nb::handle self, nb::handle file_path, nb::handle named) {
    // Asked outside the try, so a refusal here reaches the caller as it is and is not wrapped in
    // the IOError about the encoding.
    require_csv_text(file_path);
    // Declared before the try because the handler tells them: a failure before the detection is
    // reported with utf-8 at 0.0%.
    nb::object encoding = nb::str("utf-8");
    double confidence = 0.0;
    try {
        TextMeasure m = measure_blocks(file_path);
        {
            if (!named.is_none()) {
                encoding = nb::borrow(named);
                confidence = 1.0;
            } else {
                nb::object pair = self.attr("_detect_encoding")(nb::bytes(m.top.data(), m.top.size()),
                                                                nb::bytes(m.bottom.data(), m.bottom.size()));
                encoding = as_superset(pair[0]);
                confidence = nb::cast<double>(nb::handle(pair[1]));
                log("debug", nb::str("Detected encoding: ") + nb::str(encoding) + nb::str(", confidence: ") +
                                 nb::str(nb::object(pair[1])));
            }
        }
        // Must come before the divisions below, since rows_of cuts block_size to the file's size.
        // With a file of 1,000 bytes and a block of 100,000 left uncut, the seconds per megabyte
        // would come out 100 times too small.
        int64_t estimated_rows = rows_of(m);
        double block_read_sec = std::min(m.top_sec, m.bottom_sec);
        double sec_to_read_1_mb = kMegabyte * block_read_sec / (double)m.block_size;

        double t0 = wall_clock();
        nb::object read_csv = pandas().attr("read_csv");
        // the lines skipped are not told here: the preview is no load
        auto read = [&](nb::handle source, nb::kwargs extra, SkipNotes &notes) {
            nb::kwargs options;
            // The line feeds of the top block bound the rows parsed, so the preview covers about
            // as much text as that block and its time can be scaled by the block's size.
            options["nrows"] = m.lines_top;
            options["encoding"] = encoding;
            options["on_bad_lines"] = "warn";
            // Laid over the defaults last, so an option in `extra` wins over the one set above.
            put_over(options, extra);
            return fast_then_tolerant(source, notes, [&](const char *engine, SkipNotes &n) {
                options["engine"] = engine;
                // No line feed in the top block means the header alone is longer than the block.
                // The shortcut is tried for the "c" engine only; where it yields no valid frame,
                // the ordinary read below runs with nrows 0.
                if (m.lines_top == 0 && engine[0] == 'c') {
                    nb::object frame = columns_only(read_csv, source, options);
                    if (frame.is_valid()) return frame;
                }
                return read_csv_one_kind(source, options, n);
            });
        };
        SkipNotes skipped;
        nb::object preview = read_unshifted(read, CsvText{file_path, encoding}, skipped, Unshift{m.lines_top});
        double df_sec = wall_clock() - t0;
        double sec_to_df_read_1_mb = kMegabyte * df_sec / (double)m.block_size;
        // The estimate leans to the quicker of the two measures: 0.1 s for the plain read and 0.6
        // s for the parse give 0.6 * 0.1 + 0.4 * 0.6 = 0.3 s, below their mean of 0.35 s.
        double lo = std::min(sec_to_read_1_mb, sec_to_df_read_1_mb);
        double hi = std::max(sec_to_read_1_mb, sec_to_df_read_1_mb);
        return make_read_stats(nb::int_(m.file_size), nb::int_(estimated_rows), py_float(0.6 * lo + 0.4 * hi), encoding,
                               py_float(confidence), nb::none(), preview);
    } catch (...) {
        nb::object cause = exception_object();
        // Exceptions outside Exception, such as KeyboardInterrupt and SystemExit, go on unchanged
        // and are not turned into an IOError.
        if (!PyObject_IsInstance(cause.ptr(), PyExc_Exception)) throw;
        // A quote left open, or a shape the loads do not read, is no question
        // of the encoding: its own message tells it.
        if (is_open_quote(cause) ||
            PyObject_IsInstance(cause.ptr(), kit::import_attr("korvantacore.exceptions", "CsvShapeError").ptr()) == 1)
            raise_object(cause);
        // Lines of a UTF-8 file in another encoding: the failure is the refusal
        // that names them (pandas names an offset in its buffer).
        if (PyObject_IsInstance(cause.ptr(), PyExc_UnicodeDecodeError) == 1 && utf8_family(encoding)) {
            // Called for the error it raises, which takes the place of pandas' one as the cause.
            // If it returns without raising, the decode error stays the cause.
            try {
                raise_undecodable_lines(file_path, encoding);
            } catch (nb::python_error &e) {
                cause = nb::borrow(e.value());
            }
        }
        raise_stats_error(cause, file_path, encoding, confidence);
    }
}

}  // namespace

// The estimate without detection or preview: two block reads at most, with line feeds counted as
// bytes, so no encoding is needed. Whether the path holds CSV text is not asked here.
int64_t text_rows_estimate(nb::handle file_path) {
    TextMeasure m = measure_blocks(file_path);
    return rows_of(m);
}

// Builds through the Python class, so stats_init checks and converts these values as it would any
// caller's. The keywords must match the argument names given in define_read_stats, which has to
// run first, as it sets the class.
nb::object make_read_stats(nb::handle file_size, nb::handle estimated_rows, nb::handle sec_per_mb, nb::handle encoding,
                           nb::handle confidence, nb::handle preview_text, nb::handle preview_df) {
    return read_stats_cls()("file_size"_a = file_size, "estimated_rows"_a = estimated_rows,
                            "estimated_sec_to_process_1_mb"_a = sec_per_mb, "encoding"_a = encoding,
                            "encoding_confidence"_a = confidence, "preview_text"_a = preview_text,
                            "preview_df"_a = preview_df);
}

// ---------------------------------------------------------------- operations

nb::object lf_get_file_read_stats_public(nb::handle self, nb::handle file_path, nb::handle encoding) {
    kit::require_str(file_path, "file_path");
    kit::require_str(encoding, "encoding", true);
    // Whatever is no regular file goes to the directory form, which takes no encoding. For a file
    // the encoding is passed only when given, so a replaced _get_file_read_stats that takes the
    // path alone still works with the default.
    if (is_regular_file(file_path)) {
        if (encoding.is_none()) return self.attr("_get_file_read_stats")(file_path);
        return self.attr("_get_file_read_stats")(file_path, "encoding"_a = encoding);
    }
    return self.attr("_get_directory_read_stats")(file_path);
}

nb::object lf_get_file_read_stats(nb::handle self, nb::handle file_path, nb::handle encoding) {
    kit::require_str(file_path, "file_path");
    kit::require_str(encoding, "encoding", true);
    if (!kit::truthy(kit::import("os").attr("path").attr("exists")(file_path)))
        kit::raise(PyExc_FileNotFoundError, nb::str("File not found ") + nb::str(file_path));
    nb::object ext = kit::import("korvantacore.toolbox").attr("ObjectMetaTextUtil").attr("get_extension")(file_path);
    // A path without an extension is treated as ".txt", which sends it to the any-file form below.
    if (ext.is_none()) ext = nb::str(".txt");
    auto is = [&](nb::handle word) {
        int eq = PyObject_RichCompareBool(ext.ptr(), word.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        return eq != 0;
    };
    if (is(core_const("APP_FILE_TYPE"))) return self.attr("_get_folio_file_read_stats")(file_path);
    if (is(nb::str(".xlsx"))) return self.attr("_get_xlsx_file_read_stats")(file_path);
    if (!is(nb::str(".csv")) && !is(nb::str(".part"))) return self.attr("_get_any_file_read_stats")(file_path);
    // Reached by ".csv" and ".part" alone, and the only form that is given the caller's encoding;
    // the branches above do not pass it on.
    return measure_text_file(self, file_path, encoding);
}

bool lf_is_binary_string(nb::handle, nb::handle input_bytes) {
    if (!PyBytes_CheckExact(input_bytes.ptr())) kit::raise_type("input_bytes", "bytes", input_bytes);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(input_bytes.ptr()));
    Py_ssize_t n = PyBytes_GET_SIZE(input_bytes.ptr());
    // Text bytes: 7-10, 12, 13, 27 and 32-255 without 127.
    static const bool *text = [] {
        static bool t[256] = {};
        for (int b : {7, 8, 9, 10, 12, 13, 27}) t[b] = true;
        for (int b = 32; b < 256; ++b) t[b] = b != 127;
        return t;
    }();
    // The search stops at the first byte that is not text, and empty input is not binary. Bytes
    // from 128 up count as text, so UTF-8 and single-byte encodings pass, while a NUL does not:
    // "A" in UTF-16 (41 00) is binary.
    bool binary = false;
    {
        nb::gil_scoped_release nogil;
        for (Py_ssize_t i = 0; i < n && !binary; ++i) binary = !text[p[i]];
    }
    return binary;
}

nb::object lf_make_text_pretty(nb::handle, nb::handle file_path, nb::handle preview_text) {
    kit::require_str(file_path, "file_path");
    kit::require_str(preview_text, "preview_text");
    if (!kit::truthy(ends_with(file_path, ".json"))) return nb::borrow(preview_text);
    nb::object json = kit::import("json");
    try {
        // A preview cut off at the end of its block is seldom whole JSON; loads then fails, and
        // the text is returned as it came.
        return json.attr("dumps")(json.attr("loads")(preview_text), "indent"_a = 4);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        kit::HandledException handled(kit::exception_in_flight());
        log("debug", nb::str("Could not make json pretty for ") + nb::str(file_path), true);
    }
    return nb::borrow(preview_text);
}

nb::object lf_detect_encoding(nb::handle, nb::handle bytes_top, nb::handle bytes_bottom) {
    if (!PyBytes_CheckExact(bytes_top.ptr())) kit::raise_type("bytes_top", "bytes", bytes_top);
    if (!bytes_bottom.is_none() && !PyBytes_CheckExact(bytes_bottom.ptr()))
        kit::raise_type("bytes_bottom", "bytes", bytes_bottom, true);
    nb::object encoding = nb::str("utf-8");
    nb::object confidence = py_float(0.0);
    try {
        nb::object detector_cls;
        nb::object chardet = kit::import("chardet");
        if (PyObject_HasAttrString(chardet.ptr(), "UniversalDetector"))
            detector_cls = chardet.attr("UniversalDetector");
        else
            detector_cls = nb::module_::import_("chardet.universaldetector").attr("UniversalDetector");
        nb::object detector = detector_cls();
        // The bottom block is fed as if it followed the top one, and the result is read after
        // close(), which makes the detector settle on its answer.
        detector.attr("feed")(bytes_top);
        if (!bytes_bottom.is_none()) detector.attr("feed")(bytes_bottom);
        detector.attr("close")();
        nb::object result = detector.attr("result");
        // Confidence and name are read apart, so trouble with one leaves the other standing. A
        // confidence that is None or not above 0 stays 0.0.
        try {
            nb::object c = result.attr("get")("confidence");
            if (!c.is_none() && greater_than(c, nb::int_(0))) confidence = as_real(c, "confidence");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            confidence = py_float(0.0);
        }
        try {
            nb::object name = result.attr("get")("encoding");
            if (!name.is_none() && kit::truthy(name)) encoding = nb::str(name);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            encoding = nb::str("utf-8");
        }
        // What the bytes themselves tell goes before the detector's guess:
        // a byte-order mark; text with a NUL between its characters (UTF-16 or
        // UTF-32 without a mark, in the order its NULs tell, also where the
        // guess is a UTF-16 or UTF-32 of either order); UTF-8 holding
        // characters past ASCII, which a single-byte guess reads as mojibake.
        char *p, *q = nullptr;
        Py_ssize_t n, m = 0;
        if (PyBytes_AsStringAndSize(bytes_top.ptr(), &p, &n) != 0) throw nb::python_error();
        if (!bytes_bottom.is_none() && PyBytes_AsStringAndSize(bytes_bottom.ptr(), &q, &m) != 0)
            throw nb::python_error();
        // The mark is looked for in the top block alone, since it stands at a file's start. Where
        // one is found, the reading of the content below is skipped.
        const char *decided = byte_order_mark(p, (size_t)n);
        if (!decided) {
            const char *wide;
            Utf8Reading utf8;
            {
                nb::gil_scoped_release nogil;
                wide = scan::unmarked_wide_text(p, (size_t)n);
                utf8 = wide ? Utf8Reading::not_utf8 : utf8_reading(p, (size_t)n, false, true);
                if (q && utf8 != Utf8Reading::not_utf8) {
                    Utf8Reading end = utf8_reading(q, (size_t)m, true, false);
                    // Either block that is not UTF-8 settles it for both. Otherwise the larger
                    // value wins, so characters past ASCII in one block are enough; this needs
                    // multi_byte to be ordered above plain in the enum.
                    utf8 = end == Utf8Reading::not_utf8 ? end : std::max(utf8, end);
                }
                if (!wide && utf8 == Utf8Reading::not_utf8) {
                    // UTF-8 text but for a few lines (a line saved by another editor):
                    // UTF-8, which the load then names those lines in
                    Utf8Lines lines;
                    lines.feed(p, (size_t)n, false);  // (a character cut by the block's end tells nothing)
                    // Closed before the bottom block is fed, as the two blocks need not adjoin in
                    // the file and a line of one is not continued in the other.
                    lines.close();
                    if (q) {
                        // A UTF-8 character has at most three bytes after its first, each of the
                        // form 10xxxxxx. If the block starts inside the euro sign (E2 82 AC) after
                        // its first byte, 82 and AC are passed over and cut is 2.
                        size_t cut = 0;  // a character cut by the block's start
                        while (cut < (size_t)m && cut < 3 && (q[cut] & 0xC0) == 0x80) ++cut;
                        lines.feed(q + cut, (size_t)m - cut, true);
                    }
                    if (lines.mostly_utf8()) utf8 = Utf8Reading::multi_byte;
                }
            }
            if (wide) encoding = nb::str(wide);
            if (utf8 == Utf8Reading::multi_byte) decided = "utf-8";
            // ASCII alone reads the same in UTF-8 and in any ASCII guess; it is
            // UTF-8 past a guess of another kind, unless it escapes into a
            // 7-bit encoding (ISO-2022), which the detector tells
            bool escapes = std::memchr(p, 0x1B, (size_t)n) || (q && std::memchr(q, 0x1B, (size_t)m));
            // Plain ASCII guessed as windows-1252 becomes utf-8 here. A guess of ascii is left
            // with the detector's confidence; measure_text_file widens it later through
            // as_superset.
            if (utf8 == Utf8Reading::plain && !escapes && !same_codec(encoding, "ascii")) decided = "utf-8";
        }
        // Where the detector already names the same codec, its spelling and confidence are kept. A
        // guess of utf-8 for a text with a mark is replaced, since utf-8-sig is another codec.
        if (decided && !same_codec(encoding, decided)) {
            encoding = nb::str(decided);
            confidence = py_float(1.0);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        try {
            log("info", "Can't detect encoding");
        } catch (nb::python_error &e2) {
            if (!e2.matches(PyExc_Exception)) throw;
        }
        // Any failure above, a missing chardet included, ends in this answer; what was found
        // before the failure is dropped. A failure of the log call itself is passed over too.
        return nb::make_tuple(nb::str("utf-8"), py_float(0.0));
    }
    return nb::make_tuple(encoding, confidence);
}

// The encoding the read statistics of a file find. Statistics whose preview
// meets lines that are not text of it tell it all the same: the bytes
// decided it, and the load names those lines where it reads them.
nb::object found_encoding(nb::handle self, nb::handle file_path) {
    try {
        return self.attr("_get_file_read_stats")(file_path).attr("encoding");
    } catch (nb::python_error &e) {
        // Both signs are needed: the IOError of raise_stats_error and a TextDecodeError as its
        // cause. A FileNotFoundError is an OSError as well, but without that cause it is thrown
        // on.
        nb::object cause = nb::getattr(e.value(), "__cause__", nb::none());
        nb::object lines = kit::import_attr("korvantacore.exceptions", "TextDecodeError");
        if (!e.matches(PyExc_OSError) || PyObject_IsInstance(cause.ptr(), lines.ptr()) != 1) throw;
        return cause.attr("encoding");
    }
}

nb::object lf_detect_encoding_from_path(nb::handle self, nb::handle file_path) {
    kit::require_str(file_path, "file_path");
    if (is_regular_file(file_path)) return found_encoding(self, file_path);
    nb::object records = self.attr("get_file_status")(file_path, "recursive"_a = true);
    // Of a folder's files, those the load reads tell its encoding: CSV files
    // of text (an archive or a PDF beside them would be measured as binary).
    nb::object largest, largest_size, largest_text, largest_text_size;
    for (nb::handle record : records) {
        nb::object size = record.attr("file_size");
        // Only a strictly larger file takes the place, so the first of equals stays, as with
        // Python's max().
        if (!largest.is_valid() || greater_than(size, largest_size)) {
            largest = nb::borrow(record);
            largest_size = size;
        }
        // The size is compared before the path is looked at, so not_csv_text is asked only about a
        // file that could become the largest CSV.
        if (largest_text.is_valid() && !greater_than(size, largest_text_size)) continue;
        nb::object path = record.attr("file_path");
        if (PyUnicode_Check(path.ptr()) && kit::truthy(ends_with(path, ".csv")) && !not_csv_text(path).is_valid()) {
            largest_text = nb::borrow(record);
            largest_text_size = size;
        }
    }
    if (!largest.is_valid()) kit::raise(PyExc_ValueError, "max() arg is an empty sequence");
    // With no CSV text in the folder, the largest file of any kind is measured instead.
    if (largest_text.is_valid()) largest = largest_text;
    return found_encoding(self, largest.attr("file_path"));
}

nb::object lf_get_folio_file_read_stats(nb::handle, nb::handle file_path) {
    kit::require_str(file_path, "file_path");
    nb::object folio = folio_file_cls().attr("read_folio_file")(file_path, "preview_only"_a = true);
    nb::object stream = folio.attr("present_data_bytes_io");
    // Without present data there is nothing to measure: zeros, an empty preview text and no frame.
    if (stream.is_none())
        return make_read_stats(nb::int_(0), nb::int_(0), nb::int_(0), nb::str("utf-8"), nb::int_(0), nb::str(""),
                               nb::none());
    int64_t size = nb::cast<int64_t>(folio.attr("present_data_size"));
    int64_t block = std::min(block_bytes(), size);
    double t0 = wall_clock();
    nb::object head = stream.attr("read")(block);
    double read_sec = wall_clock() - t0;
    int64_t lines = 0;
    {
        char *p;
        Py_ssize_t n;
        if (PyBytes_AsStringAndSize(head.ptr(), &p, &n) != 0) throw nb::python_error();
        nb::gil_scoped_release nogil;
        lines = scan::count_lf(p, (size_t)n);
    }
    // An empty stream would mean dividing by 0; its estimate is 0, which settles as 10 rows, with
    // a fixed 0.1 s per megabyte. Otherwise 500,000 bytes with 1,000 line feeds in a block of
    // 100,000 give 5,000, settled as 4,999.
    int64_t estimate = block > 0 ? scan::trunc_int((double)size / (double)block * (double)lines) : 0;
    double sec_per_mb = block > 0 ? kMegabyte * read_sec / (double)block : 0.1;
    // The measuring read moved the stream's position; without this the preview would begin after
    // the block.
    stream.attr("seek")(0);
    nb::object read_csv = pandas().attr("read_csv");
    nb::object rows = core_const("FOLIO_FILE_PREVIEW_TOP_ROWS");
    nb::object preview = read_csv(stream, "nrows"_a = rows, "encoding"_a = "utf-8", "on_bad_lines"_a = "skip");
    // the values as the worksheet's reopen gives them: exact, in their kinds
    auto read_as = [&](bool as_written) {
        // as_written is captured by value because the returned function outlives this call's
        // parameter. Each call rewinds the stream and reads the preview's rows again as objects,
        // for the given columns only; with as_written, texts such as "NA" stay texts instead of
        // becoming missing values.
        return [&, as_written](nb::handle positions) {
            stream.attr("seek")(0);
            return read_csv(stream, "nrows"_a = rows, "encoding"_a = "utf-8", "on_bad_lines"_a = "skip",
                            "usecols"_a = positions, "dtype"_a = "object", "keep_default_na"_a = !as_written);
        };
    };
    preview = kit::exact_integers(preview, read_as(false));
    // Works on the frame exact_integers returned, so the order of the two steps matters. The kinds
    // come from the folio's own record of its columns, and both ways of reading are handed over.
    preview = kit::in_column_kinds(preview,
                                   kit::saved_column_kinds(folio.attr("folio_data_dict"), "present_data.csv"),
                                   read_as(false), read_as(true));
    return make_read_stats(nb::int_(size), nb::int_(settle_rows(estimate)), py_float(sec_per_mb), nb::str("utf-8"),
                           nb::int_(0), nb::str(""), preview);
}

nb::object lf_get_xlsx_file_read_stats(nb::handle, nb::handle file_path) {
    kit::require_str(file_path, "file_path");
    nb::object df = nb::none();
    try {
        nb::list notes;  // the preview shows the frame a load gives
        // The whole workbook is read, so the row count told below is the frame's exact length and
        // no estimate. If the read fails, rows and preview are None and the file's size is still
        // told.
        df = read_workbook(file_path, notes);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        kit::HandledException handled(kit::exception_in_flight());
        log("debug", nb::str("Could not read df from Excel file ") + nb::str(file_path), true);
    }
    nb::object size = file_size_of(file_path);
    nb::object rows = df.is_none() ? nb::none() : nb::object(nb::int_(nb::len(df)));
    return make_read_stats(size, rows, nb::int_(0), nb::str("utf-8"), nb::int_(0), nb::str(""), df);
}

nb::object lf_get_any_file_read_stats(nb::handle self, nb::handle file_path) {
    kit::require_str(file_path, "file_path");
    nb::object size = file_size_of(file_path);
    nb::object encoding = nb::str("?");
    nb::object confidence = nb::int_(0);
    nb::object preview = nb::none();
    std::string top;
    {
        // The scope ends the InFile before the detection and the decoding, which need only the
        // bytes in `top`.
        InFile file(file_path);
        file.read_at_into(top, 0, block_bytes());
    }
    nb::bytes top_bytes(top.data(), top.size());
    // For a binary file the encoding stays "?" with confidence 0, and there is no preview.
    if (kit::truthy(self.attr("is_binary_string")(top_bytes))) {
        log("debug", nb::str("File detected as binary, skipping preview: ") + nb::str(file_path));
    } else {
        nb::object pair = self.attr("_detect_encoding")(top_bytes);
        encoding = pair[0];
        confidence = pair[1];
        log("debug", nb::str("Detected encoding: ") + nb::str(encoding) + nb::str(", confidence: ") +
                         nb::str(py_float(nb::cast<double>(confidence))));
        try {
            // Decoding is strict, so bytes the encoding cannot read raise. The statistics then go
            // out without a preview but with the encoding and confidence found.
            preview = top_bytes.attr("decode")(encoding);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log("warning", nb::str("Could not get preview info for: ") + nb::str(file_path));
            preview = nb::none();
        }
    }
    if (!preview.is_none())
        preview = self.attr("_make_text_pretty")("file_path"_a = file_path, "preview_text"_a = preview);
    // Rows are not estimated for such a file, and None here makes the directory form give None for
    // a folder whose first record is one.
    return make_read_stats(size, nb::none(), nb::int_(0), encoding, confidence, preview, nb::none());
}

nb::object lf_get_directory_read_stats(nb::handle self, nb::handle path) {
    kit::require_str(path, "path");
    nb::object records = self.attr("get_file_status")(path, "recursive"_a = true, "exclude_hidden"_a = true,
                                                      "exclude_with_no_extension"_a = true);
    if (records.is_none() || nb::len(records) == 0) return nb::none();
    nb::object total = nb::int_(0);
    for (nb::handle record : records) total = total + record.attr("file_size");
    // The first record stands for the folder: its bytes per row are taken as those of all the
    // files.
    nb::object stats = self.attr("_get_file_read_stats")(records[0].attr("file_path"));
    nb::object rows = stats.attr("estimated_rows");
    if (rows.is_none()) return nb::none();
    // Divides as Python's / does and cuts the fraction as int() does. The divisor must not be 0,
    // or ZeroDivisionError leaves the whole call.
    auto int_div = [](nb::handle a, nb::handle b) {
        PyObject *q = PyNumber_TrueDivide(a.ptr(), b.ptr());
        if (!q) throw nb::python_error();
        PyObject *i = PyNumber_Long(q);
        Py_DECREF(q);
        if (!i) throw nb::python_error();
        return nb::steal(i);
    };
    // With a first file of 1,000 bytes and 99 rows, a row takes 10 bytes (10.1 cut), so a folder
    // of 50,000 bytes is told as 5,000 rows.
    nb::object size_per_row = int_div(stats.attr("file_size"), rows);
    nb::object total_rows = int_div(total, size_per_row);
    // The first file's statistics are changed in place and returned: size and rows are now the
    // folder's, while encoding, timing and previews remain that file's.
    stats.attr("file_size") = total;
    stats.attr("estimated_rows") = total_rows;
    return stats;
}

void define_read_stats(nb::module_ &m) {
    kit::ClassBuilder c(m, "LocalFileReadStats");
    c.doc("What a read of a local file found: sizes, row counts and timings.");
    // Each argument lets None through the binding, so that stats_init's own checks decide which of
    // them may be None.
    c.def("__init__", &stats_init, "self"_a, "file_size"_a.none(), "estimated_rows"_a.none(),
          "estimated_sec_to_process_1_mb"_a.none(), "encoding"_a.none(), "encoding_confidence"_a.none(),
          "preview_text"_a.none() = nb::none(), "preview_df"_a.none() = nb::none());
    c.def("__str__", &stats_str, "self"_a);
    // The constructor's arguments are stored as the fields of the same names.
    std::initializer_list<std::pair<const char *, const char *>> fields = {
        {"file_size", "int"},       {"estimated_rows", "int | None"}, {"estimated_sec_to_process_1_mb", "float"},
        {"encoding", "str"},        {"encoding_confidence", "float"}, {"preview_text", "str | None"},
        {"preview_df", "pandas.DataFrame | None"}};
    c.fields(fields);
    c.types("__init__", fields);
    c.types("__init__", {{"return", "None"}});
    c.types("__str__", {{"return", "str"}});
    // make_read_stats calls the class stored here, so this must have run before any form gives
    // statistics.
    set_read_stats_cls(c.finish());
}

}  // namespace kvt::host_file
