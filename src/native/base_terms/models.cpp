// ModelType (the kinds of model the platform builds) and ModelAlgorithm (one
// algorithm of a kind, found by its short code in CoreDef's lists).
#include "native/base_terms/base_terms.h"

namespace kvt::base_terms {

namespace {

// Both pointers stay null until the define functions below have run, and find() uses both, so the
// two classes must be defined before the first lookup.
PyObject *g_model_type_cls = nullptr;
PyObject *g_algorithm_cls = nullptr;

// Compares texts, so a member equals its plain value: REGRESSION == "REGRESSION" holds, while
// "regression" does not match because case counts. Comparing two members works because __str__
// gives the bare value.
bool model_type_eq(nb::handle self, nb::handle other) {
    return py_eq(nb::str(nb::getattr(self, KIT_NAME("value"))), nb::str(other));
}

nb::object get_from_str(nb::handle cls, nb::handle str_val) {
    kit::require_str(str_val, "str_val");
    nb::object text = str_val.attr("upper")();
    // Each rule is a word to look for anywhere in the upper-cased text and the member it selects.
    // "time series" contains "TIME" and gives TIME_SERIES. The first hit wins, so "time series
    // regression" gives REGRESSION.
    static const std::pair<const char *, const char *> rules[] = {{"CLASSIFICATION", "CLASSIFICATION"},
                                                                  {"REGRESSION", "REGRESSION"},
                                                                  {"ANOMALY", "ANOMALY"},
                                                                  {"CLUSTER", "CLUSTERING"},
                                                                  {"TIME", "TIME_SERIES"}};
    for (auto [word, member] : rules) {
        int r = PySequence_Contains(text.ptr(), nb::str(word).ptr());
        if (r < 0) throw nb::python_error();
        if (r) return nb::getattr(cls, member);
    }
    // An empty text contains none of the words and ends here too.
    kit::raise(PyExc_NotImplementedError, nb::str("Unknown model type ") + text);
}

void algorithm_init(nb::handle self, nb::handle short_name, nb::handle long_name) {
    kit::require_str(short_name, "short_name");
    kit::require_str(long_name, "long_name");
    nb::setattr(self, KIT_NAME("short_name"), short_name);
    nb::setattr(self, KIT_NAME("long_name"), long_name);
}

nb::object find(nb::handle short_name, nb::handle model_type) {
    kit::require_str(short_name, "short_name");
    static const std::pair<const char *, const char *> lists[] = {
        {"REGRESSION", "MODEL_REGRESSION_ALGO_LIST"},
        {"CLASSIFICATION", "MODEL_CLASSIFICATION_ALGO_LIST"},
        {"CLUSTERING", "MODEL_CLUSTERING_ALGO_LIST"},
        {"ANOMALY", "MODEL_ANOMALY_DETECTION_ALGO_LIST"},
        {"TIME_SERIES", "MODEL_TIME_SERIES_ALGO_LIST"}};
    const char *list_name = nullptr;
    for (auto [member, attr] : lists) {
        if (py_eq(model_type, nb::getattr(nb::handle(g_model_type_cls), member))) {
            list_name = attr;
            break;
        }
    }
    if (!list_name)
        kit::raise(PyExc_TypeError, nb::str("model_type: ") + text_of(model_type) + nb::str(" not found"));

    // Looked up on each call rather than cached, so the search sees the list CoreDef holds at that
    // moment.
    nb::object algorithms = kit::import("korvantacore.base_terms").attr("CoreDef").attr(list_name);
    // Lower-cased but not stripped: "LR" finds "lr", whereas a code with a space around it finds
    // nothing.
    nb::object wanted = short_name.attr("lower")();
    for (nb::handle entry : algorithms) {
        // "<short> - <long>": split at the first hyphen; long names may hold more.
        nb::object parts = entry.attr("partition")("-");
        nb::object code = parts[nb::int_(0)].attr("strip")();
        // The first matching entry ends the search. The new object gets the code as the list
        // spells it, not as the caller typed it.
        if (py_eq(code.attr("lower")(), wanted))
            return nb::handle(g_algorithm_cls)(code, parts[nb::int_(2)].attr("strip")());
    }
    return nb::none();
}

}  // namespace

void define_model_type(nb::module_ &m) {
    kit::ClassBuilder c(m, "ModelType", {kit::import("enum").attr("Enum")});
    c.doc("The kinds of machine-learning model.");
    // Each value equals its member name. The equality test and __str__ work on the value,
    // get_from_str and find on the name, so the two have to stay the same.
    for (const char *name : {"CLASSIFICATION", "REGRESSION", "ANOMALY", "CLUSTERING", "TIME_SERIES"})
        c.attr(name, nb::str(name));
    c.def("__str__", [](nb::handle self) { return nb::str(nb::getattr(self, KIT_NAME("value"))); }, "self"_a);
    // Defining __eq__ without __hash__ leaves the members unhashable, as a
    // class statement would.
    c.def("__eq__", &model_type_eq, "self"_a, "other"_a.none());
    c.def_class("get_from_str", &get_from_str, "cls"_a, "str_val"_a.none());
    c.types("__str__", {{"return", "str"}});
    c.types("__eq__", {{"return", "bool"}});
    c.types("get_from_str", {{"str_val", "str"}, {"return", "ModelType"}});
    c.doc("get_from_str",
          "Returns the model type named in the text `str_val` (for instance \"regression\" or \"time series\"),\n"
          "ignoring case. Raises NotImplementedError for an unknown model type.");
    // The extra reference is held by the global for as long as the process runs, so the class
    // cannot be freed while find() still reads its members.
    g_model_type_cls = c.finish().inc_ref().ptr();
}

void define_model_algorithm(nb::module_ &m) {
    kit::ClassBuilder c(m, "ModelAlgorithm");
    c.doc("The model algorithms offered per model type.");
    c.def("__init__", &algorithm_init, "self"_a, "short_name"_a.none(), "long_name"_a.none());
    c.def_static("find", &find, "short_name"_a.none(), "model_type"_a.none());
    c.types("__init__", {{"short_name", "str"}, {"long_name", "str"}});
    c.types("find", {{"short_name", "str"}, {"model_type", "ModelType"}, {"return", "ModelAlgorithm | None"}});
    c.doc("find",
          "Returns the ModelAlgorithm whose short code equals `short_name` (ignoring case) among the\n"
          "algorithms of `model_type`, or None. Raises TypeError for an unknown model type.");
    // Kept in the same way, because find() calls this class to create its results.
    g_algorithm_cls = c.finish().inc_ref().ptr();
}

}  // namespace kvt::base_terms
