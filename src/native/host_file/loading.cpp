// Data-file loading: a CSV file, or the CSV files of a folder, sampled by the
// caller's sampling settings; spreadsheet, JSON and pickle files whole.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/columns.h"
#include "kit/decimal_rows.h"
#include "kit/exact.h"
#include "kit/memory_file.h"
#include "kit/values.h"
#include "native/host_file/host_file.h"
#include "native/host_file/scan.h"

namespace kvt::host_file {

namespace {

enum class Method { All, Top, Bottom, Random, Unknown };

Method method_of(nb::handle value) {
    static const std::pair<const char *, Method> known[] = {
        {"ALL", Method::All}, {"TOP", Method::Top}, {"BOTTOM", Method::Bottom}, {"RANDOM", Method::Random}};
    for (const auto &[word, method] : known) {
        int eq = PyObject_RichCompareBool(value.ptr(), nb::str(word).ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return method;
    }
    return Method::Unknown;
}

[[noreturn]] void raise_unknown_method(nb::handle value) {
    kit::raise(PyExc_AttributeError, nb::str("Unknown sampling method %s").attr("__mod__")(nb::make_tuple(value)));
}

// The worker size when set, else the application size, else the default.
nb::object sample_size(nb::handle settings) {
    nb::object worker = settings.attr("sample_size_worker");
    if (!worker.is_none()) {
        kit::require_int(worker, "sample_size_worker");
        return worker;
    }
    nb::object app = settings.attr("sample_size_app");
    if (!app.is_none()) {
        kit::require_int(app, "sample_size_app");
        return app;
    }
    return core_const("SAMPLING_SIZE_DEFAULT_APP");
}

bool is_regular_file(nb::handle path) {
    std::string p;
    if (!kit::fs_path(path, p)) return false;
    struct stat st;
    int rc;
    {
        nb::gil_scoped_release nogil;
        rc = ::stat(p.c_str(), &st);
    }
    return rc == 0 && S_ISREG(st.st_mode);
}

// read_csv (one kind a column) with the fast parser, then once more with the tolerant one; the
// lines the successful read skipped are noted.
nb::object read_csv_either_engine(nb::handle source, nb::kwargs options, SkipNotes &notes) {
    if (!options.contains("on_bad_lines")) options["on_bad_lines"] = "warn";
    return fast_then_tolerant(source, notes, [&](const char *engine, SkipNotes &n) {
        options["engine"] = engine;
        return read_csv_one_kind(source, options, n);
    });
}

Py_ssize_t rows_of(nb::handle df) { return (Py_ssize_t)nb::len(df); }

// What the reader of `df` noted of its values; what the readers handed over
// is let go.
ReadNotes notes_of(nb::handle self, nb::handle df) {
    nb::object sink = nb::getattr(self, "_read_values", nb::none());
    if (!PyList_Check(sink.ptr())) return {};
    ReadNotes notes;
    for (nb::handle entry : sink)
        if (entry[0].is(df)) notes = {entry[1], entry[2]};
    PyList_SetSlice(sink.ptr(), 0, PyList_GET_SIZE(sink.ptr()), nullptr);
    return notes;
}

nb::list frames_list(const std::vector<nb::object> &frames) {
    nb::list out;
    for (const auto &df : frames) out.append(df);
    return out;
}

bool greater(Py_ssize_t count, nb::handle size) { return greater_than(nb::int_(count), size); }

// The files' frames one after the other, the rows numbered afresh; a folder
// of one file gives its frame as it is (its rows are numbered from 0 already),
// not a copy.
nb::object joined(const std::vector<nb::object> &frames) {
    if (frames.size() == 1) {
        nb::object index = frames[0].attr("index");
        if (kit::is_instance(index, pandas().attr("RangeIndex")) && nb::int_(index.attr("start")).equal(nb::int_(0)) &&
            nb::int_(index.attr("step")).equal(nb::int_(1)))
            return frames[0];
    }
    return pandas().attr("concat")(frames_list(frames), "ignore_index"_a = true);
}

// The lines of the rows a read of the file's first `keep_limit` records
// (negative: all) gives, found when asked.
std::function<nb::object()> file_lines(nb::handle path, nb::handle encoding, int64_t keep_limit) {
    return [path = nb::borrow(path), encoding = nb::borrow(encoding), keep_limit]() {
        return record_lines(CsvText{path, encoding}, keep_limit, nullptr);
    };
}

// Whether a sample's records are the whole file, and what the look at its
// bytes that counted its lines told.
struct WithinRecords {
    bool whole = false;
    std::optional<BytesTold> told;
};

// Where a UTF-8 file's text holds at most `records` lines past its first,
// its first `records` records (each takes a line at least) are the whole
// file. A file of no more bytes than that holds no more lines (each takes a
// byte at least): its lines are not counted. The others' are counted in the
// reads of the look at their bytes that the whole file's read takes, which
// stops once they are more.
WithinRecords within_records(nb::handle path, nb::handle encoding, int64_t records) {
    if (records < 1 || records == INT64_MAX || !is_regular_file(path)) return {};
    std::string name = nb::str(kit::import("codecs").attr("lookup")(encoding).attr("name")).c_str();
    if (name != "utf-8" && name != "utf-8-sig") return {};
    InFile file(path);
    int64_t size = file.size();
    if (size <= records + 1) return {true, std::nullopt};
    LineCount lines;
    lines.most = records + 1;  // with the header's
    BytesTold told;
    {
        nb::gil_scoped_release nogil;
        told = look_at_file_bytes(file, size, true, &lines);
    }
    if (int err = lines.error.load()) file.raise_error(err);
    int64_t breaks = lines.breaks.load();
    if (lines.failed.load() || breaks > records + 1) return {};
    // a last line without its break
    std::string last = file.read_at(size - 1, 1);
    if (breaks + (last == "\n" || last == "\r" ? 0 : 1) > records + 1) return {};
    return {true, told};
}

// Whether a sample's records were the whole file, by the lines the look
// beside its whole read counted (see within_records).
bool counted_within(const LineCount &lines, int64_t records, bool ends_in_break) {
    if (!lines.counted.load() || lines.failed.load()) return false;
    return lines.breaks.load() + (ends_in_break ? 0 : 1) <= records + 1;
}

// Files from this size on whose lines, by a few reads spread over them, come
// to no more than a sample's records are read whole at once, their lines
// counted by the look beside the read instead of before it (pandas' parse
// leaves the look the time its threads wait); a smaller file's look runs
// before its read.
constexpr int64_t kCountBeside = int64_t(2) << 20;

// Whether a UTF-8 file of `bytes` (more than `records` + 1) likely holds at
// most `records` lines past its first: its lines told by 16 reads of 16 KB
// spread over it, at most 1% more than that. Where it does not, the whole
// read was spared; where it does, the look beside the read tells for sure.
// `ends_in_break` tells whether its last byte ends a line.
bool likely_within(nb::handle path, nb::handle encoding, int64_t records, int64_t bytes, bool &ends_in_break) {
    if (records < 1 || records == INT64_MAX || bytes < kCountBeside || bytes <= records + 1) return false;
    std::string name = nb::str(kit::import("codecs").attr("lookup")(encoding).attr("name")).c_str();
    if (name != "utf-8" && name != "utf-8-sig") return false;
    constexpr int kProbes = 16;
    constexpr int64_t kProbe = int64_t(16) << 10;
    InFile file(path);
    if (file.size() != bytes) return false;
    int64_t lines = 0, spanned = 0;
    for (int k = 0; k < kProbes; ++k) {
        std::string block = file.read_at((bytes - kProbe) / (kProbes - 1) * k, kProbe);
        // the lines that start and end in the probe
        size_t first = block.find('\n'), last = block.rfind('\n');
        if (first == std::string::npos || first == last) continue;
        lines += std::count(block.begin() + (std::ptrdiff_t)first + 1, block.begin() + (std::ptrdiff_t)last + 1, '\n');
        spanned += (int64_t)(last - first);
    }
    if (lines < 64) return false;  // lines too long to be told so
    std::string end = file.read_at(bytes - 1, 1);
    ends_in_break = end == "\n" || end == "\r";
    double told = (double)bytes * (double)lines / (double)spanned;
    return told <= (double)(records + 1) * 1.01;
}

// `read()`, the warnings it gives held back: passed on (through the filters
// in force) where it gives a frame or fails, and dropped with a frame it drops
// (an invalid object), whose read gives them again.
template <class Read>
nb::object holding_warnings(Read &&read) {
    nb::object warnings = kit::import("warnings");
    nb::object caught;
    std::exception_ptr failed;
    nb::object df = kit::within(warnings.attr("catch_warnings")("record"_a = true), [&](nb::handle recorded) {
        caught = nb::borrow(recorded);
        warnings.attr("simplefilter")("always");
        try {
            return read();
        } catch (...) {
            failed = std::current_exception();
            return nb::object();
        }
    });
    if (df.is_valid() || failed)
        for (nb::handle w : caught)
            warnings.attr("warn_explicit")(w.attr("message"), w.attr("category"), w.attr("filename"), w.attr("lineno"));
    if (failed) std::rethrow_exception(failed);
    return df;
}

// read(), where bytes that are no text of the encoding fail it, refused
// naming the file's lines that are not (the parser names an offset in its
// buffer).
template <typename Read>
nb::object naming_lines(nb::handle path, nb::handle encoding, Read &&read) {
    try {
        return read();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        raise_undecodable_lines(path, encoding);
        throw;
    }
}

}  // namespace

// Whether a whole file's read is held to one thread: where a memory limit
// leaves little room beside the file's size (kit::parse_on_one_thread), or
// the file could not be looked at (`bytes` negative).
bool parse_on_one_thread(int64_t bytes) {
    if (kit::memory_room() < 0) return false;
    return bytes < 0 || kit::parse_on_one_thread(bytes);
}

// Whether pandas may parse a whole file of `bytes` on threads of its own: a
// pandas that can, and a file no smaller than the least it splits (5 MB in
// the releases that do). Below that it parses on the caller's thread, and
// what it frees is taken again by the next read.
bool parse_threads_may_free(int64_t bytes) {
    static const int64_t least = []() -> int64_t {
        nb::object readers = kit::import("pandas.io.parsers.readers");
        if (!nb::hasattr(readers, "_can_parallelize_csv")) return -1;
        nb::object at_least = nb::getattr(readers, "_PARALLEL_READ_MIN_BYTES", nb::none());
        return PyLong_Check(at_least.ptr()) ? nb::cast<int64_t>(at_least) : 0;
    }();
    return least >= 0 && bytes >= least;
}

namespace {

// Bytes within which a file is looked at for any text before it is read.
constexpr int64_t kBlankLook = int64_t(64) << 10;

// The file a load_csv of one file holds while it runs (see held_file_bytes).
struct HeldFile {
    nb::object path;
    std::string bytes;
};
thread_local HeldFile *held_file = nullptr;

// Makes `held` the file of this thread's load while it lives.
class HoldingFile {
  public:
    explicit HoldingFile(HeldFile &held) : before_(held_file) { held_file = &held; }
    ~HoldingFile() { held_file = before_; }
    HoldingFile(const HoldingFile &) = delete;
    HoldingFile &operator=(const HoldingFile &) = delete;

