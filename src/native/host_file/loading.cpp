// Data-file loading: a CSV file, or the CSV files of a folder, sampled by the
// caller's sampling settings; spreadsheet, JSON and pickle files whole.
#include <sys/stat.h>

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

// Errors the engine fallback answers: any error, but not an interrupt or exit.
bool is_error(nb::python_error &e) { return e.matches(PyExc_Exception); }

// read_csv with the fast parser, then once more with the tolerant one; the
// lines the successful read skipped are noted.
nb::object read_csv_either_engine(nb::handle source, nb::kwargs options, SkipNotes &notes) {
    nb::object read_csv = pandas().attr("read_csv");
    options["on_bad_lines"] = "warn";
    options["engine"] = "c";
    try {
        SkipNotes mine;
        nb::object df = reading_noting_skips([&] { return read_csv(source, **options); }, mine);
        notes = mine;
        return df;
    } catch (nb::python_error &e) {
        if (!is_error(e)) throw;
    }
    options["engine"] = "python";
    rewind(source);
    return reading_noting_skips([&] { return read_csv(source, **options); }, notes);
}

Py_ssize_t rows_of(nb::handle df) { return (Py_ssize_t)nb::len(df); }

bool greater(Py_ssize_t count, nb::handle size) { return greater_than(nb::int_(count), size); }

}  // namespace

nb::object lf_load_csv(nb::handle self, nb::handle file_path, nb::handle sampling_settings, nb::handle encoding,
                       nb::handle estimated_row_count) {
    kit::require_str(file_path, "file_path");
    kit::require_str(encoding, "encoding", true);
    kit::require_int(estimated_row_count, "estimated_row_count", true);
    nb::object size = sample_size(sampling_settings);
    nb::setattr(self, "skipped_lines", nb::list());
    nb::object enc = nb::borrow(encoding);
    if (enc.is_none()) enc = self.attr("_detect_encoding_from_path")(file_path);

    nb::object load_one = self.attr("_load_csv");
    auto load = [&](nb::handle path) {
        return load_one("file_path"_a = path, "sampling_settings"_a = sampling_settings, "encoding"_a = enc,
                        "estimated_row_count"_a = estimated_row_count);
    };
    if (is_regular_file(file_path)) return load(file_path);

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

    if (method == Method::All || method == Method::Random) {
        nb::list frames;
        for (const nb::object &path : csv_paths)
            if (path.is_valid()) frames.append(load(path));
        nb::object df = concat(frames, "ignore_index"_a = true);
        if (method == Method::Random && greater(rows_of(df), size))
            df = df.attr("sample")("n"_a = size, "ignore_index"_a = true);
        return df;
    }

    // TOP walks from the start of the list, BOTTOM from its end; both stop
    // once more rows than the sample size have been collected.
    bool from_top = method == Method::Top;
    std::vector<nb::object> kept;
    Py_ssize_t collected = 0;
    for (size_t i = 0; i < csv_paths.size(); ++i) {
        if (greater(collected, size)) break;
        const nb::object &path = csv_paths[from_top ? i : csv_paths.size() - 1 - i];
        if (!path.is_valid()) continue;
        nb::object df = load(path);
        collected += rows_of(df);
        kept.push_back(df);
    }
    nb::list frames;
    if (from_top)
        for (auto &df : kept) frames.append(df);
    else
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) frames.append(*it);
    nb::object df = concat(frames, "ignore_index"_a = true);
    return from_top ? df.attr("head")(size) : df.attr("tail")(size);
}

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
            nb::object df = read_unshifted(
                [&](nb::handle source, nb::kwargs extra, SkipNotes &n) {
                    nb::kwargs options;
                    options["encoding"] = encoding;
                    put_over(options, extra);
                    return read_csv_either_engine(source, options, n);
                },
                CsvText{file_path, encoding}, notes);
            record_skips(self, file_path, notes);
            return df;
        }
        case Method::Top: {
            SkipNotes notes;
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
                CsvText{file_path, encoding}, notes, Unshift{nb::cast<int64_t>(size)});
            record_skips(self, file_path, notes);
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
