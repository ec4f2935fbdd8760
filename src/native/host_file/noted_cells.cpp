// What a load tells of the cells it read: the noted cells of each file
// (values read as blank from words, rows padded, numbers that lost their
// leading zeros or were rounded) counted per column with the first lines
// they stand on, and the rows that repeat the file's header. A single file's
// notes are read from their columns in place; they are made a frame only
// where rows are picked from them or files joined, which pandas reads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/columns.h"
#include "kit/values.h"
#include "native/host_file/host_file.h"

namespace kvt::host_file {

namespace {

// A one-dimensional numpy array's items, read in place.
class ArrayView {
  public:
    explicit ArrayView(nb::handle array) {
        ok_ = PyObject_GetBuffer(array.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) == 0;
        if (!ok_)
            PyErr_Clear();
        else if (view_.ndim != 1 || !view_.format) {
            PyBuffer_Release(&view_);
            ok_ = false;
        }
    }
    ~ArrayView() {
        if (ok_) PyBuffer_Release(&view_);
    }
    ArrayView(const ArrayView &) = delete;
    ArrayView &operator=(const ArrayView &) = delete;
    // Whether its items are of the buffer format given ("?" truth values, "d" doubles).
    bool is(const char *format) const { return ok_ && std::strcmp(view_.format, format) == 0; }
    size_t size() const { return ok_ ? (size_t)view_.shape[0] : 0; }
    template <class T>
    T at(size_t i) const {
        T v;
        std::memcpy(&v, (const char *)view_.buf + (Py_ssize_t)i * view_.strides[0], sizeof v);
        return v;
    }

