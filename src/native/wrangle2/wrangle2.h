// The formula function library: the class WrangleC2, its catalogue arr_fn and
// the bodies of the formula functions, one unit per family.
#pragma once

#include "kit/kit.h"

#include <cstddef>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::wrangle2 {

// ---------------------------------------------------------------- members

// The values of one call of a formula member, bound to its declared
// parameters: positional and keyword arguments placed, defaults filled in,
// "int"/"str" annotations enforced. The variadic tail stays positional.
struct Args {
    const char *name;        // the member's name, for messages
    PyObject *const *fixed;  // one borrowed value per declared parameter
    size_t nfixed;
    PyObject *const *rest;  // the variadic tail
    size_t nrest;

    nb::handle operator[](size_t i) const { return fixed[i]; }
    nb::handle tail(size_t i) const { return rest[i]; }
};

// A member's body.
using Impl = nb::object (*)(const Args &);

// The bodies one unit provides, by member name. The catalogue refuses to load
// when a member has no body or a body names no member.
struct ImplEntry {
    const char *member;
    Impl impl;
    // A value of exactly the interpreter's float for the first parameter, a
    // text one, reaches the body unchecked: the body answers it (a missing
    // cell gives the function's negative answer or the empty text).
    bool float_first = false;
    // A blank given to a text parameter is refused as any other value that is
    // no text, instead of being the call's result (TEXTJOIN's delimiter).
    bool blank_texts_refused = false;
    // A column of whole numbers beside a blank (nullable or Arrow ints, the
    // language's ints as objects, a category of them) reaches the body as the
    // language's ints with NaN blanks, not as the float64 that the plain view
    // holds them in: the body's results of them are exact (powers, products,
    // texts of their digits).
    bool whole_exact = false;
    // The body hands back one of its arguments as it is (IF's branches): a
    // number of the formula reaches it as written, so that a column of its
    // results beside Decimals of other rows has the decimal it is written as.
    bool keeps_written = false;
    // A whole number of numpy's floats (a row's cell of a float column, years
    // beside a blank) given to an int parameter is that int, as the
    // whole-column form reads the column, and so is a whole float a row
    // formula read or computed from its cells (a row of objects beside texts
    // holds the language's floats); its blank (NaN) gives a blank.
    bool whole_floats = false;
    // A column of whole numbers of numpy's, a nullable or Arrow's own int kind
    // (kit::whole_number_kind) reaches the body as it is, which reads it natively.
    bool whole_kinds = false;
    // In a row formula's call, a blank (None, NaN, NA, NaT) among the values
    // of the tail is left out, as a spreadsheet leaves out empty cells, and a
    // blank first value of the tail (the number RANK ranks) gives a blank.
    bool blank_cells = false;
};
struct ImplTable {
    const ImplEntry *entries;
    size_t size;
};

template <size_t N>
constexpr ImplTable table_of(const ImplEntry (&t)[N]) {
    return {t, N};
}

ImplTable math_members();
ImplTable text_members();
ImplTable text_column_members();
ImplTable text_join_members();
ImplTable logic_members();
ImplTable datetime_members();
ImplTable stats_members();
ImplTable column_members();

// Which parameters of a function the catalogue declares as numbers only, in
// its order. A text, or a column holding texts, given to one of them is
// refused with a type error naming the function ("ROUND works on numbers, but
// column 'amount' holds texts"), where the language would repeat the text or
// hand it back.
struct CatalogueNumbers {
    const char *function;  // the catalogue NAME
    std::vector<bool> numeric;
    bool returns_number;  // a text result is then a text handed back
};

// The same laid over one member's parameters: the declared ones by position
// (after the vectorised forms' engine and row count), and the variadic tail,
// numeric when every catalogue parameter it takes is.
struct NumberParams {
    std::string function;
    std::vector<bool> fixed;
    bool tail = false;
    bool returns_number = false;
};

// Builds the static member `name` of WrangleC2 from its signature text, e.g.
// "(t: str, chars: int = 1) -> str" or "(engine, row_count, *col)".
// Parameters and results annotated "int" or "str" are enforced on each call
// (results only where `check_result`; see ImplEntry for `float_first`); a
// blank (None, NaN, NA, NaT) given to a "str" parameter is the call's result
// (NaN where the result is not a text), so one blank cell never fails the
// other rows, unless `blank_texts_refused`. `numbers` (may be null) marks
// the number parameters. The function object carries __qualname__,
// __module__, __annotations__, __defaults__ and __signature__.
nb::object make_member(const char *name, const char *signature, Impl impl, bool check_result, bool float_first = false,
                       const CatalogueNumbers *numbers = nullptr, bool blank_texts_refused = false,
                       bool whole_exact = false, bool keeps_written = false, bool whole_floats = false,
                       bool whole_kinds = false, bool blank_cells = false);

// ---------------------------------------------------------------- digits of whole numbers

// An Arrow text array of the text dtype `dtype` (pandas' own over Arrow) of
// the digits of n int64 values, missing where `blank` (may be null) is set.
nb::object digits_array(const int64_t *values, const uint8_t *blank, size_t n, nb::handle dtype);

// The digits array of a whole_number_kind column, or an invalid object for any
// other column and where a value is past int64.
nb::object digits_of_whole_kind(nb::handle col, nb::handle dtype);

// Thrown by a body that reads a text as a number itself and found none in it
// (INT's int() of '12.5'): its error, a value error, is the function's own
// answer on every path, which the refusal of texts passes on unchanged.
struct TextNotNumber {
    nb::python_error error;
};

