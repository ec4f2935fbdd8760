// Samples of a Dask column's values for the partitions of a formula. The
// pandas route reads a column of objects by what the whole column holds
// (Decimals with places, whole Decimals, ints past float64 or int64, floats,
// texts, truth values), an Arrow decimal column as Decimals where it holds
// one, and a column of integers by whether one is past 2**53 (or int64); a
// partition holds only some of them, all blanks at worst. The samples
// are the first value of each such class in the whole column, computed once
// as a reduction beside the partitions: a partition evaluated with them as
// extra rows reads its column as the whole frame does. Runs on Dask's
// workers with the GIL held.
#include "native/wrangle/wrangle.h"

#include "kit/arrow_decimals.h"
#include "kit/columns.h"
#include "kit/exact.h"

#include <array>
#include <cmath>
#include <cstring>

namespace kvt::wrangle {

namespace {

// The classes of a column's values its reading depends on.
enum Sample : int {
    kFloat,
    kInt,
    kIntPastFloat,
    kIntPastInt64,
    kDecimalPlaces,
    kDecimalWhole,
    kDecimalWholePastFloat,
    kDecimalSpecial,  // not finite, or too far from the units to read as an int
    kTruth,
    kNumpyTruth,
    kNumpyNumber,
    kNumpyNumberPastFloat,
    kOther,
    kSampleClasses,
};

constexpr int kBlank = -1;

// Digits a whole Decimal may have to be held by float64 without a closer look.
constexpr long kFloatDigits = 15;

PyObject *decimal_type() {
    static PyObject *type = nullptr;
    if (!type) type = nb::object(kit::import("decimal").attr("Decimal")).release().ptr();
    return type;
}

int decimal_class(PyObject *v) {
    if (kit::decimal_has_places(nb::handle(v))) return kDecimalPlaces;
    nb::handle d(v);
    if (!kit::truthy(d.attr("is_finite")())) return kDecimalSpecial;
    // no places: its first digit lies at or past the units
    long first = PyLong_AsLong(nb::object(d.attr("adjusted")()).ptr());
    if (first < kFloatDigits) return kDecimalWhole;
    if (!kit::decimal_held(d)) return kDecimalSpecial;
    return kit::float_holds(d) ? kDecimalWhole : kDecimalWholePastFloat;
}

int numpy_class(PyObject *v) {
    nb::object np = kit::import("numpy");
    if (PyObject_IsInstance(v, nb::object(np.attr("bool_")).ptr()) == 1) return kNumpyTruth;
    if (PyObject_IsInstance(v, nb::object(np.attr("floating")).ptr()) == 1) {
        double f = PyFloat_AsDouble(v);
        if (f == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return std::isnan(f) ? kBlank : kNumpyNumber;
    }
    if (PyObject_IsInstance(v, nb::object(np.attr("integer")).ptr()) == 1)
        return kit::float_holds(kit::plain_value(nb::handle(v))) ? kNumpyNumber : kNumpyNumberPastFloat;
    return kOther;
}

int sample_class(PyObject *v) {
    if (v == Py_None) return kBlank;
    if (PyFloat_CheckExact(v)) return std::isnan(PyFloat_AS_DOUBLE(v)) ? kBlank : kFloat;
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        constexpr long long kExact = 1LL << 53;
        return overflow ? kIntPastInt64 : (x < -kExact || x > kExact) ? kIntPastFloat : kInt;
    }
    if (Py_IS_TYPE(v, (PyTypeObject *)decimal_type())) return decimal_class(v);
    if (PyBool_Check(v)) return kTruth;
    if (PyUnicode_Check(v)) return kOther;
    if (std::strncmp(Py_TYPE(v)->tp_name, "numpy.", 6) == 0) return numpy_class(v);
    nb::object pd = kit::import("pandas");
    if (v == nb::getattr(pd, KIT_NAME("NA")).ptr() || v == nb::getattr(pd, KIT_NAME("NaT")).ptr()) return kBlank;
    return kOther;
}

// Whether a column of the dtype holds whole numbers only (numpy's, pandas'
// nullable or Arrow integers): its reading depends on whether one is past
// 2**53 or int64, which its least and greatest values tell.
bool integer_kind(nb::handle dtype) {
    nb::object kind = nb::getattr(dtype, "kind", nb::none());
    if (!kit::text_is(kind, "i") && !kit::text_is(kind, "u")) return false;
    return !kit::is_instance(dtype, kit::import("pandas").attr("CategoricalDtype"));
}

// The least and greatest values of a column of integers, as the language's
// ints (none where it holds only blanks).
std::array<nb::object, 2> int_extremes(nb::handle values) {
    nb::object held = values.attr("dropna")();
    if (nb::len(held) == 0) return {};
    return {nb::steal(PyNumber_Long(nb::object(held.attr("min")()).ptr())),
            nb::steal(PyNumber_Long(nb::object(held.attr("max")()).ptr()))};
}

// The first value of each class among `cells`, into `first`.
void pick(const kit::ObjectCells &cells, std::array<PyObject *, kSampleClasses> &first, int &found) {
    for (size_t i = 0; i < cells.n && found < kSampleClasses; ++i) {
        int c = sample_class(cells.cells[i]);
        if (c == kBlank || first[c]) continue;
        first[c] = cells.cells[i];
        ++found;
    }
}

// A column's samples, as one partition's (a column) or the whole column's
// from those of its partitions (`merge`: a Series of their tuples), one a
// class in the order of the classes.
struct ColumnSamples {
    bool merge;

