// Running recorded steps here or on the worker, the access tokens of
// prediction steps, the upload of a model's files into the worker's model
// cache and the request for a data profile.
#include "native/foliodesk/foliodesk.h"

#include "kit/frames.h"

namespace kvt::foliodesk {

namespace {

// The step engine of runs that name none. The package's own engine keeps no
// state between steps, so one instance serves every run; a class put in its
// place (a subclass, a stand-in) gets a new instance for each run as before.
nb::object new_engine() {
    static PyObject *own_cls = nullptr;  // the package's engine class and its instance (owned)
    static PyObject *own_engine = nullptr;
    nb::object cls = neighbour("wrangle", "WrangleC");
    if (cls.ptr() == own_cls && own_engine) return nb::borrow(own_engine);
    nb::object engine = cls();
    if (!own_cls && equals(nb::getattr(cls, "__module__", nb::none()), nb::str("korvantacore.wrangle")) &&
        equals(nb::getattr(cls, "__qualname__", nb::none()), nb::str("WrangleC"))) {
        own_engine = nb::object(engine).release().ptr();
        own_cls = cls.release().ptr();
    }
    return engine;
}

// A type change turns the values that do not convert into blanks (texts
// that do not read as dates, for one); the step's result names how many.
struct TypeChangeWatch {
    nb::object name, type_name;
    nb::object before;  // the column as it was; unset when there is nothing to watch
};

TypeChangeWatch watch_type_change(nb::handle step, nb::handle df) {
    TypeChangeWatch w;
    if (!equals(get(step, KIT_NAME("step_type")), step_type("CHANGE_COLUMN_TYPE"))) return w;
    nb::object params = get(step, KIT_NAME("step_params"));
    nb::object name_key = step_param("COLUMN_NAME"), type_key = step_param("COLUMN_TYPE");
    if (!has_key(params, name_key) || !has_key(params, type_key) || !nb::hasattr(df, "columns")) return w;
    w.name = params[name_key];
    w.type_name = params[type_key];
    if (has_key(df.attr("columns"), w.name)) w.before = df[w.name];
    return w;
}

nb::object computed(nb::object value) {
    if (nb::hasattr(value, "compute")) return value.attr("compute")();
    return value;
}

// Whether column `name` of `df` is a pandas column of numpy values that
// holds no blank at all: integers and booleans never do, floats without NaN,
// dates and durations without NaT. Anything else answers false (count then).
bool surely_no_blank(nb::handle df, nb::handle name) {
    nb::object pd = kit::import("pandas");
    if (df.type().ptr() != pd.attr("DataFrame").ptr()) return false;
    PyObject *got = PyObject_GetItem(df.ptr(), name.ptr());
    if (!got) {
        PyErr_Clear();
        return false;
    }
    nb::object column = nb::steal(got);
    if (column.type().ptr() != pd.attr("Series").ptr()) return false;
    nb::object np = kit::import("numpy");
    nb::object dtype = nb::getattr(column, KIT_NAME("dtype"));
    if (!PyObject_TypeCheck(dtype.ptr(), (PyTypeObject *)np.attr("dtype").ptr())) return false;
    nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
    Py_ssize_t itemsize = nb::cast<Py_ssize_t>(nb::getattr(dtype, KIT_NAME("itemsize")));
    auto kind_is = [&](const char *k) { return PyUnicode_CompareWithASCIIString(kind.ptr(), k) == 0; };
    if (kind_is("i") || kind_is("u") || kind_is("b")) return true;
    bool floats = kind_is("f"), dates = kind_is("M") || kind_is("m");
    if (!(floats || dates) || itemsize != 8) return false;
    // the 64-bit patterns themselves (datetimes have no buffer form of their own)
    nb::object values = np.attr("ascontiguousarray")(column.attr("to_numpy")()).attr("view")(np.attr("uint64"));
    Py_buffer view;
    if (PyObject_GetBuffer(values.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        return false;
    }
    const uint64_t *bits = static_cast<const uint64_t *>(view.buf);
    Py_ssize_t n = view.len / 8;
    bool blank = false;
    if (floats) {
        constexpr uint64_t kAbs = 0x7fffffffffffffffULL, kInf = 0x7ff0000000000000ULL;
        for (Py_ssize_t i = 0; i < n; ++i) blank |= (bits[i] & kAbs) > kInf;
    } else {
        constexpr uint64_t kNaT = 0x8000000000000000ULL;  // the smallest int64
        for (Py_ssize_t i = 0; i < n; ++i) blank |= bits[i] == kNaT;
    }
    PyBuffer_Release(&view);
    return !blank;
}

// "3 values of order_date could not be read as DateTime" (and, where the
// step went on, "and are now blank"), or nothing when no value was lost.
nb::object lost_text(const TypeChangeWatch &w, Py_ssize_t lost, bool now_blank) {
    if (lost == 0) return nb::object();
    bool one = lost == 1;
    nb::object text = cat({nb::int_(lost), nb::str(one ? " value of " : " values of "), w.name,
                           nb::str(" could not be read as "), w.type_name});
    if (!now_blank) return text;
    return cat({text, nb::str(one ? " and is now blank" : " and are now blank")});
}

// How many values given in Dask column `before` its type change left blank
// in `after`, counted partition by partition where both have the same
// partitions (a task each, rather than a graph of every operation).
Py_ssize_t lazy_values_left_blank(nb::handle before, nb::handle after) {
    // the column the step left as it was (the very same graph) lost no value,
    // nor does one of a kind that holds no blank (numpy's whole numbers and
    // truth values, which its partitions compute)
    nb::object name = nb::getattr(before, "_name", nb::none());
    if (!name.is_none() && kit::truthy(name.attr("__eq__")(nb::getattr(after, "_name", nb::none())))) return 0;
    nb::object dtype = nb::getattr(after, "dtype", nb::none());
    if (kit::is_instance(dtype, kit::import("numpy").attr("dtype"))) {
        nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
        for (const char *k : {"i", "u", "b"})
            if (kit::text_is(kind, k)) return 0;
    }
    // the count the step made where it read the whole column
    nb::object told = neighbour("wrangle", "_values_left_blank_told").attr("pop")(after.attr("_name"), nb::none());
    if (!told.is_none()) return nb::cast<Py_ssize_t>(told);
    if (!kit::truthy(before.attr("npartitions").attr("__eq__")(after.attr("npartitions"))) ||
        !kit::truthy(nb::tuple(before.attr("divisions")).attr("__eq__")(nb::tuple(after.attr("divisions"))))) {
        nb::object mask = kit::given_values(before[after.attr("isnull")()]);
        return nb::cast<Py_ssize_t>(computed(mask.attr("sum")()));
    }
    nb::object dask = kit::import("dask");
    nb::object count = dask.attr("delayed")(neighbour("wrangle", "_PartitionFunction")(nb::str("values_left_blank")),
                                            "pure"_a = true);
    nb::list tasks;
    nb::object parts = after.attr("to_delayed")();
    size_t i = 0;
    for (nb::handle part : before.attr("to_delayed")()) tasks.append(count(part, parts[nb::int_(i++)]));
    Py_ssize_t lost = 0;
    for (nb::handle n : dask.attr("compute")(*tasks)) lost += nb::cast<Py_ssize_t>(n);
    return lost;
}

nb::object blanked_note(const TypeChangeWatch &w, nb::handle df) {
    if (!w.before.is_valid()) return nb::object();
    // Nothing to count when the column has no blank; the check's own failure
    // leaves the count to the engine.
    nb::object none_blank = guarded([&]() -> nb::object { return nb::bool_(surely_no_blank(df, w.name)); },
                                    [&]() -> nb::object { return nb::bool_(false); });
    if (kit::truthy(none_blank)) return nb::object();
    Py_ssize_t lost = 0;
    // The step itself succeeded: a count its engine cannot make is left out.
    nb::object counted = guarded(
        [&]() -> nb::object {
            nb::object after = df[w.name];
            if (nb::hasattr(after, "compute")) {
                lost = lazy_values_left_blank(w.before, after);
            } else {
                nb::object mask = kit::given_values(w.before) & after.attr("isnull")();
                lost = nb::cast<Py_ssize_t>(computed(mask.attr("sum")()));
            }
            return nb::bool_(true);
        },
        [&]() -> nb::object {
            log("warning", nb::str("Could not count the values that a type change left blank"), true);
            return nb::object();
        });
    if (!counted.is_valid()) return nb::object();
    return lost_text(w, lost, true);
}

// "order_date was read day before month" after a DateTime change whose
// column read either way round, or nothing. The engine keeps the order on
// the thread that ran the step, until it is asked.
nb::object order_note(const TypeChangeWatch &w) {
    if (!w.before.is_valid() || !(equals(w.type_name, nb::str("DateTime")) || equals(w.type_name, nb::str("Date Time"))))
        return nb::object();
    return guarded(
        [&]() -> nb::object {
            nb::object order = neighbour("wrangle", "_last_date_order")();
            if (nb::len(order) == 0) return nb::object();
            return cat({w.name, nb::str(" was read "), order});
        },
        [&]() -> nb::object { return nb::object(); });
}

// "2 dates with different UTC offsets read as UTC" after a DateTime change
// that read a zone's dates across a daylight saving change, or nothing.
nb::object utc_note(const TypeChangeWatch &w, nb::handle df) {
    if (!w.before.is_valid() || !(equals(w.type_name, nb::str("DateTime")) || equals(w.type_name, nb::str("Date Time"))))
        return nb::object();
    return guarded(
        [&]() -> nb::object {
            if (!kit::truthy(neighbour("wrangle", "_last_dates_utc")())) return nb::object();
            Py_ssize_t n = nb::cast<Py_ssize_t>(nb::int_(computed(df[w.name].attr("notnull")().attr("sum")())));
            return nb::str("{} {} with different UTC offsets read as UTC").format(n, n == 1 ? "date" : "dates");
        },
        [&]() -> nb::object { return nb::object(); });
}

// "day held numbers, read as nanoseconds since 1970-01-01 ..." after a
// DateTime change of a column of numbers (not truth values), or nothing: the
// reading the change makes of numbers, said beside the one a spreadsheet
// means by its day numbers, which the change does not take.
nb::object numbers_note(const TypeChangeWatch &w) {
    if (!w.before.is_valid() || !(equals(w.type_name, nb::str("DateTime")) || equals(w.type_name, nb::str("Date Time"))))
        return nb::object();
    return guarded(
        [&]() -> nb::object {
            nb::object types = kit::import("pandas.api.types");
            nb::object dtype = w.before.attr("dtype");
            if (!kit::truthy(types.attr("is_numeric_dtype")(dtype)) || kit::truthy(types.attr("is_bool_dtype")(dtype)))
                return nb::object();
            return cat({w.name, nb::str(" held numbers, read as nanoseconds since 1970-01-01; a spreadsheet's day "
                                        "numbers (45292 for 2024-01-01) count days since 1899-12-30, which this change "
                                        "does not read: save the dates as text to read them as dates")});
        },
        [&]() -> nb::object { return nb::object(); });
}

bool is_numeric_type(nb::handle type_name) {
    for (const char *name : {"Integer", "Decimal", "Double"})
        if (equals(type_name, nb::str(name))) return true;
    return false;
}

// What a number's text most often carries that keeps it from reading as a
// number, told as what to do about it; nothing where no such sign shows.
nb::object number_hint(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return nb::object();
    nb::object re = kit::import("re");
    nb::object text = value.attr("strip")();
    for (nb::handle c : text)
        if (equals(kit::import_attr("unicodedata", "category")(c), nb::str("Sc")))
            return nb::str("remove the currency sign first (UPDATE_VALUES, or a formula such as SUBSTITUTE)");
    // a minus sign other than '-' (U+2212, a dash), and an accounting negative (12.50)
    if (kit::truthy(re.attr("fullmatch")(R"([\u2212\u2012\u2013\u2014\ufe63\uff0d]\s*[\d.,]+)", text)))
        return nb::str("write the minus sign as '-' first (UPDATE_VALUES, or a formula such as SUBSTITUTE)");
    nb::object negative = re.attr("fullmatch")(R"(\(\s*([\d.,]+)\s*\))", text);
    if (kit::truthy(negative))
        return nb::str("write the negative number in parentheses with a leading '-' ({}) first (UPDATE_VALUES, or a "
                       "formula such as SUBSTITUTE)")
            .format(nb::str("-") + negative.attr("group")(1));
    nb::object grouped = re.attr("fullmatch")(R"([+-]?\d{1,3}([,.' \u00a0])\d{3}(?:\1\d{3})*([.,]\d+)?)", text);
    if (kit::truthy(grouped)) {
        nb::object decimals = grouped.attr("group")(2);
        if (!decimals.is_none() && kit::truthy(decimals.attr("startswith")(",")))
            return nb::str("remove the thousands separator and write the decimal comma as '.' first (UPDATE_VALUES, "
                           "or a formula such as SUBSTITUTE)");
        return nb::str("remove the thousands separator first (UPDATE_VALUES, or a formula such as SUBSTITUTE)");
    }
    if (kit::truthy(re.attr("fullmatch")(R"([+-]?\d+,\d+)", text)))
        return nb::str("write the decimal comma as '.' first (UPDATE_VALUES, or a formula such as SUBSTITUTE)");
    if (kit::truthy(re.attr("fullmatch")(R"([+-]?[\d.]+\s*%)", text)))
        return nb::str("remove the percent sign first (UPDATE_VALUES, or a formula such as SUBSTITUTE)");
    return nb::object();
}

// A numeric type change fails at the first value that is not a number; the
// failure says how many values of the column are not ("2 values of amount
// could not be read as Decimal"), or nothing when that cannot be counted.
// first: on a pandas frame, the first such value with its row as the
// worksheet shows it (counted from 1), and what to do about a sign it carries.
nb::object unreadable_note(const TypeChangeWatch &w, nb::object &first, nb::object &first_value) {
    if (!w.before.is_valid() || !is_numeric_type(w.type_name)) return nb::object();
    Py_ssize_t lost = 0;
    nb::object counted = guarded(
        [&]() -> nb::object {
            bool lazy = nb::hasattr(w.before, "compute");
            nb::object module = kit::import(lazy ? "dask.dataframe" : "pandas");
            nb::object numbers = module.attr("to_numeric")(w.before, "errors"_a = "coerce");
            // blanks, empty texts among them, are no values that could not be read
            nb::object mask = kit::given_values(w.before) & numbers.attr("isnull")();
            lost = nb::cast<Py_ssize_t>(computed(mask.attr("sum")()));
            if (lost > 0 && !lazy) {
                nb::object at = kit::import_attr("numpy", "flatnonzero")(mask.attr("to_numpy")("dtype"_a = "bool"))[nb::int_(0)];
                nb::object value = w.before.attr("iloc")[at];
                first_value = value;
                first = cat({nb::repr(value), nb::str(" in row "), nb::str(at + nb::int_(1)), nb::str(" is not a number")});
                nb::object hint = number_hint(value);
                if (hint.is_valid()) first = cat({first, nb::str(": "), hint});
            }
            return nb::bool_(true);
        },
        [&]() -> nb::object { return nb::object(); });
    if (!counted.is_valid()) return nb::object();
    return lost_text(w, lost, false);
}

nb::object run_step(nb::handle self, nb::handle step_in, nb::handle dpc_in, nb::handle record_step) {
    nb::object step = nb::borrow(step_in);
    TypeChangeWatch watch;
    return guarded(
        [&]() -> nb::object {
            nb::object dpc = dpc_in.is_none() ? new_engine() : nb::borrow(dpc_in);
            start_timer(self);
            nb::object folio = folio_of(self);
            if (!nb::hasattr(folio, KIT_NAME("df"))) {
                log("warning", nb::str("Worksheet does not have df?"));
                kit::import_attr("time", "sleep")(neighbour("foliodesk", "_MISSING_DF_WAIT_SEC"));
            }
            nb::object pair = self.attr("_handle_auth")(step);
            step = pair[nb::int_(0)];
            nb::object op_result = pair[nb::int_(1)];
            if (!kit::truthy(get(op_result, KIT_NAME("success")))) return op_result;
            nb::object before = get(folio, KIT_NAME("df"));
            watch = watch_type_change(step, before);
            // The count of the values a type change left blank reads the column
            // before and after: a Dask frame is computed once and kept first, so
            // that the count, the step's own reading and the steps after it read
            // its partitions rather than the file and every step before again.
            nb::object kept = watch.before.is_valid() ? kit::kept(before) : before;
            if (!kept.is(before)) {
                before = kept;
                watch.before = before[watch.name];
            }
            nb::object df = dpc.attr("run_step")(before, step);
            nb::object order = order_note(watch);
            nb::object utc = utc_note(watch, df);
            nb::object numbers = numbers_note(watch);
            nb::setattr(folio, KIT_NAME("df"), df);
            if (kit::truthy(record_step)) get(folio, KIT_NAME("step_list")).attr("append")(step);
            nb::object text = cat({step.attr("get_friendly_name")(), nb::str(" completed in "), seconds_passed(self),
                                   nb::str(" seconds")});
            nb::object note = blanked_note(watch, df);
            if (note.is_valid()) text = cat({text, nb::str(". "), note});
            if (order.is_valid()) text = cat({text, nb::str(". "), order});
            if (utc.is_valid()) text = cat({text, nb::str(". "), utc});
            if (numbers.is_valid()) text = cat({text, nb::str(". "), numbers});
            return self.attr("success")(text);
        },
        [&] {
            nb::object exc = kit::exception_in_flight();
            nb::object details = err_traceback();
            nb::object first, first_value;
            nb::object note = unreadable_note(watch, first, first_value);
            // the first value that is no number, where it is known, in place of
            // the library's text about it (which counts positions from 0)
            nb::object told = kit::str(exc);
            // native code out of memory says so in the C++ library's words
            if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_MemoryError) &&
                (nb::len(told) == 0 || kit::text_is(told, "std::bad_alloc")))
                told = nb::str("MemoryError: out of memory");
            // (the library names a text with a character it does not print, a
            // no-break space among them, by its repr)
            if (first.is_valid() &&
                (kit::contains(told, kit::str(first_value)) || kit::contains(told, nb::repr(first_value))))
                told = first;
            // notes of the error (the names a mistyped function may have meant) belong to its text
            nb::object notes = nb::getattr(exc, "__notes__", nb::none());
            if (!first.is_valid() && PyList_Check(notes.ptr()))
                for (nb::handle line : notes)
                    if (PyUnicode_Check(line.ptr())) told = cat({told, nb::str(kit::truthy(told.attr("endswith")(" ")) ? "" : " "), line});
            nb::object text = cat({step.attr("get_friendly_name")(), nb::str(" failed ("), told, nb::str(")")});
            if (note.is_valid()) text = cat({text, nb::str(". "), note});
            return self.attr("error")("msg"_a = text, "details"_a = details);
        });
}

nb::object run_step_list(nb::handle self, nb::handle step_list, nb::handle dpc, nb::handle reset_steps,
                         nb::handle record_step) {
    kit::require_list(step_list, "step_list");
    nb::list results;
    // The steps present when the call starts: the worksheet's own list may
    // grow while its steps are recorded.
    nb::object steps = nb::steal(PySequence_List(step_list.ptr()));
    guarded(
        [&] {
            if (kit::truthy(reset_steps)) self.attr("reset_steps")();
            for (nb::handle step : steps) {
                results.append(self.attr("run_step")("step"_a = step, "dpc"_a = dpc, "record_step"_a = record_step));
                self.attr("refresh_col_view_stat")();
            }
            return nb::object(nb::none());
        },
        [&] {
            nb::object exc = kit::exception_in_flight();
            nb::str text("Could not run steps");
            log("error", text, true);
            nb::object details = neighbour("base_terms", "Err").attr("get_ex_details")(exc);
            results.append(op_result_cls()("error"_a = true, "msg"_a = text, "details"_a = details));
            return nb::object(nb::none());
        });
    return results;
}

nb::object run_step_list_on_node(nb::handle self, nb::handle step_list, nb::handle reset_steps) {
    kit::require_list(step_list, "step_list");
    nb::list dicts;
    for (nb::handle step : step_list) dicts.append(get(step, KIT_NAME("__dict__")));
    nb::object request =
        neighbour("wire_types", "RunStepsRequest")("step_dict_list"_a = dicts, "reset_steps"_a = reset_steps);
    return broker().attr("get_op_result")("socket_caller"_a = get(self, KIT_NAME("socket_caller")),
                                          "request"_a = request);
}

nb::object has_node_only_step(nb::handle step_list) {
    kit::require_list(step_list, "step_list");
    return neighbour("wrangle", "WrangleC").attr("has_node_only_step")(step_list);
}

// ---------------------------------------------------------------- prediction tokens

nb::object handle_auth(nb::handle step) {
    nb::object ok = success_result();
    if (!equals(get(step, KIT_NAME("step_type")), step_type("PREDICT_API"))) return nb::make_tuple(step, ok);
    nb::object params = get(step, KIT_NAME("step_params"));
    nb::object token_key = step_param("PREDICT_API_TOKEN");
    if (has_key(params, token_key) && !nb::object(params[token_key]).is_none()) return nb::make_tuple(step, ok);

    nb::object id_key = step_param("PREDICT_API_MODEL_ID"), url_key = step_param("PREDICT_API_URL");
    kit::check(has_key(params, id_key), nb::str("Either a api token or model id must be provided"));
    kit::check(has_key(params, url_key), nb::str("Predict api url must be provided"));
    nb::object url = params[url_key];
    kit::require_str(url, "PREDICT_API_URL", true);
    nb::object netloc =
        url.is_none() ? nb::object(nb::str("")) : kit::import_attr("urllib.parse", "urlsplit")(url).attr("netloc");
    kit::check(kit::truthy(netloc), nb::str("Could not locate predict api dns"));
    PyObject *id = PyNumber_Long(nb::object(params[id_key]).ptr());
    if (!id) throw nb::python_error();
    nb::object model_id = nb::steal(id);

    nb::object region;
    for (nb::handle candidate : neighbour("fleet_model", "CloudRegions").attr("get_k8s_regions")()) {
        if (equals(get(get(candidate, KIT_NAME("k8s_config")), KIT_NAME("host_dns")), netloc)) {
            region = nb::borrow(candidate);
            break;
        }
    }
    if (!region.is_valid()) {
        nb::object msg =
            cat({nb::str("Unable to predict from url : "), url, nb::str(" \nYou need to login for https://"), netloc,
                 nb::str(" \nEnter your credentials from settings.")});
        return nb::make_tuple(step, op_result_cls()("error"_a = true, "msg"_a = msg));
    }
    nb::object client = neighbour("plane_rest", "K8sConsoleClient")("region"_a = region);
    nb::object answer = client.attr("get_model_token")("model_id"_a = model_id, "upload"_a = false);
    nb::object token = answer[nb::int_(0)], result = answer[nb::int_(1)];
    if (!kit::truthy(get(result, KIT_NAME("success")))) return nb::make_tuple(step, result);
    params[token_key] = token;
    return nb::make_tuple(step, ok);
}

void filter_auth_from_steps(nb::handle self) { clear_tokens(folio_of(self)); }

// ---------------------------------------------------------------- model files

// The upload returns once the worker holds the files, and raises otherwise.
nb::object upload_model_files(nb::handle self, nb::handle model_conf_path) {
    kit::require_str(model_conf_path, "model_conf_path");
    nb::object parser = neighbour("predictor_spec_reader", "ModelConfParser")("model_conf_path"_a = model_conf_path);
    broker().attr("upload_files")("client_path_list"_a = parser.attr("get_model_artifact_list")(),
                                  "node_path"_a = core_def("NODE_MODEL_CACHE_PATH"), "client_path_to_cut"_a = nb::none(),
                                  "recursive"_a = false, "skip_unmodified_files"_a = true,
                                  "socket_caller"_a = get(self, KIT_NAME("socket_caller")));
    return success_result();
}

// ---------------------------------------------------------------- data profile

nb::object create_profile(nb::handle, nb::handle socket_caller, nb::handle profile_uuid, nb::handle profile_title,
                          nb::handle compare_to_original) {
    kit::require_str(profile_uuid, "profile_uuid");
    kit::require_str(profile_title, "profile_title");
    kit::check(!socket_caller.is_none());
    nb::object request = neighbour("wire_types", "ProfileFolioRequest")(
        "profile_uuid"_a = profile_uuid, "title"_a = profile_title, "compare_to_original"_a = compare_to_original);
    return broker().attr("get_op_result")("request"_a = request, "socket_caller"_a = socket_caller);
}

}  // namespace

