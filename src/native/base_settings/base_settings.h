// The settings file: ConfBase (two INI documents, the defaults and the user's
// values, saved under a lock), typed values, numbered sections, and CoreConf
// with its keys, saved regions and connections, network and proxy settings.
// One define_* per area, called in loading order by module.cpp.
#pragma once

#include "kit/kit.h"

#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::base_settings {

// The module object (not in sys.modules while it loads) and a live lookup of
// one of its attributes.
void set_module(nb::handle m);
nb::object module_attr(const char *name);

bool is_ordinary(const nb::python_error &e);

// Refuses a settings key or value (its text) that holds a line break: the
// settings file would read it back as new lines, even new sections.
void require_one_line(nb::handle section, nb::handle key, nb::handle text);
// config[section][key] = value (text) after that check, adding the section when missing.
void set_value(nb::handle self, nb::handle section, nb::handle key, nb::handle value);

// A read-write property whose setter takes any value, None included, and
// checks it itself (setters name the argument `value` in their type errors).
template <typename G, typename S>
void prop_rw(kit::ClassBuilder &c, const char *name, G &&getter, S &&setter) {
    c.property(name, nb::cpp_function(std::forward<G>(getter), nb::name(name), "self"_a),
               nb::cpp_function(std::forward<S>(setter), nb::name(name), "self"_a, "value"_a.none()));
}

// The settings write lock, waited for at most _SAVE_LOCK_TIMEOUT_SEC (TimeoutError after that).
nb::object acquire_write_lock(nb::handle self);
// Writes the whole settings file (the write lock held). A failure is logged as
// the warning "Could not save to core config file. ..." and returned (None: written).
nb::object write_or_warn(nb::handle self);

// Holds the settings write lock for a scope.
class WriteLock {
  public:
    explicit WriteLock(nb::handle self);
    ~WriteLock();
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;

  private:
    nb::object lock_;
};

// os.path helpers and the user's home folder.
nb::object path_join(nb::handle a, nb::handle b);
bool path_exists(nb::handle path);
nb::object home_dir();

// self.logger, self.config and self.default_config.
nb::object logger_of(nb::handle self);
nb::object config_of(nb::handle self);

// ConfBase.__init__ and _convert_key_value, used by CoreConf and the section lists.
void conf_base_init(nb::handle self);
nb::object convert_key_value(nb::handle key_value, nb::handle key_type);

void define_imports(nb::module_ &m);
void define_conf_base(nb::module_ &m);
void define_core_conf(nb::module_ &m);
void define_glbl(nb::module_ &m);

// ConfBase's members, in definition order: the store, typed values, section lists.
void add_store_ops(kit::ClassBuilder &c);
void add_value_ops(kit::ClassBuilder &c);
void add_section_ops(kit::ClassBuilder &c);
void add_save_value(kit::ClassBuilder &c);

// CoreConf's members.
void add_core_ops(kit::ClassBuilder &c);
void add_region_ops(kit::ClassBuilder &c);
void add_network_ops(kit::ClassBuilder &c);
void add_closing_ops(kit::ClassBuilder &c);

}  // namespace kvt::base_settings
