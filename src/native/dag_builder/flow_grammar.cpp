// DagFlowConverter: the task-flow text ("extract >> [clean, enrich] >> load")
// to a list of stages and back. Pure text handling: nothing is validated or
// dropped here; callers trim names and drop repeats.
#include "native/dag_builder/dag_builder.h"

namespace kvt::dag_builder {

namespace {

nb::object list_to_dag_string(nb::handle dag_list) {
    kit::check_arg(dag_list, &PyList_Type, "dag_list");
    nb::list parts;
    for (nb::handle stage : dag_list) {
        if (nb::len(stage) < 2)
            parts.append(stage[0]);
        else
            parts.append(kit::concat({KIT_NAME("["), nb::str(", ").attr("join")(stage), KIT_NAME("]")}));
    }
    return nb::str(" >> ").attr("join")(parts);
}

}  // namespace

nb::list dag_string_to_list(nb::handle dag_string) {
    kit::check_arg(dag_string, &PyUnicode_Type, "dag_string");
    nb::list stages;
    for (nb::handle piece : dag_string.attr("split")(">>")) {
        nb::object trimmed = piece.attr("strip")();
        bool group = kit::truthy(trimmed.attr("__contains__")("[")) && kit::truthy(trimmed.attr("__contains__")("]"));
        if (group) {
            stages.append(trimmed.attr("strip")("[]").attr("split")(","));
        } else {
            nb::list single;
            single.append(trimmed);
            stages.append(single);
        }
    }
    return stages;
}

nb::list unique_task_names(nb::handle stages) {
    nb::list names;
    for (nb::handle stage : stages)
        for (nb::handle member : stage) {
            nb::object name = kit::str(member).attr("strip")();
            if (!kit::truthy(names.attr("__contains__")(name))) names.append(name);
        }
    return names;
}

void define_converter(nb::module_ &m) {
    kit::ClassBuilder c(m, "DagFlowConverter");
    c.def_static("dag_string_to_list", &dag_string_to_list, "dag_string"_a.none());
    c.def_static("list_to_dag_string", &list_to_dag_string, "dag_list"_a.none());
    c.doc("Converts a DAG flow between its text form (stages joined by >>, parallel\ntasks in brackets) and a list of stages.");
    c.doc("dag_string_to_list", "Splits a DAG flow text at \">>\" into its list of stages, each a list of task\nnames (a bracketed group gives several, run in parallel). Raises TypeError\nwhen dag_string is not a str.");
    c.doc("list_to_dag_string", "Writes a list of stages back as a DAG flow text: stages joined by \" >> \", a\nstage of several tasks in brackets. Raises TypeError when dag_list is not a list.");
    c.types("dag_string_to_list", {{"dag_string", "str"}, {"return", "list[list[str]]"}});
    c.types("list_to_dag_string", {{"dag_list", "list[list[str]]"}, {"return", "str"}});
    c.finish();
}

}  // namespace kvt::dag_builder
