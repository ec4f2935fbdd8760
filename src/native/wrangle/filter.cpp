// Filter expressions: the filter language (pandas query syntax with col[...]
// references, == BLANK / != BLANK and text tests written on a column)
// rewritten into a frame query, checked, and run.
//
// The rewrite works on the filter's plain text only: quoted values, back-tick
// names and the names inside col[...] pass through as written. The query text
// that results is then checked as the query library itself will read it (see
// check_query): no '@' references, no attribute or call but the rewrite's own.
#include "native/wrangle/wrangle.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kvt::wrangle {

namespace {

using Text = std::u32string;

Text to_text(nb::handle s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    Text out(static_cast<size_t>(n), U'\0');
    if (n && !PyUnicode_AsUCS4(s.ptr(), reinterpret_cast<Py_UCS4 *>(out.data()), n, 0)) throw nb::python_error();
    return out;
}

nb::str to_str(const Text &t) {
    PyObject *s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), static_cast<Py_ssize_t>(t.size()));
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

Text text_of(const char *ascii) { return Text(ascii, ascii + std::char_traits<char>::length(ascii)); }

bool at(const Text &t, size_t i, const Text &what) { return t.compare(i, what.size(), what) == 0; }

void replace_all(Text &t, const Text &from, const Text &to) {
    Text out;
    size_t i = 0;
    while (true) {
        size_t hit = t.find(from, i);
        if (hit == Text::npos) break;
        out.append(t, i, hit - i);
        out += to;
        i = hit + from.size();
    }
    out.append(t, i, Text::npos);
    t.swap(out);
}

enum class Part { plain, quoted, column };

struct Segment {
    Part part;
    Text text;  // quoted: with its quotes; column: the bare name
};

// Splits a filter into plain text, quoted values or back-tick names, and col[...] references.
std::vector<Segment> segments_of(const Text &t) {
    static const Text col_open = text_of("col[");
    std::vector<Segment> out;
    Text plain;
    auto flush = [&] {
        if (!plain.empty()) out.push_back({Part::plain, std::move(plain)});
        plain.clear();
    };
    size_t i = 0, n = t.size();
    while (i < n) {
        char32_t c = t[i];
        if (at(t, i, col_open)) {
            size_t close = t.find(U']', i);
            if (close == Text::npos) kit::raise(PyExc_AttributeError, "Filter does not have closing ] for col[");
            flush();
            out.push_back({Part::column, t.substr(i + col_open.size(), close - i - col_open.size())});
            i = close + 1;
        } else if (c == U'\'' || c == U'"' || c == U'`') {
            size_t j = i + 1;
            while (j < n && t[j] != c) j += (c != U'`' && t[j] == U'\\') ? 2 : 1;
            size_t end = j < n ? j + 1 : n;
            flush();
            out.push_back({Part::quoted, t.substr(i, end - i)});
            i = end;
        } else {
            plain.push_back(c);
            ++i;
        }
    }
    flush();
    return out;
}

void rewrite_plain(Text &t) {
    static const std::pair<Text, Text> rules[] = {
        {text_of("==  BLANK"), text_of("== BLANK")},
        {text_of("!=  BLANK"), text_of("!= BLANK")},
        {text_of("== BLANK"), text_of(".isnull()")},
        {text_of("!= BLANK"), text_of(".notnull()")},
        {text_of(".startswith("), text_of(".str.startswith(na=False, pat=")},
        {text_of(".endswith("), text_of(".str.endswith(na=False, pat=")},
        {text_of(".contains("), text_of(".str.contains(na=False, pat=")},
        {text_of("\n"), text_of("  ")},
    };
    for (const auto &[from, to] : rules) replace_all(t, from, to);
}

// ---------------------------------------------------------------- the check
//
// The query text is judged the way the frame's query operation will read it:
// split into lines and stripped as pandas.eval does, tokenized by pandas' own
// preparser (back-tick names cleaned, '@' turned into its local-variable tag),
// parsed by Python's ast. Only an allow-list of nodes passes: names, constants,
// lists and tuples, comparisons, boolean, arithmetic and unary operators, the
// math functions of the query language, and the method calls the rewrite
// produces. pandas resolves attributes and calls while it parses, so anything
// else must be refused before the query operation sees the text. A line that
// cannot be tokenized or parsed is left to the query operation, which fails on
// it the same way before evaluating anything.

// Deeper than this the query library's own recursion gives up anyway.
constexpr int max_depth = 400;

struct Pandas {
    nb::object preparser;  // pandas' own: the one DataFrame.query uses
    nb::object parse;      // ast.parse
    nb::object unparse;    // ast.unparse
    nb::object math;       // names of the query language's functions
    nb::object local_tag;  // what '@' becomes
    nb::object values;     // names of values every query resolves (inf, Inf)
    nb::object clean;      // the name a back-tick name becomes
};

