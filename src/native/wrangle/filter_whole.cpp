// Whole numbers written beside a column of integers, compared as Python's
// int compares them.
//
// A column of integers with blanks reads as float64 where its values allow,
// and a number's text reads as a float: past 2**53 either rounds to a
// neighbour, and a written decimal (9007199254740992.5) to the whole float
// beside it. Before any route evaluates the filter, each number compared with
// such a column is rewritten into one the column's plain reading compares
// exactly: a decimal into the whole number that gives the same answer for
// every integer (x > 2.5 is x > 2, x >= 2.5 is x >= 3; == and != of a
// fraction, 0.5, which no integer equals), and, where the column reads as
// floats, a whole number no float holds into its float neighbour below or
// above (or 0.5 for == and !=). Nothing else of the filter changes, and a
// filter that needs no rewrite is returned as it is.
#include "native/wrangle/wrangle.h"

#include "kit/values.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kvt::wrangle {

namespace {

enum class Cmp { eq, ne, lt, le, gt, ge, in, not_in, other };

Cmp cmp_of(nb::handle op) {
    static const std::pair<const char *, Cmp> kinds[] = {{"Eq", Cmp::eq}, {"NotEq", Cmp::ne}, {"Lt", Cmp::lt},
                                                         {"LtE", Cmp::le}, {"Gt", Cmp::gt},   {"GtE", Cmp::ge},
                                                         {"In", Cmp::in},  {"NotIn", Cmp::not_in}};
    for (const auto &[name, c] : kinds)
        if (is_node(op, name)) return c;
    return Cmp::other;
}

// c op x read as x op' c
Cmp mirrored(Cmp c) {
    switch (c) {
        case Cmp::lt: return Cmp::gt;
        case Cmp::le: return Cmp::ge;
        case Cmp::gt: return Cmp::lt;
        case Cmp::ge: return Cmp::le;
        default: return c;
    }
}

struct Edit {
    Py_ssize_t start, end;
    std::string text;
};

class WholeNumbers {
  public:
    WholeNumbers(nb::handle df, nb::handle source, bool blanks)
        : df_(df), source_(source), blanks_(blanks) {
        names_ = query_names(df);
    }

    void walk(nb::handle tree) {
        for (nb::handle node : kit::import("ast").attr("walk")(tree)) {
            if (!is_node(node, "Compare")) continue;
            std::vector<nb::object> operands{node.attr("left")};
            for (nb::handle c : node.attr("comparators")) operands.push_back(nb::borrow(c));
            nb::object ops = node.attr("ops");
            if (nb::len(ops) == 1)
                blank_compared(node, cmp_of(ops[0]), operands[0], operands[1]);
            for (size_t k = 0; k + 1 < operands.size(); ++k) {
                Cmp c = cmp_of(ops[k]);
                pair(operands[k], c, operands[k + 1]);
                if (c != Cmp::in && c != Cmp::not_in) pair(operands[k + 1], mirrored(c), operands[k]);
            }
        }
    }

    std::vector<Edit> edits;

  private:
    nb::handle df_, source_;
    bool blanks_;  // blanks spelled out (see exact_whole_numbers)
    nb::dict names_, floats_, ranges_;  // ranges_: label -> (least, greatest) of a machine integer reading  // clean name -> label; label -> whether its plain reading is float64

    // Integers, objects that are all whole numbers (Python's ints, blanks
    // beside them), or an Arrow dictionary of integers.
    static bool holds_integers(nb::handle column) {
        nb::object pd = kit::import("pandas"), types = pd.attr("api").attr("types");
        nb::object dtype = column.attr("dtype");
        if (kit::truthy(types.attr("is_integer_dtype")(dtype))) return true;
        if (kit::truthy(types.attr("is_object_dtype")(dtype)))
            return kit::text_is(types.attr("infer_dtype")(column, "skipna"_a = true), "integer");
        if (!kit::is_instance(dtype, pd.attr("ArrowDtype"))) return false;
        nb::object pa_types = kit::import("pyarrow").attr("types"), arrow = dtype.attr("pyarrow_dtype");
        return kit::truthy(pa_types.attr("is_dictionary")(arrow)) &&
               kit::truthy(pa_types.attr("is_integer")(arrow.attr("value_type")));
    }

