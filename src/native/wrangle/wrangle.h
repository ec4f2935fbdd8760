// The step engine: WrangleC, its step dispatch and its step handlers. Each
// unit contributes its members to one table, and wrangle_class.cpp creates
// the class with them in the class's definition order.
#pragma once

#include "kit/kit.h"
#include "kit/values.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::wrangle {

// ---------------------------------------------------------------- members

enum class Kind { instance, static_ };

// Member name -> the callable that implements it (nb::cpp_function).
using Members = std::map<std::string, nb::object>;

template <typename F, typename... Extra>
void add(Members &members, const char *name, F &&f, const Extra &...extra) {
    members[name] = nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
}

// One per unit; the order does not matter (wrangle_class.cpp orders the members).
void add_analysis(Members &members);      // analysis.cpp: worker-only steps
void add_columns(Members &members);       // columns.cpp: rename, delete, type change, split, encodings
void add_values(Members &members);        // values.cpp: value updates, missing values
void add_filter(Members &members);        // filter.cpp
void add_reshape(Members &members);       // reshape.cpp: sort, group by, time sampling
void add_join(Members &members);          // join.cpp
void add_save_sql(Members &members);      // save_sql.cpp
void add_prediction(Members &members);    // prediction.cpp: model API and payload compression
void add_formulas(Members &members);      // formulas.cpp: function lookups, formula rewriting and validation
void add_formula_eval(Members &members);  // formula_eval.cpp: RUN_FORMULA and the instant preview
void add_code_blocks(Members &members);   // code_blocks.cpp: code texts and RUN_CODE

// dispatch.cpp: module-level names and the errors of a missing column.
void define_imports(nb::module_ &m);
void define_missing_column_error(nb::module_ &m);
// wrangle_class.cpp: the class.
void define_wrangle(nb::module_ &m);
// formula_eval.cpp: the row function of row-by-row formula evaluation.
void define_row_formula(nb::module_ &m);
// reshape.cpp: the stages of a sort of a Dask frame, run on its workers.
void define_dask_sort(nb::module_ &m);
// dask_steps.cpp: the class of the functions of partitions handed to Dask.
void define_partition_functions(nb::module_ &m);
// column_samples.cpp: the samples of a Dask column of objects or Arrow
// decimals a formula's partitions read it by.
void define_column_samples(nb::module_ &m);
// filter_literals.cpp: the written numbers and date texts of a filter's query.
void define_filter_literals(nb::module_ &m);
// The query (one line) with each number beside a column of Decimals and each
// date text beside a column of dates written as a local of the query
// (@name), whose value, the decimal of the number's text or the moment the
// text names, goes into `locals`; an invalid object where nothing is so
// written. `pandas_frame`: the view's columns of objects can be looked into
// (a lazy frame's cannot: a number beside them compares as its decimal with
// Decimals and with floats alike).
nb::object literals_as_compared(nb::handle view, nb::handle query, nb::dict &locals, bool pandas_frame);
// Whether a column of the dtype is read by what the whole column holds
// (objects, Arrow decimals, integers past 2**53).
bool sampled_kind(nb::handle dtype);
// The first value of each class (kit::exact_column's reading tells them
// apart) of a Dask column, as a lazy tuple.
nb::object lazy_samples(nb::handle column);
// The samples of lazy_samples whose class a partition's column holds no value of.
nb::tuple missing_samples(nb::handle column, nb::handle samples);

// ---------------------------------------------------------------- shared helpers (dispatch.cpp)

// The class WrangleC (valid once the module has loaded).
nb::handle wrangle_cls();
// Where define_wrangle keeps the class it made (read through wrangle_cls).
extern PyObject *g_cls;

// A name of the module korvantacore.wrangle, looked up at the call (tests may replace it).
nb::object module_attr(const char *name);

// An engine library, imported at the call through sys.modules (never cached
// here, so a library that appears or goes away later is seen as it is).
nb::object import_now(const char *module);

// The frame's engine as WrangleC.get_eng reports it.
enum class Eng { PANDAS, DASK, RAPIDS, RAPIDS_DASK, SPARK, OTHER };
struct Engine {
    Eng kind;
    nb::object member;  // the KVTEng member itself, for messages
};
Engine engine_of(nb::handle df);

// StepParam member of that name, looked up once per call site.
nb::handle step_param_member(const char *name);
#define KVT_PARAM(s)                                                      \
    (::nanobind::handle([]() -> PyObject * {                              \
        static PyObject *p_ = ::kvt::wrangle::step_param_member(s).ptr(); \
        return p_;                                                        \
    }()))