void clear_tokens(nb::handle folio) {
    kit::check(!folio.is_none());
    nb::object steps = get(folio, KIT_NAME("step_list"));
    Py_ssize_t n = length(steps);
    nb::object predict = step_type("PREDICT_API"), token_key = step_param("PREDICT_API_TOKEN");
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object step = steps[nb::int_(i)];
        if (equals(get(step, KIT_NAME("step_type")), predict))
            get(step, KIT_NAME("step_params"))[token_key] = nb::none();
    }
}

void add_running(kit::ClassBuilder &c) {
    c.def("run_step", &run_step, "self"_a, "step"_a.none(), "dpc"_a.none() = nb::none(), "record_step"_a.none() = true);
    c.def("run_step_list", &run_step_list, "self"_a, "step_list"_a.none(), "dpc"_a.none() = nb::none(),
          "reset_steps"_a.none() = false, "record_step"_a.none() = true);
    c.def("run_step_list_on_node", &run_step_list_on_node, "self"_a, "step_list"_a.none(),
          "reset_steps"_a.none() = false);
    c.def_static("has_node_only_step", &has_node_only_step, "step_list"_a.none());
    c.def_static("_handle_auth", &handle_auth, "step"_a.none());
    c.def("_filter_auth_from_steps", &filter_auth_from_steps, "self"_a);
}

void add_model_upload(kit::ClassBuilder &c) {
    c.def("_upload_model_files", &upload_model_files, "self"_a, "model_conf_path"_a.none());
}

void add_profile(kit::ClassBuilder &c) {
    c.def("create_profile", &create_profile, "self"_a, "socket_caller"_a.none(), "profile_uuid"_a.none(),
          "profile_title"_a.none(), "compare_to_original"_a.none() = false);
}

}  // namespace kvt::foliodesk
