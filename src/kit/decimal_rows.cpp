// The rows of a column of Decimals that decide a formula's kind over it
// (decimal_rows.h), found in one pass over its objects and kept in the memo.
#include "kit/decimal_rows.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "kit/cells_memo.h"
#include "kit/decimal_objects.h"

namespace kit {

namespace {

// The first row of each of a few kinds of a value (a type, a blank, the text
// of a Decimal that is not finite); false once there are more kinds than a
// preview's rows should hold.
template <typename Key>
class FirstOfEach {
  public:
    bool add(const Key &key, Py_ssize_t row) {
        for (const auto &seen : seen_)
            if (seen.first == key) return true;
        if (seen_.size() == kKinds) return false;
        seen_.emplace_back(key, row);
        return true;
    }
    void rows(std::vector<Py_ssize_t> &out) const {
        for (const auto &seen : seen_) out.push_back(seen.second);
    }
    bool empty() const { return seen_.empty(); }

  private:
    static constexpr size_t kKinds = 16;
    std::vector<std::pair<Key, Py_ssize_t>> seen_;
};

// The first row where a measure of the values is least and where it is greatest.
struct Span {
    int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
    Py_ssize_t at_low = -1, at_high = -1;
    void add(int64_t v, Py_ssize_t row) {
        if (v < low) low = v, at_low = row;
        if (v > high) high = v, at_high = row;
    }
    void rows(std::vector<Py_ssize_t> &out) const {
        if (at_low >= 0) out.push_back(at_low), out.push_back(at_high);
    }
};

// `held` (where given) takes each object the pass reads; `quiet` becomes
// false where the pass called a method a value's class may have overridden.
bool decimal_rows(const ObjectCells &cells, std::vector<Py_ssize_t> &rows, HeldCells *held,
                  bool *quiet);

}  // namespace

bool decimal_rows_of(nb::handle column, std::vector<Py_ssize_t> &rows) {
    ObjectCells cells;
    if (!object_cells(column, &cells)) return false;
    if (const auto *known = recall_cells(CellsFinding::decimal_rows, cells)) {
        rows.insert(rows.end(), known->begin(), known->end());
        return true;
    }
    std::vector<Py_ssize_t> found;
    HeldCells held;  // (the objects the pass reads, taken as it reads them, for the memo)
    bool quiet = true, keep = cells.n >= kMemoCells;
    if (keep) {  // the column's own cells, not a strided column's copy (which ends with the pass)
        nb::object own = column.attr("to_numpy")();
        keep = PyLong_AsVoidPtr(nb::object(own.attr("__array_interface__")["data"][0]).ptr()) == cells.cells;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (keep) held.reserve(cells.n);
    if (!decimal_rows(cells, found, keep ? &held : nullptr, &quiet)) return false;
    rows.insert(rows.end(), found.begin(), found.end());
    // Kept where reading the column again would cost (many objects: a column
    // of a few values repeated is read in a moment) and no code of the
    // values' own ran in the pass, which could have changed the column.
    if (keep && quiet && held.objects().size() >= cells.n / 4)
        remember_cells(CellsFinding::decimal_rows, cells, held, std::move(found));
    return true;
}

namespace {

bool decimal_rows(const ObjectCells &cells, std::vector<Py_ssize_t> &rows, HeldCells *held,
                  bool *quiet) {
    if (!decimals_read_in_place()) *quiet = false;
    nb::object pd = import("pandas");
    PyObject *na = pd.attr("NA").ptr(), *nat = pd.attr("NaT").ptr();
    auto *decimal = (PyTypeObject *)import("decimal").attr("Decimal").ptr();
    FirstOfEach<PyObject *> blanks;
    FirstOfEach<PyTypeObject *> types;
    FirstOfEach<std::string> specials;
    PyObject *last_special = nullptr;  // a column's NaNs are often one object
    Py_ssize_t whole = -1, places = -1;
    Span digits, exponent, leading, ints;
    bool decimals = false;
    // A value met again adds nothing (only first rows are kept): the objects
    // last met are known by address, so a column of a few values repeated
    // reads each of them about once.
    constexpr int kMetBits = 14;
    std::vector<PyObject *> met(size_t(1) << kMetBits, nullptr);
    constexpr size_t kAhead = 16;  // objects lie apart in memory: the next ones are fetched while this one is read
    for (size_t i = 0; i < cells.n; ++i) {
        PyObject *o = cells.cells[i];
        PyObject *&slot = met[((uint64_t)(uintptr_t)o * 0x9E3779B97F4A7C15ULL) >> (64 - kMetBits)];
        if (slot == o) continue;
        slot = o;
        if (held) held->hold(o);  // (an object's first meeting is a miss: each is taken once at least)
        if (i + kAhead < cells.n) __builtin_prefetch(cells.cells[i + kAhead]);
        auto row = (Py_ssize_t)i;
        if (PyLong_CheckExact(o)) {  // an int beside Decimals: past 2**53 either way it is held exactly
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow || !types.add(&PyLong_Type, row)) return false;  // (past int64, its digits may tell)
            ints.add(v, row);
            continue;
        }
        if (!PyObject_TypeCheck(o, decimal)) {
            bool blank = o == Py_None || o == na || o == nat ||
                         (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
            if (!blank || !blanks.add(PyFloat_CheckExact(o) ? (PyObject *)&PyFloat_Type : o, row)) return false;
            continue;
        }
        if (!types.add(Py_TYPE(o), row)) return false;
        decimals = true;
        int64_t e;
        if (!decimal_exponent(o, &e)) {
            if (o == last_special) continue;
            last_special = o;
            if (Py_TYPE(o) != decimal) *quiet = false;  // (a subclass's own text)
            if (!specials.add(nb::cast<std::string>(nb::str(nb::handle(o))), row)) return false;
            continue;
        }
        auto d = (int64_t)decimal_digits(nb::handle(o));
        Py_ssize_t &first = e < 0 ? places : whole;
        if (first < 0) first = row;
        digits.add(d, row);
        exponent.add(e, row);
        leading.add(e + d - 1, row);
    }
    if (!decimals) return false;
    blanks.rows(rows);
    types.rows(rows);
    specials.rows(rows);
    for (Py_ssize_t at : {whole, places})
        if (at >= 0) rows.push_back(at);
    for (const Span *s : {&digits, &exponent, &leading, &ints}) s->rows(rows);
    return true;
}

}  // namespace

void note_decimal_rows(nb::handle made) {
    nb::object pd = import("pandas");
    std::vector<Py_ssize_t> rows;
    if (is_instance(made, pd.attr("Series"))) {
        if ((size_t)nb::len(made) >= kMemoCells) decimal_rows_of(made, rows);
        return;
    }
    if (!is_instance(made, pd.attr("DataFrame")) || (size_t)nb::len(made) < kMemoCells) return;
    for (nb::handle item : made.attr("items")()) {  // (a column of another kind has no object cells)
        rows.clear();
        decimal_rows_of(item[1], rows);
    }
}

}  // namespace kit
