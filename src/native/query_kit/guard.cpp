// The SQL statement guard. parse reads exactly one statement with sqlglot,
// refuses what the caller's policy forbids, and lists the statement's LIMIT
// and the tables and columns it reads. The table list fails closed: every
// table the statement names is listed, those the select list does not read
// with no columns, so a permission check sees them all. The LIMIT is the root
// query's own (a subquery's LIMIT bounds only the subquery), and only a count
// of rows is a LIMIT: WITH TIES and PERCENT can return more rows than their
// count. add_limit finds the statement's end with the same tokenizer, so the
// two never disagree on where a statement stops.
#include "native/query_kit/query_kit.h"
#include "kit/extras.h"

namespace kvt::query_kit {

void log(nb::handle cls, const char *level, nb::handle text) { cls.attr("logger").attr(level)(text); }

namespace {

const char *const kSelectOnly =
    "SQL must only include SELECT statements, and not INSERT, UPDATE, DELETE etc. that can change data. If you must "
    "use non-SELECT statements (not recommended), ask your administrator to allow this by setting "
    "'select_only=False'.";
const char *const kNoCte =
    "Your SQL statement uses Common Table Expressions (CTEs), which are not allowed by default for strict security "
    "enforcement. Example: 'WITH temp_table AS (...) SELECT * FROM temp_table'. To enable CTE support (not "
    "recommended), ask your administrator to set 'allow_cte=True'.";
const char *const kAnsiUnreadable =
    "SQL must read the same under every sql_mode of MySQL, but a double-quoted text in it does not read as a name "
    "with ANSI_QUOTES; write strings in single quotes.";

nb::object sqlglot() {
    try {
        kit::import("sqlglot.optimizer.eliminate_ctes");
        return kit::import("sqlglot");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        kit::raise_from(PyExc_ImportError,
                        kit::concat({nb::str("Sqlglot library is required. Please install using: "),
                                     kit::install_hint("sql")}),
                        e.value());
    }
}

bool is_a(nb::handle obj, nb::handle exp, const char *kind) { return kit::is_instance(obj, exp.attr(kind)); }

nb::object arg(nb::handle node, const char *name) { return node.attr("args").attr("get")(name); }

// The one statement of `sql`, parsed; several statements are refused. What
// follows a final ";" may be empty or a comment (sqlglot then gives None or a
// Semicolon holding the comment): neither is a statement.
nb::object parse_statement(nb::handle glot, nb::handle sql, nb::handle dialect) {
    nb::object errors = kit::import("sqlglot.errors");
    nb::object semicolon = glot.attr("exp").attr("Semicolon");
    try {
        nb::list statements;
        for (nb::handle s : glot.attr("parse")(sql, "dialect"_a = dialect))
            if (!s.is_none() && !kit::is_instance(s, semicolon)) statements.append(s);
        if (nb::len(statements) == 1) return statements[0];
        if (nb::len(statements) > 1)
            parse_error(kit::concat_str({nb::str("SQL must be a single statement, but it holds "),
                                         nb::int_(nb::len(statements)), nb::str(" statements.")}));
        return glot.attr("parse_one")(sql, "dialect"_a = dialect);
    } catch (nb::python_error &e) {
        if (!e.matches(errors.attr("ParseError"))) throw;
        parse_error(kit::concat_str({nb::str("Error parsing SQL: "), e.value()}));
    }
}

// Node kinds that change data or hold locks wherever they stand: PostgreSQL
// runs a data-modifying CTE even when nothing reads it, and a locking clause
// in a subquery locks rows as surely as one at the root.
constexpr const char *kChangingKinds[] = {"Insert", "Update", "Delete", "Merge",         "Into",    "Lock",
                                          "Create", "Drop",   "Alter",  "TruncateTable", "Command", "Copy"};

bool changes_data(nb::handle root, nb::handle exp) {
    nb::list kinds;
    for (const char *name : kChangingKinds) {
        nb::object kind = nb::getattr(exp, name, nb::none());
        if (!kind.is_none()) kinds.append(kind);
    }
    return !root.attr("find")(*nb::tuple(kinds)).is_none();
}

// A row count that may return more rows than it says: WITH TIES, PERCENT.
bool loose_count(nb::handle node) {
    nb::object options = arg(node, "limit_options");
    return !options.is_none() && (kit::truthy(arg(options, "with_ties")) || kit::truthy(arg(options, "percent")));
}

// The root query's own LIMIT (FETCH FIRST n counts as LIMIT n), or None.
nb::object root_limit(nb::handle root, nb::handle exp) {
    nb::object node = arg(root, "limit");
    if (node.is_none() || loose_count(node)) return nb::none();
    nb::object count;
    if (is_a(node, exp, "Fetch")) {
        count = arg(node, "count");
        if (count.is_none()) return nb::int_(1);  // FETCH FIRST ROW ONLY
    } else if (is_a(node, exp, "Limit")) {
        count = node.attr("expression");
    } else {
        return nb::none();
    }
    if (count.is_none()) return nb::none();
    if (!is_a(count, exp, "Literal")) parse_error(nb::str("SQL statement 'LIMIT' expression must be a number."));
    nb::object digits = kit::str(count.attr("this"));
    PyObject *value = PyLong_FromUnicodeObject(digits.ptr(), 10);
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

nb::object full_name(nb::handle table) {
    nb::list parts;
    for (const char *part : {"catalog", "db"}) {
        nb::object text = table.attr(part);
        if (kit::truthy(text)) parts.append(text);
    }
    nb::object name = arg(table, "this");
    if (!name.is_none()) parts.append(name.attr("name"));
    return nb::str(".").attr("join")(parts);
}

// Adds the columns that the select list of `root` reads to `tables`, under
// the full names of their tables (a column already there is not added again
// when `new_only`). Returns the full name of every table named, in walk order.
nb::list list_reads(nb::handle root, nb::handle exp, nb::dict tables, bool new_only) {
    nb::dict alias_map;
    nb::list named;
    for (nb::handle table : root.attr("find_all")(exp.attr("Table"))) {
        nb::object name = full_name(table);
        alias_map[table.attr("alias_or_name")] = name;
        named.append(name);
    }
    nb::object single_table = nb::len(alias_map) == 1 ? nb::object(alias_map.values()[0]) : nb::none();
    auto add = [&](nb::handle table, nb::handle column) {
        if (!tables.contains(table)) tables[table] = nb::list();
        nb::list columns = nb::borrow<nb::list>(tables[table]);
        if (!new_only || !kit::contains(columns, column)) columns.append(column);
    };
    if (!is_a(root, exp, "Select")) return named;
    for (nb::handle selection : root.attr("expressions")) {
        if (is_a(selection, exp, "Star")) {
            nb::object qualifier = arg(selection, "this");
            if (!qualifier.is_none()) {
                nb::object key = qualifier.attr("name");
                if (alias_map.contains(key)) add(alias_map[key], nb::str("*"));
            } else {
                for (nb::handle name : alias_map.values()) add(name, nb::str("*"));
            }
            continue;
        }
        for (nb::handle column : selection.attr("find_all")(exp.attr("Column"))) {
            nb::object qualifier = column.attr("table");
            nb::object table = kit::truthy(qualifier) ? alias_map.attr("get")(qualifier) : single_table;
            if (!table.is_none()) add(table, column.attr("name"));
        }
    }
    return named;
}

}  // namespace

nb::object parse(nb::handle cls, nb::handle sql, nb::handle dialect, nb::handle select_only, nb::handle allow_cte) {
    kit::require_str(sql, "sql");
    kit::require_str(dialect, "dialect");
    nb::object glot = sqlglot();
    nb::object exp = glot.attr("exp");
    bool only_select = kit::truthy(select_only), cte_allowed = kit::truthy(allow_cte);
    log(cls, "debug",
        kit::concat_str({nb::str("Parsing SQL: "), sql, nb::str(" \nDialect '"), dialect, nb::str("' select_only: "),
                         nb::bool_(only_select), nb::str(" alow_cte: "), nb::bool_(cte_allowed)}));

    nb::object lowered = dialect.attr("lower")();
    Family family = dialect_family(glot, lowered);
    AnsiReading ansi;
    nb::object text = family == Family::MySQL ? mysql_readable(glot, sql, lowered, ansi) : nb::borrow(sql);
    nb::object root = parse_statement(glot, text, lowered);
    if (family == Family::SqlServer) read_reserved_words(root, exp);
    // SELECT-only holds at every depth: CTE bodies, subqueries, set operations.
    if (only_select && (!is_a(root, exp, "Select") || changes_data(root, exp) ||
                        (family == Family::SqlServer && takes_locks(root, exp))))
        parse_error(nb::str(kSelectOnly));
    bool has_cte = !root.attr("find")(exp.attr("CTE")).is_none();
    if (has_cte && !cte_allowed) parse_error(nb::str(kNoCte));
    auto without_ctes = [&](nb::object r) {
        return has_cte ? kit::import_attr("sqlglot.optimizer.eliminate_ctes", "eliminate_ctes")(r) : r;
    };
    root = without_ctes(root);
    nb::object limit = root_limit(root, exp);

    nb::dict tables;
    nb::list named = list_reads(root, exp, tables, false);
    if (ansi.text.is_valid() && !ansi.text.is_none()) {
        // The same statement with each "..." a name, as MySQL reads it under
        // ANSI_QUOTES: the columns it reads too are listed. A text that does
        // not read as a statement there could hide what it reads.
        nb::object names_root;
        try {
            names_root = parse_statement(glot, ansi.text, lowered);
        } catch (nb::python_error &e) {
            if (!e.matches(QK_GLOBAL("ParseError"))) throw;
            parse_error(nb::str(kAnsiUnreadable));
        }
        for (nb::handle identifier : names_root.attr("find_all")(exp.attr("Identifier"))) {
            nb::object name = ansi.names.attr("get")(identifier.attr("this"));
            if (!name.is_none()) identifier.attr("set")("this", name);
        }
        named.extend(list_reads(without_ctes(names_root), exp, tables, true));
    }
    for (nb::handle name : named)
        if (!tables.contains(name)) tables[name] = nb::list();

    nb::object sql_table = QK_GLOBAL("SQLTable");
    nb::list listed;
    for (auto [name, columns] : tables) listed.append(sql_table("name"_a = name, "columns"_a = columns));
    return QK_GLOBAL("SQLMeta")("limit"_a = limit, "tables"_a = listed,
                                "is_query"_a = nb::bool_(is_a(root, exp, "Query")),
                                "row_clause"_a = nb::bool_(!arg(root, "limit").is_none()));
}

// ---------------------------------------------------------------- add_limit

namespace {

// The dialect whose tokenizer decides where a statement ends: the one the
// callers parse in.
constexpr const char *kLimitDialect = "trino";

bool is_semicolon(nb::handle token, nb::handle semicolon) { return token.attr("token_type").is(semicolon); }

}  // namespace

Py_ssize_t statement_end(nb::handle sql) {
    nb::object semicolon = kit::import_attr("sqlglot.tokens", "TokenType").attr("SEMICOLON");
    nb::object dialect = sqlglot().attr("Dialect").attr("get_or_raise")(kLimitDialect);
    nb::list tokens;
    try {
        tokens = nb::borrow<nb::list>(dialect.attr("tokenize")(sql));
    } catch (nb::python_error &e) {
        if (!e.matches(kit::import_attr("sqlglot.errors", "TokenError"))) throw;
        return -1;
    }
    // A run of ";" is one end (";;"), as parse reads it; a comment after the run goes with it.
    Py_ssize_t kept = (Py_ssize_t)tokens.size();
    while (kept > 0 && is_semicolon(tokens[kept - 1], semicolon)) --kept;
    if (kept == (Py_ssize_t)tokens.size()) return PyUnicode_GET_LENGTH(sql.ptr());
    return nb::cast<Py_ssize_t>(tokens[kept].attr("start"));
}

nb::object add_limit(nb::handle cls, nb::handle sql, nb::handle limit) {
    kit::require_str(sql, "sql");
    kit::require_int(limit, "limit");
    log(cls, "debug", kit::concat({nb::str("Adding limit to SQL: "), sql}));
    Py_ssize_t end = statement_end(sql);
    nb::object text;
    if (end < 0) {
        // Text the tokenizer cannot read (an open quote or comment): cut at
        // the last ";" as plain text; parse and the server refuse the result.
        Py_ssize_t last = PyUnicode_FindChar(sql.ptr(), ';', 0, PyUnicode_GET_LENGTH(sql.ptr()), -1);
        if (last == -2) throw nb::python_error();
        text = nb::steal(PyUnicode_Substring(sql.ptr(), 0, last < 0 ? PyUnicode_GET_LENGTH(sql.ptr()) : last));
        if (!text.is_valid()) throw nb::python_error();
        return kit::concat_str({text.attr("strip")(), nb::str(" LIMIT "), limit, nb::str(";")});
    }
    text = nb::steal(PyUnicode_Substring(sql.ptr(), 0, end));
    if (!text.is_valid()) throw nb::python_error();
    text = text.attr("strip")();
    // The clause must be three tokens of its own: after a line comment it
    // starts a new line.
    nb::object dialect = sqlglot().attr("Dialect").attr("get_or_raise")(kLimitDialect);
    Py_ssize_t before = (Py_ssize_t)nb::len(dialect.attr("tokenize")(text));
    nb::object clause = kit::concat_str({text, nb::str(" LIMIT "), limit, nb::str(";")});
    if ((Py_ssize_t)nb::len(dialect.attr("tokenize")(clause)) != before + 3)
        clause = kit::concat_str({text, nb::str("\nLIMIT "), limit, nb::str(";")});
    return clause;
}

nb::object apply_row_limit(nb::handle sql_helper, nb::handle logger_cls, nb::handle sql, nb::handle limit,
                           bool auto_add_limit) {
    nb::object meta = sql_helper.attr("parse")(sql, "select_only"_a = false, "allow_cte"_a = true);
    nb::object found = meta.attr("limit");
    if (!found.is_none()) {
        // LIMIT 0 is a limit too: adding a second LIMIT would be a syntax error.
        int r = PyObject_RichCompareBool(found.ptr(), limit.ptr(), Py_GT);
        if (r < 0) throw nb::python_error();
        if (r)
            kit::raise(PyExc_ValueError,
                       kit::concat_str({nb::str("SQL LIMIT "), found, nb::str(" must be <= "), limit}));
        return nb::borrow(sql);
    }
    // Only a query returns rows: other statements run as they are.
    nb::object is_query = nb::getattr(meta, "is_query", nb::none());
    if (!is_query.is_none() && !kit::truthy(is_query)) return nb::borrow(sql);
    if (!auto_add_limit)
        kit::raise(PyExc_ValueError,
                   kit::concat_str({nb::str("SQL does not have LIMIT. Please add LIMIT which is <= "), limit}));
    // A row clause the guard reads as no count (WITH TIES, PERCENT) takes no
    // second one: the statement runs as written, bounded by the row ceiling.
    if (kit::truthy(nb::getattr(meta, "row_clause", nb::none()))) return nb::borrow(sql);
    log(logger_cls, "info", kit::concat_str({nb::str("Adding LIMIT of "), limit, nb::str(" to SQL.")}));
    return sql_helper.attr("add_limit")("sql"_a = sql, "limit"_a = limit);
}

void define_sql_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "SQLHelper");
    c.attr("__doc__", nb::str("SQL statements: the guard, LIMIT clauses and execution on Trino."));
    c.attr("logger", QK_GLOBAL("get_logger")(QK_GLOBAL("Log").attr("SQL")));
    auto none = nb::none();
    c.def_class("parse", &parse, "cls"_a, "sql"_a.none(), "dialect"_a.none() = "trino", "select_only"_a.none() = true,
                "allow_cte"_a.none() = false,
                "Reads one SQL statement and returns its LIMIT and the tables and columns it reads (SQLMeta).\n\n"
                "Refuses (ParseError) text that is not one statement, a statement that is not a read-only SELECT "
                "when select_only is true (a data-modifying statement or a locking clause anywhere in it, CTE "
                "bodies and subqueries included), and common table expressions unless allow_cte is true.\n\n"
                "For MySQL's dialects, a text holding an executable comment (/*! ... */, which MySQL runs) is "
                "refused, and so is one whose quotes or backslashes MySQL reads differently under "
                "NO_BACKSLASH_ESCAPES or ANSI_QUOTES (write '' rather than \\' in strings). A double-quoted text "
                "is a string, or a name under ANSI_QUOTES: one the select list reads is listed as a possible "
                "column too, and a text that does not read as a statement with those texts as names is refused "
                "(write strings in single quotes). For SQL Server's, a table hint that takes more locks than a "
                "plain read (UPDLOCK, HOLDLOCK, ...) counts as a locking clause, and a reserved word standing as "
                "a name is refused, as SQL Server starts a new statement there; the functions it calls without "
                "parentheses (USER, CURRENT_USER, SYSTEM_USER, ...) are calls, not names.\n\n"
                "The verdict judges statement kinds only, from the text: it cannot see what a function does, so "
                "a SELECT that calls a function with side effects (setval, lo_from_bytea, GET_LOCK, OPENQUERY, ...) "
                "passes. The "
                "tables listed are those the statement names, not those a function reads (query_to_xml, "
                "dblink, ...). The limit is a count of rows only when the statement's own LIMIT or FETCH says "
                "so (WITH TIES and PERCENT give none). This is no sandbox: run statements with an account whose "
                "rights the engine enforces.");
    c.def_class("add_limit", &add_limit, "cls"_a, "sql"_a.none(), "limit"_a.none(),
                "The statement with ' LIMIT <limit>;' appended, after the ';' (or run of ';') that ends it and "
                "a comment after that are removed. Looks for no existing LIMIT.\n\n"
                "Where the statement ends is found with the Trino tokenizer that parse uses, so quotes, names and "
                "comments count as they do there; after a line comment the clause starts a new line. Text that "
                "tokenizer cannot read is cut at its last ';' as plain text.");
    c.def_class("execute_sql_trino", &execute_sql_trino, "cls"_a, "sql"_a.none(), "host"_a.none(), "port"_a.none(),
                "db_user"_a.none(), "db_password"_a.none(), "verify"_a.none(), "impersonate_user"_a.none() = none,
                "http_scheme"_a.none() = "https", "options"_a,
                "Runs one statement on a Trino coordinator (blocking) and returns the result as CSV text.\n\n"
                "verify (True, False or a CA file) goes to the Trino client, and a CA file or False holds on each of "
                "its requests, whatever REQUESTS_CA_BUNDLE or CURL_CA_BUNDLE say; with True its HTTP library "
                "(requests) verifies with REQUESTS_CA_BUNDLE, else CURL_CA_BUNDLE, where one is set, and a "
                "certificate failure then names the variable.");
    c.def_class("execute_sql_async", &execute_sql_async, "cls"_a, "sql"_a.none(), "host"_a.none(), "port"_a.none(),
                "db_user"_a.none(), "db_password"_a.none(), "verify"_a.none(), "impersonate_user"_a.none() = none,
                "limit"_a.none() = 100, "auto_add_limit"_a.none() = true, "http_scheme"_a.none() = "https",
                "engine"_a.none() = "trino", "options"_a,
                "Runs one statement on Trino under the row-limit rule, on a worker thread, and returns the result "
                "as CSV text (a coroutine). verify goes on as in execute_sql_trino: a CA file or False holds, and "
                "with True REQUESTS_CA_BUNDLE (else CURL_CA_BUNDLE) is used where set.");
    c.types("parse", {{"sql", "str"},
                      {"dialect", "str"},
                      {"select_only", "bool"},
                      {"allow_cte", "bool"},
                      {"return", "SQLMeta"}});
    c.types("add_limit", {{"sql", "str"}, {"limit", "int"}, {"return", "str"}});
    // The connection arguments are the same for both ways of running a statement.
    for (const char *name : {"execute_sql_trino", "execute_sql_async"})
        c.types(name, {{"sql", "str"},
                       {"host", "str"},
                       {"port", "int"},
                       {"db_user", "str"},
                       {"db_password", "str"},
                       {"verify", "bool | str"},
                       {"impersonate_user", "str | None"},
                       {"http_scheme", "str"},
                       {"return", "str"}});
    c.types("execute_sql_async", {{"limit", "int | None"}, {"auto_add_limit", "bool"}, {"engine", "str"}});
    c.mark_coroutine("execute_sql_async");
    c.finish();
}

}  // namespace kvt::query_kit
