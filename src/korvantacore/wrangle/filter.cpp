// Filter expressions: the filter language (pandas query syntax with col[...]
// references, == BLANK / != BLANK and text tests written on a column)
// rewritten into a frame query, checked, and run.
//
// The rewrite works on the filter's plain text only: quoted values, back-tick
// names and the names inside col[...] pass through as written. The query text
// that results may use no '@' references (they reach the caller's variables)
// and no attribute or method other than those the rewrite itself produces
// (pandas resolves any attribute, dunder attributes included).
#include "korvantacore/wrangle/wrangle.h"

#include <string>
#include <vector>

namespace kvt::wrangle {

namespace {

using Text = std::u32string;

// Copies a str into 32-bit code points, so one index is one character whatever storage Python
// uses. The argument must already be a str, because PyUnicode_GET_LENGTH does not raise for other
// types. The buffer holds exactly n units, so the copy is asked for no terminating null.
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

// Widens byte by byte, which is right for ASCII literals alone; a UTF-8 sequence would become
// several characters.
Text text_of(const char *ascii) { return Text(ascii, ascii + std::char_traits<char>::length(ascii)); }

// The index may be at most t.size(), or compare throws std::out_of_range. Near the end compare
// sees a shorter remainder, which simply does not match.
bool at(const Text &t, size_t i, const Text &what) { return t.compare(i, what.size(), what) == 0; }

// Makes one pass from left to right and never rescans what it wrote. This matters because
// ".str.startswith(" itself contains ".startswith(". The search text must not be empty, or the
// loop would not advance.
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

// Plain parts are the ones rewritten and checked; quoted parts are copied as they are, and column
// parts get back-ticks or none, depending on the engine.
enum class Part { plain, quoted, column };

struct Segment {
    Part part;
    Text text;  // quoted: with its quotes; column: the bare name
};

// Splits a filter into plain text, quoted values or back-tick names, and col[...] references.
std::vector<Segment> segments_of(const Text &t) {
    // For example, col[a b] == 'x' gives the column "a b", the plain text " == " and the quoted
    // part 'x' with its quotes.
    static const Text col_open = text_of("col[");
    std::vector<Segment> out;
    Text plain;
    // Ends the current plain run before another kind of part is added, so two plain parts never
    // stand side by side and empty ones are not stored. The clear() is needed because a moved-from
    // string has an unspecified value.
    auto flush = [&] {
        if (!plain.empty()) out.push_back({Part::plain, std::move(plain)});
        plain.clear();
    };
    size_t i = 0, n = t.size();
    while (i < n) {
        char32_t c = t[i];
        if (at(t, i, col_open)) {
            // The first ] ends the name, so a column name holding ] cannot be written this way.
            // Quotes inside the brackets are ordinary characters of the name.
            size_t close = t.find(U']', i);
            if (close == Text::npos) kit::raise(PyExc_AttributeError, "Filter does not have closing ] for col[");
            flush();
            out.push_back({Part::column, t.substr(i + col_open.size(), close - i - col_open.size())});
            i = close + 1;
        } else if (c == U'\'' || c == U'"' || c == U'`') {
            // Scans to the matching quote. A backslash skips the character after it, except in
            // back-tick names, where it is an ordinary character.
            size_t j = i + 1;
            while (j < n && t[j] != c) j += (c != U'`' && t[j] == U'\\') ? 2 : 1;
            // Without a closing quote the part runs to the end of the filter. A trailing backslash
            // can carry j past n, so the end is cut back to n.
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

// The order counts: two spaces before BLANK are first reduced to one so that the next rules match.
// For instance " == BLANK" after a column becomes " .isnull()", and .startswith('x') becomes
// .str.startswith(na=False, pat='x'), where na=False makes a missing value fail the test.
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

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// All characters from 0x80 up count as name characters, so a name with non-ASCII letters stays one
// token.
bool is_name_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_' || is_digit(c) || c >= 0x80;
}

// Names the refused attribute chain: ".a.b", or ".a.b(" for a call.
[[noreturn]] void refuse(const Text &plain, size_t i) {
    // Collects the whole dotted chain for the message, stopping at the first call:
    // ".str.upper().x" is reported as ".str.upper(".
    size_t end = i;
    while (end < plain.size() && plain[end] == U'.') {
        ++end;
        while (end < plain.size() && is_name_char(plain[end])) ++end;
    }
    if (end < plain.size() && plain[end] == U'(') ++end;
    nb::str found = to_str(plain.substr(i, end - i));
    kit::raise(PyExc_ValueError, nb::str("Filter expressions can only call .startswith(, "
                                         ".endswith( and .contains( on a column and "
                                         "test == BLANK or != BLANK; '{}' is not allowed")
                                     .format(found));
}

// Refuses '@' and every attribute access but the rewrite's own.
void check_plain(const Text &t, bool after_value) {
    // These are the attribute forms that rewrite_plain produces. A new rewrite rule that yields an
    // attribute needs its result listed here too, or its own output is refused.
    static const Text allowed[] = {text_of(".str.startswith(na=False, pat="), text_of(".str.endswith(na=False, pat="),
                                   text_of(".str.contains(na=False, pat="), text_of(".isnull()"),
                                   text_of(".notnull()")};
    size_t i = 0, n = t.size();
    // after_value: the last token could carry an attribute (a name, a number, a
    // closing bracket or a quoted value), so a '.' now is an attribute access.
    while (i < n) {
        char32_t c = t[i];
        if (c == U'@') kit::raise(PyExc_ValueError, "Filter expressions cannot use '@' references to variables");
        // A dot starts a number when no value precedes it and a digit follows, as in "> .5". After
        // a value the same dot falls through to the attribute branch.
        if (is_digit(c) || (c == U'.' && !after_value && i + 1 < n && is_digit(t[i + 1]))) {
            // Hex, octal and binary literals have no decimal point, so their dot is not consumed:
            // in 0xF.real it is left for the attribute branch, which refuses it.
            bool radix = c == U'0' && i + 1 < n &&
                         (t[i + 1] == U'x' || t[i + 1] == U'X' || t[i + 1] == U'o' || t[i + 1] == U'O' ||
                          t[i + 1] == U'b' || t[i + 1] == U'B');
            if (radix) {
                i += 2;
                while (i < n && is_name_char(t[i])) ++i;
            } else {
                while (i < n && (is_digit(t[i]) || t[i] == U'_')) ++i;
                // One decimal point at most belongs to the number. In "1..real" the second dot is
                // seen as an attribute access and refused.
                if (i < n && t[i] == U'.') ++i;
                while (i < n && (is_digit(t[i]) || t[i] == U'_')) ++i;
                if (i < n && (t[i] == U'e' || t[i] == U'E')) {
                    ++i;
                    // The sign belongs to the exponent, so 1e-5 is read as a single number.
                    if (i < n && (t[i] == U'+' || t[i] == U'-')) ++i;
                    while (i < n && (is_digit(t[i]) || t[i] == U'_')) ++i;
                }
                if (i < n && (t[i] == U'j' || t[i] == U'J')) ++i;
            }
            after_value = true;
        } else if (is_name_char(c)) {
            while (i < n && is_name_char(t[i])) ++i;
            after_value = true;
        } else if (c == U'.') {
            const Text *match = nullptr;
            for (const Text &a : allowed)
                if (at(t, i, a)) match = &a;
            if (!match) refuse(t, i);
            i += match->size();
            // After ".isnull()" a value has just ended; after "pat=" an argument is about to
            // start, where .5 would be a number again.
            after_value = (*match)[match->size() - 1] == U')';
        } else {
            // Blanks keep the state, because Python allows them before the dot: "a .b" is still an
            // attribute access. Operators, commas and opening brackets reset it.
            after_value = c == U')' || c == U']' || (after_value && (c == U' ' || c == U'\t'));
            ++i;
        }
    }
}

// Looks up the two engine members on the first call and keeps owned references to them, so later
// calls skip the import.
bool bare_names(nb::handle engine) {
    static PyObject *rapids = nullptr, *rapids_dask = nullptr;
    if (!rapids) {
        nb::object eng = kit::import("korvantacore.base_terms").attr("KVTEng");
        rapids = nb::object(eng.attr("RAPIDS")).release().ptr();
        rapids_dask = nb::object(eng.attr("RAPIDS_DASK")).release().ptr();
    }
    return py_eq(engine, rapids) || py_eq(engine, rapids_dask);
}

// Splits the filter, rewrites the plain parts, trims the front, then checks and joins. The check
// has to follow the rewrite because it accepts the rewritten forms: a bare .startswith( is not on
// its list.
nb::str convert_filter_to_query(nb::handle filter_str, nb::handle engine) {
    kit::require_str(filter_str, "filter_str");
    std::vector<Segment> segments = segments_of(to_text(filter_str));
    for (Segment &s : segments)
        if (s.part == Part::plain) rewrite_plain(s.text);

    // Leading white space goes, whatever the segment boundaries.
    while (!segments.empty() && segments.front().part == Part::plain) {
        // The rewrite has already run, so a leading newline is two spaces by now. A part that is
        // trimmed to nothing is removed, and the loop then looks at the next one.
        Text &t = segments.front().text;
        size_t lead = 0;
        while (lead < t.size() && Py_UNICODE_ISSPACE(t[lead])) ++lead;
        t.erase(0, lead);
        if (!t.empty()) break;
        segments.erase(segments.begin());
    }

    // col[a] becomes a for the two RAPIDS engines and `a` for the others.
    Text tick = bare_names(engine) ? Text() : text_of("`");
    Text query;
    bool after_value = false;
    for (const Segment &s : segments) {
        switch (s.part) {
            case Part::plain:
                check_plain(s.text, after_value);
                query += s.text;
                break;
            case Part::quoted: query += s.text; break;
            case Part::column: query += tick + s.text + tick; break;
        }
        // A quoted value or column can carry an attribute, so the plain part after it starts with
        // after_value set; the dot in "col[a].5" is thus not taken for the start of a number.
        if (s.part != Part::plain) {
            after_value = true;
        } else if (!s.text.empty()) {
            char32_t last = s.text.back();
            after_value = is_name_char(last) || last == U')' || last == U']';
        }
    }
    return to_str(query);
}

// Builds text[:index] + replacement + text[index+1:], so "abc" with 1 and "X" gives "aXc". An
// index past the end clips both slices, and the replacement is appended.
nb::object replace_str_index(nb::handle text, nb::handle index, nb::handle replacement) {
    nb::object head = nb::steal(PySlice_New(nullptr, index.ptr(), nullptr));
    nb::object after = index + nb::int_(1);
    nb::object tail = nb::steal(PySlice_New(after.ptr(), nullptr, nullptr));
    if (!head.is_valid() || !tail.is_valid()) throw nb::python_error();
    return text[head] + replacement + text[tail];
}

nb::object run_filter(nb::handle df, nb::handle step) {
    nb::object filter = param(step, KVT_PARAM("FILTER_EXPRESSION"));
    Engine eng = engine_of(df);
    // Goes through the member registered on the class rather than calling the C++ function
    // directly.
    nb::object query = wrangle_cls().attr("_convert_filter_to_query")(filter, eng.member);
    // On a str this is a substring test over the whole query, quoted values included; -1 signals a
    // Python error.
    int text_test = PySequence_Contains(query.ptr(), KIT_NAME(".str.").ptr());
    if (text_test < 0) throw nb::python_error();
    // The .str methods need pandas' python engine, since numexpr cannot evaluate them. Other
    // queries keep the default engine.
    if (text_test) return df.attr("query")(query, "engine"_a = "python");
    return df.attr("query")(query);
}

}  // namespace

void add_filter(Members &members) {
    add(members, "_replace_str_index", &replace_str_index, "text"_a.none(), "index"_a.none() = nb::int_(0),
        "replacement"_a.none() = nb::str(""));
    // None gets past the binding for filter_str, so it is require_str that deals with it.
    add(members, "_convert_filter_to_query", &convert_filter_to_query, "filter_str"_a.none(), "engine"_a.none());
    add(members, "_step_run_filter", &run_filter, "df"_a.none(), "step"_a.none());
}

}  // namespace kvt::wrangle
