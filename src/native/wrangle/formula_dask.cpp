// Formulas over Dask frames: each partition evaluated as the pandas route
// evaluates a frame, read as part of the whole frame's columns.
#include "native/wrangle/formula_internal.h"

#include "kit/columns.h"
#include "kit/exact.h"
#include "kit/values.h"

namespace kvt::wrangle {

namespace {

// A formula over one partition of a Dask frame. Every partition is a pandas
// frame and is evaluated as the pandas route evaluates a frame, whole columns
// with its own row count and index, a row formula row by row with each cell
// read as the pandas route reads it (blanks of every kind as its blanks); the
// formula's functions are element-wise, so the partitions' columns together
// are the frame's. A column may be read by whether it holds a blank: whole
// numbers of objects, nullable or Arrow kinds as the language's ints without
// one and as floats beside one, Decimals as Decimals without one and as
// floats where a function's loop stops at it; GCD and LCM read whole floats
// as the ints they stand for beside a blank, and as decimals (which they
// refuse) without one. Where the whole column holds a blank and the partition
// none, the partition is evaluated with one blank row more, which its column
// then drops. A column of objects (or Arrow decimals) is read by what it
// holds, too: Decimals with places, whole ones, ints past float64, texts; the
// partition is evaluated with a row more for each such sample of the whole
// column (lazy_samples), so that a partition of blanks beside Decimals in
// others reads them as the column of Decimals it is part of. Dask hashes the
// function and ships it to its workers: it carries its formula and those
// columns as its token and pickles as them.
struct PartitionFormula {
    nb::object formula, blank_read, sampled;

    PartitionFormula(nb::handle formula_, nb::handle blank_read_, nb::handle sampled_)
        : formula(nb::borrow(formula_)), blank_read(nb::tuple(blank_read_)), sampled(nb::tuple(sampled_)) {}

    // `stand_ins`: for each column of `blank_read`, whether the whole frame's
    // holds a blank; then for each of `sampled`, the whole column's samples
    nb::object operator()(nb::handle part, nb::args stand_ins) const {
        kit::DecimalScope decimals(kit::decimal_context(kit::kDefaultDecimalDigits));  // not the worker thread's own
        nb::object pd = kit::import("pandas");
        nb::object index = nb::getattr(part, KIT_NAME("index"));
        nb::object frame = extended_frame(part, stand_ins);
        bool extended = !frame.is(part);
        Engine eng = engine_of(frame);
        Prepared p = prepare(formula, eng, frame);
        require_columns(frame, p.read);
        const char *path = "";
        nb::object value = evaluate_pandas_or_columns(frame, p, eng, &path);
        if (!value.is_valid()) raise_attribute("Wrong engine ", eng.member);
        // a single value, an array (one column of one) or another index's
        // column: the partition's column, as the frame's assignment makes it
        if (!kit::is_instance(value, pd.attr("Series"))) {
            nb::object shape = nb::getattr(value, "shape", nb::none());
            if (!shape.is_none() && nb::len(shape) == 2 && py_eq(shape[1], nb::int_(1)))
                value = value.attr("reshape")(-1);
            value = pd.attr("Series")(value, "index"_a = nb::getattr(frame, KIT_NAME("index")));
        }
        if (extended) {
            nb::object rows = nb::slice(nb::int_(0), nb::int_((Py_ssize_t)nb::len(part)), nb::none());
            value = nb::getattr(value, KIT_NAME("iloc"))[rows];
        }
        if (!nb::getattr(value, KIT_NAME("index")).is(index)) value = value.attr("set_axis")(index);
        return value;
    }