  private:
    HeldFile *before_;
};

// The file's first bytes, all of them where it is no larger than kBlankLook,
// and its size, -1 where it cannot be opened (the read tells why); a file
// whose bytes mark another kind is refused (require_csv_text).
int64_t csv_text_head(nb::handle path, std::string &head) {
    int64_t bytes = -1;
    try {
        InFile file(path);
        bytes = file.size();
        head = file.read_at(0, bytes <= kBlankLook ? bytes : kKindBytes);
        if (nb::object told = not_csv_text(file, head, path); told.is_valid()) raise_not_csv_text(told);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    return bytes;
}

// A file whose bytes mark another kind is refused (require_csv_text); a
// file without a header to read (empty, or only blank lines after a
// byte-order mark), in the load's own words, not the parser's ("No columns
// to parse from file"), on every route. Both are told on one opening of it,
// or from the bytes the load holds (their kind told when they were read).
// The file's size, or -1 where it cannot be opened (the read tells why).
int64_t require_csv_text_and_some(nb::handle path) {
    std::string read;
    std::string_view head;
    int64_t bytes;
    if (const std::string *held = held_file_bytes(path)) {
        head = *held;
        bytes = (int64_t)held->size();
    } else {
        bytes = csv_text_head(path, read);
        if (bytes < 0 || bytes > kBlankLook) return bytes;
        head = read;
    }
    std::string_view text(head);
    if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
    if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) return bytes;
    kit::raise(kit::import_attr("pandas.errors", "EmptyDataError").ptr(),
               nb::str(text.empty() ? "{} is empty: it holds no header and no rows"
                                    : "{} holds only blank lines: no header and no rows")
                   .format(nb::repr(path)));
}

// `bytes`: the file's size, negative where it is not known.
nb::object load_file(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                     nb::handle estimate, nb::handle size, nb::handle method_value, int64_t bytes);

// load_csv's work, while its readers' notes are collected.
nb::object load_all(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                    nb::handle estimated_row_count, nb::handle size);

}  // namespace

const std::string *held_file_bytes(nb::handle path) {
    if (!held_file || !held_file->path.is_valid() || !path.is_valid() || !PyUnicode_Check(path.ptr())) return nullptr;
    if (held_file->path.is(path)) return &held_file->bytes;
    int same = PyUnicode_Compare(held_file->path.ptr(), path.ptr());
    if (same == -1 && PyErr_Occurred()) throw nb::python_error();
    return same == 0 ? &held_file->bytes : nullptr;
}

nb::object lf_load_csv(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                       nb::handle estimated_row_count) {
    kit::require_str(file_path, "file_path");
    kit::require_str(encoding, "encoding", true);
    kit::require_int(estimated_row_count, "estimated_row_count", true);
    nb::object size = sample_size(sampling_settings);
    hold_skips(self);
    for (const char *name : {"blank_words", "dropped_zeros", "dropped_zeros_lines", "padded_blanks", "padded_rows",
                             "padded_lines", "replaced_characters", "replaced_lines", "repeated_headers",
                             "repeated_header_lines", "rounded_values", "rounded_lines", "row_names"})
        nb::setattr(self, name, nb::list());
    nb::setattr(self, "renamed_headers", nb::list());
    nb::setattr(self, "_load_path", nb::borrow(file_path));
    nb::setattr(self, "_read_values", nb::list());
    try {
        nb::object df = load_all(self, file_path, sampling_settings, encoding, estimated_row_count, size);
        nb::setattr(self, "_read_values", nb::none());
        kit::note_decimal_rows(df);  // (its columns of Decimals read now, not by the first preview)
        return df;
    } catch (...) {
        nb::setattr(self, "_read_values", nb::none());
        throw;
    }
}

namespace {

nb::object load_all(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                    nb::handle estimated_row_count, nb::handle size) {
    // the file's first bytes tell its kind before any encoding is guessed;
    // a small file's are all of them, held for the load's looks at it
    bool one_file = is_regular_file(file_path);
    HeldFile held;
    HoldingFile holding(held);
    if (one_file) {
        std::string head;
        int64_t bytes = csv_text_head(file_path, head);
        if (bytes >= 0 && bytes <= kBlankLook && (int64_t)head.size() == bytes) {
            held.path = nb::borrow(file_path);
            held.bytes = std::move(head);
        }
    }
    nb::object enc = nb::borrow(encoding);
    if (enc.is_none()) enc = self.attr("_detect_encoding_from_path")(file_path);

    nb::object load_one = self.attr("_load_csv");
    nb::object noted;  // the cells noted of the last file loaded
    auto load = [&](nb::handle path) {
        nb::object df = load_one("file_path"_a = path, "sampling_settings"_a = sampling_settings, "encoding"_a = enc,
                                 "estimated_row_count"_a = estimated_row_count);
        ReadNotes notes = notes_of(self, df);
        note_header_rows(self, path, df, notes.lines);
        noted = with_lines(notes);
        return df;
    };
    nb::object df, words;
    if (one_file) {
        df = load(file_path);
        words = noted;
    } else {
        nb::object method_value = sampling_settings.attr("sampling_method");
        kit::check(!method_value.is_none(), nb::str("Auto sampling must be set in advance"));
        Method method = method_value.is_none() ? Method::Unknown : method_of(method_value);
        // A method the loader does not know fails here as it does for one file,
        // before any file is read.
        if (method == Method::Unknown) raise_unknown_method(method_value);

        nb::object records = self.attr("get_file_status")(file_path, "recursive"_a = true);
        std::vector<nb::object> csv_paths;  // in list order; nullptr marks a record that is passed over
        for (nb::handle record : records) {
            nb::object path = record.attr("file_path");
            bool csv = PyUnicode_Check(path.ptr()) && kit::truthy(path.attr("endswith")(".csv"));
            csv_paths.push_back(csv ? path : nb::object());
        }
        std::vector<nb::object> frames, file_words, read_paths;  // of the files read, in list order

        if (method == Method::All || method == Method::Random) {
            for (const nb::object &path : csv_paths) {
                if (!path.is_valid()) continue;
                frames.push_back(load(path));
                file_words.push_back(noted);
                read_paths.push_back(path);
            }
            df = joined(frames);
            words = combine_words(frames, file_words, read_paths);
            if (method == Method::Random && greater(rows_of(df), size)) {
                nb::object picked = df.attr("sample")("n"_a = size);
                if (!words.is_none()) words = words.attr("loc")[picked.attr("index")];
                df = picked.attr("reset_index")("drop"_a = true);
            }
        } else {
            // TOP walks from the start of the list, BOTTOM from its end; both
            // stop once more rows than the sample size have been collected.
            bool from_top = method == Method::Top;
            Py_ssize_t collected = 0;
            for (size_t i = 0; i < csv_paths.size(); ++i) {
                if (greater(collected, size)) break;
                const nb::object &path = csv_paths[from_top ? i : csv_paths.size() - 1 - i];
                if (!path.is_valid()) continue;
                frames.push_back(load(path));
                file_words.push_back(noted);
                read_paths.push_back(path);
                collected += rows_of(frames.back());
            }
            if (!from_top) {
                std::reverse(frames.begin(), frames.end());
                std::reverse(file_words.begin(), file_words.end());
                std::reverse(read_paths.begin(), read_paths.end());
            }
            df = joined(frames);
            words = combine_words(frames, file_words, read_paths);
            const char *cut = from_top ? "head" : "tail";
            df = df.attr(cut)(size);
            if (!words.is_none()) words = words.attr(cut)(size);
        }
    }
    count_words(self, file_path, words);
    constexpr int kWarning = 30;  // logging.WARNING
    if (logs_at(kWarning)) {
        nb::object told = value_notes_text(self);
        if (!told.is_none()) log("warning", told + nb::str(" reading ") + nb::str(file_path));
    }
    return df;
}

}  // namespace

nb::object lf_load_csv_file(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                            nb::handle estimated_row_count) {
    kit::require_str(file_path, "file_path");
    kit::require_str(encoding, "encoding");
    kit::require_int(estimated_row_count, "estimated_row_count", true);
    nb::object estimate = estimated_row_count.is_none() ? nb::object(nb::int_(1000)) : nb::borrow(estimated_row_count);
    nb::object size = sample_size(sampling_settings);
    nb::object method_value = sampling_settings.attr("sampling_method");
    kit::check(!method_value.is_none(), nb::str("Auto sampling settings must be decided in advance"));
    int64_t bytes = require_csv_text_and_some(file_path);
    try {
        return load_file(self, file_path, sampling_settings, encoding, estimate, size, method_value, bytes);
    } catch (nb::python_error &e) {
        // what the file's shape keeps from loading, told of the file
        nb::object kind = kit::import_attr("korvantacore.exceptions", "CsvShapeError");
        if (!e.matches(kind) || kit::truthy(nb::str(e.value()).attr("startswith")(nb::repr(file_path)))) throw;
        kit::raise(kind.ptr(), nb::str("{}: {}").format(nb::repr(file_path), nb::str(e.value())));
    }
}

namespace {

nb::object load_file(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                     nb::handle estimate, nb::handle size, nb::handle method_value, int64_t bytes) {

    // With `within`, the read of a sample's records the file likely holds
    // all of: an invalid object where the lines counted beside it are more
    // (its frame, its notes and any failure of it are the rest's), for the
    // sample's own read to take.
    struct Within {
        int64_t records;
        bool ends_in_break;
    };
    auto whole_file = [&](std::optional<BytesTold> told, std::optional<Within> within = std::nullopt) {
        SkipNotes notes;
        ValueNotes values;
        bool one_thread = parse_on_one_thread(bytes);
        LineCount lines;
        if (within) lines.most = within->records + 1;  // with the header's
        nb::object df;
        try {
            df = read_unshifted(
                [&](nb::handle source, nb::kwargs extra, SkipNotes &n) {
                    nb::kwargs options;
                    options["encoding"] = encoding;
                    put_over(options, extra);
                    return kit::parsed(one_thread, [&] { return read_csv_either_engine(source, options, n); });
                },
                CsvText{file_path, encoding}, notes, Unshift{.bytes_told = told, .lines = within ? &lines : nullptr},
                &values);
        } catch (nb::python_error &e) {
            if (within && e.matches(PyExc_Exception) && !counted_within(lines, within->records, within->ends_in_break))
                return nb::object();
            throw;
        }
        if (within && !counted_within(lines, within->records, within->ends_in_break)) return nb::object();
        record_skips(self, file_path, notes);
        values.lines = file_lines(file_path, encoding, -1);
        remember_values(self, file_path, df, values);
        // what pandas' parse threads freed
        if (!one_thread && parse_threads_may_free(bytes)) kit::give_back_freed_memory_beside();
        return df;
    };

    switch (method_of(method_value)) {
        case Method::All:
            return naming_lines(file_path, encoding, [&] { return whole_file(std::nullopt); });
        case Method::Top: {
            // A sample as large as the file is the file: read as ALL reads it,
            // which pandas parses on several cores (its chunked reader on one).
            int64_t records = nb::cast<int64_t>(size);
            bool ends_in_break = false;
            if (likely_within(file_path, encoding, records, bytes, ends_in_break)) {
                nb::object df = holding_warnings([&] {
                    return naming_lines(file_path, encoding,
                                        [&] { return whole_file(std::nullopt, Within{records, ends_in_break}); });
                });
                if (df.is_valid()) return df;
            } else if (WithinRecords within = within_records(file_path, encoding, records); within.whole) {
                return naming_lines(file_path, encoding, [&] { return whole_file(within.told); });
            }
            SkipNotes notes;
            ValueNotes values;
            nb::object df = naming_lines(file_path, encoding, [&] { return read_unshifted(
                [&](nb::handle source, nb::kwargs extra, SkipNotes &n) {
                    nb::kwargs options;
                    options["chunksize"] = size;
                    options["encoding"] = encoding;
                    put_over(options, extra);
                    nb::object reader = read_csv_either_engine(source, options, n);
                    nb::object chunk;
                    try {
                        chunk = reading_noting_skips([&] { return reader.attr("get_chunk")(size); }, n);
                        if (n.mixed) {
                            reader.attr("close")();
                            options["engine"] = "c";
                            chunk = one_kind_columns(chunk, source, options, n);
                            n.mixed = false;
                            n.mixed_columns.clear();
                        }
                    } catch (...) {
                        reader.attr("close")();
                        throw;
                    }
                    reader.attr("close")();
                    return chunk;
                },
                CsvText{file_path, encoding}, notes, Unshift{records}, &values); });
            record_skips(self, file_path, notes);
            values.lines = file_lines(file_path, encoding, records);
            remember_values(self, file_path, df, values);
            return df;
        }
        case Method::Bottom:
            return self.attr("_load_bottom")(file_path, encoding, size, estimate);
        case Method::Random:
            return self.attr("_load_random")(file_path, encoding, size, estimate);
        default:
            raise_unknown_method(method_value);
    }
}

// ---------------------------------------------------------------- JSON files
//
// pandas' JSON reader takes whole numbers past 2**53 beside a blank (and
// numerals held as texts) as float64, and fails on whole numbers past int64
// or uint64. A file holding such numerals is read by pandas as usual, with
// those integers handed to it as texts so that it does not fail, and the
// columns that hold them are then read again exactly from the file's own
// values, in the kind the column view gives them (int64, Int64, Python ints,
// Decimals where float64 would change a digit). Other files are pandas'
// reading as it is. Every float is read as the nearest double to its text;
// numerals of more digits than a bound are never made numbers here (their
// cost grows with their digits): they stay the file's texts.

// The most digits of a whole number float64 always holds (2**53 has 16).
constexpr size_t kExactDigits = 15;

// The most digits of a numeral read as a number (Python's own limit for a
// whole number's text).
constexpr long kMostDigits = 4300;

// The most digits of a double's shortest text: a decimal of more is no
// double's text, and is read exactly.
constexpr long kDoubleDigits = 17;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits of a numeral without its leading zeros, or -1 when the text is
// no numeral (a sign, digits, a point with digits, an exponent).
long numeral_digits(const char *s, size_t n, bool *whole) {
    size_t i = 0;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    long digits = 0;
    bool leading = true, any = false;
    *whole = true;
    for (; i < n && (is_digit(s[i]) || s[i] == '.'); ++i) {
        if (s[i] == '.') {
            if (!*whole) return -1;
            *whole = false;
            continue;
        }
        any = true;
        if (leading && s[i] == '0') continue;
        leading = false;
        ++digits;
    }
    if (!any) return -1;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        *whole = false;
        ++i;
        if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
        if (i == n) return -1;
        while (i < n && is_digit(s[i])) ++i;
    }
    return i == n ? digits : -1;
}

// What the JSON text holds that pandas' reader does not read exactly: whole
// numbers float64 may not hold (outside strings), decimals of more digits
// than a double's text, and texts that are numerals of more digits than
// float64 keeps (which it turns into numbers). `refused` holds the byte
// ranges of the numerals pandas' reader refuses (whole numbers past int64 and
// uint64, long decimals), `past_bound` those of whole numbers past
// kMostDigits.
struct JsonNumerals {
    bool long_whole = false, long_texts = false, long_decimals = false, float_words = false;
    std::vector<std::pair<size_t, size_t>> refused, past_bound;
};

// Whether a text is a word the float reader takes ("NaN", "-inf",
// " Infinity"): pandas reads a column of such texts as floats, "NaN" as a blank.
bool spells_float_word(const char *s, size_t n) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t b = 0, e = n;
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    if (b < e && (s[b] == '-' || s[b] == '+')) ++b;
    std::string_view word(s + b, e - b);
    if (word.size() != 3 && word.size() != 8) return false;
    for (std::string_view known : {std::string_view("nan"), std::string_view("inf"), std::string_view("infinity")}) {
        if (known.size() != word.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < word.size(); ++i) same = (word[i] | 0x20) == known[i];
        if (same) return true;
    }
    return false;
}

JsonNumerals find_long_numerals(const char *s, size_t n) {
    JsonNumerals found;
    size_t i = 0;
    while (i < n) {
        char c = s[i];
        if (c == '"') {
            size_t b = ++i;
            bool escaped = false;
            while (i < n && s[i] != '"') {
                if (s[i] == '\\') {
                    escaped = true;
                    ++i;
                }
                ++i;
            }
            bool whole;
            if (!escaped && !found.long_texts && numeral_digits(s + b, i - b, &whole) > (long)kExactDigits)
                found.long_texts = true;
            if (!found.float_words && spells_float_word(s + b, i - b)) found.float_words = true;
            ++i;
            continue;
        }
        if (c == '-' || is_digit(c)) {
            size_t b = i;
            while (i < n && (is_digit(s[i]) || s[i] == '-' || s[i] == '+' || s[i] == '.' || s[i] == 'e' ||
                             s[i] == 'E'))
                ++i;
            bool whole;
            long digits = numeral_digits(s + b, i - b, &whole);
            if (whole && digits > (long)kExactDigits) {
                found.long_whole = true;
                if (kit::past_64_bits(std::string_view(s + b, i - b))) found.refused.emplace_back(b, i);
                if (digits > kMostDigits) found.past_bound.emplace_back(b, i);
            } else if (!whole && digits > kDoubleDigits) {
                found.long_decimals = true;
                found.refused.emplace_back(b, i);
            }
            continue;
        }
        ++i;
    }
    return found;
}

// The text with each of the given whole numbers in quotes.
std::string quoted(const char *s, size_t n, const std::vector<std::pair<size_t, size_t>> &ranges) {
    std::string out;
    out.reserve(n + 2 * ranges.size());
    size_t at = 0;
    for (const auto &[b, e] : ranges) {
        out.append(s + at, b - at);
        out += '"';
        out.append(s + b, e - b);
        out += '"';
        at = e;
    }
    out.append(s + at, n - at);
    return out;
}

}  // namespace