  private:
    Py_buffer view_{};
    bool ok_ = false;
};

// A noted cells frame as one reader made it: a column of truth values for
// each (kind, name), and maybe the column ("line", "") of the rows' lines.
struct NotedColumns {
    struct Column {
        std::string kind;
        nb::object name, values;
    };
    std::vector<Column> columns;
    nb::object lines;  // the column of lines, or invalid
    size_t rows = 0;
};

// The columns of `cells` (as a reader notes them, or a frame) where each is
// a (kind, name) label over numpy truth values, or the lines over doubles;
// nothing for any other frame (a folder's, which names each row's file),
// which pandas reads.
std::optional<NotedColumns> noted_columns(nb::handle cells) {
    bool noted = PyTuple_Check(cells.ptr());
    nb::object labels = noted ? nb::object(nb::borrow<nb::tuple>(cells)[0]) : cells.attr("columns").attr("tolist")();
    if (!PyList_Check(labels.ptr())) return std::nullopt;
    NotedColumns out;
    out.rows = nb::len(noted ? nb::object(nb::borrow<nb::tuple>(cells)[2]) : nb::borrow(cells));
    Py_ssize_t at = 0;
    for (nb::handle label : labels) {
        Py_ssize_t j = at++;
        if (!PyTuple_Check(label.ptr()) || PyTuple_GET_SIZE(label.ptr()) != 2) return std::nullopt;
        nb::handle kind = PyTuple_GET_ITEM(label.ptr(), 0), name = PyTuple_GET_ITEM(label.ptr(), 1);
        if (!PyUnicode_Check(kind.ptr())) return std::nullopt;
        std::string k = PyUnicode_AsUTF8(kind.ptr());
        nb::object values = noted ? nb::object(nb::borrow<nb::tuple>(cells)[1][nb::int_(j)]) : kit::column_values(cells, j);
        ArrayView view(values);
        if (view.size() != out.rows) return std::nullopt;
        if (k == "line" && PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0) {
            if (!view.is("d") || out.lines.is_valid()) return std::nullopt;
            out.lines = values;
            continue;
        }
        if (k != "words" && k != "zeros" && k != "padded" && k != "rounded") return std::nullopt;
        if (!view.is("?")) return std::nullopt;
        out.columns.push_back({k, nb::borrow(name), values});
    }
    return out;
}

// Whether any row of a reader's noted cells names lines and has none yet
// (with_lines); nothing where pandas reads the frame.
std::optional<bool> lines_wanted_here(nb::handle cells) {
    std::optional<NotedColumns> noted = noted_columns(cells);
    if (!noted) return std::nullopt;
    std::vector<char> rows(noted->rows, 0);
    for (const NotedColumns::Column &column : noted->columns) {
        if (column.kind == "words") continue;
        ArrayView view(column.values);
        for (size_t r = 0; r < rows.size(); ++r) rows[r] = rows[r] || view.at<bool>(r);
    }
    if (!noted->lines.is_valid()) return std::find(rows.begin(), rows.end(), 1) != rows.end();
    ArrayView lines(noted->lines);
    for (size_t r = 0; r < rows.size(); ++r)
        if (rows[r] && std::isnan(lines.at<double>(r))) return true;
    return false;
}

// count_words for the cells of one reader, read in place: false, with
// nothing counted, where pandas reads them.
bool counted_here(nb::handle self, nb::handle path, nb::handle cells) {
    std::optional<NotedColumns> noted = noted_columns(cells);
    if (!noted) return false;
    static const std::pair<const char *, const char *> kinds[] = {
        {"words", "blank_words"}, {"zeros", "dropped_zeros"}, {"padded", "padded_blanks"}, {"rounded", "rounded_values"}};
    std::optional<ArrayView> lines;
    if (noted->lines.is_valid()) lines.emplace(noted->lines);
    for (const auto &[kind, list_name] : kinds) {
        std::vector<char> rows(noted->rows, 0);
        bool present = false;
        nb::list counts = nb::borrow<nb::list>(self.attr(list_name));
        for (const NotedColumns::Column &column : noted->columns) {
            if (column.kind != kind) continue;
            present = true;
            ArrayView view(column.values);
            size_t n = 0;
            for (size_t r = 0; r < rows.size(); ++r)
                if (view.at<bool>(r)) {
                    ++n;
                    rows[r] = 1;
                }
            if (n > 0) counts.append(nb::make_tuple(path, column.name, n));
        }
        if (!present || std::string_view(kind) == "words") continue;
        if (std::string_view(kind) == "padded")
            nb::borrow<nb::list>(self.attr("padded_rows"))
                .append(nb::make_tuple(path, (size_t)std::count(rows.begin(), rows.end(), 1)));
        if (!lines) continue;
        // the first lines, in order
        std::vector<double> found;
        for (size_t r = 0; r < rows.size(); ++r)
            if (rows[r] && !std::isnan(lines->at<double>(r))) found.push_back(lines->at<double>(r));
        size_t first = std::min<size_t>(found.size(), 11);
        std::partial_sort(found.begin(), found.begin() + (std::ptrdiff_t)first, found.end());
        std::string_view k(kind);
        nb::list listed = nb::borrow<nb::list>(
            self.attr(k == "zeros" ? "dropped_zeros_lines" : k == "rounded" ? "rounded_lines" : "padded_lines"));
        for (size_t i = 0; i < first; ++i) listed.append(nb::make_tuple(path, nb::int_(nb::float_(found[i]))));
    }
    return true;
}

// Whether each value of a column's `values` is one of the texts `names`
// (ANDed into `same`, a flag per row), read in place where the values are
// Arrow texts or objects; false, with `same` unchanged, where they are
// neither or a value cannot be compared to a text here.
bool and_spelled(nb::handle values, const std::vector<nb::object> &names, std::vector<char> &same) {
    std::vector<kit::ArrowTexts> chunks;
    if (kit::arrow_chunks(values, &chunks)) {
        std::vector<std::string_view> texts;
        for (const nb::object &name : names) {
            Py_ssize_t n = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
            if (!utf8) throw nb::python_error();
            texts.emplace_back(utf8, (size_t)n);
        }
        size_t row = 0;
        for (const kit::ArrowTexts &chunk : chunks)
            for (size_t i = 0; i < chunk.length; ++i, ++row) {
                if (row >= same.size()) return false;
                if (!same[row]) continue;
                bool any = false;
                if (chunk.valid(i)) {
                    std::string_view text(chunk.text(i), chunk.size(i));
                    for (std::string_view name : texts) any = any || text == name;
                }
                same[row] = any;
            }
        return row == same.size();
    }
    kit::ObjectCells cells;
    if (!kit::object_cells(values, &cells) || cells.n != same.size()) return false;
    std::vector<char> out(same);
    for (size_t row = 0; row < cells.n; ++row) {
        if (!out[row]) continue;
        PyObject *cell = cells.cells[row];
        bool any = false;
        for (const nb::object &name : names) {
            int eq = PyUnicode_CheckExact(cell) ? PyUnicode_Compare(cell, name.ptr()) == 0
                                                : PyObject_RichCompareBool(cell, name.ptr(), Py_EQ);
            if (eq < 0 || PyErr_Occurred()) {
                PyErr_Clear();  // (pandas' missing value, which has no truth): pandas compares it
                return false;
            }
            any = any || eq == 1;
        }
        out[row] = any;
    }
    same.swap(out);
    return true;
}

// The rows of a frame that repeat its header, as a concatenation of exports
// leaves them: every value the text of its column's name (a renamed repeated
// name "amount.1" matching "amount" too). Such a row turns each column into
// text, so a frame with a numeric column has none. A flag per row; empty
// when there are none.
std::vector<char> header_rows(nb::handle df) {
    nb::object columns = df.attr("columns");
    Py_ssize_t n = (Py_ssize_t)nb::len(columns);
    Py_ssize_t rows = (Py_ssize_t)nb::len(df);
    if (n == 0 || rows == 0) return {};
    for (nb::handle dtype : kit::column_dtypes(df)) {
        nb::object kind = nb::getattr(dtype, "kind", nb::none());
        if (!PyUnicode_Check(kind.ptr()) || std::string_view("iufcbmM").find(PyUnicode_AsUTF8(kind.ptr())[0]) !=
                                                 std::string_view::npos)
            return {};
    }
    nb::object names = columns.attr("tolist")();
    std::vector<char> same((size_t)rows, 1);
    nb::object renamed = kit::import("re").attr("compile")("^(.*)\\.[0-9]+$");
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object name = names[i];
        if (!PyUnicode_Check(name.ptr())) return {};
        std::vector<nb::object> spelled{name};
        nb::object match = renamed.attr("match")(name);
        if (!match.is_none()) spelled.push_back(match.attr("group")(1));
        if (!and_spelled(kit::column_values(df, i), spelled, same)) {
            // other kinds (categories, ...) compared as pandas compares them
            nb::object column =
                df.attr("iloc").attr("__getitem__")(nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i));
            nb::object eq = column.attr("eq")(spelled[0]);
            if (spelled.size() > 1) eq = eq.attr("__or__")(column.attr("eq")(spelled[1]));
            nb::object flags = eq.attr("fillna")(false).attr("to_numpy")("dtype"_a = "bool");
            Py_buffer view;
            if (PyObject_GetBuffer(flags.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
            const char *flag = (const char *)view.buf;
            for (size_t row = 0; row < same.size() && row < (size_t)view.len; ++row) same[row] = same[row] && flag[row];
            PyBuffer_Release(&view);
        }
        if (std::find(same.begin(), same.end(), 1) == same.end()) return {};
    }
    return same;
}

}  // namespace

nb::object cells_frame(nb::handle cells) {
    if (!PyTuple_Check(cells.ptr())) return nb::borrow(cells);
    nb::object labels = nb::borrow<nb::tuple>(cells)[0], columns = nb::borrow<nb::tuple>(cells)[1];
    nb::dict by_position;
    for (size_t k = 0; k < nb::len(columns); ++k) by_position[nb::int_(k)] = columns[k];
    nb::object out =
        pandas().attr("DataFrame")(by_position, "index"_a = nb::borrow<nb::tuple>(cells)[2], "copy"_a = false);
    // the columns' levels in order as MultiIndex.from_tuples orders them
    nb::list levels, codes;
    for (size_t level = 0; level < 2; ++level) {
        nb::list values;
        for (nb::handle label : labels) values.append(nb::borrow<nb::tuple>(label)[level]);
        nb::object unique = kit::import("builtins").attr("dict").attr("fromkeys")(values);
        nb::object ordered = nb::list(unique);
        try {
            ordered = kit::import("builtins").attr("sorted")(unique);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError)) throw;  // unordered names stay in the order met
        }
        nb::dict code_of;
        nb::list at;
        for (nb::handle v : ordered) code_of[v] = nb::int_(nb::len(code_of));
        for (nb::handle v : values) at.append(code_of[v]);
        levels.append(pandas().attr("Index")(ordered, "dtype"_a = "object"));
        codes.append(at);
    }
    out.attr("columns") =
        pandas().attr("MultiIndex")("levels"_a = levels, "codes"_a = codes, "verify_integrity"_a = false);
    return out;
}