    // The partition with rows after its own: a blank one where a column of
    // `blank_read` holds a blank in the whole frame and none here, and one
    // for each sample of a column of `sampled` of a class it holds none of,
    // each the partition's last row with that column's cell replaced; else
    // the partition itself.
    nb::object extended_frame(nb::handle part, const nb::args &stand_ins) const {
        size_t n = nb::len(blank_read), m = nb::len(sampled);
        if (nb::len(nb::handle(stand_ins)) != n + m || nb::len(part) == 0) return nb::borrow(part);
        nb::object last = nb::getattr(part, KIT_NAME("iloc"))[nb::slice(nb::int_(-1), nb::none(), nb::none())];
        nb::object columns = nb::getattr(part, KIT_NAME("columns"));
        nb::list parts;
        parts.append(part);
        nb::object row;
        for (size_t i = 0; i < n; ++i) {
            if (!kit::truthy(stand_ins[i])) continue;
            nb::object label = blank_read[i];
            nb::object col = frame_column(part, label);
            Py_ssize_t at = column_position(columns, label);
            if (!col.is_valid() || at < 0 || kit::truthy(col.attr("isna")().attr("any")())) continue;
            if (!row.is_valid()) row = last.attr("copy")();
            // the column's own blank (NaN, NA, NaT), its kind kept: pandas' own
            // kinds take it by a take's fill (no blank is set into an Arrow
            // dictionary of decimals or dates), numpy's by an assignment
            if (kit::is_instance(nb::getattr(col, KIT_NAME("dtype")), kit::import("numpy").attr("dtype")))
                nb::getattr(row, KIT_NAME("iloc"))[nb::make_tuple(0, at)] = nb::none();
            else
                row.attr("isetitem")(at, col.attr("array").attr("take")(nb::make_tuple(-1), "allow_fill"_a = true));
        }
        if (row.is_valid()) parts.append(row);
        for (size_t i = 0; i < m; ++i) {
            Py_ssize_t at = column_position(columns, sampled[i]);
            if (at < 0) continue;
            nb::object col = frame_column(part, sampled[i]);
            for (nb::handle sample : missing_samples(col, stand_ins[n + i])) {
                nb::object one = last.attr("copy")();
                nb::getattr(one, KIT_NAME("iloc"))[nb::make_tuple(0, at)] = sample;
                parts.append(one);
            }
        }
        if (nb::len(parts) == 1) return nb::borrow(part);
        return kit::import("pandas").attr("concat")(parts);
    }
};

// The columns a formula reads that the pandas route reads by whether they
// hold a blank anywhere: those of objects and of pandas' own kinds (nullable,
// Arrow, category), and those of floats (read as float64) read by GCD or LCM.
// numpy's other kinds read alike either way.
nb::list blank_read_columns(nb::handle df, const Prepared &p) {
    nb::list out;
    bool whole_floats = false;
    for (const char *member : {"kvt_gcd_fast(", "kvt_lcm_fast("})
        whole_floats |= text_find(p.expression, nb::str(member), 0) >= 0;
    nb::object meta = nb::getattr(df, "_meta"), np_dtype = kit::import("numpy").attr("dtype");
    for (nb::handle label : p.read) {
        nb::object col = frame_column(meta, label);
        if (!col.is_valid() || PySequence_Contains(out.ptr(), label.ptr()) == 1) continue;
        nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
        nb::object kind = nb::getattr(dtype, "kind", nb::none());
        if (!kit::is_instance(dtype, np_dtype) || kit::text_is(kind, "O") || (whole_floats && kit::text_is(kind, "f")))
            out.append(label);
    }
    return out;
}

// The columns a formula reads that the pandas route reads by what they hold
// (sampled_kind), each once.
nb::list sampled_columns(nb::handle df, const Prepared &p) {
    nb::list out;
    nb::object meta = nb::getattr(df, "_meta");
    for (nb::handle label : p.read) {
        nb::object col = frame_column(meta, label);
        if (col.is_valid() && PySequence_Contains(out.ptr(), label.ptr()) != 1 &&
            sampled_kind(nb::getattr(col, KIT_NAME("dtype"))))
            out.append(label);
    }
    return out;
}

// Whether the formula reads a column of objects of the Dask frame, whose
// stand-in rows are placeholders that tell nothing of its values (whole
// numbers or texts).
bool reads_dask_objects(nb::handle df, const Prepared &p) {
    nb::object meta = nb::getattr(df, "_meta");
    for (nb::handle label : p.read) {
        nb::object col = frame_column(meta, label);
        if (col.is_valid() && kit::text_is(nb::getattr(nb::getattr(col, KIT_NAME("dtype")), "kind", nb::none()), "O"))
            return true;
    }
    return false;
}

}  // namespace

// The formula's lazy column over a Dask frame, its kind that of the formula
// over the frame's empty pandas form, or else over its stand-in rows; a row
// formula's kind is the return type the step names, where it names one. Where
// both fail alike, the failure is one of the columns' kinds (texts where
// numbers are wanted) and fails the step now, as on pandas, unless a column
// of objects is read: its stand-ins are no values of it, so its partitions
// answer (their failure, where they hold texts, that of pandas), and the
// column's kind is objects. A failure that depends on the values comes from
// the partitions that hold them, when they are computed.
nb::object dask_column(nb::handle df, const Prepared &p, nb::handle formula, nb::handle new_column,
                       nb::handle return_type) {
    nb::list blank_read = blank_read_columns(df, p), sampled = sampled_columns(df, p);
    nb::object fn = nb::cast(PartitionFormula(formula, blank_read, sampled), nb::rv_policy::move);
    // the stand-in rows are read as beside a blank, the kind the column has where it holds one
    nb::list stand_in;
    stand_in.append(nb::none());
    for (size_t i = 0; i < nb::len(blank_read); ++i) stand_in.append(nb::bool_(true));
    for (size_t i = 0; i < nb::len(sampled); ++i) stand_in.append(nb::tuple());
    nb::object meta, first_failure;
    for (const char *form : {"_meta", "_meta_nonempty"}) {
        try {
            stand_in[0] = nb::getattr(df, form);
            meta = fn(*nb::tuple(stand_in));
            break;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object failure = nb::borrow(e.value());
            if (first_failure.is_valid() && failure.type().is(first_failure.type()) &&
                py_eq(kit::str(failure), kit::str(first_failure)) && !reads_dask_objects(df, p))
                throw;
            first_failure = failure;
        }
    }
    nb::object pd = kit::import("pandas");
    nb::object empty = nb::slice(nb::int_(0), nb::int_(0), nb::none());
    if (!p.fast && !py_eq(return_type, KIT_NAME("")))
        meta = pd.attr("Series")("dtype"_a = return_type, "name"_a = new_column);
    else if (meta.is_valid())
        meta = nb::getattr(meta.attr("rename")(new_column), KIT_NAME("iloc"))[empty];
    else
        meta = pd.attr("Series")("dtype"_a = "object", "name"_a = new_column);
    // whether each whole column holds a blank: lazy, known to the partitions when computed
    nb::list args;
    args.append(fn);
    for (nb::handle label : blank_read) args.append(df[label].attr("isna")().attr("any")());
    for (nb::handle label : sampled) args.append(lazy_samples(df[label]));
    return df.attr("map_partitions")(*nb::tuple(args), "meta"_a = meta);
}

void define_partition_formula(nb::module_ &m) {
    nb::class_<PartitionFormula>(m, "_PartitionFormula")
        .def(nb::init<nb::handle, nb::handle, nb::handle>(), "formula"_a.none(), "blank_read"_a = nb::tuple(),
             "sampled"_a = nb::tuple())
        .def("__call__", &PartitionFormula::operator(), "part"_a.none(), "stand_ins"_a)
        .def("__dask_tokenize__",
             [](const PartitionFormula &f) {
                 return nb::make_tuple("kvt-partition-formula", f.formula, f.blank_read, f.sampled);
             })
        .def("__reduce__", [](nb::handle self) {
            const auto &f = nb::cast<const PartitionFormula &>(self);
            return nb::make_tuple(self.type(), nb::make_tuple(f.formula, f.blank_read, f.sampled));
        });
}

}  // namespace kvt::wrangle