// The file's values of each column, by position, as Python's JSON reader
// gives them (whole numbers exact): for the column layout pandas reads by
// default ({column: {row: value}} or {column: [values]}, a value alone beside
// them standing for each row), and for a list of row records. An invalid
// object when the layout is another.
nb::object exact_columns(nb::handle parsed, Py_ssize_t columns, Py_ssize_t rows) {
    nb::list out;
    if (PyDict_Check(parsed.ptr())) {
        if (PyDict_GET_SIZE(parsed.ptr()) != columns) return nb::object();
        nb::object row_keys;
        for (nb::handle item : nb::borrow<nb::dict>(parsed).values()) {
            nb::object values;
            if (!PyDict_Check(item.ptr()) && !PyList_Check(item.ptr())) {
                nb::list each;
                for (Py_ssize_t r = 0; r < rows; ++r) each.append(item);
                values = each;
            } else if (PyDict_Check(item.ptr())) {
                nb::object keys = nb::list(item.attr("keys")());
                if (!row_keys.is_valid()) row_keys = keys;
                if (!keys.equal(row_keys)) return nb::object();  // rows in another order
                values = nb::list(item.attr("values")());
            } else if (PyList_Check(item.ptr())) {
                values = nb::borrow(item);
            } else {
                return nb::object();
            }
            if ((Py_ssize_t)nb::len(values) != rows) return nb::object();
            out.append(values);
        }
        return out;
    }
    if (PyList_Check(parsed.ptr())) {
        nb::object frame = pandas().attr("DataFrame")(parsed, "dtype"_a = "object");
        if ((Py_ssize_t)nb::len(nb::object(frame.attr("columns"))) != columns || (Py_ssize_t)nb::len(frame) != rows)
            return nb::object();
        nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
        for (Py_ssize_t i = 0; i < columns; ++i)
            out.append(nb::list(frame.attr("iloc")[nb::make_tuple(all_rows, i)]));
        return out;
    }
    return nb::object();
}

