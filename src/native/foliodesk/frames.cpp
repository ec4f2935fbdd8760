// The worksheet's data frame and step list as wholes: placing frames under
// the busy flag, the row counts a worker reports, resetting and replacing the
// step list, steps to and from dictionaries, and the column view list that
// follows the frame's columns.
#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <vector>

#include "kit/decimal_rows.h"
#include "kit/frames.h"
#include "native/foliodesk/foliodesk.h"

namespace kvt::foliodesk {

namespace {

// ---------------------------------------------------------------- the busy bracket

// Sets the worksheet's busy flag around `work`; restores it afterwards (also
// on failure) when it was clear before.
template <typename Work>
void busy_bracket(nb::handle self, Work &&work) {
    nb::object folio = folio_of(self);
    nb::object was_busy = get(folio, KIT_NAME("busy"));
    nb::setattr(folio, KIT_NAME("busy"), nb::bool_(true));
    auto restore = [&] {
        if (!kit::truthy(was_busy)) nb::setattr(folio, KIT_NAME("busy"), was_busy);
    };
    try {
        work(folio);
    } catch (...) {
        // The restoring write must not replace the failure being raised.
        try {
            restore();
        } catch (nb::python_error &) {
        }
        throw;
    }
    restore();
}

// The worksheet works on a frame of its own: the steps that follow add
// columns and fill blanks, and the caller's frame stays as handed over.
void load_df(nb::handle self, nb::handle df, nb::handle load_step) {
    nb::object own = df.is_none() ? nb::none() : kit::own_frame(df);
    busy_bracket(self, [&](nb::handle folio) {
        folio.attr("load_df")("df"_a = own, "load_step"_a = load_step);
        // the worksheet's columns of Decimals read now (what the load read of them is found again
        // on its own copy), not by the first preview
        if (!own.is_none()) kit::note_decimal_rows(nb::getattr(folio, KIT_NAME("df")));
    });
}

void update_df(nb::handle self, nb::handle df, nb::handle df_meta) {
    kit::require_dict(df_meta, "df_meta", true);
    kit::check(!df.is_none(), nb::str("Dataframe to update = None"));
    busy_bracket(self, [&](nb::handle folio) {
        nb::setattr(folio, KIT_NAME("df"), df);
        if (df_meta.is_none()) return;
        nb::setattr(self, KIT_NAME("df_meta"), df_meta);
        self.attr("update_df_meta")();
    });
}

nb::object as_int(nb::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void update_df_meta_total_rows(nb::handle self) {
    nb::object meta = get(self, KIT_NAME("df_meta"));
    if (meta.is_none()) return;
    nb::object settings = get(folio_of(self), KIT_NAME("sampling_settings"));
    nb::object footer = neighbour("socket_frames", "APIFooter");
    nb::object worker_rows = footer.attr("DF_WORKER_ROWS"), total_rows = footer.attr("DF_TOTAL_ROWS");
    nb::object estimated = footer.attr("DF_TOTAL_ROWS_IS_ESTIMATED");
    if (has_key(meta, worker_rows)) {
        nb::setattr(settings, KIT_NAME("total_rows"), as_int(meta[worker_rows]));
    } else if (has_key(meta, total_rows)) {
        nb::setattr(settings, KIT_NAME("total_rows"), as_int(meta[total_rows]));
        nb::setattr(settings, KIT_NAME("total_size_in_bytes"), nb::none());
    }
    if (has_key(meta, estimated)) {
        bool is_estimated = equals(kit::str(meta[estimated]).attr("lower")(), nb::str("true"));
        nb::setattr(settings, KIT_NAME("total_rows_is_estimated"), nb::bool_(is_estimated));
    }
}

void update_df_meta(nb::handle self) { self.attr("_update_df_meta_total_rows")(); }

// ---------------------------------------------------------------- step list

nb::object step_list(nb::handle folio) { return get(folio, KIT_NAME("step_list")); }

void reset_steps(nb::handle self) {
    nb::object folio = folio_of(self);
    // The original frame is checked before the present one is touched, so a
    // worksheet without one keeps its data.
    nb::object original = get(folio, KIT_NAME("original_df"));
    kit::check(!original.is_none());
    nb::setattr(folio, KIT_NAME("df"), kit::frame_snapshot(original));
    nb::object is_load_step = neighbour("steps", "StepType").attr("is_load_step");
    nb::list kept;
    for (nb::handle step : step_list(folio)) {
        nb::object type = get(step, KIT_NAME("step_type"));
        kit::check(!type.is_none());
        if (kit::truthy(is_load_step(type))) kept.append(step);
    }
    nb::setattr(folio, KIT_NAME("step_list"), kept);
    self.attr("reset_col_view_stat_list")();
}

void update_steps(nb::handle self, nb::handle new_step_list) {
    kit::require_list(new_step_list, "new_step_list");
    busy_bracket(self, [&](nb::handle folio) {
        nb::setattr(folio, KIT_NAME("step_list"), nb::steal(PySequence_List(new_step_list.ptr())));
    });
}

nb::object get_steps_dict(nb::handle self) {
    nb::list out;
    for (nb::handle step : step_list(folio_of(self))) out.append(get(step, KIT_NAME("__dict__")));
    return out;
}

// Steps rebuilt from their dictionaries. Every dictionary is tried; those that
// cannot be rebuilt are logged and then named together in one error, so that
// no step goes missing unnoticed.
nb::object get_steps_from_dict(nb::handle, nb::handle step_dict_list) {
    kit::require_list(step_dict_list, "step_dict_list");
    nb::object create = neighbour("steps", "Step").attr("create_from_dict");
    nb::object items = nb::steal(PySequence_List(step_dict_list.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    nb::list steps, failures;
    nb::object first_cause;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle d = PyList_GET_ITEM(items.ptr(), i);
        try {
            steps.append(create(d));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log("error", nb::str("Could not load step from dict"), true);
            nb::object cause = nb::borrow(e.value());
            if (!first_cause.is_valid()) first_cause = cause;
            nb::object type_text = nb::str("no step type");
            if (PyDict_Check(d.ptr())) {
                PyObject *t = PyDict_GetItemWithError(d.ptr(), KIT_NAME("step_type").ptr());
                if (!t && PyErr_Occurred()) throw nb::python_error();
                if (t) type_text = kit::str(t);
            }
            failures.append(
                nb::str("step {} of {} ({}): {}: {}")
                    .format(i + 1, n, type_text, nb::handle((PyObject *)Py_TYPE(cause.ptr())).attr("__name__"), cause));
        }
    }
    if (length(failures) > 0) {
        nb::object msg = cat({nb::str("Could not load step from dict: "), nb::str("; ").attr("join")(failures)});
        nb::object err = nb::handle(PyExc_ValueError)(msg);
        PyException_SetCause(err.ptr(), first_cause.inc_ref().ptr());
        PyErr_SetObject(PyExc_ValueError, err.ptr());
        throw nb::python_error();
    }
    return steps;
}

void clean_and_migrate_steps(nb::handle self) { migrate_steps(folio_of(self)); }

// ---------------------------------------------------------------- column view list

nb::object new_view(nb::handle label, Py_ssize_t index) {
    return neighbour("folio", "ColViewStat")("col_name"_a = label, "view_index"_a = nb::int_(index));
}

void reset_col_view_stat_list(nb::handle self) {
    if (kit::truthy(get(self, KIT_NAME("running_on_node")))) return;
    nb::object folio = folio_of(self);
    nb::object views = get(folio, KIT_NAME("col_view_stat_list"));
    if (PyList_SetSlice(views.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw nb::python_error();
    nb::object df = frame_of(folio);
    nb::object columns = df.attr("columns");
    Py_ssize_t n = length(columns);
    for (Py_ssize_t i = 0; i < n; ++i) views.attr("append")(new_view(columns[nb::int_(i)], i));
}

void reorder_col_view_index(nb::handle self);

void refresh_col_view_stat(nb::handle self) {
    if (kit::truthy(get(self, KIT_NAME("running_on_node")))) return;
    nb::object folio = get(self, KIT_NAME("folio"));
    if (folio.is_none()) return;
    nb::object df = get(folio, KIT_NAME("df"));
    if (df.is_none()) return;
    nb::object old_views = get(folio, KIT_NAME("col_view_stat_list"));
    nb::object columns = df.attr("columns");
    Py_ssize_t n = length(columns);
    // labels of general objects or texts: all at once, the very objects indexing gives
    nb::object kind = nb::getattr(nb::getattr(columns, KIT_NAME("dtype")), KIT_NAME("kind"), nb::none());
    bool objects = PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "O") == 0;
    nb::object labels = objects ? nb::object(columns.attr("tolist")()) : nb::object();
    if (objects && length(labels) != n) labels = nb::object();
    // Where every old record is named by a plain text, the first record of
    // each name is found by a dictionary (a text equals only texts), so that a
    // step on a wide frame pays per column once rather than per column pair.
    nb::dict by_name;
    bool named_by_texts = true;
    for (nb::handle existing : old_views) {
        nb::object name = get(existing, KIT_NAME("col_name"));
        if (!PyUnicode_CheckExact(name.ptr())) {
            named_by_texts = false;
            break;
        }
        if (!PyDict_SetDefault(by_name.ptr(), name.ptr(), existing.ptr())) throw nb::python_error();
    }
    nb::list fresh;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object label = labels.is_valid() ? nb::object(labels[i]) : nb::object(columns[nb::int_(i)]);
        // A text label's record is made only when no existing one is kept;
        // any other label is checked by making its record as always.
        bool text = PyUnicode_CheckExact(label.ptr());
        nb::object taken = text ? nb::object() : new_view(label, i);
        if (text && named_by_texts) {
            PyObject *found = PyDict_GetItemWithError(by_name.ptr(), label.ptr());
            if (!found && PyErr_Occurred()) throw nb::python_error();
            if (found) taken = nb::borrow(found);
        } else {
            for (nb::handle existing : old_views) {
                if (equals(get(existing, KIT_NAME("col_name")), label)) {
                    taken = nb::borrow(existing);
                    break;
                }
            }
        }
        fresh.append(taken.is_valid() ? taken : new_view(label, i));
    }
    nb::setattr(folio, KIT_NAME("col_view_stat_list"), fresh);
    self.attr("reorder_col_view_index")();
}

// Display positions 0 .. n-1, each held by exactly one record (for records
// that are distinct objects). One record placed twice in the list can never
// settle; the pass limit ends that.
constexpr int kMaxPasses = 10000;

// The renumbering below, for distinct records whose indexes are all plain
// integers: there every position settles within two passes, so its outcome is
// computed from an ordered map of index to list positions, in n log n rather
// than n squared, and only the indexes it changes are written. False (and
// nothing written) where the records do not qualify.
bool reorder_distinct_records(nb::handle views, Py_ssize_t n) {
    if (!PyList_CheckExact(views.ptr()) || PyList_GET_SIZE(views.ptr()) != n) return false;
    std::vector<PyObject *> records((size_t)n);
    std::vector<int64_t> index((size_t)n);
    for (Py_ssize_t j = 0; j < n; ++j) {
        records[(size_t)j] = PyList_GET_ITEM(views.ptr(), j);
        nb::object value = get(records[(size_t)j], KIT_NAME("view_index"));
        if (!PyLong_CheckExact(value.ptr())) return false;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // room above for the i + 1 of a repair
        if (overflow || v == LLONG_MAX) {
            PyErr_Clear();
            return false;
        }
        index[(size_t)j] = v;
    }
    {
        std::vector<PyObject *> sorted(records);
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
    }
    std::map<int64_t, std::set<Py_ssize_t>> holders;
    for (Py_ssize_t j = 0; j < n; ++j) holders[index[(size_t)j]].insert(j);
    std::vector<bool> changed((size_t)n, false);
    auto move = [&](Py_ssize_t j, int64_t to) {
        auto at = holders.find(index[(size_t)j]);
        at->second.erase(j);
        if (at->second.empty()) holders.erase(at);
        index[(size_t)j] = to;
        holders[to].insert(j);
        changed[(size_t)j] = true;
    };
    for (int64_t i = 0; i < n; ++i) {
        auto at = holders.find(i);
        if (at != holders.end()) {
            // the first in list order keeps the position, the others move up one
            std::vector<Py_ssize_t> later(std::next(at->second.begin()), at->second.end());
            for (Py_ssize_t j : later) move(j, i + 1);
            continue;
        }
        auto above = holders.upper_bound(i);
        move(above != holders.end() ? *above->second.begin() : n - 1, i);
    }
    for (Py_ssize_t j = 0; j < n; ++j)
        if (changed[(size_t)j]) nb::setattr(records[(size_t)j], KIT_NAME("view_index"), nb::int_(index[(size_t)j]));
    return true;
}

void reorder_col_view_index(nb::handle self) {
    nb::object views = get(folio_of(self), KIT_NAME("col_view_stat_list"));
    Py_ssize_t n = length(views);
    if (reorder_distinct_records(views, n)) return;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object position = nb::int_(i);
        int passes = 0;
        while (true) {
            if (++passes > kMaxPasses) {
                log("debug", nb::str("Could not exit loop.."));
                return;
            }
            bool exists = false, duplicated = false;
            nb::object next_smallest = nb::none();
            Py_ssize_t j_next = -1;
            Py_ssize_t count = length(views);
            std::vector<nb::object> records;
            records.reserve((size_t)count);
            for (Py_ssize_t j = 0; j < count; ++j) {
                nb::object record = views[nb::int_(j)];
                nb::object index = get(record, KIT_NAME("view_index"));
                if (equals(index, position)) {
                    if (exists)
                        duplicated = true;
                    else
                        exists = true;
                }
                int above = PyObject_RichCompareBool(index.ptr(), position.ptr(), Py_GT);
                if (above < 0) throw nb::python_error();
                if (above) {
                    bool smaller = next_smallest.is_none();
                    if (!smaller) {
                        int lt = PyObject_RichCompareBool(index.ptr(), next_smallest.ptr(), Py_LT);
                        if (lt < 0) throw nb::python_error();
                        smaller = lt != 0;
                    }
                    if (smaller) {
                        next_smallest = index;
                        j_next = j;
                    }
                }
                records.push_back(std::move(record));
            }
            if (exists && !duplicated) break;
            if (exists) {
                bool first = true;
                for (const nb::object &record : records) {
                    if (!equals(get(record, KIT_NAME("view_index")), position)) continue;
                    if (first) {
                        first = false;
                        continue;
                    }
                    nb::setattr(record, KIT_NAME("view_index"), nb::int_(i + 1));
                }
            } else if (j_next >= 0) {
                nb::setattr(records[(size_t)j_next], KIT_NAME("view_index"), position);
            } else {
                nb::setattr(records.back(), KIT_NAME("view_index"), position);
            }
        }
    }
}

}  // namespace

void migrate_steps(nb::handle folio) {
    kit::check(!folio.is_none());
    nb::object old_type = step_type("NODE_RUN_SQL"), new_type = step_type("RUN_SQL");
    nb::list migrated;
    for (nb::handle step : step_list(folio)) {
        if (equals(get(step, KIT_NAME("step_type")), old_type)) nb::setattr(step, KIT_NAME("step_type"), new_type);
        migrated.append(step);
    }
    nb::setattr(folio, KIT_NAME("step_list"), migrated);
}

void add_frames(kit::ClassBuilder &c) {
    c.def("load_df", &load_df, "self"_a, "df"_a.none(), "load_step"_a.none() = nb::none());
    c.def("update_df", &update_df, "self"_a, "df"_a.none(), "df_meta"_a.none() = nb::none());
    c.def("_update_df_meta_total_rows", &update_df_meta_total_rows, "self"_a);
    c.def("update_df_meta", &update_df_meta, "self"_a);
}

void add_step_list(kit::ClassBuilder &c) {
    c.def("reset_steps", &reset_steps, "self"_a);
    c.def("update_steps", &update_steps, "self"_a, "new_step_list"_a.none());
    c.def("get_steps_dict", &get_steps_dict, "self"_a);
    c.def("get_steps_from_dict", &get_steps_from_dict, "self"_a, "step_dict_list"_a.none());
    c.def("clean_and_migrate_steps", &clean_and_migrate_steps, "self"_a);
}

void add_view_list(kit::ClassBuilder &c) {
    c.def("reset_col_view_stat_list", &reset_col_view_stat_list, "self"_a);
    c.def("refresh_col_view_stat", &refresh_col_view_stat, "self"_a);
    c.def("reorder_col_view_index", &reorder_col_view_index, "self"_a);
}

}  // namespace kvt::foliodesk
