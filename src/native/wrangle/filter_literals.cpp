// The values a filter writes beside a column, read as that column reads
// them, before the frame library evaluates the query.
//
// The library compares a column of Decimals with the float a number's text
// parses to (19.99 is 19.989999999999998436...), so equal amounts differ; and
// it tests a date column's equality with a text as membership of the text
// itself, which no date is. Each such number or text of the query becomes a
// local of the query (@name) holding what the user wrote: a number beside
// Decimals the decimal of its text, a date text beside dates the moment it
// names (in the column's zone when it names none). Everything else of the
// query stays as it is.
#include "native/wrangle/wrangle.h"

#include "kit/exact.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kvt::wrangle {

bool is_node(nb::handle node, const char *kind) {
    return kit::text_is(nb::getattr(node.type(), KIT_NAME("__name__")), kind);
}

namespace {

enum class Reads { other, decimals, objects, dates };

struct Column {
    Reads reads = Reads::other;
    nb::object zone;  // dates: the zone, or None for naive dates
};

nb::handle decimal_cls() {
    static PyObject *cls = nb::object(kit::import("decimal").attr("Decimal")).release().ptr();
    return cls;
}

// ---------------------------------------------------------------- written decimals

// A number written beside a column of objects whose values are not known
// (a Dask partition's): a Decimal of its text that compares with a Decimal as
// that decimal and with a float as the decimal the float is written as (the
// way a plain column reads floats beside Decimals); every other comparison is
// Decimal's own.
nb::object compare_written(nb::handle self, nb::handle other, const char *method) {
    nb::object with = nb::borrow(other);
    PyObject *o = other.ptr();
    if (PyFloat_Check(o)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(o))) {
            nb::object f = nb::steal(PyNumber_Float(self.ptr()));
            if (!f.is_valid()) throw nb::python_error();
            return nb::getattr(f, method)(other);
        }
        with = kit::decimal_of_float(other);
    }
    return nb::getattr(decimal_cls(), method)(self, with);
}

nb::handle written_decimal_type() {
    static PyObject *type = nullptr;  // not a guarded static: making it runs the interpreter
    if (!type) {
        nb::dict body;
        body["__module__"] = "korvantacore.wrangle";
        body["__qualname__"] = "_WrittenDecimal";
        body["__doc__"] = "A number of a filter as the decimal it is written as.";
        body["__hash__"] = nb::getattr(decimal_cls(), "__hash__");
        for (const char *method : {"__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"}) {
            nb::object f = nb::cpp_function(
                [method](nb::handle self, nb::handle other) { return compare_written(self, other, method); },
                nb::name(method));
            body[method] = nb::steal(PyInstanceMethod_New(f.ptr()));
        }
        nb::object bases = nb::make_tuple(decimal_cls());
        type = nb::object(kit::import("builtins").attr("type")("_WrittenDecimal", bases, body)).release().ptr();
    }
    return type;
}

// ---------------------------------------------------------------- the columns

Column column_reads(nb::handle view, nb::handle label, bool pandas_frame) {
    nb::object pd = kit::import("pandas");
    nb::object dtype = nb::getattr(view, KIT_NAME("dtypes"))[label];
    Column c;
    if (kit::is_instance(dtype, pd.attr("DatetimeTZDtype"))) {
        c.reads = Reads::dates;
        c.zone = dtype.attr("tz");
    } else if (kit::is_instance(dtype, pd.attr("ArrowDtype"))) {
        nb::object types = kit::import("pyarrow").attr("types"), arrow = dtype.attr("pyarrow_dtype");
        if (kit::truthy(types.attr("is_decimal")(arrow))) c.reads = Reads::decimals;
        if (kit::truthy(types.attr("is_timestamp")(arrow))) {
            c.reads = Reads::dates;
            c.zone = arrow.attr("tz");
        }
    } else if (kit::is_instance(dtype, kit::import("numpy").attr("dtype"))) {
        nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
        if (kit::text_is(kind, "M")) {
            c.reads = Reads::dates;
            c.zone = nb::none();
        } else if (kit::text_is(kind, "O")) {
            // a pandas column is looked into; a lazy one's values are not known here
            if (!pandas_frame)
                c.reads = Reads::objects;
            else if (kit::holds_decimals(view[label]))
                c.reads = Reads::decimals;
        }
    }
    return c;
}