nb::object FileColumns::operator()() {
    if (parsed_) return values_;
    parsed_ = true;
    try {
        nb::object loads = kit::import_attr("json", "loads");
        nb::object parsed =
            decimals_ ? loads(raw_, "parse_float"_a = kit::import_attr("decimal", "Decimal")) : loads(raw_);
        values_ = exact_columns(parsed, columns_, rows_);
    } catch (nb::python_error &e) {  // numerals past Python's limit: pandas' reading stands
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return values_;
}

namespace {

// One column's file values as numbers (numerals held as texts read as the
// whole number or Decimal they write, where pandas read the column as
// numbers: `texts_read` false), in their exact kind; an invalid object when a
// value is no number, or when pandas read it as floats (`floats_read`) and
// none is a whole number past 2**53 or a numeral text (its reading stands).
nb::object exact_numbers(nb::handle values, nb::handle index, nb::handle name, bool texts_read, bool floats_read) {
    PyObject *decimal_type = kit::import_attr("decimal", "Decimal").ptr();
    nb::list numbers;
    // whole numbers within int64 and blanks only are handed to the column
    // view as Int64, which it judges without looking at each value
    std::vector<int64_t> whole_values;
    std::vector<uint8_t> blank;
    bool int64s = true, floats = false;
    bool needed = !floats_read;
    nb::object limit = nb::int_(1LL << 53);
    nb::object nan = kit::import("numpy").attr("nan");
    nb::object decimal = kit::import_attr("decimal", "Decimal");
    for (nb::handle v : values) {
        PyObject *p = v.ptr();
        if (p == Py_None) {
            numbers.append(nan);
            whole_values.push_back(0);
            blank.push_back(1);
        } else if (PyBool_Check(p)) {
            return nb::object();
        } else if (PyFloat_Check(p)) {
            int64s = false;
            floats = true;
            numbers.append(v);
        } else if (PyLong_Check(p)) {
            if (int64s) {
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(p, &overflow);
                if (x == -1 && PyErr_Occurred()) throw nb::python_error();
                if (overflow) {
                    int64s = false;
                } else {
                    whole_values.push_back(x);
                    blank.push_back(0);
                }
            }
            if (!needed) {
                nb::object magnitude = nb::steal(PyNumber_Absolute(p));
                if (!magnitude.is_valid()) throw nb::python_error();
                int over = PyObject_RichCompareBool(magnitude.ptr(), limit.ptr(), Py_GT);
                if (over < 0) throw nb::python_error();
                needed = over != 0;
            }
            numbers.append(v);
        } else if (Py_TYPE(p) == (PyTypeObject *)decimal_type) {  // a long decimal of the file
            int64s = false;
            needed = true;
            numbers.append(v);
        } else if (PyUnicode_Check(p) && !texts_read) {
            Py_ssize_t n = 0;
            const char *s = PyUnicode_AsUTF8AndSize(p, &n);
            if (!s) throw nb::python_error();
            bool whole;
            long digits = numeral_digits(s, (size_t)n, &whole);
            if (digits < 0 || digits > kMostDigits) return nb::object();
            numbers.append(whole ? nb::int_(v) : decimal(v));
            int64s = false;
            needed = true;
        } else {
            return nb::object();
        }
    }
    if (!needed) return nb::object();
    nb::object col;
    if (int64s) {
        nb::object np = kit::import("numpy");
        size_t count = whole_values.size();
        nb::object data = np.attr("empty")(count, "dtype"_a = "int64");
        nb::object mask = np.attr("empty")(count, "dtype"_a = "bool");
        Py_buffer d, m;
        if (PyObject_GetBuffer(data.ptr(), &d, PyBUF_WRITABLE) != 0) throw nb::python_error();
        if (PyObject_GetBuffer(mask.ptr(), &m, PyBUF_WRITABLE) != 0) {
            PyBuffer_Release(&d);
            throw nb::python_error();
        }
        if (count) {
            std::memcpy(d.buf, whole_values.data(), count * sizeof(int64_t));
            std::memcpy(m.buf, blank.data(), count);
        }
        PyBuffer_Release(&d);
        PyBuffer_Release(&m);
        nb::object array = pandas().attr("arrays").attr("IntegerArray")(data, mask);
        col = pandas().attr("Series")(array, "index"_a = index, "name"_a = name);
    } else {
        col = pandas().attr("Series")(numbers, "index"_a = index, "name"_a = name, "dtype"_a = "object");
    }
    nb::object plain = kit::plain_column(col);
    if (kit::value_kind(plain) != kit::ValueKind::numbers) return nb::object();
    // floats beside whole numbers float64 cannot hold stay the doubles the file
    // gives (the view would hold them as the Decimals of their texts)
    return floats && !plain.attr("dtype").equal(nb::str("float64")) ? col : plain;
}

// Whether a column's file values hold one that pandas' reading may have
// changed: a whole number past 2**53, a long decimal (a Decimal), a text
// that is a numeral, with `floats` any float, and in a column read as floats
// (`read_as_floats`) any text ("NaN" read as a blank).
bool may_be_changed(nb::handle values, PyObject *decimal_type, bool floats, bool read_as_floats) {
    for (nb::handle v : values) {
        PyObject *p = v.ptr();
        if (floats && PyFloat_Check(p)) return true;
        if (PyLong_Check(p) && !PyBool_Check(p)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (x == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow || x > (1LL << 53) || x < -(1LL << 53)) return true;
        } else if (Py_TYPE(p) == (PyTypeObject *)decimal_type) {
            return true;
        } else if (PyUnicode_Check(p)) {
            if (read_as_floats) return true;
            Py_ssize_t n = 0;
            const char *s = PyUnicode_AsUTF8AndSize(p, &n);
            if (!s) throw nb::python_error();
            bool whole;
            if (numeral_digits(s, (size_t)n, &whole) >= 0) return true;
        }
    }
    return false;
}

// Whether every number of a column's file values is a double's: its numerals
// of up to 17 digits (which the precise reader takes to their nearest double)
// and longer ones that are a double as pandas' writer gives it, its exact
// value rounded to ten places (1000000000.23046875, 10000000.3446044922).
// Whether a Decimal of more digits than a double's text is a double as
// pandas' writer gives it: its exact value rounded to ten places.
bool written_double(nb::handle v, PyObject *decimal_type) {
    static PyObject *context = kit::import("decimal").attr("Context")("prec"_a = 400).release().ptr();
    static PyObject *places = kit::import_attr("decimal", "Decimal")("1E-10").release().ptr();
    nb::object near = nb::steal(PyNumber_Float(v.ptr()));
    if (!near.is_valid()) throw nb::python_error();
    if (!std::isfinite(PyFloat_AS_DOUBLE(near.ptr()))) return false;
    nb::object written = nb::handle(context).attr("quantize")(nb::handle(decimal_type)(near), nb::handle(places));
    return written.equal(v);
}

bool doubles_hold(nb::handle values, PyObject *decimal_type) {
    for (nb::handle v : values) {
        PyObject *p = v.ptr();
        if (p == Py_None || PyFloat_Check(p)) continue;
        if (Py_TYPE(p) != (PyTypeObject *)decimal_type) return false;
        nb::object digits = v.attr("as_tuple")().attr("digits");
        if (nb::len(digits) <= (size_t)kDoubleDigits) continue;
        if (!written_double(v, decimal_type)) return false;
    }
    return true;
}

// The double of a Decimal of a double's text: from its parts where they are
// read in place (the C reader rounds as Python's float() does), else by float().
PyObject *short_decimal_float(PyObject *d) {
    __int128 coefficient = 0;
    int64_t exponent = 0;
    if (kit::decimal_parts(d, &coefficient, &exponent) && coefficient != 0) {  // a zero keeps its sign by float()
        char text[64];
        char *end = text + sizeof text;
        char *at = end;
        *--at = '\0';
        std::string tail = "e" + std::to_string(exponent);
        at -= tail.size();
        std::memcpy(at, tail.data(), tail.size());
        unsigned __int128 magnitude = coefficient < 0 ? -(unsigned __int128)coefficient : (unsigned __int128)coefficient;
        do {
            *--at = (char)('0' + (int)(magnitude % 10));
            magnitude /= 10;
        } while (magnitude);
        if (coefficient < 0) *--at = '-';
        PyObject *f = PyFloat_FromDouble(std::strtod(at, nullptr));
        if (!f) throw nb::python_error();
        return f;
    }
    PyObject *f = PyNumber_Float(d);
    if (!f) throw nb::python_error();
    return f;
}

// A column's values read with every float as a Decimal, where none is a long
// decimal (of more digits than a double's text, and no double pandas'
// writer wrote): with the floats as Python's reader gives them (a Decimal
// of a short text is that text's double).
nb::object floats_unless_long(nb::handle values, PyObject *decimal_type) {
    bool any = false;
    for (nb::handle v : values) {
        if (Py_TYPE(v.ptr()) != (PyTypeObject *)decimal_type) continue;
        any = true;
        if (kit::decimal_digits(v) > kDoubleDigits && !written_double(v, decimal_type)) return nb::borrow(values);
    }
    if (!any) return nb::borrow(values);
    nb::list out;
    for (nb::handle v : values) {
        if (Py_TYPE(v.ptr()) != (PyTypeObject *)decimal_type) {
            out.append(v);
            continue;
        }
        out.append(nb::steal(short_decimal_float(v.ptr())));
    }
    return out;
}

bool holds_floats(nb::handle values) {
    for (nb::handle v : values)
        if (PyFloat_Check(v.ptr())) return true;
    return false;
}

// Whether a column's file values hold any that is no text (nor null).
bool holds_numbers(nb::handle values) {
    for (nb::handle v : values)
        if (!v.is_none() && !PyUnicode_Check(v.ptr())) return true;
    return false;
}

nb::object unicode_of(const std::string &text) {
    nb::object t = nb::steal(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "strict"));
    if (!t.is_valid()) throw nb::python_error();
    return t;
}

// Columns past which a frame is rebuilt once rather than set column by column
// (each of which pandas' block manager pays for across the whole frame).
constexpr size_t kManyColumns = 64;

}  // namespace