    explicit ColumnSamples(bool merge_) : merge(merge_) {}

    nb::tuple operator()(nb::handle values) const {
        std::array<PyObject *, kSampleClasses> first{};
        int found = 0;
        nb::list keep;  // what holds the cells picked until the tuple holds them
        if (merge) {
            kit::ObjectCells parts;
            kit::any_cells(values, &parts);
            for (size_t i = 0; i < parts.n; ++i) {
                kit::ObjectCells cells;
                kit::any_cells(nb::handle(parts.cells[i]), &cells);
                pick(cells, first, found);
                keep.append(cells.keep);
            }
        } else if (integer_kind(nb::getattr(values, KIT_NAME("dtype")))) {
            // the extremes tell the classes that decide its reading
            nb::list out;
            for (nb::object &v : int_extremes(values))
                if (v.is_valid() && sample_class(v.ptr()) != kInt) out.append(v);
            return nb::tuple(out);
        } else if (kit::arrow_decimal_dtype(nb::getattr(values, KIT_NAME("dtype")))) {
            // the kind tells the rest: one value is enough
            nb::object held = values.attr("dropna")();
            if (nb::len(held) == 0) return nb::tuple();
            return nb::make_tuple(nb::getattr(held, KIT_NAME("iloc"))[0]);
        } else {
            kit::ObjectCells cells;
            kit::any_cells(values, &cells);
            pick(cells, first, found);
            keep.append(cells.keep);
        }
        nb::list out;
        for (PyObject *v : first)
            if (v) out.append(nb::handle(v));
        return nb::tuple(out);
    }
};

}  // namespace

nb::tuple missing_samples(nb::handle column, nb::handle samples) {
    nb::tuple all(samples);
    if (nb::len(all) == 0) return all;
    if (kit::arrow_decimal_dtype(nb::getattr(column, KIT_NAME("dtype"))))
        return kit::truthy(column.attr("notna")().attr("any")()) ? nb::tuple() : all;
    // the classes of the samples, looked for among the column's cells no further than all are found
    std::array<bool, kSampleClasses> wanted{}, held{};
    int left = 0;
    for (nb::handle v : all) {
        int c = sample_class(v.ptr());
        if (c != kBlank && !wanted[c]) wanted[c] = true, ++left;
    }
    if (integer_kind(nb::getattr(column, KIT_NAME("dtype")))) {
        for (nb::object &v : int_extremes(column))
            if (v.is_valid()) held[sample_class(v.ptr())] = true;
    } else {
        kit::ObjectCells cells;
        kit::any_cells(column, &cells);
        for (size_t i = 0; i < cells.n && left > 0; ++i) {
            int c = sample_class(cells.cells[i]);
            if (c != kBlank && wanted[c] && !held[c]) held[c] = true, --left;
        }
    }
    nb::list out;
    for (nb::handle v : all) {
        int c = sample_class(v.ptr());
        if (c != kBlank && !held[c]) out.append(v);
    }
    return nb::tuple(out);
}

bool sampled_kind(nb::handle dtype) {
    if (integer_kind(dtype)) return true;
    if (kit::text_is(nb::getattr(dtype, "kind", nb::none()), "O") &&
        kit::is_instance(dtype, kit::import("numpy").attr("dtype")))
        return true;
    return kit::arrow_decimal_dtype(dtype);
}

nb::object lazy_samples(nb::handle column) {
    nb::object chunk = nb::cast(ColumnSamples(false), nb::rv_policy::move);
    nb::object merge = nb::cast(ColumnSamples(true), nb::rv_policy::move);
    return column.attr("reduction")(chunk, "aggregate"_a = merge, "meta"_a = nb::handle((PyObject *)&PyBaseObject_Type));
}

void define_column_samples(nb::module_ &m) {
    nb::class_<ColumnSamples>(m, "_ColumnSamples")
        .def(nb::init<bool>(), "merge"_a)
        .def("__call__", &ColumnSamples::operator(), "values"_a.none())
        .def("__dask_tokenize__",
             [](const ColumnSamples &s) { return nb::make_tuple("kvt-column-samples", nb::bool_(s.merge)); })
        .def("__reduce__", [](nb::handle self) {
            return nb::make_tuple(self.type(), nb::make_tuple(nb::bool_(nb::cast<const ColumnSamples &>(self).merge)));
        });
}

}  // namespace kvt::wrangle
