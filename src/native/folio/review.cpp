// What a worksheet derives from its lists: view states for new columns, the
// custom code to review, the activity text and the list of all its steps.
#include "native/folio/folio.h"

namespace kvt::folio {

namespace {

nb::object get(nb::handle self, nb::handle name) { return nb::getattr(self, name); }

// Python equality: identical objects count as equal without a call to __eq__, and a comparison
// that raises is thrown on instead of counting as unequal.
bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

Py_ssize_t length(nb::handle h) {
    Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

}  // namespace

// New entries are numbered from the length the list had at the start: with 3 views, the first two
// missing columns get view_index 3 and 4. Existing entries keep their place and index, even when
// their column is no longer in the frame.
void update_col_view_stat_list_for_new_columns(nb::handle self) {
    nb::object views = get(self, KIT_NAME("col_view_stat_list"));
    Py_ssize_t new_col_view_index = length(views);
    nb::object df = get(self, KIT_NAME("df"));
    kit::check(!df.is_none());

    // The names the view list holds, kept up to date as entries are added, so
    // that each column is looked up once instead of against every entry.
    // Names that cannot be hashed equal no column label.
    nb::object known = nb::steal(PySet_New(nullptr));
    for (nb::handle view : views) {
        nb::object name = get(view, KIT_NAME("col_name"));
        if (PySet_Add(known.ptr(), name.ptr()) < 0) {
            // An unhashable name raises TypeError, which must be cleared before the next Python
            // call; other errors still end the update.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
        }
    }
    nb::object view_cls = module_attr("ColViewStat");
    for (nb::handle col : df.attr("columns")) {
        int found = PySet_Contains(known.ptr(), col.ptr());
        if (found < 0) throw nb::python_error();
        if (found) continue;
        views.attr("append")(view_cls("col_name"_a = col, "view_index"_a = new_col_view_index, "is_hidden"_a = false,
                                      "is_selected"_a = false));
        ++new_col_view_index;
        // Recording the label makes a column label that occurs twice in the frame yield a single
        // view entry.
        if (PySet_Add(known.ptr(), col.ptr()) < 0) throw nb::python_error();
    }
}

// Keeps the first occurrence of each distinct code block, in step order, and puts a blank line
// after it: blocks A, B, A give "A\n\nB\n\n". Without RUN_CODE steps the result is the empty
// string.
nb::object get_all_custom_code_to_review(nb::handle self) {
    nb::object b64decode = kit::import_attr("base64", "b64decode");
    nb::list pieces;
    nb::object arr_previous_code = nb::steal(PySet_New(nullptr));
    for (nb::handle step : get(self, KIT_NAME("step_list"))) {
        if (!equals(get(step, KIT_NAME("step_type")), FOLIO_STEP_TYPE(RUN_CODE))) continue;
        nb::object code_block_b64 = get(step, KIT_NAME("step_params"))[FOLIO_STEP_PARAM(CODE_BLOCK)];
        nb::object raw = b64decode(code_block_b64);
        // Strict decoding raises on bytes that are not valid UTF-8, so the whole call fails rather
        // than returning altered code.
        PyObject *decoded = PyUnicode_FromEncodedObject(raw.ptr(), "utf-8", "strict");
        if (!decoded) throw nb::python_error();
        nb::object code_block = nb::steal(decoded);
        int previously_added = PySet_Contains(arr_previous_code.ptr(), code_block.ptr());
        if (previously_added < 0) throw nb::python_error();
        if (previously_added) continue;
        pieces.append(code_block);
        pieces.append(KIT_NAME("\n\n"));
        if (PySet_Add(arr_previous_code.ptr(), code_block.ptr()) < 0) throw nb::python_error();
    }
    PyObject *r = PyUnicode_Join(KIT_NAME("").ptr(), pieces.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object get_activity_text(nb::handle self) {
    nb::object error_state = module_attr("ActivityState").attr("ERROR");
    nb::list pieces;
    for (nb::handle entry : get(self, KIT_NAME("activity_log_list"))) {
        nb::object time_str = get(entry, KIT_NAME("log_time")).attr("strftime")(KIT_NAME("%Y-%m-%d %I:%M:%S"));
        nb::object text = get(entry, KIT_NAME("activity_text"));
        nb::object line_text = text;
        // The prefix is joined to str(text), so an ERROR entry whose text is None still yields a
        // line, "ERROR: None", while None in another state is skipped below.
        if (equals(get(entry, KIT_NAME("activity_state")), error_state)) line_text = nb::str("ERROR: ") + nb::str(text);
        if (line_text.is_none()) continue;
        if (!PyUnicode_Check(line_text.ptr())) {
            PyErr_Format(PyExc_TypeError, "activity_text must be str or None, not %s",
                         Py_TYPE(line_text.ptr())->tp_name);
            throw nb::python_error();
        }
        // An entry with empty text is left out together with its time; an ERROR entry never gets
        // here empty because of its prefix.
        if (PyUnicode_GET_LENGTH(line_text.ptr()) == 0) continue;
        pieces.append(time_str);
        pieces.append(KIT_NAME(" : "));
        pieces.append(line_text);
        pieces.append(KIT_NAME("\n\n"));
    }
    PyObject *r = PyUnicode_Join(KIT_NAME("").ptr(), pieces.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object get_all_steps_dict_list(nb::handle self) {
    // PySequence_List builds a new list, so the appends below leave the worksheet's own step_list
    // as it is.
    PyObject *all = PySequence_List(get(self, KIT_NAME("step_list")).ptr());
    if (!all) throw nb::python_error();
    nb::list steps = nb::steal<nb::list>(all);
    nb::object shallow_copy = kit::import_attr("copy", "copy");
    // The export step goes before the model step, behind the recorded ones, and one that is None
    // is left out.
    for (nb::handle name : {KIT_NAME("export_data_step"), KIT_NAME("build_model_step")}) {
        nb::object extra = get(self, name);
        if (!extra.is_none()) steps.append(shallow_copy(extra));
    }
    nb::list step_dict_list;
    // For an ordinary instance __dict__ is the live attribute dictionary, so writing to an entry
    // taken from step_list changes that step.
    for (nb::handle step : steps) step_dict_list.append(get(step, KIT_NAME("__dict__")));
    return step_dict_list;
}

}  // namespace kvt::folio