// int() of a text, as INT reads one; TextNotNumber when it spells no integer.
nb::object int_of_text(nb::handle text);

// Whether `v` is a text or a value that is no number (bytes, a list, a dict,
// ...), or a column (Series, array) holding any such value.
bool holds_texts(nb::handle v);

// TypeError "<what> works on numbers, but column 'x' holds texts" (the
// column's label `label`, else its own name), "..., but it was given the
// text '1.50'" or "..., but it was given a value of type list", when `v`
// holds texts or other values that are no numbers; nothing otherwise.
void refuse_texts(const char *what, nb::handle v, nb::handle label = nb::handle());

// ---------------------------------------------------------------- shared helpers

// A module attribute, looked up once. Not a guarded static: its first lookup
// runs Python code, and a static's guard held across it can deadlock with
// the GIL; a repeated lookup by two threads is harmless.
#define CACHED(mod_, name_)                                                      \
    ([]() -> nb::handle {                                                        \
        static PyObject *p_ = nullptr;                                           \
        if (!p_) p_ = nb::object(kit::import(mod_).attr(name_)).release().ptr(); \
        return nb::handle(p_);                                                   \
    }())

// A new reference from the C API, or the pending Python error.
inline nb::object own(PyObject *p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

// The type error of an argument that is not exactly of the `expected` type
// ("int" or "str"), naming the parameter; a number that is not whole given
// for an int is named too, with the function (its catalogue name, where
// given) that takes whole numbers only.
[[noreturn]] void refuse_argument(const char *param, const char *expected, nb::handle value,
                                  const char *function = nullptr);

// Whether `v` is a number that no int stands for: a float (the language's or
// numpy's) or a Decimal with a fraction, or an infinity. A blank (NaN) is not.
bool fractional_number(PyObject *v);

// After a failed C API call: clears the pending error when it is an ordinary
// Exception, raises anything else (KeyboardInterrupt, SystemExit) on.
void drop_exception();

// A float or a numpy floating value holding NaN.
bool is_nan_value(nb::handle v);

// A blank cell: None, a NaN, pandas' NA or NaT.
bool is_blank(nb::handle v);

// The most decimal digits of an exact integer result (the interpreter's own
// default limit for writing an integer as text): longer results cost time and
// memory in proportion, so powers, shifts, factorials and counts past it are
// refused before any work.
constexpr double kMaxResultDigits = 4300;

// ValueError "<name> result too large: it would have more than 4300 digits".
[[noreturn]] void raise_too_large(const char *name);

// log10(|x|) of an integer of any size.
double log10_abs(nb::handle x);

// An integer operand as the language's int (numpy's integer scalars
// included); an invalid object for anything else (floats, booleans kept as
// they are, columns).
nb::object exact_int(nb::handle v);

// n ** p where either is a Decimal, as the language's decimal computes it: a
// whole exponent at least 0 exactly (a result past exact digits refused with
// the package's ValueError), any other to 28 significant digits or the
// operands' own where they have more, whatever context the caller set; an
// invalid object where neither is a Decimal.
nb::object decimal_power(nb::handle n, nb::handle p);

// Column helpers used by the vectorised forms.
nb::object get_pdx(nb::handle engine);
nb::object get_column(nb::handle pdx, nb::handle length, nb::handle dtype, nb::handle value);
// The index a built column of `length` rows carries: the evaluated frame's
// own when one is set and has that length, else 0 .. length - 1.
nb::object index_for(nb::handle pdx, nb::handle length);

// A column of dates or durations (a Series or an array) as the counts of
// nanoseconds its values stand for, whatever unit holds them: `counts` int64,
// `blank` true where a value is blank (its count then means nothing). False
// for any other value. A date the nanosecond range cannot hold raises
// pandas' own overflow error, naming the date.
struct Nanoseconds {
    nb::object counts, blank;
    bool any_blank = false;
};
bool nanosecond_counts(nb::handle col, Nanoseconds &out);

// The array library of a vectorised form that calls one directly: cupy when
// `v` is an object of cudf or cupy and cupy imports, numpy otherwise.
nb::object array_module(nb::handle v);

// Text members that a formula may chain over one column, innermost first:
// TRIM, UPPER, LOWER, PROPER.
enum class TextStep : unsigned char { strip, upper, lower, capitalize };
// The chain's column in one pass over the texts; an invalid object when the
// column is neither one of general objects holding texts and missing values
// nor one of a pandas text dtype.
nb::object text_chain(nb::handle col, const std::vector<TextStep> &steps);

// ROUND(col, places) of a column of objects (a Series or array), |places|
// at most 400: a new array of objects holding, for each Decimal of up to 38
// digits, the Decimal round(v, places) gives (its digits at the exponent
// -places, ties to even), made in place. The rows it leaves (blanks, other
// numbers, NaN, infinities, results past 38 digits, zeros of the minus sign)
// hold None and are listed in `left`, for the caller's own way. An invalid
// object for a column of another dtype.
nb::object round_decimal_cells(nb::handle col, long places, std::vector<size_t> *left);

// ---------------------------------------------------------------- module body

void define_imports(nb::module_ &m);
void define_frame_index(nb::module_ &m);
// _formula_lshift: the shift operator of formulas, bounded in size.
void define_formula_operators(nb::module_ &m);
// _refuse_texts: the refusal of texts where a formula computes with numbers,
// for the formula evaluator.
void define_number_checks(nb::module_ &m);
// _formula_plan, _formula_threads: native plans of whole-column formulas.
void define_formula_plan(nb::module_ &m);
void define_catalogue(nb::module_ &m);

}  // namespace kvt::wrangle2
