// Filters and comparisons over a category column, worked out on its categories.
//
// A category holds each of its values once and a small code per row. A
// filter that names one category column only (x > 500, x == 19.99,
// x in [...], a text test), and a formula that compares one such column with
// what it writes (col[x] == 19.99, IF and AND of such comparisons), give a
// row's answer from its value alone. So the step's own route (the exact
// rules of written numbers, dates and texts it has) runs over a small frame
// of that column: each category the rows use, once, and a blank where a row
// is one, in the plain kind the step reads these values in (the column's
// own: the kind is told by the values, and these are its values). The rows
// then take their answer by their codes, natively.
//
// The small column's answers come, in this order, from a native comparison
// of its values (the column beside a value or a list written in the query,
// where both are texts, whole numbers, floats, Decimals or dates: each
// compared as Python compares it), the native plan of the query, pandas'
// evaluation of the query over the column alone, and last the filter's own
// rows of the small frame. A query whose top level joins with `and` parts
// that read one category column each, and other parts, takes each such
// part's answer so and the rest's from the native plan over the whole frame.
//
// Only the categories the rows use go into the small frame: an unused one
// could change the kind the values are read in. Called with the GIL held;
// the pass over the codes runs without it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/columns.h"
#include "kit/values.h"
#include "native/wrangle/wrangle.h"