void pick_rows(ValueNotes &values, nb::handle index) {
    if (values.lines) {
        nb::object at = index.attr("tolist")();
        values.lines = [all = std::move(values.lines), at]() -> nb::object {
            nb::object lines = all();
            if (lines.is_none()) return lines;
            nb::list picked;
            for (nb::handle i : at) picked.append(lines[i]);
            return picked;
        };
    }
    if (values.cells.is_none()) return;
    values.cells = cells_frame(values.cells).attr("loc")[index].attr("reset_index")("drop"_a = true);
}

void last_rows(ValueNotes &values, int64_t n) {
    if (values.lines)
        values.lines = [all = std::move(values.lines), n]() -> nb::object {
            nb::object lines = all();
            if (lines.is_none() || (int64_t)nb::len(lines) <= n) return lines;
            return lines[nb::slice(nb::int_(-n), nb::none(), nb::none())];
        };
    if (values.cells.is_none()) return;
    values.cells = cells_frame(values.cells).attr("tail")(n).attr("reset_index")("drop"_a = true);
}

// The cells with a column ("line", "") of every row's line, where a row with
// a note that names lines has none yet and the reader tells them.
nb::object with_lines(const ReadNotes &notes) {
    nb::object cells = notes.cells;
    if (cells.is_none() || notes.lines.is_none()) return cells;
    nb::object line = nb::make_tuple("line", "");
    std::optional<bool> wanted = lines_wanted_here(cells);
    if (wanted && !*wanted) return cells;
    if (PyTuple_Check(cells.ptr())) {
        if (!wanted) return with_lines({cells_frame(cells), notes.lines});
        // the lines put in the column of lines, or in one after the others
        nb::object lines = notes.lines();
        nb::object index = nb::borrow<nb::tuple>(cells)[2];
        if (lines.is_none() || nb::len(lines) != nb::len(index)) return cells;
        nb::list labels = nb::list(nb::borrow<nb::tuple>(cells)[0]), columns = nb::list(nb::borrow<nb::tuple>(cells)[1]);
        nb::object values = kit::import("numpy").attr("asarray")(lines, "dtype"_a = "float64");
        Py_ssize_t at = 0;
        while (at < (Py_ssize_t)nb::len(labels) && !labels[at].equal(line)) ++at;
        if (at == (Py_ssize_t)nb::len(labels)) {
            labels.append(line);
            columns.append(values);
        } else {
            columns[at] = values;
        }
        return nb::make_tuple(labels, columns, index);
    }
    if (!wanted) {
        nb::object columns = cells.attr("columns");
        nb::object noted = nb::none();
        for (const char *kind : {"zeros", "padded", "rounded"}) {
            if (!kit::truthy(columns.attr("get_level_values")(0).attr("__contains__")(kind))) continue;
            nb::object rows = cells.attr("__getitem__")(kind).attr("eq")(true).attr("any")("axis"_a = 1);
            noted = noted.is_none() ? rows : noted.attr("__or__")(rows);
        }
        if (noted.is_none()) return cells;
        if (kit::truthy(columns.attr("__contains__")(line)))
            noted = noted.attr("__and__")(cells.attr("__getitem__")(line).attr("isna")());
        if (!kit::truthy(noted.attr("any")())) return cells;
    }
    nb::object lines = notes.lines();
    if (lines.is_none() || nb::len(lines) != nb::len(cells)) return cells;
    cells = cells.attr("copy")();
    cells.attr("__setitem__")(line, kit::import("numpy").attr("asarray")(lines, "dtype"_a = "float64"));
    return cells;
}

