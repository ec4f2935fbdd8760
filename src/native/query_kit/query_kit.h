// SQL: the statement guard (ParseError, SQLHelper.parse and add_limit), Trino
// execution, Superset database lookup and dataset creation, and the `sql`
// facade.
#pragma once

#include "kit/coro.h"
#include "kit/statements.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::query_kit {

// The module namespace (imports, the classes); bound first by the body.
extern kit::Globals g_names;
#define QK_GLOBAL(s) ::kvt::query_kit::g_names(KIT_NAME(s))

void define_sql_helper(nb::module_ &m);       // guard.cpp (with trino.cpp's operations)
void define_superset_helper(nb::module_ &m);  // superset.cpp
void define_sql(nb::module_ &m);              // module.cpp
void define_row_ceiling(nb::module_ &m);      // trino.cpp: the worker's row limit (a ContextVar)

// SQLHelper's operations, defined in their units.
nb::object parse(nb::handle cls, nb::handle sql, nb::handle dialect, nb::handle select_only, nb::handle allow_cte);
nb::object add_limit(nb::handle cls, nb::handle sql, nb::handle limit);
nb::object execute_sql_trino(nb::handle cls, nb::handle sql, nb::handle host, nb::handle port, nb::handle db_user,
                             nb::handle db_password, nb::handle verify, nb::handle impersonate_user,
                             nb::handle http_scheme, nb::kwargs options);
nb::object execute_sql_async(nb::handle cls, nb::handle sql, nb::handle host, nb::handle port, nb::handle db_user,
                             nb::handle db_password, nb::handle verify, nb::handle impersonate_user,
                             nb::handle limit, nb::handle auto_add_limit, nb::handle http_scheme, nb::handle engine,
                             nb::kwargs options);

// ---------------------------------------------------------------- shared helpers

// Raises ParseError(text).
[[noreturn]] void parse_error(nb::handle text);

// dialects.cpp: the servers whose reading of a text the guard checks itself.
enum class Family { Other, MySQL, SqlServer };
Family dialect_family(nb::handle glot, nb::handle dialect);
// The text as MySQL reads it under ANSI_QUOTES, where each "..." is a name:
// `text` has stand-ins for those names, `names` maps each stand-in to its
// name; `text` is None when the text holds no "...".
struct AnsiReading {
    nb::object text;
    nb::dict names;
};
// The text the parser may judge for MySQL: comments blanked, string literals
// unable to hide code; ParseError for executable comments and texts that
// MySQL cuts differently by sql_mode. Fills `ansi` for the same text.
nb::object mysql_readable(nb::handle glot, nb::handle sql, nb::handle dialect, AnsiReading &ansi);
// SQL Server: the bare niladic functions (USER, ...) the parser read as
// columns become calls; ParseError for any other reserved word read as a name.
void read_reserved_words(nb::handle root, nb::handle exp);
// SQL Server: a table hint that takes more locks than a plain read.
bool takes_locks(nb::handle root, nb::handle exp);

// Where the statement of `sql` ends: before the run of ";" (and any comment
// after it) that closes the text, as the Trino tokenizer reads it; the
// text's length when no ";" closes it; -1 when the text cannot be tokenized.
Py_ssize_t statement_end(nb::handle sql);

// cls.logger.<level>(text)
void log(nb::handle cls, const char *level, nb::handle text);

// The row-limit rule of execution and dataset creation: the statement as it
// may run, with a LIMIT of `limit` added where a query has none (when
// `auto_add_limit`), or ValueError. `limit` is a true int.
nb::object apply_row_limit(nb::handle sql_helper, nb::handle logger_cls, nb::handle sql, nb::handle limit,
                           bool auto_add_limit);

}  // namespace kvt::query_kit
