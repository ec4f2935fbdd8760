// Data-file loading: a CSV file, or the CSV files of a folder, sampled by the
// caller's sampling settings; spreadsheet, JSON and pickle files whole.
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "native/host_file/host_file.h"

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

// read_csv with the fast parser, then once more with the tolerant one; the
// lines the successful read skipped are noted.
nb::object read_csv_either_engine(nb::handle source, nb::kwargs options, SkipNotes &notes) {
    nb::object read_csv = pandas().attr("read_csv");
    if (!options.contains("on_bad_lines")) options["on_bad_lines"] = "warn";
    return fast_then_tolerant(source, notes, [&](const char *engine, SkipNotes &n) {
        options["engine"] = engine;
        return reading_noting_skips([&] { return read_csv(source, **options); }, n);
    });
}

Py_ssize_t rows_of(nb::handle df) { return (Py_ssize_t)nb::len(df); }

// The cells of `df` that its reader read as blank from missing-value words
// (see remember_values), or None; what the readers handed over is let go.
nb::object words_of(nb::handle self, nb::handle df) {
    nb::object sink = nb::getattr(self, "_read_values", nb::none());
    if (!PyList_Check(sink.ptr())) return nb::none();
    nb::object words = nb::none();
    for (nb::handle entry : sink)
        if (entry[0].is(df)) words = entry[1];
    PyList_SetSlice(sink.ptr(), 0, PyList_GET_SIZE(sink.ptr()), nullptr);
    return words;
}

// The noted cells of the files combined as their frames are (rows in the
// same order); None when no file has any.
nb::object combine_words(const std::vector<nb::object> &frames, const std::vector<nb::object> &words) {
    bool any = false;
    for (const auto &w : words) any = any || !w.is_none();
    if (!any) return nb::none();
    nb::list parts;
    for (size_t i = 0; i < frames.size(); ++i)
        parts.append(words[i].is_none() ? pandas().attr("DataFrame")("index"_a = frames[i].attr("index")) : words[i]);
    nb::object combined = pandas().attr("concat")(parts, "ignore_index"_a = true);
    nb::object line = nb::make_tuple("line", "");
    bool has_lines = kit::truthy(combined.attr("columns").attr("__contains__")(line));
    nb::object lines = has_lines ? nb::object(combined.attr("pop")(line)) : nb::object();
    combined = combined.attr("eq")(true);
    if (has_lines) combined.attr("__setitem__")(line, lines);
    return combined;
}

// Adds the counts of the noted cells to self.blank_words, self.dropped_zeros
// and self.padded_blanks as (path, column, count), the padded rows to
// self.padded_rows as (path, count), and the first lines of the rows with
// dropped zeros or padding to self.dropped_zeros_lines and self.padded_lines.
void count_words(nb::handle self, nb::handle path, nb::handle cells) {
    if (cells.is_none()) return;
    static const std::pair<const char *, const char *> kinds[] = {
        {"words", "blank_words"}, {"zeros", "dropped_zeros"}, {"padded", "padded_blanks"}};
    nb::object line = nb::make_tuple("line", "");
    nb::object columns = cells.attr("columns");
    bool has_lines = kit::truthy(columns.attr("__contains__")(line));
    nb::object kinds_present = columns.attr("get_level_values")(0).attr("unique")().attr("tolist")();
    for (const auto &[kind, list_name] : kinds) {
        if (!kit::truthy(kinds_present.attr("__contains__")(kind))) continue;
        nb::object part = cells.attr("__getitem__")(kind).attr("eq")(true);
        nb::list counts = nb::borrow<nb::list>(self.attr(list_name));
        for (nb::handle item : part.attr("sum")().attr("items")()) {
            nb::object n = nb::int_(item[1]);
            if (greater_than(n, nb::int_(0))) counts.append(nb::make_tuple(path, item[0], n));
        }
        if (std::string(kind) == "words") continue;
        nb::object rows = part.attr("any")("axis"_a = 1);
        if (std::string(kind) == "padded")
            nb::borrow<nb::list>(self.attr("padded_rows")).append(nb::make_tuple(path, nb::int_(rows.attr("sum")())));
        if (!has_lines) continue;
        nb::object first = cells.attr("__getitem__")(line).attr("__getitem__")(rows).attr("dropna")().attr("head")(11);
        nb::list lines = nb::borrow<nb::list>(self.attr(std::string(kind) == "zeros" ? "dropped_zeros_lines" : "padded_lines"));
        for (nb::handle n : first.attr("tolist")()) lines.append(nb::make_tuple(path, nb::int_(n)));
    }
}

nb::list frames_list(const std::vector<nb::object> &frames) {
    nb::list out;
    for (const auto &df : frames) out.append(df);
    return out;
}

bool greater(Py_ssize_t count, nb::handle size) { return greater_than(nb::int_(count), size); }