// `df` with the columns at the positions `changed` (ascending) replaced by
// `arrays`.
nb::object with_columns(nb::handle df, nb::handle changed, nb::handle arrays) {
    size_t k = nb::len(changed);
    if (k == 0) return nb::borrow(df);
    if (k <= kManyColumns) {
        nb::object out = df.attr("copy")("deep"_a = false);
        for (size_t j = 0; j < k; ++j) out.attr("isetitem")(changed[j], arrays[j]);
        return out;
    }
    nb::object np = kit::import("numpy"), pd = pandas();
    Py_ssize_t n = (Py_ssize_t)nb::len(nb::object(df.attr("columns")));
    nb::object mask = np.attr("ones")(n, "dtype"_a = "bool");
    mask.attr("__setitem__")(changed, false);
    nb::object kept_at = np.attr("flatnonzero")(mask);
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object kept = df.attr("iloc")[nb::make_tuple(all_rows, kept_at)];
    nb::dict by_position;
    for (size_t j = 0; j < k; ++j) by_position[changed[j]] = arrays[j];
    nb::object made = pd.attr("DataFrame")(by_position, "index"_a = df.attr("index"), "copy"_a = false);
    made.attr("columns") = df.attr("columns")[np.attr("asarray")(changed)];
    nb::object joined = pd.attr("concat")(nb::make_tuple(kept, made), "axis"_a = 1);
    nb::object order = np.attr("argsort")(np.attr("concatenate")(nb::make_tuple(kept_at, np.attr("asarray")(changed))),
                                          "kind"_a = "stable");
    return joined.attr("iloc")[nb::make_tuple(all_rows, order)];
}