// ---------------------------------------------------------------- the literals

// The number a literal node writes (a float constant, or a sign before one)
// as the decimal of its text, made by `make`; an invalid object for any other node.
nb::object written_decimal(nb::handle source, nb::handle node, nb::handle make) {
    if (is_node(node, "UnaryOp")) {
        bool minus = is_node(node.attr("op"), "USub");
        if (!minus && !is_node(node.attr("op"), "UAdd")) return {};
        nb::object inner = written_decimal(source, node.attr("operand"), decimal_cls());
        if (!inner.is_valid()) return {};
        return make(minus ? nb::object(inner.attr("copy_negate")()) : inner);
    }
    if (!is_node(node, "Constant") || !PyFloat_CheckExact(nb::object(node.attr("value")).ptr())) return {};
    if (!std::isfinite(PyFloat_AS_DOUBLE(nb::object(node.attr("value")).ptr()))) return {};
    nb::object text = kit::import("ast").attr("get_source_segment")(source, node);
    if (!PyUnicode_Check(text.ptr())) return {};
    PyObject *d = PyObject_CallOneArg(make.ptr(), text.ptr());
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
    return nb::steal(d);
}

// The moment a date text names, as a column of `zone` (None: naive) compares
// with it; an invalid object for any other node, a text that names no moment
// or one that the column's dates cannot be compared with.
nb::object written_moment(nb::handle node, nb::handle zone) {
    if (!is_node(node, "Constant") || !PyUnicode_Check(nb::object(node.attr("value")).ptr())) return {};
    nb::object pd = kit::import("pandas");
    try {
        nb::object moment = pd.attr("Timestamp")(node.attr("value"));
        if (kit::truthy(pd.attr("isna")(moment))) return {};
        bool zoned = !nb::getattr(moment, "tzinfo").is_none();
        if (zone.is_none()) return zoned ? nb::object() : moment;
        return zoned ? moment : nb::object(moment.attr("tz_localize")(zone));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};
    }
}

nb::object literal_as(const Column &c, nb::handle source, nb::handle node) {
    switch (c.reads) {
        case Reads::decimals: return written_decimal(source, node, decimal_cls());
        case Reads::objects: return written_decimal(source, node, written_decimal_type());
        case Reads::dates: return written_moment(node, c.zone);
        default: return {};
    }
}

// A literal or a list or tuple of literals read as `c` reads them (a whole
// number among numbers stays the int it is, exact already); an invalid
// object where one of them is not such a literal.
nb::object literals_as(const Column &c, nb::handle source, nb::handle node) {
    if (!is_node(node, "List") && !is_node(node, "Tuple")) return literal_as(c, source, node);
    nb::list values;
    bool any = false;
    for (nb::handle e : node.attr("elts")) {
        nb::object v = literal_as(c, source, e);
        if (!v.is_valid() && c.reads != Reads::dates && is_node(e, "Constant") &&
            PyLong_CheckExact(nb::object(e.attr("value")).ptr()))
            v = e.attr("value");
        else
            any = any || v.is_valid();
        if (!v.is_valid()) return {};
        values.append(v);
    }
    return any ? nb::object(values) : nb::object();
}

}  // namespace

