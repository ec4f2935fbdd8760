// Dialect rules of the guard, for servers that read a text otherwise than
// the parser does.
//
// MySQL (and the servers that speak its grammar) runs the body of an
// executable comment, /*! ... */ or /*!50000 ... */ (MariaDB also /*M! */),
// as code, and reads quotes and backslashes by its sql_mode
// (NO_BACKSLASH_ESCAPES, ANSI_QUOTES), which the guard cannot know. Splicing
// a comment's body in would need the server's version and the parser's
// agreement on the result, so a text with an executable comment is refused
// instead; read-only queries do not need them (dump tools write them). The
// text is cut into code, quoted parts and comments by MySQL's own rules
// under every sql_mode; one that cuts differently under some mode is
// refused. The parser then reads the text with the comments blanked and the
// quote and escape characters inside string literals neutralised, so its
// own rules for comments and escapes (which differ from MySQL's) cannot hide
// code from it. A double-quoted part cuts the same under every mode but is a
// string, or under ANSI_QUOTES a name: the text is read a second time with
// those parts as names, for the columns that reading lists.
//
// SQL Server takes update, exclusive and held locks on table hints, and
// starts a new statement at a keyword without any ";" between, where the
// parser may see an alias (SELECT 1 DELETE FROM t). A reserved word that
// the parser took for a name is refused, unless it is a function called
// without parentheses (USER), and so is a table hint that is not known to
// take no locks beyond a plain read.
#include <cctype>
#include <string>
#include <vector>

#include "native/query_kit/query_kit.h"

namespace kvt::query_kit {

void parse_error(nb::handle text) { kit::raise((PyObject *)QK_GLOBAL("ParseError").ptr(), text); }

Family dialect_family(nb::handle glot, nb::handle dialect) {
    nb::object kind = nb::borrow(Py_TYPE(glot.attr("Dialect").attr("get_or_raise")(dialect).ptr()));
    auto derives = [&](const char *module, const char *name) {
        int r = PyObject_IsSubclass(kind.ptr(), kit::import_attr(module, name).ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    if (derives("sqlglot.dialects.mysql", "MySQL")) return Family::MySQL;
    if (derives("sqlglot.dialects.tsql", "TSQL")) return Family::SqlServer;
    return Family::Other;
}

// ---------------------------------------------------------------- MySQL

namespace {

enum class Part : char { Quoted, Comment };

struct Span {
    size_t start, end;  // [start, end) in the UTF-8 text
    Part part;
    bool executable;  // a comment MySQL runs as code
};

struct SqlMode {
    bool backslash_escapes;  // off under NO_BACKSLASH_ESCAPES
    bool ansi_quotes;        // "..." names an identifier
};

// MySQL's "-- " comment: the dashes followed by a blank or a control character (or the end).
bool dash_comment(const std::string &t, size_t i) {
    if (i + 1 >= t.size() || t[i] != '-' || t[i + 1] != '-') return false;
    if (i + 2 >= t.size()) return true;
    unsigned char c = (unsigned char)t[i + 2];
    return std::isspace(c) || std::iscntrl(c);
}

// The quoted parts and comments of `t` as MySQL's lexer cuts it under `mode`;
// what lies between them is code. An unterminated part runs to the end.
std::vector<Span> cut(const std::string &t, SqlMode mode) {
    std::vector<Span> spans;
    size_t n = t.size(), i = 0;
    while (i < n) {
        char c = t[i];
        if (c == '\'' || c == '"' || c == '`') {
            bool escapes = mode.backslash_escapes && (c == '\'' || (c == '"' && !mode.ansi_quotes));
            size_t j = i + 1;
            bool closed = false;
            while (j < n && !closed) {
                if (escapes && t[j] == '\\') {
                    j += 2;
                } else if (t[j] == c && j + 1 < n && t[j + 1] == c) {
                    j += 2;  // a doubled quote stands for itself
                } else {
                    closed = t[j] == c;
                    ++j;
                }
            }
            if (!closed) j = n;
            spans.push_back({i, j, Part::Quoted, false});
            i = j;
        } else if (c == '#' || dash_comment(t, i)) {
            size_t j = t.find('\n', i);
            j = j == std::string::npos ? n : j;
            spans.push_back({i, j, Part::Comment, false});
            i = j;
        } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
            bool executable = (i + 2 < n && t[i + 2] == '!') || (i + 3 < n && t[i + 2] == 'M' && t[i + 3] == '!');
            size_t close = t.find("*/", i + 2);
            size_t j = close == std::string::npos ? n : close + 2;
            spans.push_back({i, j, Part::Comment, executable});
            i = j;
        } else {
            ++i;
        }
    }
    return spans;
}

bool same_cut(const std::vector<Span> &a, const std::vector<Span> &b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k].start != b[k].start || a[k].end != b[k].end || a[k].part != b[k].part) return false;
    return true;
}

const char *const kExecutable =
    "SQL must not hold executable comments ('/*! ... */'): MySQL runs their text as part of the statement.";
// Begins the stand-in names of the ANSI_QUOTES reading: a private-use
// character (U+E000), which no keyword or name of a query holds.
const char *const kStandIn = "\xee\x80\x80";
const char *const kModeDependent =
    "SQL must read the same under every sql_mode of MySQL, but a quote or backslash in it is read differently "
    "with NO_BACKSLASH_ESCAPES or ANSI_QUOTES.";

}  // namespace