namespace {

// pandas' read_json of `source`, with or without its reading of columns
// named like dates. pandas 3 warns that the option to go without it will go
// (its reader will then read no dates): the choice is this load's, so the
// warning is not passed on.
nb::object read_json_dated(nb::handle source, bool dates_by_name, bool precise) {
    nb::object read_json = pandas().attr("read_json");
    if (dates_by_name) return precise ? read_json(source, "precise_float"_a = true) : read_json(source);
    nb::object warnings = kit::import("warnings");
    nb::object coming_change = nb::getattr(kit::import("pandas.errors"), "Pandas4Warning", nb::none());
    return kit::within(warnings.attr("catch_warnings")(), [&](nb::handle) {
        if (!coming_change.is_none()) warnings.attr("simplefilter")("ignore", "category"_a = coming_change);
        return read_json(source, "precise_float"_a = precise, "convert_dates"_a = false);
    });
}

// pandas' reading of a JSON file's numbers, made exact; `dates_by_name`
// keeps its reading of columns named like dates as dates, which a file
// with a kinds record does not take.
nb::object read_json_numbers(nb::bytes raw, bool dates_by_name) {
    const char *s = raw.c_str();
    size_t n = raw.size();
    JsonNumerals found;
    {
        nb::gil_scoped_release nogil;
        found = find_long_numerals(s, n);
    }
    // every float the nearest double to its text; where the precise reader
    // refuses one (a subnormal), the floats are Python's reading of them
    auto handed = [&] {
        if (found.refused.empty()) return kit::import_attr("io", "BytesIO")(raw);
        return kit::import_attr("io", "StringIO")(unicode_of(quoted(s, n, found.refused)));
    };
    bool floats_again = false;
    nb::object df;
    try {
        df = read_json_dated(handed(), dates_by_name, true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        floats_again = true;
        df = read_json_dated(handed(), dates_by_name, false);
    }
    if (!found.long_whole && !found.long_texts && !found.long_decimals && !found.float_words && !floats_again)
        return df;
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(s, (Py_ssize_t)n, "strict"));
    if (!text.is_valid()) throw nb::python_error();
    if (!kit::is_instance(df, pandas().attr("DataFrame"))) return df;
    Py_ssize_t columns = (Py_ssize_t)nb::len(nb::object(df.attr("columns"))), rows = (Py_ssize_t)nb::len(df);
    // the file's own values: numerals past the bound as their texts, long decimals as Decimals
    nb::object exact_text = found.past_bound.empty() ? text : unicode_of(quoted(s, n, found.past_bound));
    nb::object decimal = kit::import_attr("decimal", "Decimal");
    nb::object parsed = found.long_decimals ? kit::import_attr("json", "loads")(exact_text, "parse_float"_a = decimal)
                                            : kit::import_attr("json", "loads")(exact_text);
    nb::object values = exact_columns(parsed, columns, rows);
    if (!values.is_valid()) return df;
    nb::object dtypes = df.attr("dtypes").attr("values");
    nb::object labels = df.attr("columns"), index = df.attr("index");
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object infer = pandas().attr("api").attr("types").attr("infer_dtype");
    nb::object text_kind = pandas().attr("StringDtype");
    nb::list changed, arrays;
    for (Py_ssize_t i = 0; i < columns; ++i) {
        nb::object dtype = dtypes[nb::int_(i)];
        nb::object kind = nb::getattr(dtype, "kind", nb::str(""));
        // the kinds a rounded or text-held numeral can have come out in (and
        // whole numbers: floats that are all whole, 0.0 beside 2**53 + 1 or a
        // subnormal the fast reader took for 0, are read as int64 through float64)
        bool whole_read = kit::text_is(kind, "i") || kit::text_is(kind, "u");
        if (!kit::text_is(kind, "f") && !kit::text_is(kind, "O") &&
            !(whole_read && (floats_again || found.long_whole)))
            continue;
        nb::object column_values = values[nb::int_(i)];
        if (found.long_decimals) column_values = floats_unless_long(column_values, decimal.ptr());
        if (whole_read && !holds_floats(column_values)) continue;  // pandas' own whole numbers are exact
        if (!may_be_changed(column_values, decimal.ptr(), floats_again, kit::text_is(kind, "f"))) continue;
        if (kit::text_is(kind, "f") && !floats_again && doubles_hold(column_values, decimal.ptr())) continue;
        bool texts_read = kit::is_instance(dtype, text_kind) ||
                          (kit::text_is(kind, "O") &&
                           kit::text_is(infer(df.attr("iloc")[nb::make_tuple(all_rows, i)], "skipna"_a = true),
                                        "string"));
        nb::object name = labels[nb::int_(i)];
        nb::object exact =
            exact_numbers(column_values, index, name, texts_read, kit::text_is(kind, "f") && !floats_again);
        // values that are not all numbers (a truth, a text beside them) as the file holds them,
        // numbers pandas was handed as texts among them
        if (!exact.is_valid() && (!texts_read || holds_numbers(column_values)))
            exact = pandas().attr("Series")(column_values, "index"_a = index, "name"_a = name, "dtype"_a = "object");
        if (!exact.is_valid()) continue;
        changed.append(nb::int_(i));
        arrays.append(exact.attr("array"));
    }
    return with_columns(df, changed, arrays);
}

// What pandas' JSON reader guesses of a column that the file itself says:
// texts it takes for numbers where one is a numeral with a leading zero (a
// zip code, "007": all of the column's texts stay texts), truth values
// beside a blank it takes for 1.0 and 0.0. Whole numbers stay numbers
// whatever their size (ids of 12 or 13 digits are the milliseconds of
// dates too): where a file without a kinds record (an export of an earlier
// release, which wrote dates so) has a column whose numbers all are such
// milliseconds of the years 1900 to 2099, none within about three years of
// 1970, the load's notes say how to read them as dates.
constexpr long long kDatesFrom = -2208988800000LL;  // 1900-01-01
constexpr long long kDatesTo = 4102444800000LL;     // 2100-01-01
constexpr long long kNearEpoch = 100000000000LL;

bool leading_zero_numeral(PyObject *text) {
    Py_ssize_t n = 0;
    const char *t = PyUnicode_AsUTF8AndSize(text, &n);
    if (!t) throw nb::python_error();
    Py_ssize_t i = n > 0 && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i + 1 >= n || t[i] != '0' || !is_digit(t[i + 1])) return false;
    for (Py_ssize_t k = i; k < n; ++k)
        if (!is_digit(t[k]) && t[k] != '.') return false;
    return true;
}

