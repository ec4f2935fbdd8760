// AICache: the process-wide holdings of the region's assistants (their
// configurations, names, models, default models and tokens) and apps (the app
// list and each app's tool descriptions). Every held value carries a stamp and
// is reloaded by the next reader once older than update_interval_sec; a failed
// load leaves stamp 0, so the next reader tries again.
//
// State lives in class attributes, each replaced whole (one attribute or one
// dictionary entry per assignment), so concurrent readers see the old or the
// new value of each; no lock is taken.
#include "native/llm_tools/llm_tools.h"

namespace kvt::llm_tools {

namespace {

// Wall-clock seconds as a Python float. Stamps are written from here and measured against here, so
// both sides of the subtraction in stale() come from one clock.
nb::object now() { return LT_GLOBAL("time").attr("time")(); }

// Assigns on the class object that was passed in. If cls is a subclass, the value lands there and
// the base class keeps its own.
void set(nb::handle cls, nb::handle name, nb::handle value) { nb::setattr(cls, name, value); }

// The age must exceed the interval, not just reach it. With an interval of 300, a stamp of 1000
// read at 1300 gives 300 > 300, so the value is still fresh; at 1301 it is stale. A stamp of 0
// makes the age the whole clock reading, which counts as stale. The interval is read from cls on
// each call, so a newly assigned one takes effect at the next read.
bool stale(nb::handle cls, nb::handle stamp) {
    nb::object age = nb::steal(PyNumber_Subtract(now().ptr(), stamp.ptr()));
    // A failed subtraction, for example with a stamp that is not a number, leaves a null result
    // and a pending Python error, which has to be thrown before age is used.
    if (!age.is_valid()) throw nb::python_error();
    return kit::truthy(
        nb::steal(PyObject_RichCompare(age.ptr(), nb::getattr(cls, KIT_NAME("update_interval_sec")).ptr(), Py_GT)));
}

// Goes through the dictionary's get, so a missing key is no error. Callers looking up a stamp pass
// 0 as fallback, which makes a key that was not loaded before count as stale.
nb::object entry(nb::handle cls, const char *dict_name, nb::handle key, nb::handle fallback) {
    return nb::getattr(cls, kit::intern(dict_name)).attr("get")(key, fallback);
}

// Changes the held dictionary in place, where set() replaces the whole attribute. Entries under
// other keys stay, so a failed load for one assistant or app leaves the others' values alone.
void put(nb::handle cls, const char *dict_name, nb::handle key, nb::handle value) {
    nb::getattr(cls, kit::intern(dict_name))[key] = value;
}

void log_line(nb::handle cls, const char *level, nb::handle text) {
    nb::getattr(cls, KIT_NAME("logger")).attr(level)(text);
}

// Has to run inside a catch block, as its callers here do, because it picks up the exception being
// handled. The loaders store their fallback values after it returns.
void log_error_in_flight(nb::handle cls, nb::handle text) {
    nb::object error = kit::ordinary_exception_in_flight();
    kit::log_with_trace(nb::getattr(cls, KIT_NAME("logger")), "error", text, error);
}

// A missing name gives "", but a name stored as None comes back as None, which is why callers test
// for both None and emptiness.
nb::object name_of(nb::handle config) {
    return nb::borrow<nb::dict>(config).attr("get")(KIT_NAME("name"), KIT_NAME(""));
}

// ---------------------------------------------------------------- region and assistants

nb::object get_region(nb::handle cls) {
    // The region has no stamp: once found it is kept, and later calls return here without another
    // lookup.
    nb::object region = nb::getattr(cls, KIT_NAME("_region"));
    if (!region.is_none()) return region;
    try {
        region = LT_GLOBAL("regions").attr("current_region")();
        set(cls, KIT_NAME("_region"), region);
    } catch (...) {
        // The failure is logged and not passed on. _region is still None, so the caller gets None
        // and the next call tries the lookup again.
        log_error_in_flight(cls, KIT_NAME("Could not log in to Korvanta AI region. Is user impersonation enabled?"));
    }
    return nb::getattr(cls, KIT_NAME("_region"));
}

// Calls _get_region through the class attribute, so an override on cls is honoured. Callers must
// handle None: the loaders return without changing anything, and app_url answers "".
nb::object located_region(nb::handle cls) {
    nb::object region = nb::getattr(cls, KIT_NAME("_get_region"))();
    if (region.is_none()) log_line(cls, "warning", KIT_NAME("No region located"));
    return region;
}

// The configuration as it may be logged: the custom token masked.
nb::object masked(nb::handle config) {
    // The mask goes into a shallow copy because config is the very object held in
    // _assistant_config_list; writing to it would destroy the token kept there.
    nb::dict copy = nb::borrow<nb::dict>(nb::borrow<nb::dict>(config).attr("copy")());
    if (copy.contains(KIT_NAME("custom_token"))) copy[KIT_NAME("custom_token")] = KIT_NAME("removed");
    return copy;
}

// Reloads configurations and names together and empties the remembered base addresses, so that
// get_base_url asks again under the new configurations. The stamp is written last, once the names
// have been collected without an error.
void update_assistant_config_list(nb::handle cls) {
    nb::object region = located_region(cls);
    // Without a region neither the lists nor the stamp change: readers go on getting the earlier
    // values, and because the stamp is still old the next reader tries again.
    if (region.is_none()) return;
    try {
        nb::object configs = region.attr("get_ai_assistants")();
        set(cls, KIT_NAME("_assistant_config_list"), configs);
        nb::list names;
        for (nb::handle config : configs) {
            // An entry that is not a dictionary raises and so fails the whole reload, whereas an
            // entry without a name is merely passed over below.
            kit::require_dict(config, "assistant_config");
            nb::object name = name_of(config);
            // A nameless configuration is logged and left out of the name list, but it remains in
            // _assistant_config_list, which was assigned before this loop. Code that walks that
            // list must therefore expect one.
            if (name.is_none() || !kit::truthy(name)) {
                log_line(cls, "error",
                         kit::concat_str({KIT_NAME("Could not read assistant name for config: "), masked(config)}));
                continue;
            }
            kit::require_str(name, "name");
            names.append(name);
        }
        set(cls, KIT_NAME("_assistant_name_list"), names);
        set(cls, KIT_NAME("_assistant_api_endpoint"), nb::dict());
        set(cls, KIT_NAME("_last_assistant_config_update"), now());
    } catch (...) {
        log_error_in_flight(cls, KIT_NAME("Could not get AI Assistants."));
        set(cls, KIT_NAME("_assistant_config_list"), nb::list());
        set(cls, KIT_NAME("_last_assistant_config_update"), nb::int_(0));
    }
}

// Shared by the configuration, name and default-model readers. It calls the loader through the
// class attribute and does not report failure; the reader then returns whatever is held, possibly
// an empty list.
void refresh_configs(nb::handle cls) {
    if (stale(cls, nb::getattr(cls, KIT_NAME("_last_assistant_config_update"))))
        nb::getattr(cls, KIT_NAME("_update_assistant_config_list"))();
}

// Returns the held list itself, not a copy, so a caller that changes it changes what later readers
// see.
nb::object get_assistant_config_list(nb::handle cls) {
    refresh_configs(cls);
    return nb::getattr(cls, KIT_NAME("_assistant_config_list"));
}

nb::object get_assistant_name_list(nb::handle cls) {
    refresh_configs(cls);
    return nb::getattr(cls, KIT_NAME("_assistant_name_list"));
}

// Searches the held configurations as they stand, without a refresh. A caller that needs current
// ones calls get_assistant_config_list first. With duplicate names the first match wins.
nb::object get_assistant_config(nb::handle cls, nb::handle assistant_name) {
    kit::require_str(assistant_name, "assistant_name");
    for (nb::handle config : nb::getattr(cls, KIT_NAME("_assistant_config_list"))) {
        nb::dict cfg = nb::borrow<nb::dict>(config);
        // The key is tested first because a nameless configuration may be in the list, and
        // indexing it would raise.
        if (cfg.contains(KIT_NAME("name")) && kit::equals(cfg[KIT_NAME("name")], assistant_name))
            return nb::borrow(config);
    }
    log_line(cls, "warning",
             kit::concat_str({KIT_NAME("Could not locate assistant named '"), assistant_name, KIT_NAME("'")}));
    return nb::none();
}

// Three outcomes: no region leaves list and stamp untouched; an unknown assistant gets an empty
// list with a current stamp; a failed request gets an empty list with stamp 0.
void update_models_for_assistant(nb::handle cls, nb::handle assistant_name) {
    kit::require_str(assistant_name, "assistant_name");
    nb::object region = located_region(cls);
    if (region.is_none()) return;
    nb::object config = nb::getattr(cls, KIT_NAME("get_assistant_config"))(assistant_name);
    if (config.is_none()) {
        // An unknown name is a valid answer, not a failure. Stamped with the present time, the
        // empty list is served until the interval has passed, which spares a search and a warning
        // on each read.
        put(cls, "_assistant_model_list", assistant_name, nb::list());
        put(cls, "_last_model_update", assistant_name, now());
        return;
    }
    try {
        nb::object models =
            LT_GLOBAL("AIAssistantHelper").attr("get_models")("assistant_config"_a = config, "region"_a = region);
        // The list goes in before its stamp, so that a concurrent reader who finds the new stamp
        // also finds the new list.
        put(cls, "_assistant_model_list", assistant_name, models);
        put(cls, "_last_model_update", assistant_name, now());
    } catch (...) {
        log_error_in_flight(
            cls, kit::concat_str({KIT_NAME("Could not get models for assistant '"), assistant_name, KIT_NAME("'.")}));
        // Drops the earlier models rather than serving them on. Stamp 0 sends the next reader back
        // to the helper.
        put(cls, "_assistant_model_list", assistant_name, nb::list());
        put(cls, "_last_model_update", assistant_name, nb::int_(0));
    }
}

nb::object get_models_for_assistant(nb::handle cls, nb::handle assistant_name) {
    kit::require_str(assistant_name, "assistant_name");
    if (stale(cls, entry(cls, "_last_model_update", assistant_name, nb::int_(0))))
        nb::getattr(cls, KIT_NAME("_update_models_for_assistant"))(assistant_name);
    // The fallback covers a first read with no region, when the loader returned before storing an
    // entry. That fresh list is not kept in the cache.
    return entry(cls, "_assistant_model_list", assistant_name, nb::list());
}

// Prefers the model named in the configuration, but only if the assistant serves it. With models
// ["a", "b"], a configured "b" gives "b", a configured "c" or none gives "a"; with no models the
// answer is None.
nb::object get_default_model_for_assistant(nb::handle cls, nb::handle assistant_name) {
    kit::require_str(assistant_name, "assistant_name");
    refresh_configs(cls);
    nb::object configured = nb::none();
    for (nb::handle config : nb::getattr(cls, KIT_NAME("_assistant_config_list"))) {
        nb::object name = name_of(config);
        // Stricter than the reload: a nameless configuration met before the wanted one is an error
        // here, so the position in the list matters.
        kit::check(!name.is_none() && kit::truthy(name), nb::str("name not found in assistant_config"));
        if (kit::equals(name, assistant_name)) {
            configured = config.attr("get")(KIT_NAME("model_name"));
            // The last argument lets None through, since a configuration need not have a
            // model_name.
            kit::require_str(configured, "model_name", true);
            break;
        }
    }
    // An assistant that matched no configuration still gets here with configured as None, and so
    // ends with the first model or None.
    nb::object models = nb::getattr(cls, KIT_NAME("get_models_for_assistant"))(assistant_name);
    if (non_empty_str(configured) && PySequence_Contains(models.ptr(), configured.ptr()) > 0) {
        log_line(
            cls, "debug",
            kit::concat_str({KIT_NAME("Defaulting to model: '"), configured,
                             KIT_NAME("' as defined on console for assistant '"), assistant_name, KIT_NAME("'.")}));
        return configured;
    }
    nb::object result = kit::truthy(models) ? nb::object(models[nb::int_(0)]) : nb::none();
    log_line(cls, "debug",
             kit::concat_str(
                 {KIT_NAME("No default model defined in console for assistant '"), assistant_name, KIT_NAME("'.")}));
    return result;
}

// Tokens carry no stamp. The held token, or None the first time, is handed to the helper, and
// whatever comes back replaces it, so the decision to reuse or renew lies with the helper.
nb::object get_api_token(nb::handle cls, nb::handle assistant_config) {
    kit::require_dict(assistant_config, "assistant_config");
    // Reads the attribute directly and does not try to locate a region. Something must have called
    // _get_region successfully before, as a reload of configurations or apps does.
    nb::object region = nb::getattr(cls, KIT_NAME("_region"));
    kit::check(!region.is_none(), nb::str("Region object is none"));
    nb::object name = name_of(assistant_config);
    kit::check(!name.is_none() && kit::truthy(name), nb::str("name not found in assistant_config"));
    nb::object token = LT_GLOBAL("AIAssistantHelper")
                           .attr("get_api_token")("assistant_config"_a = assistant_config, "region"_a = region,
                                                  "token"_a = entry(cls, "_assistant_token", name, nb::none()));
    put(cls, "_assistant_token", name, token);
    return entry(cls, "_assistant_token", name, nb::none());
}

// ---------------------------------------------------------------- apps

nb::object get_base_url(nb::handle cls, nb::handle assistant_config) {
    kit::require_dict(assistant_config, "assistant_config");
    nb::object name = name_of(assistant_config);
    kit::check(!name.is_none() && kit::truthy(name), nb::str("name not found in assistant_config"));
    // No stamp is consulted: an address is kept until update_assistant_config_list replaces the
    // dictionary. A held value that is empty or not a string does not count, so the helper is
    // asked again.
    nb::object held = entry(cls, "_assistant_api_endpoint", name, nb::none());
    if (non_empty_str(held)) return held;
    nb::object url =
        LT_GLOBAL("AIAssistantHelper")
            .attr("get_api_endpoint")("assistant_config"_a = assistant_config,
                                      "region"_a = nb::getattr(cls, KIT_NAME("_region")), "endpoint"_a = "base");
    put(cls, "_assistant_api_endpoint", name, url);
    return url;
}

// Follows the same pattern as the configuration reload: no region changes nothing, success stamps
// the present time, and failure leaves an empty list with stamp 0.
void update_app_list(nb::handle cls) {
    nb::object region = located_region(cls);
    if (region.is_none()) return;
    try {
        log_line(cls, "debug", KIT_NAME("Loading App list cache"));
        // The region keeps an app list of its own. It has to be reloaded before app_list is read,
        // or the cache could stamp an old list as new.
        region.attr("reload_app_list")();
        set(cls, KIT_NAME("_app_list"), region.attr("app_list"));
        set(cls, KIT_NAME("_last_app_list_update"), now());
    } catch (...) {
        log_error_in_flight(cls, KIT_NAME("Could not get Apps."));
        set(cls, KIT_NAME("_app_list"), nb::list());
        set(cls, KIT_NAME("_last_app_list_update"), nb::int_(0));
    }
}

nb::object get_app_list(nb::handle cls) {
    if (stale(cls, nb::getattr(cls, KIT_NAME("_last_app_list_update"))))
        nb::getattr(cls, KIT_NAME("_update_app_list"))();
    return nb::getattr(cls, KIT_NAME("_app_list"));
}

// An app with prefix key "tools" and name "chat" gives "tools/chat", with no slash at either end.
// find_app_url compares against exactly this form.
nb::object short_url(nb::handle app_meta) {
    return kit::concat_str({app_meta.attr("app_prefix").attr("key"), KIT_NAME("/"), app_meta.attr("name")});
}

// Takes the class argument to fit the class-method binding but does not use it: the short form
// needs no region.
nb::object get_app_short_url(nb::handle, nb::handle app_meta) { return short_url(app_meta); }

// With region address R, key "tools" and name "chat" the result is R/tools/chat/. The closing
// slash is part of it, and R is joined as it stands.
nb::object app_url(nb::handle cls, nb::handle app_meta) {
    nb::object region = located_region(cls);
    if (region.is_none()) return nb::str("");
    return kit::concat_str({region.attr("url"), KIT_NAME("/"), app_meta.attr("app_prefix").attr("key"), KIT_NAME("/"),
                            app_meta.attr("name"), KIT_NAME("/")});
}

// Looks through the held apps without a refresh, so a caller who needs current ones calls
// get_app_list first. The result is "" both when nothing matches and when a match is found but no
// region can be had.
nb::object find_app_url(nb::handle cls, nb::handle app_short_url) {
    kit::require_str(app_short_url, "app_short_url");
    for (nb::handle app : nb::getattr(cls, KIT_NAME("_app_list"))) {
        if (kit::equals(short_url(app), app_short_url)) return nb::getattr(cls, KIT_NAME("get_app_url"))(app);
    }
    log_line(cls, "warning",
             kit::concat_str({KIT_NAME("Could not locate app url from app_short_url:"), app_short_url}));
    return nb::str("");
}

// Needs no region, as the address alone identifies the app. Success and failure are recorded per
// address, so one unreachable app does not affect the rest.
void update_app_endpoint_meta(nb::handle cls, nb::handle url) {
    kit::require_str(url, "app_url");
    try {
        log_line(cls, "debug", kit::concat({KIT_NAME("Loading App endpoint meta cache for '"), url, KIT_NAME("'")}));
        nb::object meta = LT_GLOBAL("OpenAPISpecHelper").attr("generate_tools_meta_from_app_url")(url);
        put(cls, "_app_endpoints_meta_dict", url, meta);
        put(cls, "_last_app_endpoints_meta_dict_update", url, now());
    } catch (...) {
        log_error_in_flight(cls,
                            kit::concat({KIT_NAME("Could not get endpoints meta for app '"), url, KIT_NAME("'.")}));
        put(cls, "_app_endpoints_meta_dict", url, nb::dict());
        put(cls, "_last_app_endpoints_meta_dict_update", url, nb::int_(0));
    }
}

nb::object get_app_endpoints_meta(nb::handle cls, nb::handle url) {
    kit::require_str(url, "app_url");
    // Both dictionaries are keyed by the exact text of the address. The same address with and
    // without its closing slash makes two entries, loaded and aged separately.
    if (stale(cls, entry(cls, "_last_app_endpoints_meta_dict_update", url, nb::int_(0))))
        nb::getattr(cls, KIT_NAME("_update_app_endpoint_meta"))(url);
    return entry(cls, "_app_endpoints_meta_dict", url, nb::dict());
}

}  // namespace

// Publishes the functions above as class methods. They reach one another through these attribute
// names, such as _get_region or get_app_url, so renaming one here means changing the lookups too.
void define_ai_cache(nb::module_ &m) {
    kit::ClassBuilder c(m, "AICache");
    c.attr("__doc__", nb::str("Process-wide cache of the region's AI assistants, their models and tokens, and of "
                              "the region's apps with the tool descriptions of their endpoints."));
    c.attr("logger", LT_GLOBAL("get_logger")(LT_GLOBAL("Log").attr("LLM_TOOLS")));
    // Age in seconds after which a held list is reloaded.
    c.attr("update_interval_sec", nb::int_(300));
    c.attr("_region", nb::none());
    c.attr("_assistant_config_list", nb::list());
    c.attr("_assistant_name_list", nb::list());
    c.attr("_assistant_model_list", nb::dict());
    c.attr("_assistant_token", nb::dict());
    c.attr("_assistant_api_endpoint", nb::dict());
    c.attr("_app_list", nb::list());
    c.attr("_app_endpoints_meta_dict", nb::dict());
    // Zero stamps and empty stamp dictionaries mean that nothing is loaded at definition time; the
    // first reader of each value triggers its load.
    c.attr("_last_assistant_config_update", nb::int_(0));
    c.attr("_last_model_update", nb::dict());
    c.attr("_last_app_list_update", nb::int_(0));
    c.attr("_last_app_endpoints_meta_dict_update", nb::dict());

    // none() lets None through the binding, so that the function's own check reports it under the
    // parameter's name.
    c.def_class("get_assistant_config_list", &get_assistant_config_list, "cls"_a,
                "The region's assistant configurations, reloaded when stale.");
    c.def_class("get_assistant_name_list", &get_assistant_name_list, "cls"_a,
                "The names of the region's assistants, reloaded when stale.");
    c.def_class("get_assistant_config", &get_assistant_config, "cls"_a, "assistant_name"_a.none(),
                "The held configuration of that assistant, or None.");
    c.def_class("get_models_for_assistant", &get_models_for_assistant, "cls"_a, "assistant_name"_a.none(),
                "The models that assistant serves, reloaded when stale.");
    c.def_class("get_default_model_for_assistant", &get_default_model_for_assistant, "cls"_a, "assistant_name"_a.none(),
                "The model to use by default for that assistant, or None.");
    c.def_class("get_api_token", &get_api_token, "cls"_a, "assistant_config"_a.none(),
                "An access token for that assistant, reused while valid.");
    c.def_class("_get_region", &get_region, "cls"_a);
    c.def_class("_update_assistant_config_list", &update_assistant_config_list, "cls"_a);
    c.def_class("_update_models_for_assistant", &update_models_for_assistant, "cls"_a, "assistant_name"_a.none());
    c.def_class("get_base_url", &get_base_url, "cls"_a, "assistant_config"_a.none(),
                "The base address of that assistant's API, remembered until the configurations reload.");
    c.def_class("_update_app_list", &update_app_list, "cls"_a);
    c.def_class("get_app_list", &get_app_list, "cls"_a, "The region's apps, reloaded when stale.");
    c.def_class("get_app_url", &app_url, "cls"_a, "app_meta"_a.none(),
                "The app's address on the cache's region, or '' when no region can be had.");
    c.def_class("find_app_url", &find_app_url, "cls"_a, "app_short_url"_a.none(),
                "The address of the first held app whose 'prefix/name' equals the argument, or ''.");
    c.def_class("get_app_short_url", &get_app_short_url, "cls"_a, "app_meta"_a.none(),
                "The app's prefix key and name joined by '/'.");
    c.def_class("_update_app_endpoint_meta", &update_app_endpoint_meta, "cls"_a, "app_url"_a.none());
    c.def_class("get_app_endpoints_meta", &get_app_endpoints_meta, "cls"_a, "app_url"_a.none(),
                "The tool descriptions of the app at that address, reloaded when stale.");
    // Stamps are declared float because now() yields one, although the initial and failure value
    // is the integer 0.
    c.fields({{"logger", "logging.Logger"},
              {"update_interval_sec", "int"},
              {"_region", "Region | None"},
              {"_assistant_config_list", "list[dict]"},
              {"_assistant_name_list", "list[str]"},
              {"_assistant_model_list", "dict[str, list[str]]"},
              {"_assistant_token", "dict[str, str]"},
              {"_assistant_api_endpoint", "dict[str, str]"},
              {"_app_list", "list[AppMeta]"},
              {"_app_endpoints_meta_dict", "dict[str, dict]"},
              {"_last_assistant_config_update", "float"},
              {"_last_model_update", "dict[str, float]"},
              {"_last_app_list_update", "float"},
              {"_last_app_endpoints_meta_dict_update", "dict[str, float]"}});
    c.types("get_assistant_config_list", {{"return", "list[dict]"}});
    c.types("get_assistant_name_list", {{"return", "list[str]"}});
    c.types("get_assistant_config", {{"assistant_name", "str"}, {"return", "dict | None"}});
    c.types("get_models_for_assistant", {{"assistant_name", "str"}, {"return", "list[str]"}});
    c.types("get_default_model_for_assistant", {{"assistant_name", "str"}, {"return", "str | None"}});
    c.types("get_api_token", {{"assistant_config", "dict"}, {"return", "str"}});
    c.types("_get_region", {{"return", "Region | None"}});
    c.types("_update_assistant_config_list", {{"return", "None"}});
    c.types("_update_models_for_assistant", {{"assistant_name", "str"}, {"return", "None"}});
    c.types("get_base_url", {{"assistant_config", "dict"}, {"return", "str"}});
    c.types("_update_app_list", {{"return", "None"}});
    c.types("get_app_list", {{"return", "list[AppMeta]"}});
    c.types("get_app_url", {{"app_meta", "AppMeta"}, {"return", "str"}});
    c.types("find_app_url", {{"app_short_url", "str"}, {"return", "str"}});
    c.types("get_app_short_url", {{"app_meta", "AppMeta"}, {"return", "str"}});
    c.types("_update_app_endpoint_meta", {{"app_url", "str"}, {"return", "None"}});
    c.types("get_app_endpoints_meta", {{"app_url", "str"}, {"return", "dict"}});
    c.finish();
}

}  // namespace kvt::llm_tools
