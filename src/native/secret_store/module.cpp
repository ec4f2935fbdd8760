// The `vault` facade: the user's secrets, kept by the console of the default
// region. Every call looks the default region up anew and hands the work to
// its secret operations; nothing is kept, cached or logged here.
#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::secret_store {

namespace {

kit::Globals g_names;

nb::object default_region() { return g_names(KIT_NAME("regions")).attr("get_default_region")(); }

nb::object get_secret(nb::handle name, nb::handle shared) {
    kit::require_str(name, "name");
    return default_region().attr("get_secret")("name"_a = name, "shared"_a = shared);
}

void create_or_update_secret(nb::handle name, nb::handle key) {
    kit::require_str(name, "name");
    kit::require_str(key, "key");
    default_region().attr("create_or_update_secret")("name"_a = name, "key"_a = key);
}

void delete_secret(nb::handle name) {
    kit::require_str(name, "name");
    default_region().attr("delete_secret")("name"_a = name);
}

void define_vault(nb::module_ &m) {
    kit::ClassBuilder c(m, "vault");
    c.attr("__doc__",
           nb::str("Provides high-level methods for managing secrets in a secure vault: create or update, retrieve "
                   "and delete secrets as needed throughout your application lifecycle.\n\n"
                   "    vault.create_or_update_secret(\"db_password\", \"s3cr3t\")\n"
                   "    value, age_days = vault.get_secret(\"db_password\")\n"
                   "    vault.delete_secret(\"db_password\")\n"));
    c.def_static("get_secret", &get_secret, "name"_a.none(), "shared"_a.none() = nb::none(),
                 "The pair (value, age in days) of a personal secret, or with shared=True of a secret an "
                 "administrator shared with you.");
    c.def_static("create_or_update_secret", &create_or_update_secret, "name"_a.none(), "key"_a.none(),
                 "Creates the personal secret `name` with the value `key`, or updates it.");
    c.def_static("delete_secret", &delete_secret, "name"_a.none(), "Deletes the personal secret `name`.");
    c.types("get_secret", {{"name", "str"}, {"shared", "bool | None"}, {"return", "tuple[str, int]"}});
    c.types("create_or_update_secret", {{"name", "str"}, {"key", "str"}, {"return", "None"}});
    c.types("delete_secret", {{"name", "str"}, {"return", "None"}});
    c.facade();
    c.finish();
}

}  // namespace

}  // namespace kvt::secret_store

KIT_MODULE(secret_store, m) {
    m.doc() = "Secrets of a region: the `vault` facade.";
    using namespace kvt::secret_store;
    g_names.bind(m);
    kit::from_import(m, "korvantacore.site_control", {"regions"});
    define_vault(m);  // vault
}