// step.step_params[key] (the mapping's KeyError when absent) and `key in step.step_params`.
nb::object param(nb::handle step, nb::handle key);
bool has_param(nb::handle step, nb::handle key);
// step.step_params[key] when present, else `fallback`.
nb::object param_or(nb::handle step, nb::handle key, nb::handle fallback);

// a == b through the interpreter.
bool py_eq(nb::handle a, nb::handle b);

// A column type that holds texts (object or string; not categories).
bool is_text_dtype(nb::handle dtype);

// The labels a column parameter names: a list or tuple gives its elements,
// a text (or any other single value) is one label.
nb::list labels_of(nb::handle value);

// Fails with MissingColumnError (a KeyError) unless every label is a column of
// df; the message names the missing labels and lists the frame's columns.
void require_columns(nb::handle df, nb::handle labels);
void require_column(nb::handle df, nb::handle label);

// ---------------------------------------------------------------- columns as steps read them
//
// A step computes on its values in their plain kind (kit/values.h), so one set
// of values gives one result whatever kind of column holds them; the columns a
// step does not change keep the kind they had.

// Column `label` of df in the plain kind of its values. Fails naming the label
// when df lacks it (MissingColumnError) or has more than one column of it
// (ValueError): a step reads and writes one column by its label.
nb::object column_of(nb::handle df, nb::handle label);
// The same column in the kind the frame keeps it (the same checks).
nb::object own_column(nb::handle df, nb::handle label);

// The kind of a column's values: by kit::value_kind for a pandas column, by its
// dtype alone for the other engines' (their values are not looked into).
kit::ValueKind kind_of(nb::handle column);

// formula_preview.cpp: the rows of a preview's evaluation: the row itself,
// and for each column of `read` the rows a result's kind is decided on (its
// least and greatest value, its first blank), sorted; an invalid object where
// a column's kind depends on more of its values (numbers held as objects, a
// category of them), which then needs the whole frame.
nb::object preview_rows(nb::handle df, nb::handle read, Py_ssize_t row);

// df with the columns `labels` in their plain kind: a shallow copy whose other
// columns keep theirs, or df itself when they already are plain.
nb::object with_plain_columns(nb::handle df, nb::handle labels);

// Whether a plain column holds its numbers in an exact kind float64 is not
// (Int64 past 2**53, Python ints past int64, Decimals): its sums and means are
// worked out exactly rather than by the library's float routines.
bool exact_numbers(nb::handle plain_column, kit::ValueKind kind);

// Whether the values hold a Decimal that no int or Fraction holds
// (kit::decimal_held): their sums and means are worked out as Decimals.
bool holds_far_decimals(nb::handle values);

// The exact total of such values (blanks left out), a Decimal; a total past
// exact digits fails naming the widest value.
// `label`: the column's, for the failure, where the values are a group's.
nb::object exact_sum(nb::handle values, nb::handle label = nb::handle());

// The mean of the values (blanks left out) worked out exactly, as a Fraction
// (kit::exact_quotients gives it its kind), or, where they hold a far
// Decimal, their exact total divided as the language's decimal divides it;
// NaN when every value is blank.
nb::object exact_mean(nb::handle values, nb::handle label = nb::handle());

// A 128-bit whole number (an exact total) as a Python int.
nb::object int128_object(__int128 total);

// The median likewise: the middle value, or the midpoint of the two middle
// ones, as a Fraction (an exact Decimal beside a far Decimal); NaN when every
// value is blank.
nb::object exact_median(nb::handle values, nb::handle label = nb::handle());

// The most decimal places a Decimal of the column has (0 for any other column).
int decimal_places(nb::handle plain_column);

// Whether a column holds a text among its values (a text column, or objects
// mixing texts with numbers).
bool holds_text(nb::handle plain_column, kit::ValueKind kind);

// TypeError `doing` with the column's label in place of {} ("Cannot sort by
// column {}"), then ": it holds text" (": it holds text among its values" for
// objects of mixed kinds): a computation that needs numbers, or an order, met
// texts.
[[noreturn]] void refuse_held_text(const char *doing, nb::handle label, kit::ValueKind kind);

// print(text) on standard output.
void print_line(nb::handle text);

// Whether the native evaluation paths may be used: KVT_FORMULA_NATIVE=0 turns
// them off (for comparisons).
bool native_allowed();

// group_kernels.cpp: the summary of a pandas frame grouped by `keys` (a list of
// labels), `aggregations` ({label: [summary names]}) natively, with the groups
// as its index (the keys in their plain kind) and one column per (label,
// summary) in order, as pandas' groupby(keys, dropna=False).agg of the frame
// with plain keys gives it; an invalid object where it does not cover the
// kinds or summaries.
nb::object group_summaries_natively(nb::handle frame, nb::handle keys, nb::handle aggregations);