// The noted cells of the files combined as their frames are (rows in the
// same order), with a column ("file", "") of each row's path where lines are
// known; None when no file has any.
nb::object combine_words(const std::vector<nb::object> &frames, const std::vector<nb::object> &words,
                         const std::vector<nb::object> &paths) {
    bool any = false;
    for (const auto &w : words) any = any || !w.is_none();
    if (!any) return nb::none();
    nb::list parts;
    for (size_t i = 0; i < frames.size(); ++i)
        parts.append(words[i].is_none() ? pandas().attr("DataFrame")("index"_a = frames[i].attr("index"))
                                        : cells_frame(words[i]));
    nb::object combined = pandas().attr("concat")(parts, "ignore_index"_a = true);
    nb::object line = nb::make_tuple("line", "");
    bool has_lines = kit::truthy(combined.attr("columns").attr("__contains__")(line));
    nb::object lines = has_lines ? nb::object(combined.attr("pop")(line)) : nb::object();
    combined = combined.attr("eq")(true);
    if (has_lines) {
        combined.attr("__setitem__")(line, lines);
        nb::list names, counts;
        for (size_t i = 0; i < frames.size(); ++i) {
            names.append(paths[i]);
            counts.append(nb::int_((Py_ssize_t)nb::len(frames[i])));
        }
        nb::object np = kit::import("numpy");
        nb::object files = np.attr("repeat")(np.attr("array")(names, "dtype"_a = "object"), counts);
        combined.attr("__setitem__")(nb::make_tuple("file", ""), files);
    }
    return combined;
}