nb::object mysql_readable(nb::handle glot, nb::handle sql, nb::handle dialect, AnsiReading &ansi) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(sql.ptr(), &size);
    if (!utf8) throw nb::python_error();
    std::string text(utf8, (size_t)size);
    if (text.find('\0') != std::string::npos) parse_error(nb::str(kModeDependent));
    std::vector<Span> spans = cut(text, {true, false});
    for (SqlMode mode : {SqlMode{false, false}, SqlMode{true, true}, SqlMode{false, true}})
        if (!same_cut(spans, cut(text, mode))) parse_error(nb::str(kModeDependent));
    for (const Span &s : spans) {
        if (s.executable) parse_error(nb::str(kExecutable));
        if (s.part == Part::Comment) {
            for (size_t k = s.start; k < s.end; ++k)
                if (text[k] != '\n') text[k] = ' ';
        } else if (text[s.start] != '`') {
            // A string literal keeps its delimiters and its other characters.
            for (size_t k = s.start + 1; k + 1 < s.end; ++k)
                if (text[k] == '\'' || text[k] == '"' || text[k] == '\\' || text[k] == '`') text[k] = '_';
        }
    }
    nb::str readable(text.data(), text.size());
    // Every comment is blanked now: one the parser still sees is a reading of its own.
    for (nb::handle token : glot.attr("Dialect").attr("get_or_raise")(dialect).attr("tokenize")(readable))
        if (kit::truthy(token.attr("comments"))) parse_error(nb::str(kModeDependent));
    // Under ANSI_QUOTES a double-quoted part is a name ("" standing for ",
    // backslashes plain): each goes to the parser as a stand-in name in
    // backquotes, which its own quoting rules cannot misread.
    std::string named;
    size_t at = 0;
    ansi.names = nb::dict();
    for (const Span &s : spans) {
        if (s.part != Part::Quoted || text[s.start] != '"') continue;
        std::string stand_in = kStandIn + std::to_string(nb::len(ansi.names));
        std::string name;
        for (size_t k = s.start + 1; k + 1 < s.end; ++k) {
            name += utf8[k];
            if (utf8[k] == '"') ++k;
        }
        ansi.names[nb::str(stand_in.data(), stand_in.size())] = nb::str(name.data(), name.size());
        named.append(text, at, s.start - at).append("`" + stand_in + "`");
        at = s.end;
    }
    named.append(text, at, std::string::npos);
    ansi.text = nb::len(ansi.names) ? nb::object(nb::str(named.data(), named.size())) : nb::none();
    return readable;
}

