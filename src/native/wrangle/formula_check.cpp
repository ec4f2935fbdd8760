// The check of a formula's expression: after rewriting, a formula may only
// read columns, call formula functions with as many arguments as they take,
// and combine values with operators.
#include "native/wrangle/formula_internal.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kvt::wrangle {

namespace {

// ---------------------------------------------------------------- the expression check

// A formula is user text that travels in worksheet files; after rewriting it
// may only read columns, call formula functions and combine values with
// operators. Everything else is refused before anything is evaluated.

const char *const kNodeNames[kNodeCount] = {"Expression", "Constant", "Name",   "Subscript", "Attribute", "Call",
                                            "BinOp",      "UnaryOp",  "BoolOp", "Compare",   "IfExp",     "List",
                                            "Tuple",      "Set",      "Dict",   "Starred"};

// Operators of arithmetic, comparison and boolean logic (& | ^ ~ combine
// boolean columns).
const char *const kOperators[] = {"Add",    "Sub",    "Mult",  "Div",    "FloorDiv", "Mod",   "Pow",
                                  "LShift", "RShift", "BitOr", "BitXor", "BitAnd",   "UAdd",  "USub",
                                  "Not",    "Invert", "And",   "Or",     "Eq",       "NotEq", "Lt",
                                  "LtE",    "Gt",     "GtE",   "Is",     "IsNot",    "In",    "NotIn"};

}  // namespace

// Returns the position in kNodeNames of the node's class. Callers compare that number with Name,
// Call and the rest, so the table's order must match those constants.
int node_kind(nb::handle node) {
    // Filled on the first call, with classes[0] as the mark that this has happened. Each entry
    // keeps the reference released into it, so the bare pointers stay valid for later calls.
    static PyObject *classes[kNodeCount];
    if (!classes[0]) {
        nb::object ast = kit::import("ast");
        for (int i = 0; i < kNodeCount; ++i) classes[i] = nb::object(ast.attr(kNodeNames[i])).release().ptr();
    }
    // The type must be the very class, not a subclass. Anything else yields -1, which matches no
    // kind and ends in the default branch of check_expression.
    for (int i = 0; i < kNodeCount; ++i)
        if ((PyObject *)Py_TYPE(node.ptr()) == classes[i]) return i;
    return -1;
}

nb::object node_type_name(nb::handle node) { return nb::getattr(node.type(), KIT_NAME("__name__")); }

namespace {

[[noreturn]] void refuse(nb::handle what) {
    kit::raise(PyExc_RuntimeError, text_concat({what, KIT_NAME(" is not supported in formulas")}));
}
[[noreturn]] void refuse(const char *what) { refuse(nb::str(what)); }

}  // namespace

nb::object field(nb::handle node, const char *name) { return nb::getattr(node, name); }

bool is_name(nb::handle node, const char *id) { return node_kind(node) == Name && kit::text_is(field(node, "id"), id); }

// df['name'] or _kvt_row['name']
bool is_column_reference(nb::handle node) {
    // Both fields are read before any test, so the node must already be known to be a Subscript;
    // on another kind the missing attribute would raise.
    nb::object value = field(node, "value"), index = field(node, "slice");
    if (!is_name(value, "df") && !is_name(value, "_kvt_row")) return false;
    // The label must be a literal of exact type str: df['a'] passes, while df[0], df['a':'b'] and
    // df[df['a']] do not.
    return node_kind(index) == Constant && PyUnicode_CheckExact(field(index, "value").ptr());
}