    // -1: not a column of integers; 0: read as exact integers; 1: read as floats
    int reading(nb::handle node) {
        if (!is_node(node, "Name")) return -1;
        PyObject *label = PyDict_GetItemWithError(names_.ptr(), nb::object(node.attr("id")).ptr());
        if (!label) {
            if (PyErr_Occurred()) throw nb::python_error();
            return -1;
        }
        PyObject *known = PyDict_GetItemWithError(floats_.ptr(), label);
        if (known) return nb::cast<int>(nb::handle(known));
        if (PyErr_Occurred()) throw nb::python_error();
        int r = -1;
        nb::object column = step_column(df_, nb::handle(label));
        nb::object pd = kit::import("pandas");
        if (kit::is_instance(column, pd.attr("Series")) && holds_integers(column)) {
            nb::object plain = step_plain_column(df_, nb::handle(label));
            nb::object kind = nb::getattr(plain.attr("dtype"), KIT_NAME("kind"));
            r = kit::text_is(kind, "f") ? 1 : 0;
            // the range of a column read as machine integers (membership tests of a
            // list holding a number past it read the whole list as floats)
            nb::object np = kit::import("numpy"), dtype = plain.attr("dtype");
            if (!kit::is_instance(dtype, np.attr("dtype"))) dtype = nb::getattr(dtype, "numpy_dtype", nb::none());
            if (r == 0 && !dtype.is_none() && kit::truthy(np.attr("issubdtype")(dtype, np.attr("integer")))) {
                nb::object info = np.attr("iinfo")(dtype);
                ranges_[nb::handle(label)] = nb::make_tuple(info.attr("min"), info.attr("max"));
            }
        }
        floats_[nb::handle(label)] = r;
        return r;
    }

    // The whole number or decimal a literal node writes (a sign before one
    // included); invalid for any other node.
    nb::object written(nb::handle node) {
        if (is_node(node, "UnaryOp") && (is_node(node.attr("op"), "USub") || is_node(node.attr("op"), "UAdd"))) {
            nb::object inner = written(node.attr("operand"));
            if (!inner.is_valid()) return {};
            return is_node(node.attr("op"), "USub") ? nb::steal(PyNumber_Negative(inner.ptr())) : inner;
        }
        if (!is_node(node, "Constant")) return {};
        nb::object value = node.attr("value");
        if (PyLong_CheckExact(value.ptr())) return value;
        if (!PyFloat_CheckExact(value.ptr())) return {};
        double f = PyFloat_AS_DOUBLE(value.ptr());
        if (!(f - f == 0)) return {};  // inf, nan: as written
        nb::object text = kit::import("ast").attr("get_source_segment")(source_, node);
        if (!PyUnicode_Check(text.ptr())) return {};
        try {
            return kit::import("decimal").attr("Decimal")(text.attr("replace")("_", ""));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return {};
        }
    }

    // The text of a number that compares with the column's values (floats
    // when `floats`) by `c` as `number` does; empty where the literal as
    // written already does.
    std::string exact_text(nb::handle number, Cmp c, bool floats, bool written_float) {
        nb::object math = kit::import("math");
        nb::object whole = nb::borrow(number);
        bool eqlike = c == Cmp::eq || c == Cmp::ne || c == Cmp::in || c == Cmp::not_in;
        if (written_float) {
            // a decimal its float holds exactly, well inside the floats' whole numbers, compares alike
            nb::object f = nb::steal(PyNumber_Float(number.ptr()));
            if (!f.is_valid()) throw nb::python_error();
            nb::object held = kit::import("decimal").attr("Decimal").attr("from_float")(f);
            if (kit::truthy(held.attr("__eq__")(number)) && std::fabs(nb::cast<double>(f)) < 4503599627370496.0)
                return "";
            // the integer that gives every integer the decimal's answer
            nb::object floor = math.attr("floor")(number), ceil = math.attr("ceil")(number);
            if (eqlike) {
                if (!kit::truthy(floor.attr("__eq__")(ceil))) return "0.5";
                whole = floor;
            } else {
                whole = (c == Cmp::gt || c == Cmp::le) ? floor : ceil;
            }
        }
        if (floats) {
            nb::object as_float = nb::steal(PyNumber_Float(whole.ptr()));
            if (!as_float.is_valid()) {
                PyErr_Clear();
                as_float = nb::float_(whole.attr("__gt__")(nb::int_(0)).is(nb::handle(Py_True)) ? INFINITY : -INFINITY);
            }
            if (kit::truthy(as_float.attr("__eq__")(whole))) {
                if (!written_float) return "";
                return std::string(nb::repr(as_float).c_str());
            }
            if (eqlike) return "0.5";
            double f = nb::cast<double>(as_float);
            bool above = kit::truthy(as_float.attr("__gt__")(whole));
            double down = above ? std::nextafter(f, -INFINITY) : f, up = above ? f : std::nextafter(f, INFINITY);
            // x < c: x < up; x >= c: x >= up; x <= c: x <= down; x > c: x > down
            double pick = (c == Cmp::lt || c == Cmp::ge) ? up : down;
            return std::string(nb::repr(nb::float_(pick)).c_str());
        }
        if (!written_float) return "";
        return std::string(nb::str(whole).c_str());
    }