// Adds the counts of the noted cells to self.blank_words, self.dropped_zeros
// and self.padded_blanks as (path, column, count), the padded rows to
// self.padded_rows as (path, count), and the first lines of the rows with
// dropped zeros or padding to self.dropped_zeros_lines and self.padded_lines.
void count_words(nb::handle self, nb::handle path, nb::handle noted) {
    if (noted.is_none() || counted_here(self, path, noted)) return;
    nb::object cells = cells_frame(noted);
    static const std::pair<const char *, const char *> kinds[] = {
        {"words", "blank_words"}, {"zeros", "dropped_zeros"}, {"padded", "padded_blanks"}, {"rounded", "rounded_values"}};
    nb::object line = nb::make_tuple("line", "");
    nb::object columns = cells.attr("columns");
    bool has_lines = kit::truthy(columns.attr("__contains__")(line));
    nb::object file = nb::make_tuple("file", "");
    bool has_files = kit::truthy(columns.attr("__contains__")(file));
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
        nb::object noted = cells.attr("__getitem__")(line).attr("__getitem__")(rows).attr("dropna")();
        std::string k(kind);
        nb::list lines = nb::borrow<nb::list>(
            self.attr(k == "zeros" ? "dropped_zeros_lines" : k == "rounded" ? "rounded_lines" : "padded_lines"));
        // the first lines of each file (a sample's rows stand in the order drawn);
        // the lines of a folder's rows are those of each row's file
        nb::object np = kit::import("numpy");
        nb::object numbers = noted.attr("to_numpy")();
        nb::object files = has_files ? nb::object(cells.attr("__getitem__")(file).attr("loc")[noted.attr("index")].attr("to_numpy")())
                                     : nb::object(np.attr("zeros")(nb::len(numbers), "dtype"_a = "object"));
        nb::object codes = pandas().attr("factorize")(files)[0];
        nb::object order = np.attr("lexsort")(nb::make_tuple(numbers, codes))[nb::slice(nb::none(), nb::int_(11), nb::none())];
        nb::object first_files = files[order].attr("tolist")();
        size_t i = 0;
        for (nb::handle n : numbers[order].attr("tolist")()) {
            lines.append(nb::make_tuple(has_files ? nb::object(first_files[i]) : nb::borrow(path), nb::int_(n)));
            ++i;
        }
    }
}

// Counts a file's rows that repeat its header (self.repeated_headers: (path,
// count)) with their lines where the reader tells them
// (self.repeated_header_lines: (path, line)).
void note_header_rows(nb::handle self, nb::handle path, nb::handle df, nb::handle row_lines) {
    std::vector<char> same = header_rows(df);
    if (same.empty()) return;
    std::vector<size_t> at;
    for (size_t row = 0; row < same.size(); ++row)
        if (same[row]) at.push_back(row);
    nb::borrow<nb::list>(self.attr("repeated_headers")).append(nb::make_tuple(path, at.size()));
    nb::object lines = row_lines.is_none() ? nb::none() : row_lines();
    if (lines.is_none() || nb::len(lines) != nb::len(df)) return;
    // the first lines (a sample's rows stand in the order drawn); the listing
    // names ten and tells of more
    nb::list found;
    for (size_t i : at) found.append(lines[i]);
    found.sort();
    nb::list listed = nb::borrow<nb::list>(self.attr("repeated_header_lines"));
    for (size_t k = 0; k < std::min<size_t>(nb::len(found), 11); ++k) listed.append(nb::make_tuple(path, found[k]));
}

}  // namespace kvt::host_file