namespace kvt::wrangle {

namespace {

// The truth values of a one-dimensional array (numpy's bools, or any array
// numpy reads as such) into `out`, of its length.
void read_truths(nb::handle array, std::vector<uint8_t> &out) {
    nb::object bools = kit::import("numpy").attr("ascontiguousarray")(array, "dtype"_a = "bool");
    Py_buffer view;
    if (PyObject_GetBuffer(bools.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    std::memcpy(out.data(), view.buf, std::min(out.size(), (size_t)view.len));
    PyBuffer_Release(&view);
}

// Set while a step runs over the small frame, which is a category column too.
thread_local bool g_on_categories = false;

struct OnCategories {
    OnCategories() { g_on_categories = true; }
    ~OnCategories() { g_on_categories = false; }
};

// A category column's rows by the categories they use.
struct ByCategory {
    nb::object column;  // each used category once, then a blank if a row is one, in their plain kind (a Series)
    nb::object small;   // that column as a frame, made when asked for (frame())
    nb::object codes;  // the rows' codes (numpy, contiguous)
    const void *data = nullptr;
    size_t width = 0, n = 0;
    std::vector<int64_t> slot;  // by code: its row in `small` (-1: unused); the last entry a blank's

    // fn(codes) with the codes at their width
    template <typename Fn>
    void with_codes(Fn &&fn) const {
        switch (width) {
            case 1: return fn((const int8_t *)data);
            case 2: return fn((const int16_t *)data);
            case 4: return fn((const int32_t *)data);
            default: return fn((const int64_t *)data);
        }
    }
    int64_t row_of(int64_t code) const { return code < 0 ? slot.back() : slot[(size_t)code]; }
    size_t rows() const { return nb::len(column); }
    nb::handle frame() {
        if (!small.is_valid()) small = column.attr("to_frame")();
        return small;
    }
};

// The first row from `i` on whose code is negative (a blank), or -1; read
// eight bytes at a time by their sign bits.
template <typename Code>
int64_t blank_from(const Code *codes, size_t i, size_t n) {
    constexpr size_t per_word = 8 / sizeof(Code);
    constexpr uint64_t kSigns = sizeof(Code) == 1   ? 0x8080808080808080ULL
                                : sizeof(Code) == 2 ? 0x8000800080008000ULL
                                : sizeof(Code) == 4 ? 0x8000000080000000ULL
                                                    : 0x8000000000000000ULL;
    for (; i + per_word <= n; i += per_word) {
        uint64_t word;
        std::memcpy(&word, codes + i, 8);
        if (word & kSigns) break;
    }
    for (; i < n; ++i)
        if (codes[i] < 0) return (int64_t)i;
    return -1;
}

// slot[code] = the first row of each code the rows use (slot[categories]: of
// a blank): the rows are read until every category has been met, then only
// for a blank.
template <typename Code>
void mark_used(const Code *codes, size_t n, size_t categories, std::vector<int64_t> &slot) {
    size_t i = 0, met = 0;
    for (; i < n && met < categories; ++i) {
        int64_t &s = slot[codes[i] < 0 ? categories : (size_t)codes[i]];
        if (s >= 0) continue;
        met += codes[i] >= 0;
        s = (int64_t)i;
    }
    if (slot[categories] < 0) slot[categories] = blank_from(codes, i, n);
}

// The codes of a category column (a Series), read in place, with the first
// row of each code; false for any other column.
bool read_codes(nb::handle column, ByCategory &out) {
    nb::object pd = kit::import("pandas");
    if (column.type().ptr() != pd.attr("Series").ptr()) return false;
    nb::object dtype = nb::getattr(column, KIT_NAME("dtype"));
    if (!kit::is_instance(dtype, pd.attr("CategoricalDtype"))) return false;
    nb::object codes = nb::getattr(nb::getattr(column, KIT_NAME("array")), "codes");
    out.codes = kit::import("numpy").attr("ascontiguousarray")(codes);
    out.n = nb::len(out.codes);
    out.width = nb::cast<size_t>(nb::getattr(nb::getattr(out.codes, KIT_NAME("dtype")), "itemsize"));
    Py_buffer view;
    if (PyObject_GetBuffer(out.codes.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    out.data = view.buf;
    PyBuffer_Release(&view);  // `codes` keeps the memory
    size_t categories = nb::len(nb::object(nb::getattr(dtype, "categories")));
    out.slot.assign(categories + 1, -1);
    nb::gil_scoped_release release;
    out.with_codes([&](auto codes) { mark_used(codes, out.n, categories, out.slot); });
    return true;
}

// The column labelled `label` of a pandas frame, where it is a category, by
// its categories; false for any other column.
bool by_category(nb::handle df, nb::handle label, ByCategory &out) {
    nb::object pd = kit::import("pandas");
    PyObject *got = PyObject_GetItem(df.ptr(), label.ptr());
    if (!got) throw nb::python_error();
    nb::object column = nb::steal(got);  // (a repeated label gives a frame)
    if (!read_codes(column, out)) return false;
    nb::object dtype = nb::getattr(column, KIT_NAME("dtype"));
    size_t categories = out.slot.size() - 1;
    nb::list small_codes;
    int64_t next = 0;
    for (size_t c = 0; c <= categories; ++c)
        if (out.slot[c] >= 0) {
            out.slot[c] = next++;
            small_codes.append(c < categories ? (int64_t)c : -1);
        }
    // read as the step reads a category column: its categories' values row
    // by row (with a blank, as objects and the blank NaN), then in the plain
    // kind of these values
    nb::object np = kit::import("numpy");
    nb::object values, kinds = nb::getattr(dtype, "categories");
    nb::object kind = nb::getattr(kinds, KIT_NAME("dtype"));
    bool nanoseconds = kit::is_instance(kind, pd.attr("DatetimeTZDtype"))
                           ? kit::text_is(nb::getattr(kind, KIT_NAME("unit")), "ns")
                           : kit::is_instance(kind, np.attr("dtype")) && kit::text_is(nb::getattr(kind, KIT_NAME("str")), "<M8[ns]");
    if (nanoseconds) {  // dates in nanoseconds, which their objects are read back as: taken as they are, a blank NaT
        values = nb::getattr(kinds.attr("take")(small_codes, "allow_fill"_a = true), KIT_NAME("array"));
    } else if (out.slot[categories] >= 0) {  // code -1 picks the NaN put after the categories
        values = kit::categories_with_blank(kinds, small_codes);
    } else {
        values = np.attr("asarray")(kinds.attr("take")(small_codes));
    }
    out.column = kit::plain_column(pd.attr("Series")(values, "name"_a = label, "copy"_a = false));
    return true;
}

// Codes lo..hi (a blank's -1 among them), all kept.
struct Run {
    int64_t lo, hi;
};

// Fewer runs than this are compared a run at a time; more are looked up.
constexpr size_t kRuns = 4;

// mask[i] |= codes[i] in run, for each run: a loop over blocks of a fixed
// length, which the compiler vectorises.
template <typename Code>
void mask_by_runs(const Code *__restrict codes, uint8_t *__restrict mask, size_t n, const std::vector<Run> &runs) {
    using Unsigned = std::make_unsigned_t<Code>;
    constexpr size_t kBlock = 64;
    std::memset(mask, 0, n);
    for (const Run &r : runs) {
        const auto lo = (Code)r.lo;
        const auto span = (Unsigned)(r.hi - r.lo);
        size_t i = 0;
        for (; i + kBlock <= n; i += kBlock)
            for (size_t j = 0; j < kBlock; ++j) mask[i + j] |= (Unsigned)(codes[i + j] - lo) <= span;
        for (; i < n; ++i) mask[i] |= (Unsigned)(codes[i] - lo) <= span;
    }
}

// Each row's answer, a bool array, from the answers of the small frame's rows (`kept`: 1 where it holds).
nb::object row_mask(const ByCategory &by, const std::vector<uint8_t> &kept) {
    uint8_t *mask;
    nb::object out = kit::new_array(by.n, "bool", (void **)&mask);
    size_t blank = by.slot.size() - 1;
    std::vector<uint8_t> by_code(by.slot.size(), 0);
    for (size_t c = 0; c <= blank; ++c)
        if (by.slot[c] >= 0) by_code[c] = kept[(size_t)by.slot[c]];
    // the kept codes as runs, from the blank's -1 up; a code no row has joins either side
    std::vector<Run> runs;
    bool open = false;
    for (int64_t code = -1; code < (int64_t)blank; ++code) {
        size_t c = code < 0 ? blank : (size_t)code;
        if (by.slot[c] < 0) continue;
        if (by_code[c] && open) runs.back().hi = code;
        else if (by_code[c]) runs.push_back({code, code});
        open = by_code[c];
    }
    nb::gil_scoped_release release;
    by.with_codes([&](auto codes) {
        using Code = std::remove_const_t<std::remove_pointer_t<decltype(codes)>>;
        if (runs.size() <= kRuns) {
            mask_by_runs(codes, mask, by.n, runs);
        } else if constexpr (sizeof(Code) == 1) {  // every byte's answer in a table: no branch per row
            uint8_t table[256] = {};
            for (size_t c = 0; c < blank; ++c) table[c] = by_code[c];
            table[255] = by_code[blank];
            const auto *bytes = (const uint8_t *)codes;
            for (size_t i = 0; i < by.n; ++i) mask[i] = table[bytes[i]];
        } else {
            for (size_t i = 0; i < by.n; ++i) mask[i] = codes[i] < 0 ? by_code[blank] : by_code[(size_t)codes[i]];
        }
    });
    return out;
}

// Each row's value, a new array of numpy's `dtype` (of `width` bytes), from
// the values of the small frame's rows (`values`, that array's kind).
nb::object row_values(const ByCategory &by, nb::handle values, nb::handle dtype, size_t width) {
    nb::object source = kit::import("numpy").attr("ascontiguousarray")(values);
    Py_buffer view;
    if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    std::vector<char> by_code(by.slot.size() * width, 0);
    for (size_t c = 0; c < by.slot.size(); ++c)
        if (by.slot[c] >= 0)
            std::memcpy(by_code.data() + c * width, (const char *)view.buf + by.slot[c] * width, width);
    PyBuffer_Release(&view);
    char *out;
    nb::object array = kit::new_array(by.n, nb::str(nb::getattr(dtype, KIT_NAME("str"))).c_str(), (void **)&out);
    const size_t blank = by.slot.size() - 1;
    nb::gil_scoped_release release;
    by.with_codes([&](auto codes) {
        auto copy = [&](auto word) {  // one value of the width at a time
            using Word = decltype(word);
            const auto *table = (const Word *)by_code.data();
            auto *to = (Word *)out;
            for (size_t i = 0; i < by.n; ++i)
                std::memcpy(to + i, table + (codes[i] < 0 ? blank : (size_t)codes[i]), sizeof(Word));
        };
        if (width == 1) copy(uint8_t());
        else if (width == 4) copy(uint32_t());
        else copy(uint64_t());
    });
    return array;
}

// Each row's position in the small frame, an intp array.
nb::object row_positions(const ByCategory &by) {
    intptr_t *at;
    nb::object out = kit::new_array(by.n, "intp", (void **)&at);
    nb::gil_scoped_release release;
    by.with_codes([&](auto codes) {
        for (size_t i = 0; i < by.n; ++i) at[i] = (intptr_t)by.row_of(codes[i]);
    });
    return out;
}

// The labels of `df`'s columns whose name, as the query library cleans it, is `name`.
nb::list labels_named(nb::handle df, nb::handle name) {
    nb::object clean = kit::import("pandas.core.computation.parsing").attr("clean_column_name");
    nb::list out;
    for (nb::handle label : nb::getattr(df, KIT_NAME("columns")))
        if (kit::equals(label, name) || (PyUnicode_Check(label.ptr()) && kit::equals(clean(label), name)))
            out.append(label);
    return out;
}

// A query of one line as the library's preparser writes it (`source`) and
// its syntax tree (a module); false where it is not one line of the
// library's syntax (the step's own route words that).
bool one_line_tree(nb::handle query, nb::object &source, nb::object &tree) {
    if (PyUnicode_FindChar(query.ptr(), '\n', 0, PY_SSIZE_T_MAX, 1) != -1) return false;
    try {
        source = preparsed(query);
        tree = parsed_tree(source, false);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return true;
}

// The one name a filter's query reads (a column's name as the query library
// cleans it), or an invalid object where it reads none or several, or is not
// one line of the library's syntax.
nb::object one_name_read(nb::handle query, nb::object *tree_out = nullptr, nb::object *source_out = nullptr) {
    nb::object tree, source;
    if (!one_line_tree(query, source, tree)) return {};
    nb::object name_type = kit::import("ast").attr("Name"), found;
    for (nb::handle node : kit::import("ast").attr("walk")(tree)) {
        if (!kit::is_instance(node, name_type)) continue;
        nb::object id = node.attr("id");
        if (found.is_valid() && !kit::equals(found, id)) return {};
        found = id;
    }
    if (tree_out) *tree_out = tree;
    if (source_out) *source_out = source;
    return found;
}

// A comparison that the categories answer by themselves, each value
// compared as Python compares it: the column beside one value written in the
// query (==, !=, <, <=, >, >=, either side), or in / not in a list of them.
struct Comparison {
    enum Op { eq, ne, lt, le, gt, ge, in, not_in } op;
    std::vector<nb::object> values;  // the Constant nodes of what is written
};

// The comparison a query's tree (one line, read by the library's
// preparser) makes of the name `name`, when it is one such; false otherwise.
bool comparison_of(nb::handle tree, nb::handle name, Comparison &out) {
    if (!is_node(tree, "Module")) return false;
    nb::object body = tree.attr("body");
    if (nb::len(body) != 1 || !is_node(body[0], "Expr")) return false;
    nb::object node = body[0].attr("value");
    if (!is_node(node, "Compare")) return false;
    nb::object ops = node.attr("ops"), comparators = node.attr("comparators");
    if (nb::len(ops) != 1) return false;
    nb::object left = node.attr("left"), right = comparators[0], op = ops[0];
    bool named_left = is_node(left, "Name") && kit::equals(left.attr("id"), name);
    bool named_right = is_node(right, "Name") && kit::equals(right.attr("id"), name);
    if (named_left == named_right) return false;
    nb::object other = named_left ? right : left;
    static const std::pair<const char *, Comparison::Op> ops_by_name[] = {
        {"Eq", Comparison::eq}, {"NotEq", Comparison::ne}, {"Lt", Comparison::lt}, {"LtE", Comparison::le},
        {"Gt", Comparison::gt}, {"GtE", Comparison::ge}, {"In", Comparison::in}, {"NotIn", Comparison::not_in}};
    // a constant, or a sign before a number (-3)
    auto literal = [&](nb::handle node) {
        if (is_node(node, "UnaryOp") && (is_node(node.attr("op"), "USub") || is_node(node.attr("op"), "UAdd"))) {
            nb::object v = node.attr("operand");
            if (!is_node(v, "Constant")) return false;
            nb::object c = v.attr("value");
            return (PyLong_CheckExact(c.ptr()) && !PyBool_Check(c.ptr())) || PyFloat_CheckExact(c.ptr());
        }
        return is_node(node, "Constant");
    };
    bool known = false;
    for (const auto &[k, o] : ops_by_name)
        if (is_node(op, k)) {
            out.op = o;
            known = true;
        }
    if (!known) return false;
    if (out.op == Comparison::in || out.op == Comparison::not_in) {
        if (!named_left || !(is_node(other, "List") || is_node(other, "Tuple"))) return false;
        for (nb::handle element : other.attr("elts")) {
            if (!literal(element)) return false;
            out.values.push_back(nb::borrow(element));
        }
        return !out.values.empty();
    }
    if (!literal(other)) return false;
    if (!named_left) {  // 5 < x is x > 5
        static const Comparison::Op mirror[] = {Comparison::eq, Comparison::ne, Comparison::gt, Comparison::ge,
                                                Comparison::lt, Comparison::le};
        out.op = mirror[out.op];
    }
    out.values.push_back(other);
    return true;
}

// What a value written in the query is, beside the small column's kind:
// the text itself beside texts, the int beside whole numbers, beside
// Decimals the decimal of its text (a whole number the int it is), beside
// dates the moment its text names (pd.Timestamp; a text without a zone in
// the zone of zoned dates; one with a zone is left to the query beside
// naive dates), a number beside floats (which Python compares with them
// exactly, an int past 2**53 too), and beside whole numbers a number written
// with a point as the decimal of its text. An invalid object where it is none
// of these.
enum class Held { texts, ints, floats, decimals, dates };

nb::object written_as(Held held, nb::handle node, nb::handle source, nb::handle zone, bool int64) {
    if (is_node(node, "UnaryOp")) {  // a sign before a number
        if (held == Held::texts || held == Held::dates) return {};
        nb::object v = written_as(held, node.attr("operand"), source, zone, int64);
        if (!v.is_valid() || !is_node(node.attr("op"), "USub")) return v;
        if (held == Held::decimals && !PyLong_CheckExact(v.ptr())) return v.attr("copy_negate")();  // exactly
        return nb::steal(PyNumber_Negative(v.ptr()));
    }
    nb::object value = node.attr("value");
    switch (held) {
        case Held::texts: return PyUnicode_CheckExact(value.ptr()) ? value : nb::object();
        case Held::ints: {
            // a number written with a point: the decimal of its text, compared exactly
            // (as a float, 9007199254740992.5 would equal 2**53)
            if (PyFloat_CheckExact(value.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) {
                nb::object text = kit::import("ast").attr("get_source_segment")(source, node);
                if (!PyUnicode_Check(text.ptr())) return {};
                return kit::import("decimal").attr("Decimal")(text);
            }
            if (!PyLong_CheckExact(value.ptr())) return {};
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            return int64 && overflow ? nb::object() : value;  // beside int64, a value it holds
        }
        case Held::floats:
            if (PyLong_CheckExact(value.ptr())) return value;
            return PyFloat_CheckExact(value.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(value.ptr())) ? value
                                                                                                 : nb::object();
        case Held::decimals: {
            if (PyLong_CheckExact(value.ptr())) return value;
            if (!PyFloat_CheckExact(value.ptr()) || !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) return {};
            nb::object text = kit::import("ast").attr("get_source_segment")(source, node);
            if (!PyUnicode_Check(text.ptr())) return {};
            return kit::import("decimal").attr("Decimal")(text);
        }
        case Held::dates: {
            if (!PyUnicode_CheckExact(value.ptr())) return {};
            nb::object pd = kit::import("pandas"), moment;
            try {
                moment = pd.attr("Timestamp")(value);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return {};
            }
            if (kit::truthy(pd.attr("isna")(moment))) return {};
            bool zoned = !nb::getattr(moment, "tzinfo").is_none();
            if (zone.is_none()) return zoned ? nb::object() : moment;
            return zoned ? moment : nb::object(moment.attr("tz_localize")(zone));
        }
    }
    return {};
}

// Each row's answer to `cmp` over the small column (`source`: the query as
// the library's preparser wrote it) where its values are texts (a text
// column), whole numbers (numpy's int64, the nullable Int64, or Python's
// ints held as objects), floats, Decimals held as objects, or dates (naive
// or of a zone, in nanoseconds), and each value written is one of theirs:
// each value compared as Python compares it (exactly, where a float meets a
// whole number past 2**53), as pandas' query gives it otherwise. A blank
// is not in any list, and neither less nor greater; it is unequal to every
// value (the nullable ints' too, which pandas holds unknown). False where
// the column or the values are of another kind.
bool compared_natively(nb::handle column, nb::handle source, const Comparison &cmp, std::vector<uint8_t> &answers) {
    nb::object pd = kit::import("pandas");
    nb::object dtype = nb::getattr(column, KIT_NAME("dtype"));
    bool numpy = kit::is_instance(dtype, kit::import("numpy").attr("dtype"));
    nb::object code = numpy ? nb::object(nb::getattr(dtype, KIT_NAME("str"))) : nb::object();
    bool nullable = kit::is_instance(dtype, pd.attr("Int64Dtype"));
    nb::object zone = nb::none();
    Held held;
    if (kit::is_instance(dtype, pd.attr("StringDtype"))) {
        held = Held::texts;
    } else if (nullable || (numpy && kit::text_is(code, "<i8"))) {
        held = Held::ints;
    } else if (numpy && kit::text_is(code, "<f8")) {
        held = Held::floats;
    } else if (numpy && kit::text_is(code, "<M8[ns]")) {
        held = Held::dates;
    } else if (kit::is_instance(dtype, pd.attr("DatetimeTZDtype")) &&
               kit::text_is(nb::getattr(dtype, KIT_NAME("unit")), "ns")) {
        held = Held::dates;
        zone = dtype.attr("tz");
    } else if (numpy && kit::text_is(code, "|O")) {
        held = Held::ints;  // or Decimals: told by the values below
    } else {
        return false;
    }
    nb::object values = column.attr("to_numpy")("dtype"_a = "object");
    std::vector<uint8_t> blank(answers.size());
    read_truths(column.attr("isna")().attr("to_numpy")(), blank);
    nb::handle decimal = kit::import("decimal").attr("Decimal");
    if (numpy && kit::text_is(code, "|O"))
        for (size_t k = 0; k < answers.size(); ++k)
            if (!blank[k]) {
                nb::object value = values[nb::int_(k)];
                if (!PyLong_CheckExact(value.ptr())) held = Held::decimals;
                break;
            }
    auto holds = [&](PyObject *v) {
        switch (held) {
            case Held::texts: return (bool)PyUnicode_CheckExact(v);
            case Held::ints: return (bool)PyLong_CheckExact(v);
            case Held::floats: return (bool)PyFloat_CheckExact(v);
            case Held::decimals:  // a NaN among them is left to the query
                return Py_IS_TYPE(v, (PyTypeObject *)decimal.ptr()) &&
                       !kit::truthy(nb::handle(v).attr("is_nan")());
            case Held::dates: return kit::is_instance(v, pd.attr("Timestamp"));
        }
        return false;
    };
    std::vector<nb::object> written;
    for (const nb::object &node : cmp.values) {
        nb::object v = written_as(held, node, source, zone, !nullable && held == Held::ints && kit::text_is(code, "<i8"));
        if (!v.is_valid()) return false;
        if (nullable && PyLong_CheckExact(v.ptr())) {  // beside Int64, a value it holds
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            if (overflow) return false;
        }
        written.push_back(v);
    }
    static const int rich[] = {Py_EQ, Py_NE, Py_LT, Py_LE, Py_GT, Py_GE};
    for (size_t k = 0; k < answers.size(); ++k) {
        if (blank[k]) {
            answers[k] = cmp.op == Comparison::not_in || cmp.op == Comparison::ne;
            continue;
        }
        nb::object value = values[nb::int_(k)];
        if (!holds(value.ptr())) return false;
        bool got;
        if (cmp.op == Comparison::in || cmp.op == Comparison::not_in) {
            got = false;
            for (const nb::object &v : written) {
                int same = PyObject_RichCompareBool(value.ptr(), v.ptr(), Py_EQ);
                if (same < 0) throw nb::python_error();
                got = got || same;
            }
            got = got == (cmp.op == Comparison::in);
        } else {
            int r = PyObject_RichCompareBool(value.ptr(), written[0].ptr(), rich[cmp.op]);
            if (r < 0) throw nb::python_error();
            got = r;
        }
        answers[k] = got;
    }
    return true;
}

// A converted formula's node that compares with numbers or texts written in
// it, or joins such comparisons (IF, AND, OR, NOT), over `column`
// (df['x']) only: a row's answer comes from its value alone.
bool compares_one_column(nb::handle node, nb::handle column_label, bool in_comparison) {
    auto kind = [&](const char *name) { return is_node(node, name); };
    if (kind("Constant")) return true;
    if (kind("UnaryOp")) return compares_one_column(node.attr("operand"), column_label, in_comparison);
    if (kind("Subscript")) {
        nb::object value = node.attr("value"), index = node.attr("slice");
        return in_comparison && is_node(value, "Name") && kit::text_is(value.attr("id"), "df") &&
               is_node(index, "Constant") && kit::equals(index.attr("value"), column_label);
    }
    if (kind("List") || kind("Tuple")) {
        for (nb::handle element : node.attr("elts"))
            if (!compares_one_column(element, column_label, in_comparison)) return false;
        return true;
    }
    if (kind("Compare")) {
        if (!compares_one_column(node.attr("left"), column_label, true)) return false;
        for (nb::handle operand : node.attr("comparators"))
            if (!compares_one_column(operand, column_label, true)) return false;
        return true;
    }
    if (!kind("Call")) return false;
    nb::object func = node.attr("func"), args = node.attr("args");
    if (!is_node(func, "Attribute") || nb::len(nb::object(node.attr("keywords"))) != 0 || nb::len(args) < 3)
        return false;
    nb::object owner = func.attr("value");
    if (!is_node(owner, "Name") || !kit::text_is(owner.attr("id"), "WrangleC2")) return false;
    bool logical = false;
    for (const char *member : {"kvt_if_fast", "kvt_and_fast", "kvt_or_fast", "kvt_not_fast"})
        logical = logical || kit::text_is(func.attr("attr"), member);
    if (!logical) return false;
    for (size_t k = 2; k < nb::len(args); ++k)  // (the engine and the row count first)
        if (!compares_one_column(args[k], column_label, false)) return false;
    return true;
}

// Whether a column of `df` but `label`'s may hold dates of a zone: zoned
// dates compare in their zone's wall time only where every zoned column has
// one zone, which the small frame alone cannot tell. Columns of numpy's
// numbers, truth values, naive dates and texts hold none.
bool may_hold_zones(nb::handle df, nb::handle label) {
    nb::object np_dtype = kit::import("numpy").attr("dtype"), texts = kit::import("pandas").attr("StringDtype");
    nb::object columns = nb::getattr(df, KIT_NAME("columns"));
    nb::object dtypes = nb::getattr(df, KIT_NAME("dtypes")).attr("values");
    for (size_t k = 0; k < nb::len(dtypes); ++k) {
        nb::object dtype = dtypes[k];
        if (kit::equals(columns[nb::int_(k)], label) || kit::is_instance(dtype, texts)) continue;
        if (!kit::is_instance(dtype, np_dtype) || kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "O")) return true;
    }
    return false;
}


}  // namespace

bool category_first_rows(nb::handle column, size_t most, std::vector<Py_ssize_t> &rows) {
    ByCategory by;
    if (!read_codes(column, by)) return false;
    size_t used = 0;
    for (int64_t first : by.slot) used += first >= 0;
    if (used > most) return false;
    for (int64_t first : by.slot)
        if (first >= 0) rows.push_back((Py_ssize_t)first);
    return true;
}

namespace {

// Each row's answer (a numpy bool array) to a query that reads one category
// column only, worked out on its categories; invalid for any other query.
nb::object category_mask(nb::handle df, nb::handle query, const CategoryRoute &route) {
    if (g_on_categories || df.type().ptr() != kit::import("pandas").attr("DataFrame").ptr()) return {};
    nb::object tree, source;
    nb::object name = one_name_read(query, &tree, &source);
    if (!name.is_valid()) return {};
    nb::list labels = labels_named(df, name);
    ByCategory by;
    if (nb::len(labels) != 1 || !by_category(df, labels[0], by)) return {};
    nb::object zoned = kit::import("pandas").attr("DatetimeTZDtype");
    nb::object dtype = nb::getattr(by.column, KIT_NAME("dtype"));
    if (kit::is_instance(dtype, zoned) && may_hold_zones(df, labels[0])) return {};
    std::vector<uint8_t> answers(by.rows(), 0);
    try {
        OnCategories on;
        // the native plan's mask where it covers the query (the small column is plain already; the plan
        // reads numpy's columns only), else the query's answers, else the filter's rows
        Comparison cmp;
        nb::object column = route.compared(by.column, query);
        if (comparison_of(tree, name, cmp) && compared_natively(column, source, cmp, answers))
            return row_mask(by, answers);
        nb::object mask = nb::none();
        if (kit::is_instance(dtype, kit::import("numpy").attr("dtype")))
            mask = kit::import("korvantacore.wrangle2").attr("_query_mask")(query, by.frame());
        // pandas' own evaluation: a blank of ids read exactly (NA) spelled out, as over the whole frame
        nb::object spelled = mask.is_none() ? exact_whole_numbers(by.frame(), query, true) : nb::borrow(query);
        if (mask.is_none()) mask = route.answer(column, spelled);
        if (mask.is_valid()) {
            read_truths(mask, answers);
        } else {
            for (nb::handle row : nb::getattr(route.filter(by.frame(), spelled), KIT_NAME("index")))
                answers[nb::cast<size_t>(row)] = 1;
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};  // the whole column's route words it, naming its own rows
    }
    return row_mask(by, answers);
}

// The names a query's node reads.
nb::object names_read(nb::handle node) {
    nb::object names = nb::steal(PySet_New(nullptr));
    if (!names.is_valid()) throw nb::python_error();
    nb::object name_type = kit::import("ast").attr("Name");
    for (nb::handle n : kit::import("ast").attr("walk")(node))
        if (kit::is_instance(n, name_type) && PySet_Add(names.ptr(), nb::object(n.attr("id")).ptr()) < 0)
            throw nb::python_error();
    return names;
}

// A query whose top level joins parts with `and`, one part or more reading
// one category column only: each such part worked out on its categories,
// the rest together by `route.rest` over the whole frame, the rows those
// answers keep all (a numpy bool array); invalid where a part is not covered.
nb::object joined_mask(nb::handle df, nb::handle query, const CategoryRoute &route) {
    int joined = PySequence_Contains(query.ptr(), KIT_NAME(" and ").ptr());
    if (joined <= 0) {
        if (joined < 0) throw nb::python_error();
        return {};
    }
    nb::object source, tree;
    if (!one_line_tree(query, source, tree)) return {};
    nb::object body = tree.attr("body");
    if (nb::len(body) != 1 || !is_node(body[0], "Expr")) return {};
    nb::object node = body[0].attr("value");
    if (!is_node(node, "BoolOp") || !is_node(node.attr("op"), "And")) return {};
    nb::object pd = kit::import("pandas"), np = kit::import("numpy");
    nb::object segment = kit::import("ast").attr("get_source_segment");
    nb::object mask;
    std::string rest;
    for (nb::handle part : node.attr("values")) {
        nb::object text = segment(source, part);
        if (!PyUnicode_Check(text.ptr())) return {};
        nb::object names = names_read(part);
        bool on_categories = false;
        if (nb::len(names) == 1) {
            nb::list labels = labels_named(df, nb::object(names.attr("pop")()));
            if (nb::len(labels) == 1) {
                nb::object column = nb::steal(PyObject_GetItem(df.ptr(), nb::object(labels[0]).ptr()));
                if (!column.is_valid()) throw nb::python_error();
                on_categories = kit::is_instance(nb::getattr(column, KIT_NAME("dtype")), pd.attr("CategoricalDtype"));
            }
        }
        if (!on_categories) {
            Py_ssize_t size;
            const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
            if (!utf8) throw nb::python_error();
            rest += (rest.empty() ? "(" : " and (") + std::string(utf8, (size_t)size) + ")";
            continue;
        }
        nb::object got = category_mask(df, text, route);
        if (!got.is_valid()) return {};
        mask = mask.is_valid() ? nb::object(np.attr("logical_and")(mask, got)) : got;
    }
    if (!mask.is_valid()) return {};
    if (!rest.empty()) {
        nb::object got = route.rest(nb::str(rest.data(), rest.size()));
        if (!got.is_valid() || got.is_none()) return {};
        mask = np.attr("logical_and")(mask, got);
    }
    return mask;
}

}  // namespace

nb::object category_filter(nb::handle df, nb::handle query, const CategoryRoute &route) {
    // only a pandas frame's category columns are read by their categories: a
    // frame without one is settled before the query is read
    nb::object pd = kit::import("pandas");
    if (g_on_categories || df.type().ptr() != pd.attr("DataFrame").ptr()) return {};
    bool any = false;
    nb::object categorical = pd.attr("CategoricalDtype");
    for (nb::handle dtype : kit::column_dtypes(df))
        if ((any = kit::is_instance(dtype, categorical))) break;
    if (!any) return {};
    nb::object mask = category_mask(df, query, route);
    if (!mask.is_valid()) mask = joined_mask(df, query, route);
    if (!mask.is_valid()) return {};
    return nb::getattr(df, KIT_NAME("loc"))[mask];
}

nb::object category_formula(nb::handle df, nb::handle expression, nb::handle read,
                            const std::function<nb::object(nb::handle)> &evaluate) {
    if (g_on_categories || nb::len(read) == 0 || df.type().ptr() != kit::import("pandas").attr("DataFrame").ptr())
        return {};
    nb::object label = read[0];
    for (nb::handle other : read)  // one column, however often the formula names it
        if (!kit::equals(other, label)) return {};
    nb::object tree = kit::import("ast").attr("parse")(expression, "mode"_a = "eval").attr("body");
    if (!compares_one_column(tree, label, false)) return {};
    ByCategory by;
    if (nb::len(labels_named(df, label)) != 1 || !by_category(df, label, by)) return {};
    nb::object answers;
    try {
        OnCategories on;
        answers = evaluate(by.frame());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};
    }
    // a column of the small frame's rows (a Series, or numpy's array), each row's value taken by its position
    nb::object pd = kit::import("pandas");
    bool series = kit::is_instance(answers, pd.attr("Series"));
    if (!(series || kit::is_instance(answers, kit::import("numpy").attr("ndarray"))) ||
        nb::len(nb::getattr(answers, KIT_NAME("shape"))) != 1 || nb::len(answers) != by.rows())
        return {};
    nb::object dtype = nb::getattr(answers, KIT_NAME("dtype")), values;
    bool numpy = kit::is_instance(dtype, kit::import("numpy").attr("dtype"));
    size_t width = numpy && !kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "O")
                       ? nb::cast<size_t>(nb::getattr(dtype, "itemsize"))
                       : 0;
    if (numpy && kit::text_is(nb::getattr(dtype, KIT_NAME("str")), "|b1")) {  // truth values: a run of codes at a time
        std::vector<uint8_t> truths(nb::len(answers));
        read_truths(answers, truths);
        values = row_mask(by, truths);
    } else if (width == 1 || width == 4 || width == 8)  // numpy's numbers, dates: copied natively
        values = row_values(by, series ? nb::object(answers.attr("to_numpy")()) : nb::borrow(answers), dtype, width);
    else
        values = (series ? nb::object(answers.attr("array")) : answers).attr("take")(row_positions(by));
    return pd.attr("Series")(values, "index"_a = nb::getattr(df, KIT_NAME("index")),
                             "name"_a = series ? nb::object(answers.attr("name")) : nb::none(), "copy"_a = false);
}

}  // namespace kvt::wrangle