// Whether the native summary reads a key column as it is (numpy ints, texts
// pandas keeps in Arrow), so that it need not be made plain first.
bool group_key_in_place(nb::handle col);

// Whether a column of whole numbers within uint64 (of any kind
// kit::uint64_ids reads) holds a value past int64 in a row that is not blank
// (its plain view: the language's ints).
bool uint64_past_int64(nb::handle col);

// Whether max(|min|, |max|) * len(column) reaches 2**bits for an int64 or
// Int64 column (0 or 1; 0 where every value is blank), read natively; -1 for
// any other column.
int total_may_pass_natively(nb::handle column, int bits);

// The text pandas' query preparser makes of one line of a query (the
// preparser DataFrame.query reads with), each text tokenized once.
nb::object preparsed(nb::handle line);
// Python's syntax tree of a preparsed query line (`eval`: an expression,
// else a module). While a ParseScope lives (one filter step's run), each
// text is parsed once a mode and every unit reads the same tree: none of
// them changes it.
nb::object parsed_tree(nb::handle source, bool eval);
// A frame's column labels as a list, and its column of a label, read once
// a frame while a ParseScope lives (the step reads its frame, never changes it).
nb::object step_labels(nb::handle frame);
nb::object step_column(nb::handle frame, nb::handle label);
// kit::plain_column of that column, read once a frame the same way.
nb::object step_plain_column(nb::handle frame, nb::handle label);
// The columns read so far of `frame` in this step, by label (a dict the
// native plans share), or None outside a step.
nb::object step_columns_seen(nb::handle frame);
struct ParseScope {
    ParseScope();
    ~ParseScope();
    ParseScope(const ParseScope &) = delete;
    ParseScope &operator=(const ParseScope &) = delete;
    void *outer;  // the reads of the step this one runs in, if any
};
// The query with each number compared with a column of integers rewritten
// into one the column's plain reading compares as Python's int does
// (filter_whole.cpp); the query itself where none needs it. With `blanks`,
// for pandas' own evaluation, which holds a blank of nullable and Arrow
// readings as unknown: each blank compared with a number or another column
// spelled out, unequal to every value and in no order with it, as the native
// plans hold it.
nb::object exact_whole_numbers(nb::handle df, nb::handle query, bool blanks);
// A frame's column labels by the names a query writes them as (pandas'
// cleaned names); none where two columns share a label.
nb::dict query_names(nb::handle frame);
// Whether a syntax tree's node is of the kind named ("Compare", "Name", ...).
bool is_node(nb::handle node, const char *kind);
// The one line of a query's lines the library reads, through its own
// preparser, and its syntax tree; false where there is not one line, or the
// library could not read it (its own error then tells why).
bool parsed_query_line(nb::handle lines, nb::object &source, nb::object &tree);

// category_filter.cpp: a step over one category column of a pandas frame
// worked out once per category it uses, by the step's own route (`filter`,
// `evaluate`) over a small frame of those categories (and a blank where a row
// is one), each row then taking its category's answer. The rows a filter's
// query keeps, where the query reads that column only; invalid otherwise.
// Also a query whose top level joins with `and` parts that read one
// category column each, worked out so, and a rest (`rest`).
struct CategoryRoute {
    // the small column as the filter compares it (dates of a zone in its wall time)
    std::function<nb::object(nb::handle column, nb::handle query)> compared;
    // each of that column's rows' answer (a bool array), or an invalid object
    std::function<nb::object(nb::handle column, nb::handle query)> answer;
    // the rows the query keeps of the small frame
    std::function<nb::object(nb::handle small, nb::handle query)> filter;
    // each row's answer to a query over the whole frame (a bool array), or None
    std::function<nb::object(nb::handle query)> rest;
};
nb::object category_filter(nb::handle df, nb::handle query, const CategoryRoute &route);
// The first row of each category a category column's rows use, and its
// first blank, added to `rows`: those rows hold every value the column does.
// False for any other column, or where the rows use more than `most`.
bool category_first_rows(nb::handle column, size_t most, std::vector<Py_ssize_t> &rows);
// A converted formula's column (a Series on df's index), where the formula
// compares that column, read by it only (`read`), with what it writes, or
// joins such comparisons (IF, AND, OR, NOT); invalid otherwise.
nb::object category_formula(nb::handle df, nb::handle expression, nb::handle read,
                            const std::function<nb::object(nb::handle)> &evaluate);

// How the last RUN_FILTER step over a pandas frame was evaluated: "plan" (the
// native plan of its query), "query" (pandas' own evaluation) or "categories"
// (category_filter).
const char *last_filter_path();

