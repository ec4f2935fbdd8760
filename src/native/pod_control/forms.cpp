// Text forms of workers, sizes and images: a fixed CSV header, a CSV row of
// the object's current values and a listing that pairs the two.
#include "native/pod_control/pod_control.h"

namespace kvt::pod_control {

namespace {

nb::object join(const char *separator, nb::handle items) {
    PyObject *r = PyUnicode_Join(nb::str(separator).ptr(), items.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object without_commas(nb::handle text) { return text.attr("replace")(KIT_NAME(","), KIT_NAME(" ")); }

}  // namespace

nb::object csv_row(nb::handle self, const char *header, bool image_row) {
    nb::list values;
    for (nb::handle name : nb::str(header).attr("split")(KIT_NAME(","))) {
        nb::object value = nb::getattr(self, name);
        nb::object text = nb::str(value);
        // An image's name and description are free text: their commas would
        // shift the columns.
        if (image_row && equal(name, KIT_NAME("name"))) {
            text = without_commas(text);
        } else if (image_row && equal(name, KIT_NAME("description"))) {
            text = has_value(value) ? without_commas(text) : nb::str("");
        }
        values.append(text);
    }
    return join(",", values)
        .attr("replace")(KIT_NAME("\n"), KIT_NAME(" "))
        .attr("replace")(KIT_NAME("\r"), KIT_NAME(" "));
}

nb::object csv_listing(nb::handle self, const char *class_name) {
    nb::object header = nb::getattr(self, KIT_NAME("get_csv_header"))();
    nb::object row = nb::getattr(self, KIT_NAME("__str__"))();
    nb::list names = nb::borrow<nb::list>(header.attr("split")(KIT_NAME(",")));
    nb::list values = nb::borrow<nb::list>(row.attr("split")(KIT_NAME(",")));
    if (nb::len(names) != nb::len(values)) {
        nb::getattr(self, KIT_NAME("logger"))
            .attr("warning")(concat_str({KIT_NAME("Header items do not match string items for "), nb::str(class_name),
                                         KIT_NAME(". Will return a simpler representation.")}));
        return row;
    }
    nb::list lines;
    for (size_t i = 0; i < nb::len(names); ++i) lines.append(concat_str({names[i], KIT_NAME(": "), values[i]}));
    return join("\n", lines);
}

}  // namespace kvt::pod_control