// ---------------------------------------------------------------- SQL Server

namespace {

// Reserved words of SQL Server: never a name unless quoted, so a parser
// that reads one as a name (an alias, a column) reads another statement.
constexpr const char *kReserved[] = {
    "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUTHORIZATION", "BACKUP", "BEGIN", "BETWEEN", "BREAK",
    "BROWSE", "BULK", "BY", "CASCADE", "CASE", "CHECK", "CHECKPOINT", "CLOSE", "CLUSTERED", "COALESCE", "COLLATE",
    "COLUMN", "COMMIT", "COMPUTE", "CONSTRAINT", "CONTAINS", "CONTAINSTABLE", "CONTINUE", "CONVERT", "CREATE",
    "CROSS", "CURRENT", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATABASE",
    "DBCC", "DEALLOCATE", "DECLARE", "DEFAULT", "DELETE", "DENY", "DESC", "DISK", "DISTINCT", "DISTRIBUTED",
    "DOUBLE", "DROP", "DUMP", "ELSE", "END", "ERRLVL", "ESCAPE", "EXCEPT", "EXEC", "EXECUTE", "EXISTS", "EXIT",
    "EXTERNAL", "FETCH", "FILE", "FILLFACTOR", "FOR", "FOREIGN", "FREETEXT", "FREETEXTTABLE", "FROM", "FULL",
    "FUNCTION", "GOTO", "GRANT", "GROUP", "HAVING", "HOLDLOCK", "IDENTITY", "IDENTITY_INSERT", "IDENTITYCOL", "IF",
    "IN", "INDEX", "INNER", "INSERT", "INTERSECT", "INTO", "IS", "JOIN", "KEY", "KILL", "LEFT", "LIKE", "LINENO",
    "LOAD", "MERGE", "NATIONAL", "NOCHECK", "NONCLUSTERED", "NOT", "NULL", "NULLIF", "OF", "OFF", "OFFSETS", "ON",
    "OPEN", "OPENDATASOURCE", "OPENQUERY", "OPENROWSET", "OPENXML", "OPTION", "OR", "ORDER", "OUTER", "OVER",
    "PERCENT", "PIVOT", "PLAN", "PRECISION", "PRIMARY", "PRINT", "PROC", "PROCEDURE", "PUBLIC", "RAISERROR",
    "READ", "READTEXT", "RECONFIGURE", "REFERENCES", "REPLICATION", "RESTORE", "RESTRICT", "RETURN", "REVERT",
    "REVOKE", "RIGHT", "ROLLBACK", "ROWCOUNT", "ROWGUIDCOL", "RULE", "SAVE", "SCHEMA", "SECURITYAUDIT", "SELECT",
    "SEMANTICKEYPHRASETABLE", "SEMANTICSIMILARITYDETAILSTABLE", "SEMANTICSIMILARITYTABLE", "SESSION_USER", "SET",
    "SETUSER", "SHUTDOWN", "SOME", "STATISTICS", "SYSTEM_USER", "TABLE", "TABLESAMPLE", "TEXTSIZE", "THEN", "TO",
    "TOP", "TRAN", "TRANSACTION", "TRIGGER", "TRUNCATE", "TRY_CONVERT", "TSEQUAL", "UNION", "UNIQUE", "UNPIVOT",
    "UPDATE", "UPDATETEXT", "USE", "USER", "VALUES", "VARYING", "VIEW", "WAITFOR", "WHEN", "WHERE", "WHILE", "WITH",
    "WITHIN", "WRITETEXT"};

// Table hints that take no lock beyond what a plain read takes; any other
// hint (UPDLOCK, XLOCK, HOLDLOCK, TABLOCK, TABLOCKX, SERIALIZABLE, ...) is
// refused, and SQL Server rejects names it does not know.
constexpr const char *kReadHints[] = {"NOLOCK",   "READUNCOMMITTED", "READCOMMITTED", "READPAST",
                                      "NOWAIT",   "SNAPSHOT",        "NOEXPAND",      "INDEX",
                                      "FORCESEEK", "FORCESCAN"};

// Hints that lock, for the forms where a hint and a name look alike.
constexpr const char *kLockHints[] = {"UPDLOCK",  "XLOCK",        "HOLDLOCK",       "TABLOCK",
                                      "TABLOCKX", "PAGLOCK",      "ROWLOCK",        "SERIALIZABLE",
                                      "REPEATABLEREAD", "READCOMMITTEDLOCK"};

// Functions that SQL Server calls without parentheses. Their names are
// reserved words, yet a bare one stands for the call, not for a name (and
// quoting it would make it a column).
constexpr const char *kNiladic[] = {"CURRENT_DATE", "CURRENT_TIMESTAMP", "CURRENT_USER",
                                    "SESSION_USER", "SYSTEM_USER",       "USER"};

nb::object arg(nb::handle node, const char *name) { return node.attr("args").attr("get")(name); }

bool listed(nb::handle word, const char *const *names, size_t count) {
    nb::object upper = word.attr("upper")();
    for (size_t k = 0; k < count; ++k)
        if (kit::equals(upper, nb::str(names[k]))) return true;
    return false;
}

// The name of a hint as the parser gives it: a word, or a call such as INDEX(ix).
nb::object hint_name(nb::handle hint, nb::handle exp) {
    if (kit::is_instance(hint, exp.attr("Anonymous")) || kit::is_instance(hint, exp.attr("Var")))
        return kit::str(hint.attr("this"));
    return hint.attr("name");
}

}  // namespace