// row_order.cpp: a pandas frame sorted natively as df.sort_values(by=by,
// ascending=ascending) sorts it (an invalid `ascending`: all ascending); an
// invalid object where the frame or a key is not covered.
nb::object sorted_rows(nb::handle df, nb::handle by, nb::handle ascending);

// The rows of a pandas frame in the order of `positions`, a permutation of
// its rows' positions, gathered natively as sorted_rows gathers them; the
// frame's take for any other frame or positions.
nb::object permuted_rows(nb::handle df, nb::handle positions);

// The rows of a pandas frame where `mask` (booleans, one a row) is true, in
// their order, gathered natively as sorted_rows gathers them: what
// df.loc[mask] gives; an invalid object where the frame is not covered.
nb::object selected_rows(nb::handle df, nb::handle mask);

// How the last SORT step over a pandas frame ran: "native" or "sort_values".
const char *last_sort_path();

// dates.cpp: a column read as dates by <module>.to_datetime(column,
// errors="coerce"), with one day/month order for the whole column (a pandas
// column; the other engines' columns as their library reads them).
nb::object read_dates(nb::handle module, nb::handle column, Eng kind);

// date_texts.cpp: a Series of texts (objects or `str`) read natively by a
// format of numbers as pandas.to_datetime(values, format=fmt, errors="coerce")
// reads it, same values and unit; an invalid object where the format or a
// text is not covered (the caller asks pandas).
nb::object read_texts_by_format(nb::handle values, std::string_view fmt);

// The day/month order the last DateTime reading on this thread chose, when the
// other order would have read some value differently ("day before month" or
// "month before day"), else ""; asking clears it.
const char *last_date_order();
// Whether the last DateTime type change on this thread read dates of several
// UTC offsets as UTC; asking clears it.
bool last_dates_utc();
// Leaves on this thread the notes a reading on another thread (a worker's)
// left there, as last_date_order and last_dates_utc told them.
void tell_date_notes(std::string_view order, bool utc);

// dask_steps.cpp: a function of partitions by the name it travels under to
// Dask's workers (pickled as that name, tokenized by it).
nb::object partition_function(const char *name);

// dask_steps.cpp: steps on a Dask frame that give the pandas route's answer.
// The functions of partitions they hand to Dask.
nb::object with_columns(const nb::args &args);
nb::object filter_rows(const nb::args &args);
nb::object kinds_of(const nb::args &args);
nb::object summary_of(const nb::args &args);
nb::object values_left_blank(const nb::args &args);
nb::object changed_pieces(const nb::args &args);
// A Dask step's result declaring the kinds its partitions compute: computed
// once and kept, each column whose partitions compute another kind than the
// one declared made the kind that holds all of theirs, as pandas would join
// them; only the columns `labels` (a list) are read where given (those the
// step made: the others' kinds are settled already).
nb::object dask_settled(nb::handle df, nb::handle labels = nb::handle());

// Whether the frame is a Dask frame (not a RAPIDS one).
bool is_dask_frame(nb::handle df);
// The frame after the pandas route's `handler` has run over its columns
// `labels` (read into one pandas frame), those columns put back into its
// partitions; computed once and kept.
// Columns the pandas route adds come after the frame's; those of `labels` it
// drops are dropped.
nb::object dask_by_columns(nb::handle df, nb::handle step, nb::handle labels, const char *handler);
// The same over the one column `label` (MissingColumnError where the frame lacks it).
nb::object dask_by_column(nb::handle df, nb::handle step, nb::handle label, const char *handler);
// The pandas route's summary (`handler`) of the frame's columns `labels`, as a Dask frame.
nb::object dask_summary(nb::handle df, nb::handle step, nb::handle labels, const char *handler);
// The same of `pandas_step` over those columns.
nb::object dask_summary(nb::handle df, nb::handle labels, const std::function<nb::object(nb::handle)> &pandas_step);
// The same summary made on a worker of the frame's cluster, where there is
// one (the rows then never pass through the client): for a handler of the
// columns alone.
nb::object dask_summary_on_workers(nb::handle df, nb::handle step, nb::handle labels, const char *handler);
// The summary a delayed task makes of a frame's rows (a pandas frame), computed
// on a worker of the frame's cluster where there is one, as a Dask frame of at
// most the partitions of `frame`.
nb::object dask_summary_of_task(nb::handle task, nb::handle frame);
// The rows the filter keeps, each partition by the pandas route (its errors
// of names and syntax raised now).
nb::object dask_filter(nb::handle df, nb::handle step);

// Declares the argument and result types of WrangleC's members.
void describe_types(kit::ClassBuilder &c);

// AttributeError with `prefix` followed by str(value).
[[noreturn]] void raise_attribute(const char *prefix, nb::handle value);

}  // namespace kvt::wrangle