// WrangleC2.kvt_<name>
bool is_formula_function(nb::handle func) {
    // The kind is tested first because only an Attribute is sure to have the value and attr fields
    // read after it.
    if (node_kind(func) != Attribute || !is_name(field(func, "value"), "WrangleC2")) return false;
    nb::object attr = field(func, "attr");
    // Direction -1 matches at the start of the text. Only the prefix is tested here, not whether
    // such a member exists; comparing with 1 also turns an error result into false.
    return PyUnicode_Tailmatch(attr.ptr(), KIT_NAME("kvt_").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

namespace {

// Operators are told apart by class name, so one absent from the list is refused by default: a @ b
// gives "The operator MatMult is not supported in formulas".
void check_operator(nb::handle op) {
    nb::object name = node_type_name(op);
    for (const char *allowed : kOperators)
        if (kit::text_is(name, allowed)) return;
    refuse(text_concat({KIT_NAME("The operator "), name}));
}

// Reached for a name that stands by itself or is called directly. The df of a column reference
// doesn't get here, because check_expression doesn't descend into an accepted subscript.
[[noreturn]] void refuse_name(nb::handle node) {
    nb::object id = field(node, "id");
    if (kit::text_is(id, "df") || kit::text_is(id, "_kvt_row"))
        refuse(text_concat({KIT_NAME("Using "), id, KIT_NAME(" outside a column reference")}));
    if (kit::text_is(id, "WrangleC2")) refuse("Using WrangleC2 outside a formula function call");
    kit::raise(PyExc_NameError, text_concat({KIT_NAME("name '"), id, KIT_NAME("' is not available in formulas")}));
}

[[noreturn]] void refuse_attribute(nb::handle node) {
    refuse(text_concat({KIT_NAME("Attribute access (."), field(node, "attr"), KIT_NAME(")")}));
}

// ---------------------------------------------------------------- argument counts

// The catalogue NAME whose member is `method` (kvt_<name> or kvt_<name>_fast).
nb::object catalogue_name(nb::handle method, bool fast) {
    // Drops the five characters of "_fast", so kvt_round_fast is looked up as kvt_round. The flag
    // must therefore be true only for a method with that ending.
    nb::object wanted = fast ? text_slice(method, 0, PyUnicode_GET_LENGTH(method.ptr()) - 5) : nb::borrow(method);
    for (nb::handle row : formula_function_cls().attr("arr_fn")) {
        nb::object name = row[1];
        nb::object under = text_replace(name, KIT_NAME("."), KIT_NAME("_"));
        // The catalogue name is brought to the member's form for the comparison: A.B becomes
        // kvt_a_b. The name itself is returned with its dots and capitals, for the message.
        if (py_eq(text_concat({KIT_NAME("kvt_"), under.attr("lower")()}), wanted)) return name;
    }
    // With no matching row the message falls back on the method's own name.
    return nb::borrow(method);
}

// "takes 2 arguments", "takes 1 or 2 arguments", "takes at least 1 argument"
nb::object count_text(Py_ssize_t low, Py_ssize_t high) {
    auto noun = [](Py_ssize_t n) { return n == 1 ? "argument" : "arguments"; };
    // A negative high means there is no upper limit, so it has to be handled before the
    // comparisons below.
    if (high < 0) return nb::str("takes at least {} {}").format(low, noun(low));
    // Tested before low == high, which would otherwise word this case as "takes 0 arguments".
    if (high == 0) return nb::str("takes no arguments");
    if (low == high) return nb::str("takes {} {}").format(low, noun(low));
    return nb::str(high == low + 1 ? "takes {} or {} arguments" : "takes {} to {} arguments").format(low, high);
}

// A call of a formula function with a number of arguments its member can't
// take is refused as the formula reads ("ROUND takes 2 arguments, 1 given")
// before anything is evaluated. The vectorised form's engine and row count,
// which the rewriting put in front, are not the formula's own. Calls with
// keywords the member doesn't know are left to the member's own error.
void check_argument_count(nb::handle call) {
    nb::object func = field(call, "func"), method = field(func, "attr");
    // A member that can't be fetched leaves a Python error set. It is cleared and the call goes
    // uncounted, since a pending error would disturb the Python calls that follow.
    nb::object member = nb::steal(PyObject_GetAttr(formula_function_cls().ptr(), method.ptr()));
    if (!member.is_valid()) {
        PyErr_Clear();
        return;
    }
    bool fast = PyUnicode_Tailmatch(method.ptr(), KIT_NAME("_fast").ptr(), 0, PY_SSIZE_T_MAX, 1) == 1;
    nb::object signature = nb::steal(PyObject_GetAttr(member.ptr(), KIT_NAME("__signature__").ptr()));
    if (!signature.is_valid()) {
        PyErr_Clear();
        return;
    }
    nb::object kinds = kit::import("inspect").attr("Parameter");
    nb::object positional = kinds.attr("POSITIONAL_OR_KEYWORD"), variadic = kinds.attr("VAR_POSITIONAL");
    nb::object empty = kinds.attr("empty");
    // For a vectorised member the first two positional parameters are passed over. With parameters
    // (engine, rows, number, digits=0) that leaves low 1 and high 2, and a call written with four
    // arguments counts as two given.
    Py_ssize_t low = 0, high = 0, skip = fast ? 2 : 0;
    nb::list names;
    for (nb::handle p : signature.attr("parameters").attr("values")()) {
        nb::object kind = nb::getattr(p, KIT_NAME("kind"));
        if (py_eq(kind, variadic)) {
            high = -1;
            continue;
        }
        // Keyword-only parameters and a ** parameter enter neither the limits nor names, so a call
        // that passes a keyword-only one returns uncounted below.
        if (!py_eq(kind, positional)) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        names.append(nb::getattr(p, KIT_NAME("name")));
        if (nb::getattr(p, KIT_NAME("default")).is(empty)) ++low;
        if (high >= 0) ++high;
    }
    Py_ssize_t given = (Py_ssize_t)nb::len(field(call, "args")) - (fast ? 2 : 0);
    Py_ssize_t keywords = 0;
    for (nb::handle keyword : field(call, "keywords")) {
        // A ** argument has None as its arg, which is not among the names, so the count is
        // abandoned here and check_expression refuses the unpacking afterwards.
        int known = PySequence_Contains(names.ptr(), field(keyword, "arg").ptr());
        if (known < 0) throw nb::python_error();
        if (!known) return;
        ++keywords;
    }
    if (given < 0) return;
    // Keywords help to reach the minimum but don't count against the maximum. With low and high
    // both 2, one positional and one keyword argument give 1 > 2 and 2 < 2, both false, and the
    // call passes.
    bool too_many = high >= 0 && given > high, too_few = given + keywords < low;
    if (!too_many && !too_few) return;
    nb::object message = nb::str("{} {}, {} given").format(catalogue_name(method, fast), count_text(low, high),
                                                          given + keywords);
    kit::raise(PyExc_TypeError, message);
}

}  // namespace

// Refuses what formulas may not do; adds to `read` (when given) the names
// of the columns the expression reads (from df or _kvt_row), in the order
// the formula names them.
void check_expression(nb::handle tree, nb::list *read) {
    // Each column label is kept with its line and column offset, because the walk below doesn't
    // meet the references in reading order.
    std::vector<std::pair<std::pair<long, long>, nb::object>> references;
    // An explicit stack replaces recursion, so deep nesting doesn't deepen the C++ call stack.
    // Each branch must push every child that needs checking; a child left out would pass
    // unexamined.
    std::vector<nb::object> pending{nb::borrow(tree)};
    auto push_all = [&](nb::handle nodes) {
        for (nb::handle n : nodes) pending.push_back(nb::borrow(n));
    };
    while (!pending.empty()) {
        nb::object node = std::move(pending.back());
        pending.pop_back();
        switch (node_kind(node)) {
            case Expression: pending.push_back(field(node, "body")); break;
            case Constant: break;
            // No break is needed: refuse_name is noreturn and leaves by an exception.
            case Name: refuse_name(node);
            case Subscript: {
                if (!is_column_reference(node)) refuse("A subscript other than a column reference");
                // In df["a"] + df["b"] the references sit at (1, 0) and (1, 9). The right operand
                // is pushed last and popped first, so "b" is collected before "a".
                std::pair<long, long> at{nb::cast<long>(field(node, "lineno")), nb::cast<long>(field(node, "col_offset"))};
                references.push_back({at, field(field(node, "slice"), "value")});
                break;
            }
            case Attribute: refuse_attribute(node);
            case Call: {
                nb::object func = field(node, "func");
                // An accepted func is not pushed, as its WrangleC2 name would then be refused as a
                // bare name. The branches below only choose the message: open(1) is reported as an
                // unavailable name, df['a'].sum() as attribute access.
                if (!is_formula_function(func)) {
                    if (node_kind(func) == Name) refuse_name(func);
                    if (node_kind(func) == Attribute) refuse_attribute(func);
                    refuse("Calling anything but a formula function");
                }
                check_argument_count(node);
                for (nb::handle arg : field(node, "args")) {
                    if (node_kind(arg) == Starred) refuse("Argument unpacking");
                    pending.push_back(nb::borrow(arg));
                }
                for (nb::handle keyword : field(node, "keywords")) {
                    if (field(keyword, "arg").is_none()) refuse("Argument unpacking");
                    pending.push_back(field(keyword, "value"));
                }
                break;
            }
            case BinOp:
                check_operator(field(node, "op"));
                pending.push_back(field(node, "left"));
                pending.push_back(field(node, "right"));
                break;
            case UnaryOp:
                check_operator(field(node, "op"));
                pending.push_back(field(node, "operand"));
                break;
            case BoolOp:
                check_operator(field(node, "op"));
                push_all(field(node, "values"));
                break;
            case Compare:
                // A chain such as a < b < c is one Compare node with two operators, one left value
                // and two comparators.
                for (nb::handle op : field(node, "ops")) check_operator(op);
                pending.push_back(field(node, "left"));
                push_all(field(node, "comparators"));
                break;
            case IfExp:
                pending.push_back(field(node, "test"));
                pending.push_back(field(node, "body"));
                pending.push_back(field(node, "orelse"));
                break;
            case List:
            case Tuple:
            case Set: push_all(field(node, "elts")); break;
            case Dict:
                for (nb::handle key : field(node, "keys")) {
                    // A ** entry in a dict display has None in place of its key, so it must be
                    // caught before the key is pushed as a node.
                    if (key.is_none()) refuse("Argument unpacking");
                    pending.push_back(nb::borrow(key));
                }
                push_all(field(node, "values"));
                break;
            // Takes node classes outside the table, such as Lambda, and also a Starred inside a
            // list, tuple or set, which has no case of its own.
            default: refuse(text_concat({KIT_NAME("The construct "), node_type_name(node)}));
        }
    }
    // Without a list to fill, the call still makes all the checks above.
    if (!read) return;
    // Sorting by position restores the order of the text. Repeats are kept, so a column named
    // twice is appended twice.
    std::stable_sort(references.begin(), references.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &reference : references) read->append(reference.second);
}

}  // namespace kvt::wrangle