// What a JSON text holds that pandas' reader may have guessed otherwise: a
// text that is a numeral with a leading zero, a truth value; and whether it
// is in the export's layout (its first column an object keyed by row labels).
struct JsonHints {
    bool zero_texts = false, truths = false, export_layout = false;
};

JsonHints json_hints(const char *s, size_t n) {
    JsonHints hints;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t i = 0;
    while (i < n && space(s[i])) ++i;
    if (i < n && s[i] == '{') {  // {"<name>": {
        size_t k = i + 1;
        while (k < n && space(s[k])) ++k;
        if (k < n && s[k] == '"') {
            for (++k; k < n && s[k] != '"'; ++k)
                if (s[k] == '\\') ++k;
            for (++k; k < n && space(s[k]); ++k) {}
            if (k < n && s[k] == ':')
                for (++k; k < n && space(s[k]); ++k) {}
            hints.export_layout = k < n && s[k] == '{';
        }
    }
    while (i < n) {
        char c = s[i];
        if (c == '"') {
            size_t b = ++i;
            while (i < n && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
            size_t e = std::min(i, n), d = b + (b < e && s[b] == '-');
            if (!hints.zero_texts && e - d >= 2 && s[d] == '0' && is_digit(s[d + 1])) {
                bool numeral = true;
                for (size_t k = d; numeral && k < e; ++k) numeral = is_digit(s[k]) || s[k] == '.';
                hints.zero_texts = numeral;
            }
            ++i;
            continue;
        }
        if (c == 't' || c == 'f') hints.truths = true;  // outside a text: a truth value
        ++i;
    }
    return hints;
}

// Whether each value of a column pandas read as numbers (NaN blanks) is a
// whole number of milliseconds that the export writes for a date.
bool holds_export_dates(nb::handle col) {
    nb::object np = kit::import("numpy");
    nb::object values = col.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan"));
    nb::object filled = values[np.attr("isfinite")(values)];
    if (nb::len(filled) == 0 || nb::len(filled) != (size_t)nb::len(np.attr("flatnonzero")(np.attr("logical_not")(
                                                          np.attr("isnan")(values)))))
        return false;
    nb::object magnitude = np.attr("abs")(filled);
    bool ok = kit::truthy(np.attr("all")(np.attr("equal")(np.attr("floor")(filled), filled))) &&
              kit::truthy(np.attr("all")(filled.attr("__ge__")((double)kDatesFrom))) &&
              kit::truthy(np.attr("all")(filled.attr("__lt__")((double)kDatesTo))) &&
              kit::truthy(np.attr("all")(magnitude.attr("__ge__")((double)kNearEpoch)));
    return ok;
}

nb::object with_file_kinds(nb::handle df, nb::bytes raw, nb::list &notes, bool recorded) {
    if (!kit::is_instance(df, pandas().attr("DataFrame"))) return nb::borrow(df);
    JsonHints hints;
    {
        const char *s = raw.c_str();
        size_t n = raw.size();
        nb::gil_scoped_release nogil;
        hints = json_hints(s, n);
    }
    nb::object dtypes = df.attr("dtypes").attr("values");
    Py_ssize_t columns = (Py_ssize_t)nb::len(dtypes);
    nb::object pd = pandas(), index = df.attr("index"), labels = df.attr("columns");
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    FileColumns file_values(raw, columns, (Py_ssize_t)nb::len(df), false);
    nb::list changed, arrays;
    for (Py_ssize_t i = 0; i < columns; ++i) {
        nb::object kind = nb::getattr(dtypes[nb::int_(i)], "kind", nb::str(""));
        bool numbers = kit::text_is(kind, "i") || kit::text_is(kind, "f");
        if (!numbers && !kit::text_is(kind, "O")) continue;
        nb::object name = labels[nb::int_(i)];
        nb::object made;
        if (numbers && hints.export_layout && !recorded &&
            holds_export_dates(df.attr("iloc")[nb::make_tuple(all_rows, i)])) {
            nb::object of_file = file_values();
            bool whole = of_file.is_valid();
            if (whole)
                for (nb::handle v : of_file[nb::int_(i)])
                    whole = whole && (v.is_none() || (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())));
            if (whole)
                notes.append(nb::str("{}: whole numbers kept as numbers; where they are the milliseconds since the "
                                     "epoch that an earlier JSON export wrote for dates, change the column's type to "
                                     "a date")
                                 .format(name));
        } else if ((numbers && hints.zero_texts) || (!kit::text_is(kind, "i") && hints.truths)) {
            nb::object of_file = file_values();
            if (!of_file.is_valid()) continue;
            size_t texts = 0, zeros = 0, truths = 0, blanks = 0, n = 0;
            for (nb::handle v : of_file[nb::int_(i)]) {
                ++n;
                PyObject *p = v.ptr();
                if (p == Py_None) ++blanks;
                else if (PyBool_Check(p)) ++truths;
                else if (PyUnicode_Check(p)) ++texts, zeros += leading_zero_numeral(p);
            }
            size_t filled = n - blanks;
            auto objects = [&] { return pd.attr("Series")(of_file[nb::int_(i)], "index"_a = index, "dtype"_a = "object"); };
            if (numbers && filled > 0 && texts == filled && zeros > 0)
                made = objects().attr("astype")(pd.attr("Series")(nb::make_tuple(nb::str("a"))).attr("dtype"));
            else if (filled > 0 && truths == filled && blanks > 0)
                made = kit::plain_column(objects());
        }
        if (!made.is_valid()) continue;
        changed.append(nb::int_(i));
        arrays.append(made.attr("array"));
    }
    return with_columns(df, changed, arrays);
}

