// The spreadsheet command script: the edits a user made in an exported
// spreadsheet, one command per line, turned into the steps that reproduce
// them and a text of messages for the user. Positions count characters (code
// points), with the interpreter's text rules (line boundaries, white space,
// find and slice with negative bounds).
#include <climits>
#include <string>
#include <vector>

#include "native/foliodesk/foliodesk.h"

namespace kvt::foliodesk {

namespace {

using Text = std::u32string;
using Pos = long long;

// Holds one unit per code point, so an index here equals the Python string index, also for
// characters outside the basic plane. PyUnicode_AsUCS4Copy hands over a buffer that has to be
// freed with PyMem_Free. The argument must be a str.
Text to_text(nb::handle s) {
    Py_UCS4 *data = PyUnicode_AsUCS4Copy(s.ptr());
    if (!data) throw nb::python_error();
    Text out(reinterpret_cast<const char32_t *>(data), (size_t)PyUnicode_GET_LENGTH(s.ptr()));
    PyMem_Free(data);
    return out;
}

nb::object to_str(const Text &t) {
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), (Py_ssize_t)t.size());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Widens byte by byte, which is right for ASCII alone; a multi-byte UTF-8 literal would become
// several wrong characters.
Text lit(const char *ascii) {
    Text out;
    for (const char *p = ascii; *p; ++p) out.push_back((char32_t)(unsigned char)*p);
    return out;
}

bool is_space(char32_t c) { return Py_UNICODE_ISSPACE((Py_UCS4)c); }

// The text's lines (str.splitlines): "\r\n" is one boundary; a boundary at
// the end starts no extra line.
std::vector<Text> split_lines(const Text &t) {
    std::vector<Text> lines;
    size_t start = 0, i = 0, n = t.size();
    while (i < n) {
        if (!kit::is_line_break(t[i])) {
            ++i;
            continue;
        }
        lines.push_back(t.substr(start, i - start));
        i += (t[i] == U'\r' && i + 1 < n && t[i + 1] == U'\n') ? 2 : 1;
        start = i;
    }
    // Adds the last line when no boundary ends the text: "a\r\nb" gives "a" and "b", and so does
    // "a\r\nb\n". Empty text gives no lines.
    if (start < n) lines.push_back(t.substr(start));
    return lines;
}

Text strip(const Text &t, bool right = true) {
    size_t a = 0, b = t.size();
    while (a < b && is_space(t[a])) ++a;
    while (right && b > a && is_space(t[b - 1])) --b;
    return t.substr(a, b - a);
}

// compare cuts the range to the text's length, so a text shorter than the prefix is simply
// unequal.
bool starts(const Text &t, const char *prefix) {
    return t.compare(0, std::char_traits<char>::length(prefix), lit(prefix)) == 0;
}

// Turns a Python-style bound into one from 0 to n: with n = 5, -2 becomes 3, -9 becomes 0 and 8
// becomes 5.
Pos clamp(Pos p, Pos n) {
    if (p < 0) p += n;
    if (p < 0) p = 0;
    return p > n ? n : p;
}

// str.find(what, start)
Pos find(const Text &t, const char *what, Pos start = 0) {
    Pos n = (Pos)t.size();
    if (start < 0) start = clamp(start, n);
    if (start > n) return -1;
    size_t at = t.find(lit(what), (size_t)start);
    return at == Text::npos ? -1 : (Pos)at;
}

Pos rfind(const Text &t, const char *what) {
    size_t at = t.rfind(lit(what));
    return at == Text::npos ? -1 : (Pos)at;
}

// t[a:b] (b omitted: to the end)
Text cut(const Text &t, Pos a, Pos b = LLONG_MAX) {
    Pos n = (Pos)t.size();
    a = clamp(a, n);
    b = b == LLONG_MAX ? n : clamp(b, n);
    // Crossed or equal bounds give empty text, as a Python slice does, instead of a huge unsigned
    // length.
    return a < b ? t.substr((size_t)a, (size_t)(b - a)) : Text();
}

// str.replace(what, "")
Text remove_all(const Text &t, const char *what) {
    // The search text must not be empty, or the loop would stop advancing. It goes on behind each
    // match, so text brought together by a removal is not matched again: taking "ab" out of "aabb"
    // leaves "ab".
    Text w = lit(what), out;
    size_t i = 0;
    while (true) {
        size_t at = t.find(w, i);
        if (at == Text::npos) break;
        out.append(t, i, at - i);
        i = at + w.size();
    }
    out.append(t, i, Text::npos);
    return out;
}

Text decimal(Pos n) { return lit(std::to_string(n).c_str()); }

nb::object make_step(const char *type, std::initializer_list<std::pair<const char *, nb::object>> params) {
    nb::dict d;
    for (const auto &[key, value] : params) d[step_param(key)] = value;
    return neighbour("steps", "Step")(step_type(type), d);
}

// col[<name>] at the start of the operands: the name and the position of its "]".
struct Column {
    Text name;
    Pos close;
};

// The returned position lets a caller search on behind this reference. In "Rename_Column(col[A],
// col[B])" the first call gives A with close 19, and a second call from 19 gives B.
Column column_ref(const Text &line, Pos from = 0) {
    Pos a = find(line, "col[", from) + 4;
    Pos b = find(line, "]", a);
    return {cut(line, a, b), b};
}

nb::object process_dp_commands(nb::handle dp_content) {
    kit::require_str(dp_content, "dp_content");
    Text joined;
    for (const Text &physical : split_lines(to_text(dp_content))) {
        // A line that begins with a space or tab continues the one before: the newline added last
        // is taken off again and the stripped text follows directly. "col[A] =" and "  1+2" become
        // "col[A] =1+2".
        if (!physical.empty() && (physical[0] == U' ' || physical[0] == U'\t') && !joined.empty()) joined.pop_back();
        joined += strip(physical);
        joined.push_back(U'\n');
    }

    nb::list steps;
    Text messages;
    Pos number = 0;
    for (const Text &logical : split_lines(joined)) {
        // Counts joined lines, with blank and comment lines included, so the numbers in messages
        // can be lower than the physical line numbers.
        ++number;
        Text line = strip(logical);
        if (line.empty() || starts(line, "#") || starts(line, "Input_Columns")) continue;
        // Commands are told apart by a case-sensitive prefix, and the first branch that matches
        // takes the line.
        if (starts(line, "Rename_Column")) {
            Column from = column_ref(line);
            Column to = column_ref(line, from.close);
            steps.append(make_step("RENAME_COLUMN",
                                   {{"FROM_COLUMN_NAME", to_str(from.name)}, {"TO_COLUMN_NAME", to_str(to.name)}}));
        } else if (starts(line, "col[")) {
            Column target = column_ref(line);
            // Searching from the "]" passes over an equals sign inside the name, and later ones
            // stay in the formula: "col[a=b] = x==1" gives the column a=b and the expression x==1.
            Pos e = find(line, "=", target.close) + 1;
            steps.append(make_step("RUN_FORMULA", {{"NEW_COLUMN_NAME", to_str(target.name)},
                                                   {"FORMULA_EXPRESSION", to_str(strip(cut(line, e), false))}}));
        } else if (starts(line, "Filter")) {
            Text expression = remove_all(line, "Filter(");
            // The last character is taken to be the closing parenthesis: "Filter(a > 1)" leaves "a
            // > 1".
            if (!expression.empty()) expression.pop_back();
            steps.append(make_step("RUN_FILTER", {{"FILTER_EXPRESSION", to_str(expression)}}));
        } else if (starts(line, "Update")) {
            Column target = column_ref(line);
            std::vector<Pos> quotes;
            for (size_t i = 0; i < line.size(); ++i)
                if (line[i] == U'"') quotes.push_back((Pos)i);
            // Two quoted values need four quotes. With more, the second quote no longer surely
            // closes the old value, so the line is reported without a step and the script goes on.
            if (quotes.size() > 4) {
                messages += lit("Could not process no ") + decimal(number) + lit(": ") + line + U'\n';
                messages += lit("  Too many \" characters. Max 4 is supported\n");
                continue;
            }
            // Behind the closing quote of a quoted old value, so that the
            // value may hold " to " itself; a lone quote searches as none.
            Pos start = quotes.size() >= 2 ? quotes[1] : target.close;
            // In 'Update(col[A] "x to y" to "z")' the second quote is at 21, so the separator is
            // found at 22 and not inside the old value. The old value becomes x to y and the new
            // one z.
            Pos t = find(line, " to ", start);
            // Taking the last parenthesis lets the new value contain parentheses itself.
            Pos k = rfind(line, ")");
            Text old_value = remove_all(strip(cut(line, target.close + 1, t)), "\"");
            Text new_value = remove_all(strip(cut(line, t + 4, k)), "\"");
            steps.append(make_step("UPDATE_VALUES", {{"COLUMN_NAME", to_str(target.name)},
                                                     {"OLD_VALUE", to_str(old_value)},
                                                     {"NEW_VALUE", to_str(new_value)}}));
        } else if (starts(line, "Reorder_Columns")) {
            // No step is made; the column order is only repeated to the user.
            messages += lit("Reordering of columns as the below will be ignored:\n");
            messages += remove_all(remove_all(line, "Reorder_Columns("), ")") + U'\n';
        } else if (starts(line, "Drop_Column")) {
            nb::list columns;
            columns.append(to_str(remove_all(remove_all(line, "Drop_Column(col["), "])")));
            steps.append(make_step("DELETE_COLUMNS", {{"COLUMN_LIST", columns}}));
        } else if (starts(line, "Hide_Column")) {
            Text name = remove_all(remove_all(line, "Hide_Column(col["), "])");
            nb::list columns;
            columns.append(to_str(name));
            // Hiding becomes the same step as dropping, hence the message that tells the user how
            // to keep the column.
            steps.append(make_step("DELETE_COLUMNS", {{"COLUMN_LIST", columns}}));
            messages += lit("Deleting hidden column '") + name + lit("'. Remove this step if column is needed.\n");
        } else {
            messages += lit("Could not process line ") + decimal(number) + lit(": ") + line + U'\n';
        }
    }
    // Returns the steps in script order with the messages, which are empty text when there is
    // nothing to report.
    return nb::make_tuple(steps, to_str(messages));
}

}  // namespace

void add_commands(kit::ClassBuilder &c) {
    c.def_static("process_dp_commands", &process_dp_commands, "dp_content"_a.none());
}

}  // namespace kvt::foliodesk