    void edit(nb::handle literal, const std::string &text) {
        if (text.empty()) return;
        Py_ssize_t start = nb::cast<Py_ssize_t>(literal.attr("col_offset"));
        Py_ssize_t end = nb::cast<Py_ssize_t>(literal.attr("end_col_offset"));
        for (const Edit &e : edits)
            if (e.start < end && start < e.end && e.start < e.end) return;
        edits.push_back({start, end, "(" + text + ")"});
    }

    // A blank beside a number is unequal to it and in no order with it on
    // every kind, as the native plan holds it (x != n keeps it, the others
    // drop it and `not` turns that over): nullable and Arrow readings hold it
    // unknown, so it is named.
    void blank_compared(nb::handle compare, Cmp c, nb::handle a, nb::handle b) {
        if (!blanks_ || c == Cmp::in || c == Cmp::not_in || c == Cmp::other) return;
        if (is_node(a, "Name") && is_node(b, "Name")) return blanks_of_two(compare, c, a, b);
        nb::handle name = is_node(a, "Name") ? a : b, literal = is_node(a, "Name") ? b : a;
        if (!is_node(name, "Name") || !written(literal).is_valid()) return;
        // beside an ordinary number, only integers read exactly hold it unknown (pandas' NA)
        if (!needs_reading(literal) && reading(name) != 0) return;
        PyObject *label = PyDict_GetItemWithError(names_.ptr(), nb::object(name.attr("id")).ptr());
        if (!label) {
            if (PyErr_Occurred()) throw nb::python_error();
            return;
        }
        nb::object column = step_column(df_, nb::handle(label));
        nb::object pd = kit::import("pandas"), np = kit::import("numpy");
        if (!kit::is_instance(column, pd.attr("Series"))) return;
        nb::object dtype = column.attr("dtype");
        if (kit::is_instance(dtype, np.attr("dtype")) &&
            !kit::text_is(nb::getattr(dtype, KIT_NAME("kind")), "O"))
            return;  // a numpy number already keeps it
        // a category gives False for a blank beside a number already
        if (c != Cmp::ne && kit::is_instance(dtype, pd.attr("CategoricalDtype"))) return;
        if (!kit::truthy(column.attr("hasnans"))) return;
        if (c != Cmp::ne && kit::is_instance(dtype, np.attr("dtype")) &&
            (!PyLong_CheckExact(written(literal).ptr()) ||
             kit::is_instance(kit::plain_column(column).attr("dtype"), np.attr("dtype"))))
            return;  // objects read as numpy numbers, or beside a decimal, give False already
        std::string n = nb::str(name.attr("id")).c_str();
        Py_ssize_t start = nb::cast<Py_ssize_t>(compare.attr("col_offset"));
        Py_ssize_t end = nb::cast<Py_ssize_t>(compare.attr("end_col_offset"));
        edits.push_back({start, start, "("});
        edits.push_back({end, end, c == Cmp::ne ? " or " + n + ".isnull())" : " and " + n + ".notnull())"});
    }