bool parsed_query_line(nb::handle lines, nb::object &source, nb::object &tree) {
    nb::object line;
    for (nb::handle raw : lines) {
        nb::object stripped = raw.attr("strip")();
        if (!nb::len(stripped)) continue;
        if (line.is_valid()) return false;  // the library reads only one
        line = stripped;
    }
    if (!line.is_valid()) return false;
    try {
        // the library's own preparser, the one its queries are read with
        source = preparsed(line);
        tree = parsed_tree(source, true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // the library tells what it cannot read
    }
    return true;
}

nb::dict query_names(nb::handle frame) {
    nb::dict names;
    nb::object clean = kit::import("pandas.core.computation.parsing").attr("clean_column_name");
    nb::object columns = nb::getattr(frame, KIT_NAME("columns"));
    if (!kit::truthy(nb::getattr(columns, KIT_NAME("is_unique")))) return names;
    nb::object keyword = kit::import("keyword").attr("iskeyword");
    for (nb::handle label : step_labels(frame)) {
        if (!PyUnicode_Check(label.ptr())) continue;
        // a label that is a name already is its own clean name; the library
        // tokenizes every other one
        bool plain = PyUnicode_CheckExact(label.ptr()) && PyUnicode_IsIdentifier(label.ptr()) == 1 &&
                     !kit::truthy(keyword(label));
        names[plain ? nb::borrow(label) : clean(label)] = label;
    }
    return names;
}

namespace {

struct Replacement {
    Py_ssize_t start, end;  // byte offsets in the line
    nb::object value;
};

class Literals {
  public:
    Literals(nb::handle view, nb::handle source, bool pandas_frame)
        : view_(view), source_(source), pandas_frame_(pandas_frame) {
        names_ = query_names(view);
    }

    void walk(nb::handle tree) {
        for (nb::handle node : kit::import("ast").attr("walk")(tree)) {
            if (is_node(node, "Compare")) {
                std::vector<nb::object> operands{node.attr("left")};
                for (nb::handle c : node.attr("comparators")) operands.push_back(nb::borrow(c));
                for (size_t k = 0; k + 1 < operands.size(); ++k) pair(operands[k], operands[k + 1], true);
            } else if (is_node(node, "BinOp")) {
                pair(node.attr("left"), node.attr("right"), false);
            }
        }
    }

    std::vector<Replacement> replacements;

  private:
    nb::handle view_, source_;
    bool pandas_frame_;
    nb::dict names_, read_;  // clean name -> label; label -> (Reads, zone) of its column

    Column column_named(nb::handle node) {
        if (!is_node(node, "Name")) return {};
        PyObject *label = PyDict_GetItemWithError(names_.ptr(), nb::object(node.attr("id")).ptr());
        if (!label) {
            if (PyErr_Occurred()) throw nb::python_error();
            return {};
        }
        PyObject *known = PyDict_GetItemWithError(read_.ptr(), label);
        if (known) {
            nb::handle k(known);
            return {(Reads)nb::cast<int>(k[0]), nb::borrow(k[1])};
        }
        if (PyErr_Occurred()) throw nb::python_error();
        Column c = column_reads(view_, label, pandas_frame_);
        read_[label] = nb::make_tuple((int)c.reads, c.zone.is_valid() ? c.zone : nb::none());
        return c;
    }

    // a beside b: a literal next to a column that reads it otherwise than the library would
    void pair(nb::handle a, nb::handle b, bool compared) {
        for (int side = 0; side < 2; ++side) {
            nb::handle name = side ? b : a, literal = side ? a : b;
            Column c = column_named(name);
            if (c.reads == Reads::other || (!compared && c.reads == Reads::dates)) continue;
            nb::object value = compared ? literals_as(c, source_, literal) : literal_as(c, source_, literal);
            if (!value.is_valid()) continue;
            Py_ssize_t start = nb::cast<Py_ssize_t>(literal.attr("col_offset"));
            Py_ssize_t end = nb::cast<Py_ssize_t>(literal.attr("end_col_offset"));
            bool taken = std::any_of(replacements.begin(), replacements.end(),
                                     [&](const Replacement &r) { return r.start < end && start < r.end; });
            if (!taken) replacements.push_back({start, end, value});
        }
    }
};

}  // namespace

nb::object literals_as_compared(nb::handle view, nb::handle query, nb::dict &locals, bool pandas_frame) {
    nb::object lines = query.attr("splitlines")();
    nb::object source, tree;
    if (!parsed_query_line(lines, source, tree)) return {};
    Literals literals(view, source, pandas_frame);
    literals.walk(tree);
    if (literals.replacements.empty()) return {};
    std::sort(literals.replacements.begin(), literals.replacements.end(),
              [](const Replacement &x, const Replacement &y) { return x.start > y.start; });
    Py_ssize_t size;
    const char *s = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (!s) throw nb::python_error();
    std::string text(s, (size_t)size);
    size_t n = 0;
    for (const Replacement &r : literals.replacements) {
        std::string name = "_kvt_written_" + std::to_string(n++);
        locals[nb::str(name.c_str())] = r.value;
        // set apart: the preparser writes a literal right up against a word
        text.replace((size_t)r.start, (size_t)(r.end - r.start), " @" + name + " ");
    }
    return nb::str(text.data(), text.size());
}

void define_filter_literals(nb::module_ &m) { m.attr("_WrittenDecimal") = written_decimal_type(); }

}  // namespace kvt::wrangle
