// Steps on a Dask frame that give the pandas route's answer. A step whose
// answer a partition cannot tell alone (a column's kind, a statistic of it, a
// group's rows) reads the columns it needs into one pandas frame, runs the
// pandas route on them, and puts the changed columns back into the frame's
// own partitions (on a cluster all on a worker, so that no row passes
// through the client); the frame is computed once and kept first (kit::kept), so
// that neither this nor a later step reads the source again. A filter keeps
// rows of each partition by the pandas route over that partition alone; a
// join, SQL and a summary read the columns they need whole.
//
// Every result declares the kinds its partitions compute: they are the pandas
// route's own.
#include "native/wrangle/wrangle.h"

#include "kit/exact.h"
#include "kit/frames.h"

#include <algorithm>
#include <vector>

namespace kvt::wrangle {

namespace {

// Dask must keep the kinds the pandas route gives (its conversion of
// object columns to Arrow strings would declare texts in another kind).
struct NoStringConversion {
    nb::object scope;
    NoStringConversion() {
        nb::dict options;
        options["dataframe.convert-string"] = false;
        scope = kit::import("dask").attr("config").attr("set")(options);
        scope.attr("__enter__")();
    }
    ~NoStringConversion() { kit::call_quietly(scope, "__exit__", {nb::none(), nb::none(), nb::none()}); }
    NoStringConversion(const NoStringConversion &) = delete;
    NoStringConversion &operator=(const NoStringConversion &) = delete;
};

// How many given values the last type change of a Dask frame left blank, by
// the name of each changed column of its result (the count of the run's note).
nb::handle g_lost_told;

// A key name no other task has.
nb::object fresh_key(const char *prefix) {
    return nb::str("kvt-{}-{}").format(prefix, kit::import("uuid").attr("uuid4")().attr("hex"));
}

// The columns `labels` of a Dask frame, its partitions computed in one pass,
// as one pandas frame on the frame's own index; `lengths` gets each
// partition's length.
nb::object gathered(nb::handle frame, nb::handle labels, std::vector<size_t> *lengths) {
    nb::object parts = frame[labels].attr("to_delayed")();
    // On a cluster the pieces come straight from the workers that hold them:
    // by default a client outside the cluster has them pass through the
    // scheduler.
    nb::object client = kit::dask_client();
    nb::object pieces = client.is_none() ? kit::import("dask").attr("compute")(*parts)
                                         : client.attr("gather")(client.attr("compute")(parts), "direct"_a = true);
    lengths->clear();
    for (nb::handle piece : pieces) lengths->push_back(nb::len(piece));
    if (lengths->empty()) return frame.attr("_meta")[labels];
    return kit::import("pandas").attr("concat")(nb::list(pieces));
}

// The frame with the columns of `pieces` (one per partition: a pandas frame
// of its rows, or a future of one on a worker) in place of its own or after
// them, and without those of `read` they lack, partition by partition;
// `empty` is a piece without rows.
nb::object with_pieces(nb::handle frame, nb::handle pieces, nb::handle empty, nb::handle read) {
    NoStringConversion keep_kinds;
    nb::object delayed = kit::import("dask").attr("delayed");
    nb::object put = partition_function("with_columns");
    nb::object base = fresh_key("changed");
    nb::list outputs;
    size_t i = 0;
    for (nb::handle part : frame.attr("to_delayed")()) {
        outputs.append(delayed(put)(part, pieces[nb::int_(i)], read, "dask_key_name"_a = nb::make_tuple(base, nb::int_(i))));
        ++i;
    }
    nb::object meta = put(frame.attr("_meta"), empty, read);
    nb::object out = kit::import("dask.dataframe")
                         .attr("from_delayed")(outputs, "meta"_a = meta, "divisions"_a = frame.attr("divisions"),
                                               "verify_meta"_a = false);
    return kit::kept(out);
}

// `changed` (a pandas frame of the frame's rows in the partitions' order) cut
// into the partitions' lengths.
nb::list cut(nb::handle changed, const std::vector<size_t> &lengths) {
    nb::list pieces;
    size_t at = 0;
    for (size_t n : lengths) {
        pieces.append(changed.attr("iloc")[nb::slice(nb::int_(at), nb::int_(at + n), nb::none())]);
        at += n;
    }
    return pieces;
}

// The changed columns without their rows: the kinds the partitions declare.
nb::object no_rows(nb::handle changed) {
    return changed.attr("iloc")[nb::slice(nb::int_(0), nb::int_(0), nb::none())];
}

// A step's summary (a pandas frame) as a Dask frame of at most the
// partitions of `frame`, one per row at most.
nb::object summary_frame(nb::handle summary, nb::handle frame) {
    NoStringConversion keep_kinds;
    size_t rows = nb::len(summary), parts = nb::cast<size_t>(frame.attr("npartitions"));
    size_t n = std::max<size_t>(1, std::min(rows, parts));
    return kit::import("dask.dataframe").attr("from_pandas")(summary, "npartitions"_a = n);
}

}  // namespace

// ---------------------------------------------------------------- functions of partitions

// (part, changed, read): the partition with the columns of `changed` (its
// rows) in place of its own or after them, without those of `read` that
// `changed` lacks.
nb::object with_columns(const nb::args &args) {
    nb::handle part = args[0], changed = args[1], read = args[2];
    nb::object columns = changed.attr("columns");
    nb::list gone;
    for (nb::handle label : read)
        if (!kit::contains(columns, label)) gone.append(label);
    nb::object out = nb::len(gone) ? part.attr("drop")("columns"_a = gone) : part.attr("copy")("deep"_a = false);
    nb::object index = part.attr("index");
    for (nb::handle label : columns) {
        nb::object column = changed[label];
        out[label] = column.attr("set_axis")(index);
    }
    return out;
}

// (step, handler, part, ...): the pandas route's `handler` over the
// partitions' rows in their order, in the step's own decimal context (a
// worker thread's is not the client's).
nb::object summary_of(const nb::args &args) {
    kit::DecimalScope decimals(kit::decimal_context(kit::kDefaultDecimalDigits));
    nb::list parts;
    for (size_t i = 2; i < nb::len(nb::handle(args)); ++i) parts.append(args[i]);
    nb::object whole = kit::import("pandas").attr("concat")(parts);
    return wrangle_cls().attr(nb::str(args[1]).c_str())(whole, args[0]);
}

// (before, after): how many values given in a column's partition its type
// change left blank.
nb::object values_left_blank(const nb::args &args) { return nb::int_(kit::values_left_blank(args[0], args[1])); }

// (part, step): the rows of the partition the step's filter keeps, by the pandas route.
nb::object filter_rows(const nb::args &args) { return wrangle_cls().attr("_step_run_filter")(args[0], args[1]); }

// (part, step): the partition joined as the step joins it, by the pandas route.
nb::object join_rows(const nb::args &args) { return wrangle_cls().attr("_step_join")(args[0], args[1]); }

// (part): the kinds of the partition's columns, None for a column of blanks
// only (which holds no value to tell a kind by), and beside them the kinds of
// those columns of blanks only.
nb::object kinds_of(const nb::args &args) {
    nb::handle part = args[0];
    nb::list kinds = nb::list(part.attr("dtypes").attr("tolist")());
    nb::list held = nb::list(part.attr("notna")().attr("any")().attr("tolist")());
    nb::list blanks;  // the kinds of the columns of blanks only (of rows that are there)
    bool rows = nb::len(part) > 0;
    for (size_t i = 0; i < nb::len(kinds); ++i) {
        bool none_held = !kit::truthy(held[i]);
        blanks.append(none_held && rows ? nb::object(kinds[i]) : nb::none());
        if (none_held) kinds[i] = nb::none();
    }
    return nb::make_tuple(kinds, blanks);
}

// ---------------------------------------------------------------- the steps

bool is_dask_frame(nb::handle df) { return engine_of(df).kind == Eng::DASK; }

// Whether the pandas route left column `label` of `whole` as it was in
// `done`: the same numpy kind and the same bits, judged where that is a
// cheap comparison of plain arrays (numbers, truth values, dates); a column
// of texts or objects counts as changed.
bool left_as_it_was(nb::handle before, nb::handle done, nb::handle label) {
    nb::object after = done[label];
    nb::object kind = nb::getattr(before.attr("dtype"), KIT_NAME("kind"), nb::none());
    if (!PyUnicode_Check(kind.ptr()) || !kit::truthy(before.attr("dtype").attr("__eq__")(after.attr("dtype"))))
        return false;
    bool plain = false;
    for (const char *k : {"i", "u", "f", "b", "M", "m"}) plain = plain || kit::text_is(kind, k);
    nb::object np = kit::import("numpy");
    if (!plain || !kit::is_instance(before.attr("dtype"), np.attr("dtype"))) return false;
    // the very bits: -0.0 is not 0.0 here
    auto bits = [&](nb::handle column) {
        return np.attr("ascontiguousarray")(column.attr("to_numpy")()).attr("view")("u1");
    };
    try {
        return kit::truthy(np.attr("array_equal")(bits(before), bits(after)));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // values numpy holds as objects after all: taken as changed
    }
}

namespace {

// What the pandas route's `handler` changed of the columns `labels` of
// `whole` (the frame's rows): the columns to put back, unset where it changed
// none, and the labels of `labels` they replace or drop.
struct Changes {
    nb::object changed, read;
    nb::dict lost;  // for a type change: how many given values each changed column left blank
};

bool is_type_change(nb::handle handler) { return kit::text_is(handler, "_step_change_column_type"); }

Changes changes_of(nb::handle whole, nb::handle step, nb::handle labels, nb::handle handler) {
    // the columns as they were: several steps change their frame in place
    bool unique = kit::truthy(whole.attr("columns").attr("is_unique"));
    Py_ssize_t rows = nb::len(whole);
    nb::object index = whole.attr("index");
    nb::dict before;
    if (unique)
        for (nb::handle label : labels) before[label] = whole[label];
    nb::object done = nb::getattr(wrangle_cls(), handler)(whole, step);
    // The columns the step left as they were stay in the partitions: only
    // the others travel back to the workers (a number column changed to
    // Decimal, say, is the same column).
    nb::list changed_labels, same;
    bool comparable = unique && nb::len(done) == rows && kit::truthy(done.attr("columns").attr("is_unique")) &&
                      kit::truthy(done.attr("index").attr("equals")(index));
    for (nb::handle label : labels) {
        if (comparable && kit::contains(done.attr("columns"), label) && left_as_it_was(before[label], done, label))
            same.append(label);
        else
            changed_labels.append(label);
    }
    // the count of the values a type change left blank, made here on the
    // whole column rather than by another pass over its partitions
    nb::dict lost;
    if (unique && nb::len(done) == rows && is_type_change(handler))
        for (nb::handle label : changed_labels)
            if (kit::contains(done.attr("columns"), label))
                lost[label] = nb::int_(kit::values_left_blank(before[label], done[label]));
    if (!nb::len(same)) return {done, nb::borrow(labels), lost};
    nb::object rest = done.attr("drop")("columns"_a = same);
    if (!nb::len(nb::object(rest.attr("columns"))) && !nb::len(changed_labels))
        return {nb::object(), changed_labels, lost};
    return {rest, changed_labels, lost};
}

// The counts `lost` (by label) told for the columns of `out`, a step's result.
void tell_lost(nb::handle out, nb::handle lost) {
    if (!g_lost_told.is_valid()) return;
    g_lost_told.attr("clear")();
    for (auto [label, n] : nb::borrow<nb::dict>(lost)) g_lost_told[out[label].attr("_name")] = n;
}

}  // namespace

namespace {

// The address of the worker this task runs on, None outside a worker.
nb::object worker_address() {
    nb::object distributed = kit::distributed_module();
    if (!distributed.is_valid()) return nb::none();
    try {
        return distributed.attr("get_worker")().attr("address");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;  // "No worker found": run by the client itself
    }
    return nb::none();
}

}  // namespace

// (step, handler, labels, part, ...): a tuple of what `changes_of` tells of
// the partitions' rows in their order, (the changed columns without rows or
// None, the labels they replace, the date notes the step left, the counts of
// values a type change left blank, the address of the worker it ran on or
// None), then the changed columns cut into the partitions' lengths.
nb::object changed_pieces(const nb::args &args) {
    kit::DecimalScope decimals(kit::decimal_context(kit::kDefaultDecimalDigits));  // the step's own, as on the client
    nb::list parts;
    std::vector<size_t> lengths;
    for (size_t i = 3; i < nb::len(nb::handle(args)); ++i) {
        parts.append(args[i]);
        lengths.push_back(nb::len(nb::handle(args[i])));
    }
    // the notes this step leaves, not those an earlier step in this thread left unasked
    last_date_order();
    last_dates_utc();
    Changes c = changes_of(kit::import("pandas").attr("concat")(parts), args[0], args[2], args[1]);
    nb::object order = nb::str(last_date_order());
    nb::object utc = nb::bool_(last_dates_utc());
    nb::list out;
    out.append(nb::make_tuple(c.changed.is_valid() ? no_rows(c.changed) : nb::none(), c.read, order, utc, c.lost,
                              worker_address()));
    if (c.changed.is_valid()) out.extend(cut(c.changed, lengths));
    return nb::tuple(out);
}

nb::object dask_by_columns(nb::handle df, nb::handle step, nb::handle labels, const char *handler) {
    nb::object frame = kit::kept(df);
    nb::object client = kit::dask_client();
    if (client.is_none()) {
        std::vector<size_t> lengths;
        nb::object whole = gathered(frame, labels, &lengths);
        Changes c = changes_of(whole, step, labels, nb::str(handler));
        if (!c.changed.is_valid()) return frame;
        nb::object out = with_pieces(frame, cut(c.changed, lengths), no_rows(c.changed), c.read);
        tell_lost(out, c.lost);
        return out;
    }
    // On a cluster one worker gathers the columns from the others and runs
    // the step; the changed columns go from it to the partitions' workers, and
    // no row passes through the client.
    nb::list args;
    args.append(step);
    args.append(nb::str(handler));
    args.append(labels);
    for (nb::handle part : frame[labels].attr("to_delayed")()) args.append(part);
    nb::object task = kit::import("dask").attr("delayed")(partition_function("changed_pieces"), "pure"_a = true)(
        *nb::tuple(args));
    nb::object done = client.attr("compute")(task);
    nb::object item = kit::import("operator").attr("getitem");
    nb::object told = client.attr("gather")(client.attr("submit")(item, done, 0), "direct"_a = true);
    nb::str order(told[2]);
    tell_date_notes(order.c_str(), kit::truthy(told[3]));
    if (told[0].is_none()) return frame;
    // each piece is taken out where the step ran (the step tells where,
    // without another question to the scheduler): elsewhere every piece
    // would travel there with it
    nb::object there = nb::none();
    if (!told[5].is_none()) {
        nb::list ran;
        ran.append(told[5]);
        there = ran;
    }
    nb::list pieces;
    size_t parts = nb::cast<size_t>(frame.attr("npartitions"));
    for (size_t i = 0; i < parts; ++i) pieces.append(client.attr("submit")(item, done, i + 1, "workers"_a = there));
    nb::object out = with_pieces(frame, pieces, told[0], told[1]);
    tell_lost(out, told[4]);
    return out;
}

nb::object dask_by_column(nb::handle df, nb::handle step, nb::handle label, const char *handler) {
    require_column(df, label);
    nb::list labels;
    labels.append(label);
    return dask_by_columns(df, step, labels, handler);
}

nb::object dask_summary(nb::handle df, nb::handle step, nb::handle labels, const char *handler) {
    return dask_summary(df, labels, [&](nb::handle whole) { return wrangle_cls().attr(handler)(whole, step); });
}

nb::object dask_summary(nb::handle df, nb::handle labels, const std::function<nb::object(nb::handle)> &pandas_step) {
    nb::object frame = kit::kept(df);
    std::vector<size_t> lengths;
    nb::object whole = gathered(frame, labels, &lengths);
    return summary_frame(pandas_step(whole), frame);
}

nb::object dask_summary_on_workers(nb::handle df, nb::handle step, nb::handle labels, const char *handler) {
    nb::object client = kit::dask_client();
    if (client.is_none()) return dask_summary(df, step, labels, handler);
    // One worker gathers the columns from the others and summarises them:
    // only the summary comes to the client, not every row of the columns.
    nb::object frame = kit::kept(df);
    nb::list args;
    args.append(step);
    args.append(nb::str(handler));
    for (nb::handle part : frame[labels].attr("to_delayed")()) args.append(part);
    nb::object task =
        kit::import("dask").attr("delayed")(partition_function("summary_of"), "pure"_a = true)(*nb::tuple(args));
    return dask_summary_of_task(task, frame);
}

nb::object dask_summary_of_task(nb::handle task, nb::handle frame) {
    nb::object client = kit::dask_client();
    nb::object summary = client.is_none() ? nb::object(kit::import("dask").attr("compute")(task)[0])
                                          : client.attr("gather")(client.attr("compute")(task), "direct"_a = true);
    return summary_frame(summary, frame);
}

nb::object dask_settled(nb::handle df, nb::handle labels) {
    nb::object frame = kit::kept(df);
    nb::object read = labels.is_valid() ? nb::object(frame[labels]) : frame;
    nb::object dask = kit::import("dask");
    nb::object delayed = dask.attr("delayed")(partition_function("kinds_of"), "pure"_a = true);
    nb::list tasks;
    for (nb::handle part : read.attr("to_delayed")()) tasks.append(delayed(part));
    nb::object told = dask.attr("compute")(*tasks);
    nb::object meta = read.attr("_meta");
    nb::list declared = nb::list(meta.attr("dtypes").attr("tolist")());
    nb::object common = kit::import("pandas.core.dtypes.cast").attr("find_common_type");
    nb::object columns = meta.attr("columns");
    nb::dict changes;
    for (size_t i = 0; i < nb::len(declared); ++i) {
        nb::list kinds, blanks;
        for (nb::handle part : told) {
            if (!part[0][nb::int_(i)].is_none()) kinds.append(part[0][nb::int_(i)]);
            if (!part[1][nb::int_(i)].is_none()) blanks.append(part[1][nb::int_(i)]);
        }
        if (!nb::len(kinds)) continue;
        nb::object kind = common(kinds);
        // a kind that holds no blank (numpy's integers, truth values) beside a
        // partition of blanks only: the kind of them together, as the whole
        // column's evaluation gives it (pandas' floats where a zero divisor met
        // whole numbers in one partition only)
        nb::object letter = nb::getattr(kind, "kind", nb::none());
        if (nb::len(blanks) && kit::is_instance(kind, kit::import("numpy").attr("dtype")) &&
            (kit::text_is(letter, "i") || kit::text_is(letter, "u") || kit::text_is(letter, "b"))) {
            for (nb::handle b : blanks) kinds.append(b);
            kind = common(kinds);
        }
        if (!kind.equal(declared[i])) changes[columns[nb::int_(i)]] = kind;
    }
    if (!nb::len(changes)) return frame;
    NoStringConversion keep_kinds;
    return kit::kept(frame.attr("astype")(changes));
}


nb::object dask_filter(nb::handle df, nb::handle step) {
    nb::object meta = df.attr("_meta");
    // the filter's own errors (names, syntax) now, on the frame's empty form
    nb::object kept_meta = filter_rows(nb::borrow<nb::args>(nb::make_tuple(meta, step)));
    NoStringConversion keep_kinds;
    return df.attr("map_partitions")(partition_function("filter_rows"), step, "meta"_a = kept_meta,
                                     "token"_a = "kvt-filter");
}

namespace {

using PartitionFn = nb::object (*)(const nb::args &);

// Every function of partitions handed to Dask, by the name it travels under.
const std::pair<const char *, PartitionFn> kPartitionFunctions[] = {
    {"with_columns", &with_columns},
    {"filter_rows", &filter_rows},
    {"kinds_of", &kinds_of},
    {"summary_of", &summary_of},
    {"values_left_blank", &values_left_blank},
    {"changed_pieces", &changed_pieces},
};

PartitionFn partition_fn_named(nb::handle name) {
    for (const auto &[n, fn] : kPartitionFunctions)
        if (kit::text_is(name, n)) return fn;
    kit::raise(PyExc_ValueError, nb::str("No function of partitions is named {}").format(nb::repr(name)));
}

// A function of partitions as a Dask task holds it: named, so that it pickles
// as its name (a worker process finds the same compiled function in its own
// import of the module) and Dask tokenizes it by that name.
struct PartitionFunction {
    nb::object name;
    PartitionFn fn;

    explicit PartitionFunction(nb::handle name_) : name(nb::borrow(name_)), fn(partition_fn_named(name)) {}

    nb::object operator()(const nb::args &args) const { return fn(args); }
};

}  // namespace

nb::object partition_function(const char *name) {
    return nb::cast(PartitionFunction(nb::str(name)), nb::rv_policy::move);
}

void define_partition_functions(nb::module_ &m) {
    m.attr("_values_left_blank_told") = nb::dict();
    g_lost_told = m.attr("_values_left_blank_told");
    nb::class_<PartitionFunction>(m, "_PartitionFunction")
        .def(nb::init<nb::handle>(), "name"_a)
        .def("__call__", &PartitionFunction::operator(), "args"_a)
        .def("__dask_tokenize__",
             [](const PartitionFunction &f) { return nb::make_tuple("kvt-partition-function", f.name); })
        .def("__reduce__", [](nb::handle self) {
            return nb::make_tuple(self.type(), nb::make_tuple(nb::cast<const PartitionFunction &>(self).name));
        });
}

}  // namespace kvt::wrangle
