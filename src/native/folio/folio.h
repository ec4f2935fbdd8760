// The worksheet model: activity lines, column records and the worksheet with
// its load step, frames, busy flag, JSON form and derived texts.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::folio {

// module.cpp: a name of korvantacore.folio, looked up at each call (so that a
// replaced collaborator is the one used).
nb::object module_attr(const char *name);

// korvantacore.steps.<cls>.<name>, as a new reference kept for the process.
PyObject *steps_member(const char *cls, const char *name);

// key in mapping (the mapping's own __contains__).
bool contains(nb::handle mapping, nb::handle key);

// activity.cpp
void define_activity(nb::module_ &m);

// columns.cpp
void define_columns(nb::module_ &m);

// worksheet.cpp: the record, its busy flag, its load step and frames.
void define_worksheet(nb::module_ &m);
nb::object new_worksheet();
nb::object load_step(nb::handle self);

// document.cpp: the JSON form.
nb::object create_from_dict(nb::handle folio_dict);
nb::object get_trimmed_folio_for_json(nb::handle self);
nb::object json_converter(nb::handle cls, nb::handle o);

// review.cpp: what the worksheet derives from its lists.
void update_col_view_stat_list_for_new_columns(nb::handle self);
nb::object get_all_custom_code_to_review(nb::handle self);
nb::object get_activity_text(nb::handle self);
nb::object get_all_steps_dict_list(nb::handle self);

}  // namespace kvt::folio

// A member of StepType or StepParam, fetched once per call site.
#define FOLIO_STEP_TYPE(name) FOLIO_STEPS_MEMBER("StepType", #name)
#define FOLIO_STEP_PARAM(name) FOLIO_STEPS_MEMBER("StepParam", #name)
#define FOLIO_STEPS_MEMBER(cls, name)                                \
    (::nanobind::handle([]() -> PyObject * {                         \
        static PyObject *p_ = ::kvt::folio::steps_member(cls, name); \
        return p_;                                                   \
    }()))