void read_reserved_words(nb::handle root, nb::handle exp) {
    nb::list calls;
    for (nb::handle identifier : root.attr("find_all")(exp.attr("Identifier"))) {
        if (kit::truthy(identifier.attr("quoted"))) continue;
        nb::object name = identifier.attr("name");
        if (!listed(name, kReserved, std::size(kReserved))) continue;
        // The parser reads a bare niladic function (SELECT USER) as a column
        // without a table; it becomes the call it is, so that it is listed as
        // no column either.
        nb::object column = identifier.attr("parent");
        if (listed(name, kNiladic, std::size(kNiladic)) && kit::is_instance(column, exp.attr("Column")) &&
            arg(column, "this").is(identifier) && arg(column, "table").is_none()) {
            calls.append(column);
            continue;
        }
        parse_error(kit::concat({nb::str("Error parsing SQL: '"), name,
                                 nb::str("' is a reserved word of SQL Server and stands here as a name; quote "
                                         "it if it is one.")}));
    }
    for (nb::handle column : calls) column.attr("replace")(exp.attr("Anonymous")("this"_a = column.attr("name")));
}

bool takes_locks(nb::handle root, nb::handle exp) {
    for (nb::handle hints : root.attr("find_all")(exp.attr("WithTableHint")))
        for (nb::handle hint : hints.attr("expressions"))
            if (!listed(hint_name(hint, exp), kReadHints, std::size(kReadHints))) return true;
    // Hints without WITH that the parser reads otherwise: as the column list
    // of a table's alias (t x (UPDLOCK, ROWLOCK); a table takes none), or as
    // the arguments of a table function (dbo.t (XLOCK)).
    for (nb::handle table : root.attr("find_all")(exp.attr("Table"))) {
        nb::object alias = arg(table, "alias"), call = arg(table, "this");
        bool function = !call.is_none() && kit::is_instance(call, exp.attr("Anonymous"));
        if (!function && !alias.is_none() && kit::truthy(arg(alias, "columns")))
            for (nb::handle column : arg(alias, "columns"))
                if (!listed(column.attr("name"), kReadHints, std::size(kReadHints))) return true;
        if (!function) continue;
        for (nb::handle argument : call.attr("expressions"))
            if (kit::is_instance(argument, exp.attr("Column")) && !kit::truthy(argument.attr("table")) &&
                listed(argument.attr("name"), kLockHints, std::size(kLockHints)))
                return true;
    }
    return false;
}

}  // namespace kvt::query_kit