// load_csv's work, while its readers' notes are collected.
nb::object load_all(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                    nb::handle estimated_row_count, nb::handle size);

}  // namespace

nb::object lf_load_csv(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                       nb::handle estimated_row_count) {
    kit::require_str(file_path, "file_path");
    kit::require_str(encoding, "encoding", true);
    kit::require_int(estimated_row_count, "estimated_row_count", true);
    nb::object size = sample_size(sampling_settings);
    nb::setattr(self, "skipped_lines", nb::list());
    for (const char *name : {"blank_words", "dropped_zeros", "dropped_zeros_lines", "padded_blanks", "padded_rows",
                             "padded_lines"})
        nb::setattr(self, name, nb::list());
    nb::setattr(self, "renamed_headers", nb::list());
    nb::setattr(self, "_read_values", nb::list());
    try {
        nb::object df = load_all(self, file_path, sampling_settings, encoding, estimated_row_count, size);
        nb::setattr(self, "_read_values", nb::none());
        return df;
    } catch (...) {
        nb::setattr(self, "_read_values", nb::none());
        throw;
    }
}

namespace {

nb::object load_all(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                    nb::handle estimated_row_count, nb::handle size) {
    nb::object enc = nb::borrow(encoding);
    if (enc.is_none()) enc = self.attr("_detect_encoding_from_path")(file_path);

    nb::object load_one = self.attr("_load_csv");
    auto load = [&](nb::handle path) {
        return load_one("file_path"_a = path, "sampling_settings"_a = sampling_settings, "encoding"_a = enc,
                        "estimated_row_count"_a = estimated_row_count);
    };
    nb::object df, words;
    if (is_regular_file(file_path)) {
        df = load(file_path);
        words = words_of(self, df);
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
        nb::object concat = pandas().attr("concat");
        std::vector<nb::object> frames, file_words;  // of the files read, in list order

        if (method == Method::All || method == Method::Random) {
            for (const nb::object &path : csv_paths) {
                if (!path.is_valid()) continue;
                frames.push_back(load(path));
                file_words.push_back(words_of(self, frames.back()));
            }
            df = concat(frames_list(frames), "ignore_index"_a = true);
            words = combine_words(frames, file_words);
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
                file_words.push_back(words_of(self, frames.back()));
                collected += rows_of(frames.back());
            }
            if (!from_top) {
                std::reverse(frames.begin(), frames.end());
                std::reverse(file_words.begin(), file_words.end());
            }
            df = concat(frames_list(frames), "ignore_index"_a = true);
            words = combine_words(frames, file_words);
            const char *cut = from_top ? "head" : "tail";
            df = df.attr(cut)(size);
            if (!words.is_none()) words = words.attr(cut)(size);
        }
    }
    count_words(self, file_path, words);
    nb::object told = value_notes_text(self);
    if (!told.is_none()) log("warning", told + nb::str(" reading ") + nb::str(file_path));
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

    switch (method_of(method_value)) {
        case Method::All: {
            SkipNotes notes;
            ValueNotes values;
            nb::object df = read_unshifted(
                [&](nb::handle source, nb::kwargs extra, SkipNotes &n) {
                    nb::kwargs options;
                    options["encoding"] = encoding;
                    put_over(options, extra);
                    return read_csv_either_engine(source, options, n);
                },
                CsvText{file_path, encoding}, notes, Unshift{}, &values);
            record_skips(self, file_path, notes);
            remember_values(self, file_path, df, values);
            return df;
        }
        case Method::Top: {
            SkipNotes notes;
            ValueNotes values;
            nb::object df = read_unshifted(
                [&](nb::handle source, nb::kwargs extra, SkipNotes &n) {
                    nb::kwargs options;
                    options["chunksize"] = size;
                    options["encoding"] = encoding;
                    put_over(options, extra);
                    nb::object reader = read_csv_either_engine(source, options, n);
                    nb::object chunk;
                    try {
                        chunk = reading_noting_skips([&] { return reader.attr("get_chunk")(size); }, n);
                    } catch (...) {
                        reader.attr("close")();
                        throw;
                    }
                    reader.attr("close")();
                    return chunk;
                },
                CsvText{file_path, encoding}, notes, Unshift{nb::cast<int64_t>(size)}, &values);
            record_skips(self, file_path, notes);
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

nb::object lf_load_non_csv(nb::handle file_name) {
    kit::require_str(file_name, "file_name");
    nb::str name = nb::borrow<nb::str>(file_name);
    auto ends = [&](const char *suffix) { return kit::truthy(name.attr("endswith")(suffix)); };
    if (ends(".xlsx")) return pandas().attr("read_excel")(file_name);
    if (ends(".json")) return pandas().attr("read_json")(file_name);
    if (ends(".pickle")) return pandas().attr("read_pickle")(file_name);
    kit::raise(PyExc_NotImplementedError, nb::str("File type not supported yet. %s").attr("__mod__")(file_name));
}

}  // namespace kvt::host_file
