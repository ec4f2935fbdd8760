// Columns of one kind over the whole file. pandas' fast parser reads a large
// text in chunks of rows (low_memory) and gives each chunk's column its own
// kind; where the kinds differ, the chunks are joined as Python objects (ints
// in one part, texts in another: "007" kept in one and 7 in another) and
// pandas warns (DtypeWarning). A small file of the same rows is read in one
// chunk, one kind per column. So the columns the warning names are read
// again with low_memory off, as a small file reads them: only those columns
// (usecols) where the rows come out the same, or else the whole text. A
// file whose chunks agree is read once, as before, and the warning never
// reaches the caller.
#include <string>
#include <string_view>

#include "native/host_file/host_file.h"

namespace kvt::host_file {

void note_mixed_columns(nb::handle message, SkipNotes &notes) {
    notes.mixed = true;
    // "Columns (0: a, 3: d) have mixed types. ..." (pandas 2: "Columns (0,3) ...")
    std::string s = nb::str(message).c_str();
    static const std::string open = "Columns (";
    size_t from = s.find(open);
    size_t to = s.rfind(") have mixed types");
    if (from == std::string::npos || to == std::string::npos || to < from) return;
    from += open.size();
    // an entry begins the list or follows a comma: its digits, then ':', ',' or the end
    for (size_t i = from; i < to; ++i) {
        if (i != from && s[i - 1] != ',' && !(s[i - 1] == ' ' && i >= from + 2 && s[i - 2] == ',')) continue;
        size_t j = i;
        Py_ssize_t n = 0;
        while (j < to && s[j] >= '0' && s[j] <= '9' && n < (Py_ssize_t(1) << 40)) n = n * 10 + (s[j++] - '0');
        if (j == i || (j < to && s[j] != ':' && s[j] != ',')) continue;
        notes.mixed_columns.push_back(n);
    }
}

namespace {

bool object_column(nb::handle dtypes, Py_ssize_t at) {
    nb::object dtype = dtypes[nb::int_(at)];
    return nb::str(dtype.attr("kind")).equal(nb::str("O"));
}

// Whether the columns at `at` are texts over the whole file: a column some
// chunk read as texts holds a value neither a number nor a boolean, and
// read at once it is texts too. Only a column of booleans beside blanks
// (one chunk with blanks, one without) is not; nor is a column whose chunks
// gave no text at all.
bool all_texts(nb::handle df, const std::vector<Py_ssize_t> &at) {
    nb::object infer = kit::import_attr("pandas.api.types", "infer_dtype");
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    for (Py_ssize_t k : at) {
        nb::object column = df.attr("iloc")[nb::make_tuple(all_rows, k)];
        std::string kind = nb::str(infer(column, "skipna"_a = true)).c_str();
        if (kind == "boolean" || kind == "empty" || kind == "integer" || kind == "floating" || kind == "mixed-integer-float")
            return false;
    }
    return true;
}

// Whether pandas reads the text of a file at `source` on threads of its own
// (a read of the whole file, from its path, by a pandas that can): there a
// read of every column beats one of a few columns on one core.
bool threaded_read(nb::handle source, const nb::kwargs &options) {
    if (!PyUnicode_Check(source.ptr()) || options.contains("nrows") || options.contains("skipfooter")) return false;
    static const bool can = [] {
        nb::object readers = kit::import("pandas.io.parsers.readers");
        return nb::hasattr(readers, "_can_parallelize_csv");
    }();
    return can;
}

// The bytes of a row per column read again below which the read of those
// columns alone on one core beats pandas' threaded read of every column with
// them named as texts: its threads make each text under the interpreter's
// lock, one at a time, while the read of a few columns on one core spends
// most of its time walking the rows' bytes. Measured on 2 cores over a
// million rows: at 7, 20 and 35 bytes a row the read alone took 0.2 to 0.55
// of the threaded one's time, at 55 (the main job's orders) 1.25 of it.
constexpr double kThreadedTextBytes = 48;

// Whether the text at the path `source` holds so many bytes a row for each
// of `columns` columns read again that the threaded read of them as texts
// is the quicker.
bool wide_enough_for_threads(nb::handle source, Py_ssize_t rows, size_t columns) {
    if (rows <= 0 || columns == 0) return true;
    nb::object size = kit::import_attr("os.path", "getsize")(source);
    return nb::cast<double>(size) / ((double)rows * (double)columns) >= kThreadedTextBytes;
}

nb::object read_noting(const char *reader, nb::handle source, const nb::kwargs &options, SkipNotes &notes,
                       bool numbered) {
    nb::object read = pandas().attr(reader);
    return reading_noting_skips([&] { return read(source, **options); }, notes, numbered);
}

}  // namespace

nb::object one_kind_columns(nb::handle df, nb::handle source, const nb::kwargs &options, const SkipNotes &mixed,
                            const char *reader) {
    if (!mixed.mixed || !kit::truthy(kit::import("builtins").attr("isinstance")(df, pandas().attr("DataFrame"))))
        return nb::borrow(df);
    // the joined chunks of a mixed column are Python objects; a position the
    // warning's text seems to name on another column is passed over
    nb::object dtypes = df.attr("dtypes").attr("tolist")();
    Py_ssize_t width = (Py_ssize_t)nb::len(dtypes);
    std::vector<Py_ssize_t> at;
    for (Py_ssize_t k : mixed.mixed_columns)
        if (k < width && object_column(dtypes, k) && (at.empty() || at.back() < k)) at.push_back(k);
    if (at.empty())
        for (Py_ssize_t k = 0; k < width; ++k)
            if (object_column(dtypes, k)) at.push_back(k);
    if (at.empty()) return nb::borrow(df);

    nb::kwargs again;
    put_over(again, options);
    again["engine"] = "c";
    // a chunked reader's first chunk: its rows, read at once
    if (again.contains("chunksize")) {
        if (!again.contains("nrows")) again["nrows"] = again["chunksize"];
        nb::del(again["chunksize"]);
    }
    if (again.contains("iterator")) nb::del(again["iterator"]);
    SkipNotes own;
    // Columns of texts are read again as texts, every chunk alike, where
    // pandas reads that on its threads and the rows hold enough bytes beside
    // those columns for the threads to gain. The labels name them; where
    // pandas' chunks still differ (a label it gives another column), they
    // are read as below.
    nb::object labels = df.attr("columns");
    if (threaded_read(source, again) && !again.contains("dtype") && !again.contains("converters") && kit::truthy(labels.attr("is_unique")) &&
        wide_enough_for_threads(source, (Py_ssize_t)nb::len(df), at.size()) && all_texts(df, at)) {
        nb::dict kinds;
        for (Py_ssize_t k : at) kinds[labels[nb::int_(k)]] = "str";
        nb::kwargs typed;
        put_over(typed, again);
        typed["dtype"] = kinds;
        rewind(source);
        try {
            nb::object out = read_noting(reader, source, typed, own, true);
            if (!own.mixed && nb::len(out) == nb::len(df) && nb::len(nb::object(out.attr("columns"))) == (size_t)width)
                return out;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        own = SkipNotes();
    }
    again["low_memory"] = false;
    if (!again.contains("usecols")) {
        nb::list positions;
        for (Py_ssize_t k : at) positions.append(nb::int_(k));
        again["usecols"] = positions;
        rewind(source);
        try {
            nb::object columns = read_noting(reader, source, again, own, true);
            // lines past the header's fields are kept where usecols is given:
            // then the rows differ, and the whole text is read again
            if (nb::len(columns) == nb::len(df) && nb::len(nb::object(columns.attr("columns"))) == at.size()) {
                nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
                nb::object out = df.attr("copy")("deep"_a = false);
                for (size_t k = 0; k < at.size(); ++k)
                    out.attr("isetitem")(at[k], columns.attr("iloc")[nb::make_tuple(all_rows, (Py_ssize_t)k)]);
                return out;
            }
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        nb::del(again["usecols"]);
        own = SkipNotes();
    }
    rewind(source);
    return read_noting(reader, source, again, own, true);
}

nb::object read_csv_one_kind(nb::handle source, const nb::kwargs &options, SkipNotes &notes, bool numbered,
                             const char *reader) {
    nb::object df = read_noting(reader, source, options, notes, numbered);
    if (!notes.mixed) return df;
    SkipNotes seen;
    seen.mixed = true;
    seen.mixed_columns.swap(notes.mixed_columns);
    notes.mixed = false;
    // a chunked reader warns when its chunks are read (see one_kind_columns)
    if (options.contains("chunksize") || options.contains("iterator")) return df;
    return one_kind_columns(df, source, options, seen, reader);
}

}  // namespace kvt::host_file