// A sequence's items as a list.
nb::list as_list(nb::handle items) {
    PyObject *got = PySequence_List(items.ptr());
    if (!got) throw nb::python_error();
    return nb::steal<nb::list>(got);
}

// pandas' reading turns labels that read as numbers into numbers ("INF" into inf,
// "0E0" into 0.0, "007" into 7): a label whose text that changes is given back as
// the file writes it; one it keeps ("2020" as 2020) stays as pandas reads it.
nb::object labels_as_written(nb::object df, nb::bytes raw) {
    if (!kit::is_instance(df, pandas().attr("DataFrame"))) return df;
    nb::list labels = as_list(df.attr("columns"));
    bool converted = false;
    for (nb::handle label : labels) converted = converted || !nb::isinstance<nb::str>(label);
    if (!converted) return df;
    nb::object written = pandas().attr("read_json")(kit::import_attr("io", "BytesIO")(raw), "convert_axes"_a = false,
                                                    "dtype"_a = false, "convert_dates"_a = false);
    nb::list texts = as_list(written.attr("columns"));
    if (nb::len(texts) != nb::len(labels)) return df;
    bool changed = false;
    for (size_t i = 0; i < nb::len(labels); ++i) {
        nb::object label = labels[i], text = texts[i];
        if (nb::isinstance<nb::str>(label) || !nb::isinstance<nb::str>(text)) continue;
        if (kit::truthy(nb::str(label).attr("__eq__")(text))) continue;
        labels[i] = text;
        changed = true;
    }
    if (changed) df.attr("columns") = pandas().attr("Index")(labels, "dtype"_a = "object");
    return df;
}

nb::object read_json_file(nb::handle file_name, nb::list &notes) {
    nb::object data = kit::import("io").attr("open")(file_name, "rb").attr("__enter__")();
    nb::bytes raw;
    try {
        raw = nb::borrow<nb::bytes>(data.attr("read")());
    } catch (...) {
        data.attr("close")();
        throw;
    }
    data.attr("close")();
    nb::object record = json_kinds_record(raw);
    bool recorded = !record.is_none();
    nb::object df = with_file_kinds(labels_as_written(read_json_numbers(raw, !recorded), raw), raw, notes, recorded);
    if (recorded) return with_recorded_kinds(df, record, raw, notes);
    // pandas reads a column named like a date ("created_at") as dates
    if (kit::is_instance(df, pandas().attr("DataFrame"))) {
        nb::object dtypes = df.attr("dtypes").attr("values"), labels = df.attr("columns");
        for (size_t i = 0; i < nb::len(dtypes); ++i) {
            nb::object dtype = dtypes[nb::int_((Py_ssize_t)i)];
            if (kit::text_is(nb::getattr(dtype, "kind", nb::str("")), "M") ||
                kit::is_instance(dtype, pandas().attr("DatetimeTZDtype")))
                notes.append(nb::str("{}: read as dates for the column's name, as pandas' JSON reader does")
                                 .format(labels[nb::int_((Py_ssize_t)i)]));
        }
    }
    return df;
}

}  // namespace

nb::object load_non_csv_noting(nb::handle file_name, nb::list &notes) {
    kit::require_str(file_name, "file_name");
    nb::str name = nb::borrow<nb::str>(file_name);
    auto ends = [&](const char *suffix) { return kit::truthy(name.attr("endswith")(suffix)); };
    if (ends(".xlsx")) return read_workbook(file_name, notes);
    if (ends(".json")) return read_json_file(file_name, notes);
    if (ends(".pickle")) return pandas().attr("read_pickle")(file_name);
    kit::raise(PyExc_NotImplementedError, nb::str("File type not supported yet. %s").attr("__mod__")(file_name));
}

nb::object notes_text(nb::handle notes) {
    if (nb::len(notes) == 0) return nb::none();
    return nb::str("; ").attr("join")(notes);
}

nb::object lf_load_non_csv(nb::handle file_name) {
    nb::list notes;
    nb::object df = load_non_csv_noting(file_name, notes);
    nb::object told = notes_text(notes);
    if (!told.is_none()) log("warning", told + nb::str(" reading ") + nb::str(file_name));
    return df;
}

nb::object lf_load_non_csv_noted(nb::handle self, nb::handle file_name) {
    (void)self;
    nb::list notes;
    nb::object df = load_non_csv_noting(file_name, notes);
    return nb::make_tuple(df, notes_text(notes));
}

}  // namespace kvt::host_file
