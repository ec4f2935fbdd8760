// ColStats (the statistics of one column, handed to a caller) and ColViewStat
// (the view state of one column, saved with its worksheet).
#include "native/folio/folio.h"

namespace kvt::folio {

namespace {

PyObject *g_view_cls = nullptr;

void stats_init(nb::handle self, nb::handle col_name, nb::handle stats, nb::handle hist_values, nb::handle hist_labels,
                nb::handle is_boolean_field) {
    kit::require_str(col_name, "col_name");
    nb::setattr(self, KIT_NAME("col_name"), col_name);
    nb::setattr(self, KIT_NAME("stats"), stats);
    nb::setattr(self, KIT_NAME("hist_values"), hist_values);
    nb::setattr(self, KIT_NAME("bin_edges"), hist_labels);
    nb::setattr(self, KIT_NAME("is_boolean_field"), is_boolean_field);
}

void view_init(nb::handle self, nb::handle col_name, nb::handle view_index, nb::handle is_hidden,
               nb::handle is_selected, nb::handle width, nb::handle select_order, nb::args, nb::kwargs) {
    kit::require_str(col_name, "col_name", true);
    kit::require_int(view_index, "view_index", true);
    kit::require_int(width, "width");
    kit::require_int(select_order, "select_order");
    nb::setattr(self, KIT_NAME("col_name"), col_name);
    nb::setattr(self, KIT_NAME("view_index"), view_index);
    nb::setattr(self, KIT_NAME("is_hidden"), is_hidden);
    nb::setattr(self, KIT_NAME("is_selected"), is_selected);
    nb::setattr(self, KIT_NAME("width"), width);
    nb::setattr(self, KIT_NAME("select_order"), select_order);
}

nb::object view_create_from_dict(nb::handle col_view_stat_dict) {
    kit::require_dict(col_view_stat_dict, "col_view_stat_dict");
    nb::object view = nb::handle(g_view_cls)();
    nb::object deserialize = module_attr("KvtDeserializer").attr("deserialize");
    for (nb::handle field : {KIT_NAME("col_name"), KIT_NAME("view_index"), KIT_NAME("is_hidden"),
                             KIT_NAME("is_selected"), KIT_NAME("width"), KIT_NAME("select_order")})
        deserialize(view, col_view_stat_dict, field);
    return view;
}

}  // namespace

void define_columns(nb::module_ &m) {
    kit::ClassBuilder stats(m, "ColStats");
    stats.doc("Summary statistics and a histogram of one column.");
    stats.def("__init__", &stats_init, "self"_a, "col_name"_a.none(), "stats"_a.none(), "hist_values"_a.none(),
              "hist_labels"_a.none(), "is_boolean_field"_a.none() = false);
    stats.fields({{"col_name", "str"}, {"is_boolean_field", "bool"}});
    stats.types("__init__", {{"col_name", "str"}, {"return", "None"}});
    stats.finish();

    kit::ClassBuilder view(m, "ColViewStat");
    view.doc("One column of a worksheet's column view list.");
    view.def("__init__", &view_init, "self"_a, "col_name"_a.none() = nb::none(), "view_index"_a.none() = nb::none(),
             "is_hidden"_a.none() = false, "is_selected"_a.none() = false, "width"_a.none() = -1,
             "select_order"_a.none() = -1, "args"_a, "kwargs"_a);
    view.def_static("create_from_dict", &view_create_from_dict, "col_view_stat_dict"_a.none());
    view.doc("create_from_dict", "A ColViewStat rebuilt from its dictionary form `col_view_stat_dict`.");
    view.fields({{"col_name", "str | None"}, {"view_index", "int | None"}, {"width", "int"}, {"select_order", "int"}});
    view.types("__init__",
               {{"col_name", "str | None"}, {"view_index", "int | None"}, {"width", "int"}, {"select_order", "int"},
                {"return", "None"}});
    view.types("create_from_dict", {{"col_view_stat_dict", "dict[str, Any]"}, {"return", "ColViewStat"}});
    g_view_cls = view.finish().release().ptr();
}

}  // namespace kvt::folio