    // Two columns compared: the blanks of those of integers read exactly
    // (which pandas' evaluation holds unknown) spelled out, as beside a number.
    void blanks_of_two(nb::handle compare, Cmp c, nb::handle a, nb::handle b) {
        std::string spelled;
        for (nb::handle name : {a, b}) {
            if (reading(name) != 0) continue;
            PyObject *label = PyDict_GetItemWithError(names_.ptr(), nb::object(name.attr("id")).ptr());
            if (!label) throw nb::python_error();  // read already: a column of integers
            if (!kit::truthy(step_column(df_, nb::handle(label)).attr("hasnans"))) continue;
            std::string n = nb::str(name.attr("id")).c_str();
            spelled += c == Cmp::ne ? " or " + n + ".isnull()" : " and " + n + ".notnull()";
        }
        if (spelled.empty()) return;
        Py_ssize_t start = nb::cast<Py_ssize_t>(compare.attr("col_offset"));
        Py_ssize_t end = nb::cast<Py_ssize_t>(compare.attr("end_col_offset"));
        edits.push_back({start, start, "("});
        edits.push_back({end, end, spelled + ")"});
    }

    // Whether a literal may compare otherwise than as written (a whole number
    // past 2**53, a decimal its float does not hold or a large one): only then
    // is the column's reading looked at.
    bool needs_reading(nb::handle literal) {
        nb::object number = written(literal);
        if (!number.is_valid()) return false;
        if (PyLong_CheckExact(number.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
            return overflow || v > (1LL << 53) || v < -(1LL << 53);
        }
        return true;  // a decimal: exact_text tells whether it needs a rewrite
    }

    bool any_needs_reading(nb::handle list) {
        for (nb::handle e : list.attr("elts"))
            if (needs_reading(e)) return true;
        return false;
    }

    // name c literal
    void pair(nb::handle name, Cmp c, nb::handle literal) {
        if (c == Cmp::other || !is_node(name, "Name")) return;
        bool list = is_node(literal, "List") || is_node(literal, "Tuple");
        if (list ? !any_needs_reading(literal) : !needs_reading(literal)) return;
        int r = reading(name);
        if (r < 0) return;
        if ((c == Cmp::in || c == Cmp::not_in) != list) return;
        if (!list) {
            nb::object number = written(literal);
            if (number.is_valid()) edit(literal, exact_text(number, c, r == 1, !PyLong_CheckExact(number.ptr())));
            return;
        }
        PyObject *label = PyDict_GetItemWithError(names_.ptr(), nb::object(name.attr("id")).ptr());
        if (!label) throw nb::python_error();  // read already: a column of integers
        PyObject *range = PyDict_GetItemWithError(ranges_.ptr(), label);
        if (!range && PyErr_Occurred()) throw nb::python_error();
        auto outside = [&](nb::handle v) {
            return range && PyLong_CheckExact(v.ptr()) &&
                   (kit::truthy(v.attr("__lt__")(nb::handle(range)[0])) || kit::truthy(v.attr("__gt__")(nb::handle(range)[1])));
        };
        std::string held;  // a member within the range: one past it matches nothing, as a repeat of this one
        for (nb::handle e : literal.attr("elts")) {
            nb::object number = written(e);
            if (number.is_valid() && PyLong_CheckExact(number.ptr()) && !outside(number)) {
                held = nb::str(number).c_str();
                break;
            }
        }
        for (nb::handle e : literal.attr("elts")) {
            nb::object number = written(e);
            if (!number.is_valid()) continue;
            if (outside(number))
                edit(e, held.empty() ? "0.5" : held);
            else
                edit(e, exact_text(number, c, r == 1, !PyLong_CheckExact(number.ptr())));
        }
    }
};

}  // namespace

nb::object exact_whole_numbers(nb::handle df, nb::handle query, bool blanks) {
    nb::object source, tree;
    if (!parsed_query_line(query.attr("splitlines")(), source, tree)) return nb::borrow(query);
    WholeNumbers numbers(df, source, blanks);
    numbers.walk(tree);
    if (numbers.edits.empty()) return nb::borrow(query);
    std::sort(numbers.edits.begin(), numbers.edits.end(), [](const Edit &x, const Edit &y) {
        return x.start != y.start ? x.start > y.start : x.end > y.end;
    });
    // offsets count UTF-8 bytes of the line
    Py_ssize_t size;
    const char *s = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (!s) throw nb::python_error();
    std::string text(s, (size_t)size);
    for (const Edit &e : numbers.edits)
        text.replace((size_t)e.start, (size_t)(e.end - e.start), e.start < e.end ? " " + e.text + " " : e.text);
    return nb::str(text.data(), text.size());
}

}  // namespace kvt::wrangle