const Pandas &pandas_parts() {
    static Pandas *p = [] {
        nb::object visitor = kit::import("pandas.core.computation.expr").attr("PandasExprVisitor");
        nb::object params = kit::import("inspect").attr("signature")(visitor.attr("__init__")).attr("parameters");
        nb::object ops = kit::import("pandas.core.computation.ops");
        nb::object ast = kit::import("ast");
        nb::set values;
        for (auto [name, value] : nb::dict(kit::import("pandas.core.computation.scope").attr("DEFAULT_GLOBALS")))
            if (!PyType_Check(value.ptr())) values.add(name);
        return new Pandas{params["preparser"].attr("default"),
                          ast.attr("parse"),
                          ast.attr("unparse"),
                          nb::frozenset(ops.attr("MATHOPS")),
                          ops.attr("LOCAL_TAG"),
                          nb::frozenset(values),
                          kit::import("pandas.core.computation.parsing").attr("clean_column_name")};
    }();
    return *p;
}

}  // namespace

nb::object preparsed(nb::handle line) {
    // a step reads its query several times over (its check, its routes): each
    // text is tokenized once; the preparser gives the same text for the same text
    static PyObject *known = nullptr;
    if (!known && !(known = PyDict_New())) throw nb::python_error();
    if (PyUnicode_CheckExact(line.ptr())) {
        PyObject *got = PyDict_GetItemWithError(known, line.ptr());
        if (got) return nb::borrow(got);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    nb::object out = pandas_parts().preparser(line);
    if (PyUnicode_CheckExact(line.ptr())) {
        if (PyDict_Size(known) >= 256) PyDict_Clear(known);
        if (PyDict_SetItem(known, line.ptr(), out.ptr()) < 0) throw nb::python_error();
    }
    return out;
}

namespace {

struct Parsed {
    nb::object source;
    bool eval;
    nb::object tree;
};

// A frame a step reads: its labels and the columns read of it.
struct FrameRead {
    nb::object frame, labels;
    nb::dict columns;
};

struct StepReads {
    std::vector<Parsed> trees;
    std::vector<FrameRead> frames;
    FrameRead &of(nb::handle frame) {
        for (FrameRead &f : frames)
            if (f.frame.is(frame)) return f;
        frames.push_back({nb::borrow(frame), nb::object(), nb::dict()});
        return frames.back();
    }
};

// what the step running on this thread has read (see ParseScope)
thread_local StepReads *g_parsed = nullptr;

}  // namespace

// A step inside a step (a partition's filter) keeps its own reads, let go
// when it ends, and the outer step's are its own again.
ParseScope::ParseScope() : outer(g_parsed) { g_parsed = new StepReads(); }

ParseScope::~ParseScope() {
    delete g_parsed;
    g_parsed = static_cast<StepReads *>(outer);
}

nb::object parsed_tree(nb::handle source, bool eval) {
    bool kept = g_parsed && PyUnicode_CheckExact(source.ptr());
    if (kept)
        for (const Parsed &p : g_parsed->trees)
            if (p.eval == eval && kit::equals(p.source, source)) return p.tree;
    nb::object parse = pandas_parts().parse;
    nb::object tree = eval ? parse(source, "<query>", "eval") : parse(source);
    if (kept) g_parsed->trees.push_back({nb::borrow(source), eval, tree});
    return tree;
}

nb::object step_labels(nb::handle frame) {
    // (the labels as one list: an Arrow index yields its labels one call each)
    if (!g_parsed) return nb::getattr(frame, KIT_NAME("columns")).attr("tolist")();
    FrameRead &f = g_parsed->of(frame);
    if (!f.labels.is_valid()) f.labels = nb::getattr(frame, KIT_NAME("columns")).attr("tolist")();
    return f.labels;
}

nb::object step_column(nb::handle frame, nb::handle label) {
    bool kept = g_parsed && PyUnicode_CheckExact(label.ptr());
    nb::dict columns;
    if (kept) {
        columns = g_parsed->of(frame).columns;
        PyObject *known = PyDict_GetItemWithError(columns.ptr(), label.ptr());
        if (known) return nb::borrow(known);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    PyObject *got = PyObject_GetItem(frame.ptr(), label.ptr());
    if (!got) throw nb::python_error();
    nb::object column = nb::steal(got);
    if (kept && PyDict_SetItem(columns.ptr(), label.ptr(), column.ptr()) < 0) throw nb::python_error();
    return column;
}

nb::object step_plain_column(nb::handle frame, nb::handle label) {
    nb::object column = step_column(frame, label);
    if (!g_parsed || !PyUnicode_CheckExact(label.ptr())) return kit::plain_column(column);
    // (by the label and "plain": the native plans read the same key)
    nb::dict columns = g_parsed->of(frame).columns;
    nb::object key = nb::make_tuple(label, "plain");
    PyObject *known = PyDict_GetItemWithError(columns.ptr(), key.ptr());
    if (known) return nb::borrow(known);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object plain = kit::plain_column(column);
    if (PyDict_SetItem(columns.ptr(), key.ptr(), plain.ptr()) < 0) throw nb::python_error();
    return plain;
}

nb::object step_columns_seen(nb::handle frame) {
    if (!g_parsed) return nb::none();
    return g_parsed->of(frame).columns;
}

namespace {

std::string utf8(nb::handle text) {
    const char *s = PyUnicode_AsUTF8(text.ptr());
    if (!s) throw nb::python_error();
    return s;
}

std::string node_kind(nb::handle node) { return utf8(nb::handle(Py_TYPE(node.ptr())).attr("__name__")); }

[[noreturn]] void refuse_text(nb::handle found) {
    kit::raise(PyExc_ValueError, nb::str("Filter expressions can only call .startswith(, "
                                         ".endswith( and .contains( on a column and "
                                         "test == BLANK or != BLANK; '{}' is not allowed")
                                     .format(found));
}

// The line with each lone '=' outside quotes and back-tick names written '=='.
Text with_equality(const Text &line) {
    Text out;
    for (const Segment &s : segments_of(line)) {
        if (s.part == Part::column) {
            out += text_of("col[") + s.text + Text(1, U']');
            continue;
        }
        if (s.part == Part::quoted) {
            out += s.text;
            continue;
        }
        for (size_t i = 0; i < s.text.size(); ++i) {
            char32_t c = s.text[i];
            bool lone = c == U'=' && (i == 0 || Text(U"=!<>:+-*/%&|^").find(s.text[i - 1]) == Text::npos) &&
                        (i + 1 == s.text.size() || s.text[i + 1] != U'=');
            out += lone ? text_of("==") : Text(1, c);
        }
    }
    return out;
}

// '=' for '==' is the commonest slip in a filter: the refusal says how to
// compare, and shows the line compared where each '=' stands alone.
[[noreturn]] void refuse_equals(nb::handle line, bool suggest) {
    nb::object text = nb::str("'{}' is not allowed: '=' assigns a value; a filter compares with '=='").format(line);
    Text compared = with_equality(to_text(line));
    if (suggest && compared != to_text(line)) text = text + nb::str(" ('{}')").format(to_str(compared));
    kit::raise(PyExc_ValueError, text);
}

[[noreturn]] void refuse_local() {
    kit::raise(PyExc_ValueError, "Filter expressions cannot use '@' references to variables");
}

// The column label a name of the query text stands for: the name a back-tick
// name of `query` became is turned back into that name.
nb::object label_of_name(nb::handle query, nb::handle id) {
    std::vector<Segment> segments;
    try {
        segments = segments_of(to_text(query));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return nb::borrow(id);
    }
    for (const Segment &s : segments) {
        if (s.part != Part::quoted || s.text.size() < 2 || s.text.front() != U'`' || s.text.back() != U'`') continue;
        nb::str name = to_str(s.text.substr(1, s.text.size() - 2));
        if (py_eq(pandas_parts().clean(name), id)) return name;
    }
    return nb::borrow(id);
}

class QueryCheck {
public:
    // names: the names the frame resolves (a set), or None when the frame is
    // not known; df and query: the frame and the query text, for messages.
    QueryCheck(nb::handle names, nb::handle df, nb::handle query) : names_(names), df_(df), query_(query) {}

    // line: the query line the tree was parsed from, for the suggestion of a refused '='.
    void module(nb::handle tree, nb::handle line) {
        for (nb::handle stmt : tree.attr("body")) {
            std::string kind = node_kind(stmt);
            if (kind == "Assign" || kind == "AugAssign" || kind == "AnnAssign") refuse_assignment(stmt, line);
            if (kind != "Expr") refuse_node(stmt);
            expr(stmt.attr("value"), 0);
        }
    }

private:
    nb::handle names_, df_, query_;

    [[noreturn]] void refuse_node(nb::handle node) {
        refuse_text(pandas_parts().unparse(node));
    }

    [[noreturn]] static void refuse_assignment(nb::handle node, nb::handle line) {
        refuse_equals(line, node_kind(node) == "Assign");
    }


    // The attributes of a chain a.b.c, innermost first, and the node they start from.
    static std::vector<std::string> chain_of(nb::handle node, nb::handle &base) {
        std::vector<std::string> chain;
        while (node_kind(node) == "Attribute") {
            chain.insert(chain.begin(), utf8(node.attr("attr")));
            node = node.attr("value");
        }
        base = node;
        return chain;
    }

    [[noreturn]] static void refuse_chain(const std::vector<std::string> &chain, bool called) {
        std::string text;
        for (const std::string &a : chain) text += "." + a;
        if (called) text += "(";
        refuse_text(nb::str(text.c_str()));
    }

    void name(nb::handle node) {
        nb::object id = node.attr("id");
        if (utf8(id).rfind(utf8(pandas_parts().local_tag), 0) == 0) refuse_local();
        if (names_.is_none() || kit::contains(names_, id) || kit::contains(pandas_parts().values, id)) return;
        // A bare or back-tick name of a filter names a column: one the frame
        // lacks is told as every step tells it.
        nb::list label;
        label.append(label_of_name(query_, id));
        try {
            require_columns(df_, label);
        } catch (nb::python_error &e) {
            if (!e.matches(module_attr("MissingColumnError").ptr())) throw;
            PyErr_SetObject(module_attr("MissingFilterColumnError").ptr(), e.value().attr("args")[nb::int_(0)].ptr());
            throw nb::python_error();
        }
        // The query library's own error for a name it cannot resolve.
        PyErr_SetObject(kit::import_attr("pandas.errors", "UndefinedVariableError").ptr(),
                        nb::make_tuple(id, false).ptr());
        throw nb::python_error();
    }

    void call(nb::handle node, int depth) {
        nb::handle func = node.attr("func");
        nb::object args = node.attr("args"), keywords = node.attr("keywords");
        if (node_kind(func) == "Name") {
            if (!nb::bool_(pandas_parts().math.attr("__contains__")(func.attr("id"))) || nb::len(keywords))
                refuse_node(node);
            for (nb::handle a : args) expr(a, depth);
            return;
        }
        nb::handle base;
        std::vector<std::string> chain = chain_of(func, base);
        bool text_test = chain.size() == 2 && chain[0] == "str" &&
                         (chain[1] == "startswith" || chain[1] == "endswith" || chain[1] == "contains");
        bool null_test = chain.size() == 1 && (chain[0] == "isnull" || chain[0] == "notnull");
        if (!text_test && !null_test) refuse_chain(chain, true);
        if (nb::len(args) || (null_test && nb::len(keywords))) refuse_node(node);
        expr(base, depth);
        for (nb::handle k : keywords) {
            if (k.attr("arg").is_none()) refuse_node(node);
            expr(k.attr("value"), depth);
        }
    }

    void expr(nb::handle node, int depth) {
        if (++depth > max_depth) kit::raise(PyExc_ValueError, "Filter expression is nested too deeply");
        std::string kind = node_kind(node);
        if (kind == "Name") {
            name(node);
        } else if (kind == "Constant") {
            nb::handle v = node.attr("value");
            if (!(v.is_none() || PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
                  PyComplex_Check(v.ptr())))
                refuse_node(node);
        } else if (kind == "Compare") {
            static const char *const ops[] = {"Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "In", "NotIn"};
            for (nb::handle op : node.attr("ops"))
                if (std::find(std::begin(ops), std::end(ops), node_kind(op)) == std::end(ops)) refuse_node(node);
            expr(node.attr("left"), depth);
            for (nb::handle c : node.attr("comparators")) expr(c, depth);
        } else if (kind == "BoolOp") {
            for (nb::handle v : node.attr("values")) expr(v, depth);
        } else if (kind == "BinOp") {
            static const char *const ops[] = {"Add", "Sub", "Mult", "Div", "FloorDiv", "Mod", "Pow", "BitAnd", "BitOr"};
            if (std::find(std::begin(ops), std::end(ops), node_kind(node.attr("op"))) == std::end(ops))
                refuse_node(node);
            expr(node.attr("left"), depth);
            expr(node.attr("right"), depth);
        } else if (kind == "UnaryOp") {
            expr(node.attr("operand"), depth);  // not, ~, - and +: all of them
        } else if (kind == "List" || kind == "Tuple") {
            for (nb::handle e : node.attr("elts")) expr(e, depth);
        } else if (kind == "Call") {
            call(node, depth);
        } else if (kind == "Attribute") {
            nb::handle base;
            refuse_chain(chain_of(node, base), false);
        } else {
            refuse_node(node);
        }
    }
};

// A line the query library cannot read fails as Python tells it of a formula
// ("'(' was never closed"), and the C forms of 'and' and 'or' are named; a
// line Python reads is left to the query operation.
// The slips of other query languages a line Python cannot read may hold, each
// named with what to write: '<>', AND / OR / NOT in capitals, a column name
// with a space left bare.
void refuse_other_languages(nb::handle line, nb::handle df) {
    Text bare;
    for (const Segment &s : segments_of(to_text(line)))
        bare += s.part == Part::plain ? s.text : text_of(" ");
    if (bare.find(text_of("<>")) != Text::npos)
        kit::raise(PyExc_SyntaxError, nb::str("Filter expressions test that values differ with '!=', not '<>': '{}'")
                                          .format(line));
    nb::object word = kit::import("re").attr("search")(R"((?<![\w`])(?!(?:and|or|not)\b)((?i:and|or|not))\b)",
                                                       to_str(bare));
    if (!word.is_none())
        kit::raise(PyExc_SyntaxError, nb::str("Filter expressions join tests with 'and', 'or' and 'not' in lower case, "
                                              "not '{}': '{}'")
                                          .format(word.attr("group")(1), line));
    if (df.is_none() || !nb::hasattr(df, "columns")) return;
    for (nb::handle label : df.attr("columns")) {
        if (!PyUnicode_Check(label.ptr()) || !kit::truthy(kit::import("re").attr("search")(R"(\s)", label))) continue;
        if (bare.find(to_text(label)) == Text::npos) continue;
        kit::raise(PyExc_SyntaxError, nb::str("Column {} has a space in its name: write the name in back-ticks "
                                              "(`{}`) or as col[{}] ('{}')")
                                          .format(nb::repr(label), label, label, line));
    }
}

void refuse_unreadable(nb::handle line, nb::handle df) {
    bool c_logic = false;
    for (const Segment &s : segments_of(to_text(line)))
        if (s.part == Part::plain && (s.text.find(text_of("&&")) != Text::npos || s.text.find(text_of("||")) != Text::npos))
            c_logic = true;
    if (c_logic)
        kit::raise(PyExc_SyntaxError, nb::str("Filter expressions join tests with 'and' and 'or' (or '&' and '|'), "
                                              "not '&&' and '||': '{}'")
                                          .format(line));
    // Back-tick names are no Python: each stands as a plain name while Python reads the line.
    Text plain;
    for (const Segment &s : segments_of(to_text(line)))
        plain += s.part == Part::quoted && s.text.front() == U'`' ? text_of("_") : s.text;
    try {
        pandas_parts().parse(to_str(plain));
    } catch (nb::python_error &syntax) {
        if (!syntax.matches(PyExc_SyntaxError)) throw;
        refuse_other_languages(line, df);
        // an '=' Python reads as an assignment it cannot make ("a > 1 and b = 2")
        if (with_equality(to_text(line)) != to_text(line)) {
            bool compares = true;
            try {
                pandas_parts().parse(to_str(with_equality(plain)));
            } catch (nb::python_error &still) {
                if (!still.matches(PyExc_SyntaxError)) throw;
                compares = false;
            }
            if (compares) refuse_equals(line, true);
        }
        kit::raise(PyExc_SyntaxError, nb::str("Filter expression cannot be read: {} ('{}')")
                                          .format(syntax.value().attr("msg"), line));
    }
}

// Refuses a query text that would reach anything but the allowed nodes, and
// (names given) a name that is none of df's.
// explain: a line the query library cannot read fails here, saying why (at
// running, on engines whose queries quote names with back-ticks).
void check_query(nb::handle query, nb::handle names, nb::handle df, bool explain = false) {
    for (nb::handle raw : query.attr("splitlines")()) {
        nb::object line = raw.attr("strip")();
        if (!nb::len(line)) continue;
        nb::object tree;
        try {
            tree = parsed_tree(preparsed(line), false);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (explain) refuse_unreadable(line, df);
            continue;
        }
        QueryCheck(names, df, query).module(tree, line);
    }
}

// The names of the resolvers below for a plain pandas frame whose column
// labels are all texts, read from its labels and its axes' level names
// without building the resolvers' columns (which copies each axis into a
// new column); an invalid object for any other frame.
nb::object resolver_names(nb::handle frame) {
    nb::object pd = kit::import("pandas");
    if (frame.type().ptr() != pd.attr("DataFrame").ptr()) return {};
    nb::object labels = step_labels(frame);
    for (nb::handle label : labels)
        if (!PyUnicode_CheckExact(label.ptr())) return {};
    nb::object clean = kit::import("pandas.core.computation.parsing").attr("clean_column_name");
    nb::object keyword = kit::import("keyword").attr("iskeyword");
    nb::object names = nb::steal(PySet_New(nullptr));
    if (!names.is_valid()) throw nb::python_error();
    auto add_name = [&](nb::handle key) {
        // a label that is a name already is its own clean name; the library
        // tokenizes every other one (tens of microseconds a label)
        bool plain = PyUnicode_CheckExact(key.ptr()) && PyUnicode_IsIdentifier(key.ptr()) == 1 &&
                     !kit::truthy(keyword(key));
        if (PySet_Add(names.ptr(), plain ? key.ptr() : clean(key).ptr()) < 0) throw nb::python_error();
    };
    for (nb::handle label : labels) add_name(label);
    // each axis: its level names ("ilevel_0", "clevel_1", ... for unnamed
    // levels) and the axis itself; integer keys resolve to nothing
    for (const char *axis : {"index", "columns"}) {
        nb::object levels = nb::getattr(nb::getattr(frame, axis), KIT_NAME("names"));
        Py_ssize_t i = 0;
        for (nb::handle level : levels) {
            nb::object key = level.is_none() ? nb::object(nb::str("{}level_{}").format(nb::str(axis, 1), i))
                                             : nb::borrow(level);
            ++i;
            if (!PyLong_Check(key.ptr())) add_name(key);
        }
        add_name(nb::str(axis));
    }
    return names;
}

// The names the frame's query operation resolves, or None when the frame is
// not one whose resolvers are known (those frames still get the node check).
nb::object frame_names(nb::handle df, Eng kind) {
    nb::object frame;
    if (kind == Eng::PANDAS) frame = nb::borrow(df);
    else if (kind == Eng::DASK) frame = df.attr("_meta");
    if (!frame.is_valid() || !nb::hasattr(frame, "_get_cleaned_column_resolvers")) return nb::none();
    nb::object names = resolver_names(frame);
    if (names.is_valid()) return names;
    names = nb::steal(PySet_New(frame.attr("_get_cleaned_column_resolvers")().ptr()));
    if (!names.is_valid()) throw nb::python_error();
    names.attr("update")(frame.attr("_get_index_resolvers")());
    return names;
}

bool bare_names(nb::handle engine) {
    static PyObject *rapids = nullptr, *rapids_dask = nullptr;
    if (!rapids) {
        nb::object eng = kit::import("korvantacore.base_terms").attr("KVTEng");
        rapids = nb::object(eng.attr("RAPIDS")).release().ptr();
        rapids_dask = nb::object(eng.attr("RAPIDS_DASK")).release().ptr();
    }
    return py_eq(engine, rapids) || py_eq(engine, rapids_dask);
}

nb::str convert_filter_to_query(nb::handle filter_str, nb::handle engine) {
    kit::require_str(filter_str, "filter_str");
    std::vector<Segment> segments = segments_of(to_text(filter_str));
    for (Segment &s : segments)
        if (s.part == Part::plain) rewrite_plain(s.text);

    // Leading white space goes, whatever the segment boundaries.
    while (!segments.empty() && segments.front().part == Part::plain) {
        Text &t = segments.front().text;
        size_t lead = 0;
        while (lead < t.size() && Py_UNICODE_ISSPACE(t[lead])) ++lead;
        t.erase(0, lead);
        if (!t.empty()) break;
        segments.erase(segments.begin());
    }

    Text tick = bare_names(engine) ? Text() : text_of("`");
    Text query;
    for (const Segment &s : segments) query += s.part == Part::column ? tick + s.text + tick : s.text;
    nb::str out = to_str(query);
    check_query(out, nb::none(), nb::none());
    return out;
}

nb::object replace_str_index(nb::handle text, nb::handle index, nb::handle replacement) {
    nb::object head = nb::steal(PySlice_New(nullptr, index.ptr(), nullptr));
    nb::object after = index + nb::int_(1);
    nb::object tail = nb::steal(PySlice_New(after.ptr(), nullptr, nullptr));
    if (!head.is_valid() || !tail.is_valid()) throw nb::python_error();
    return text[head] + replacement + text[tail];
}

const char *g_last_filter_path = "";

// Dates with a zone are compared in their zone's wall time, so that a date
// text (d > '2024-01-01') reads as a time of that zone, as its writer means
// it. Only where every zoned column of the frame has one zone: dates of two
// zones stay zoned and compare as instants.
nb::object wall_times(nb::object view) {
    nb::object zoned = kit::import("pandas").attr("DatetimeTZDtype");
    std::vector<Py_ssize_t> at;
    nb::object zone;
    Py_ssize_t i = 0;
    nb::object dtypes = nb::getattr(view, KIT_NAME("dtypes")).attr("values");
    for (nb::handle dtype : dtypes) {
        Py_ssize_t position = i++;
        if (!kit::is_instance(dtype, zoned)) continue;
        nb::object tz = kit::str(dtype.attr("tz"));
        if (zone.is_valid() && !py_eq(zone, tz)) return view;
        zone = tz;
        at.push_back(position);
    }
    if (at.empty()) return view;
    nb::object out = view.attr("copy")("deep"_a = false);
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    for (Py_ssize_t position : at) {
        nb::object column = out.attr("iloc")[nb::make_tuple(all_rows, position)];
        out.attr("isetitem")(position, column.attr("dt").attr("tz_localize")(nb::none()));
    }
    return out;
}

// Whether the query compares with a date text that carries its offset from
// UTC ("2024-03-01 00:00:00+01:00", "...Z"): such a text names an instant,
// which zoned dates are compared with as pandas compares them, not in wall time.
bool names_instant(nb::handle query) {
    static PyObject *pattern = nullptr;
    if (!pattern)
        pattern = nb::object(kit::import("re").attr("compile")(
                                 R"(['"]\s*\d{4}-\d{1,2}-\d{1,2}[ T]\d{1,2}:\d{2}(?::\d{2}(?:\.\d+)?)?\s*(?:Z|[+-]\d{2}(?::?\d{2})?)\s*['"])"))
                      .release()
                      .ptr();
    return !nb::handle(pattern).attr("search")(query).is_none();
}

nb::object filtered(nb::handle df, nb::handle view, nb::handle query, const Engine &eng);

// Each row's answer to pandas' query over a frame of one column, `column`
// (a numpy bool array), as the frame's query evaluates it, without building
// the frame, its index resolvers or the rows it keeps; invalid where the
// evaluation gives anything but truth values on the column's index (the
// query's own road then answers).
nb::object query_answers(nb::handle column, nb::handle query) {
    int stand_ins = PySequence_Contains(query.ptr(), KIT_NAME("_kvt_written_").ptr());
    if (stand_ins != 0) {
        if (stand_ins < 0) throw nb::python_error();
        return {};
    }
    nb::object pd = kit::import("pandas");
    nb::object label = nb::getattr(column, KIT_NAME("name"));
    if (!PyUnicode_Check(label.ptr())) return {};
    nb::dict resolvers;
    resolvers[kit::import("pandas.core.computation.parsing").attr("clean_column_name")(label)] = column;
    int text_test = PySequence_Contains(query.ptr(), KIT_NAME(".str.").ptr());
    if (text_test < 0) throw nb::python_error();
    nb::dict locals;
    nb::object written = literals_as_compared(column.attr("to_frame")(), query, locals, true);
    if (written.is_valid()) {
        // the values written stand as names beside the column's, not as the
        // query's @-locals (which an evaluation of its own refuses)
        written = written.attr("replace")(" @_kvt_written_", " _kvt_written_");
        for (auto [name, value] : locals) resolvers[name] = value;
    }
    nb::dict kwargs;
    kwargs["resolvers"] = nb::make_tuple(resolvers);
    kwargs["target"] = nb::none();
    if (text_test) kwargs["engine"] = "python";
    nb::object got = pd.attr("eval")(written.is_valid() ? written : nb::borrow(query), **kwargs);
    if (got.type().ptr() != pd.attr("Series").ptr() || nb::len(got) != nb::len(column)) return {};
    nb::object dtype = nb::getattr(got, KIT_NAME("dtype"));
    if (!kit::is_instance(dtype, kit::import("numpy").attr("dtype")) ||
        !kit::text_is(nb::getattr(dtype, KIT_NAME("str")), "|b1") ||
        !kit::truthy(nb::getattr(got, KIT_NAME("index")).attr("equals")(nb::getattr(column, KIT_NAME("index")))))
        return {};
    return got.attr("to_numpy")();
}

// A comparison of texts with numbers fails in the library with the bare
// error of two values; the first column the query names that holds text is
// named instead. The library's own error where no such column is named.
[[noreturn]] void refuse_compared_text(nb::handle view, nb::handle query, nb::python_error &e) {
    nb::object names = nb::steal(PySet_New(nullptr));
    nb::object walk = kit::import("ast").attr("walk");
    for (nb::handle raw : query.attr("splitlines")()) {
        nb::object line = raw.attr("strip")();
        if (!nb::len(line)) continue;
        nb::object tree = parsed_tree(preparsed(line), false);
        for (nb::handle node : walk(tree))
            if (node_kind(node) == "Name") PySet_Add(names.ptr(), node.attr("id").ptr());
    }
    nb::object clean = kit::import("pandas.core.computation.parsing").attr("clean_column_name");
    nb::object columns = view.attr("columns");
    for (nb::handle label : columns) {
        if (!PySet_Contains(names.ptr(), clean(label).ptr())) continue;
        nb::object column = view[label];
        if (!kit::is_instance(column, kit::import("pandas").attr("Series"))) continue;
        kit::ValueKind kind = kind_of(column);
        if (holds_text(column, kind)) refuse_held_text("Cannot compare column {} with a number", label, kind);
    }
    throw std::move(e);
}

nb::object run_filter(nb::handle df, nb::handle step) {
    ParseScope trees;  // each text of the query parsed once, whichever unit reads it
    nb::object filter = param(step, KVT_PARAM("FILTER_EXPRESSION"));
    Engine eng = engine_of(df);
    nb::object query = wrangle_cls().attr("_convert_filter_to_query")(filter, eng.member);
    // Checked again here, whatever the conversion returned, now that the columns are known
    // (a filter refused here took the query's road: no plan was made for it).
    g_last_filter_path = "query";
    check_query(query, frame_names(df, eng.kind), df, !bare_names(eng.member));
    if (eng.kind == Eng::DASK) return dask_filter(df, step);
    nb::object written = query;
    if (eng.kind == Eng::PANDAS) query = exact_whole_numbers(df, written, false);
    if (eng.kind == Eng::PANDAS && native_allowed()) {
        // (the query is checked and the small frame plain already: the query's own road over it)
        CategoryRoute route;
        route.compared = [&](nb::handle column, nb::handle part) {
            nb::object zoned = kit::import("pandas").attr("DatetimeTZDtype");
            bool wall = !names_instant(part) && kit::is_instance(nb::getattr(column, KIT_NAME("dtype")), zoned);
            return wall ? nb::object(column.attr("dt").attr("tz_localize")(nb::none())) : nb::borrow(column);
        };
        route.answer = [&](nb::handle column, nb::handle part) { return query_answers(column, part); };
        route.filter = [&](nb::handle small, nb::handle part) {
            return filtered(small, names_instant(part) ? nb::borrow(small) : wall_times(nb::borrow(small)), part, eng);
        };
        route.rest = [&](nb::handle part) {
            return kit::import("korvantacore.wrangle2").attr("_query_mask")(part, df, "plain"_a = true);
        };
        nb::object kept = category_filter(df, query, route);
        if (kept.is_valid()) {
            g_last_filter_path = "categories";
            return kept;
        }
    }
    // The filter reads the values in their plain kind (a blank is NaN whatever
    // holds it, dates held as objects compare with date texts); the rows kept
    // are taken from the frame itself, whose columns keep their kinds.
    if (eng.kind == Eng::PANDAS && native_allowed()) {
        // the rows pandas' query keeps: its mask, over the columns it names in
        // their plain kind, as a column on the frame's index, through loc
        nb::object mask = kit::import("korvantacore.wrangle2")
                              .attr("_query_mask")(query, df, "plain"_a = true, "seen"_a = step_columns_seen(df));
        if (!mask.is_none()) {
            g_last_filter_path = "plan";
            nb::object kept = selected_rows(df, mask);
            if (kept.is_valid()) return kept;
            nb::object rows = kit::import("pandas").attr("Series")(mask, "index"_a = nb::getattr(df, KIT_NAME("index")));
            return nb::getattr(df, KIT_NAME("loc"))[rows];
        }
    }
    nb::object view = nb::borrow(df);
    if (eng.kind == Eng::PANDAS) {
        query = exact_whole_numbers(df, written, true);
        view = kit::plain_frame(df);
        if (!names_instant(query)) view = wall_times(view);
    }
    try {
        return filtered(df, view, query, eng);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError) || eng.kind != Eng::PANDAS) throw;
        refuse_compared_text(view, query, e);
    }
}

// The rows of `df` that the query keeps, worked out over `view`.
nb::object filtered(nb::handle df, nb::handle view, nb::handle query, const Engine &eng) {
    g_last_filter_path = "query";
    int text_test = PySequence_Contains(query.ptr(), KIT_NAME(".str.").ptr());
    if (text_test < 0) throw nb::python_error();
    nb::dict locals;
    nb::object written = literals_as_compared(view, query, locals, eng.kind == Eng::PANDAS);
    nb::object kept;
    if (written.is_valid())
        kept = text_test ? view.attr("query")(written, "engine"_a = "python", "local_dict"_a = locals)
                         : view.attr("query")(written, "local_dict"_a = locals);
    else
        kept = text_test ? view.attr("query")(query, "engine"_a = "python") : view.attr("query")(query);
    if (view.is(df)) return kept;
    // the view shares the frame's index: its kept labels are the frame's rows
    // (where the index repeats a label, the view's own rows are the answer)
    nb::object index = nb::getattr(df, KIT_NAME("index"));
    if (!kit::truthy(index.attr("is_unique"))) return kept;
    return nb::getattr(df, KIT_NAME("loc"))[nb::getattr(kept, KIT_NAME("index"))];
}

}  // namespace

const char *last_filter_path() { return g_last_filter_path; }

void add_filter(Members &members) {
    add(members, "_replace_str_index", &replace_str_index, "text"_a.none(), "index"_a.none() = nb::int_(0),
        "replacement"_a.none() = nb::str(""));
    add(members, "_convert_filter_to_query", &convert_filter_to_query, "filter_str"_a.none(), "engine"_a.none());
    add(members, "_step_run_filter", &run_filter, "df"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
