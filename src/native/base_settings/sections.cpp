// Numbered sections: lists of records kept as the sections whose names begin
// with one prefix, numbered from 0.
#include "native/base_settings/base_settings.h"

namespace kvt::base_settings {

namespace {

bool has_prefix(nb::handle name, nb::handle prefix) { return kit::truthy(name.attr("startswith")(prefix)); }

nb::object get_section_list(nb::handle self, nb::handle section_prefix, nb::handle type_dict) {
    kit::require_str(section_prefix, "section_prefix");
    kit::require_dict(type_dict, "type_dict", true);
    nb::object config = config_of(self);
    nb::list result;
    for (nb::handle name : config.attr("sections")()) {
        if (!has_prefix(name, section_prefix)) continue;
        nb::dict record = nb::borrow<nb::dict>(nb::handle((PyObject *)&PyDict_Type)(config[name]));
        if (!type_dict.is_none()) {
            for (auto [option, key_type] : nb::borrow<nb::dict>(type_dict)) {
                if (!record.contains(option)) continue;
                nb::object raw = record[option];
                try {
                    record[option] = convert_key_value(raw, key_type);
                } catch (nb::python_error &e) {
                    if (!is_ordinary(e)) throw;
                    kit::HandledException handled(e.value());
                    logger_of(self).attr("warning")(nb::str("Unable to convert {} to type :{}").format(raw, key_type),
                                                    "exc_info"_a = true);
                }
            }
        }
        result.append(record);
    }
    return result;
}

// The new sections are built and checked apart from the settings first, so a
// record the INI store refuses leaves the old list in place, in memory and on disk.
void save_section_list(nb::handle self, nb::handle section_prefix, nb::handle value) {
    kit::require_str(section_prefix, "section_prefix");
    kit::require_list(value, "value");
    nb::object staged = kit::import("configparser").attr("ConfigParser")("interpolation"_a = nb::none());
    nb::list names;
    Py_ssize_t index = 0;
    for (nb::handle record : value) {
        nb::object name = section_prefix + nb::str(nb::int_(index++));
        nb::dict section;
        section[name] = record;
        staged.attr("read_dict")(section);
        for (nb::handle option : staged.attr("options")(name)) {
            require_one_line(name, option, option);
            require_one_line(name, option, staged.attr("get")(name, option, "raw"_a = true));
        }
        names.append(name);
    }

    nb::object config = config_of(self);
    for (nb::handle name : config.attr("sections")())
        if (has_prefix(name, section_prefix)) config.attr("remove_section")(name);
    for (nb::handle name : names) {
        config.attr("add_section")(name);
        for (nb::handle option : staged.attr("options")(name))
            config.attr("set")(name, option, staged.attr("get")(name, option, "raw"_a = true));
    }
    self.attr("_save")();
}

}  // namespace

void add_section_ops(kit::ClassBuilder &c) {
    c.def("_get_section_list", &get_section_list, "self"_a, "section_prefix"_a.none(),
          "type_dict"_a.none() = nb::none());
    c.def("_save_section_list", &save_section_list, "self"_a, "section_prefix"_a.none(), "value"_a.none());
}

}  // namespace kvt::base_settings
