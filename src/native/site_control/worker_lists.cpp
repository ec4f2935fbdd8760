// The region's cached lists of workers, worker sizes and worker images, each
// reloaded from the console once older than its reload age; the defaults
// among sizes and images; finding a worker and dropping one from the cache.
#include <string>

#include "native/site_control/site_control.h"

namespace kvt::site_control {

namespace {

// A miss of get_worker reloads the list only when it is older than this.
constexpr int kMissReloadAgeSec = 3;

nb::object field(nb::handle self, const char *name) { return nb::getattr(self, name); }

nb::object new_list() { return SC_GLOBAL("KvtList")(); }

nb::object lower_text(nb::handle value) { return nb::str(value).attr("lower")(); }

// (list, result) of a console or registry listing; ConnectionError `prefix` +
// msgs when the result is not a success.
nb::object listed(nb::handle pair, const char *prefix, bool error_only) {
    nb::tuple items = kit::unpack(pair, 2);
    nb::handle result = items[1];
    bool failed = error_only ? kit::truthy(nb::getattr(result, KIT_NAME("error")))
                             : !kit::truthy(nb::getattr(result, KIT_NAME("success")));
    if (failed) kit::raise(PyExc_ConnectionError, nb::str(prefix) + kit::str(nb::getattr(result, KIT_NAME("msgs"))));
    return items[0];
}

nb::object registry() { return late_name("korvantacore.fleet_node", "cloud_manager_glbl"); }

// Stores a new list of views (WorkerSize or WorkerImage) of the records as
// the cached list `list_field`, loaded now.
void store_views(nb::handle self, nb::handle records, const char *view_class, const char *list_field) {
    nb::object views = new_list();
    nb::object view = late_name("korvantacore.pod_control", view_class);
    for (nb::handle r : records) views.attr("append")(view(r));
    nb::setattr(self, list_field, views);
    nb::setattr(self, (std::string(list_field) + "_last_loaded").c_str(), now());
}

bool name_ends_with(nb::handle worker, nb::handle wanted) {
    return kit::truthy(lower_text(nb::getattr(worker, KIT_NAME("name"))).attr("endswith")(wanted));
}

}  // namespace

nb::object read_only_copy(nb::handle list) {
    nb::object copy = nb::borrow((PyObject *)Py_TYPE(list.ptr()))(list);
    nb::setattr(copy, KIT_NAME("read_only"), nb::bool_(true));
    return copy;
}

nb::object list_age(nb::handle self, nb::handle stamp) {
    nb::object loaded = nb::getattr(self, stamp);
    if (loaded.is_none()) return nb::none();
    return (now() - loaded).attr("total_seconds")();
}

void reload_if_stale(nb::handle self, nb::handle stamp, nb::handle age_constant, nb::handle reload) {
    nb::object age = list_age(self, stamp);
    if (!age.is_none()) {
        int stale = PyObject_RichCompareBool(age.ptr(), nb::getattr(SC_GLOBAL("CoreDef"), age_constant).ptr(), Py_GT);
        if (stale < 0) throw nb::python_error();
        if (!stale) return;
    }
    nb::getattr(self, reload)();
}

// ---------------------------------------------------------------- workers

nb::object worker_list(nb::handle self) {
    reload_if_stale(self, KIT_NAME("_Region__worker_list_last_loaded"), KIT_NAME("SDK_RELOAD_WORKERS_SEC"),
                    KIT_NAME("reload_worker_list"));
    return read_only_copy(field(self, "_Region__worker_list"));
}

void reload_worker_list(nb::handle self, nb::handle service_type) {
    kit::require_str(service_type, "service_type", true);
    region_logger().attr("debug")(KIT_NAME("Refreshing workers..."));
    nb::object workers = new_list();
    nb::object client = nb::getattr(self, KIT_NAME("_console_client"));
    nb::object nodes = listed(client.attr("get_fleet_nodes")(service_type), "List workers: ", true);
    if (kit::truthy(nodes)) {
        nb::object worker_cls = worker_class();
        for (nb::handle node : nodes) {
            nb::object worker = worker_cls(self);
            worker.attr("assign_node")(node);
            workers.attr("append")(worker);
        }
    }
    nb::setattr(self, "_Region__worker_list", workers);
    nb::setattr(self, "_Region__worker_list_last_loaded", now());
}

nb::list find_workers(nb::handle self, bool (*match)(nb::handle, nb::handle), nb::handle wanted) {
    for (int pass = 0; pass < 2; ++pass) {
        nb::list found;
        for (nb::handle worker : nb::getattr(self, KIT_NAME("worker_list")))
            if (match(worker, wanted)) found.append(worker);
        if (nb::len(found) || pass == 1) return found;
        nb::object age = list_age(self, KIT_NAME("_Region__worker_list_last_loaded"));
        if (!age.is_none() && nb::cast<double>(age) <= kMissReloadAgeSec) return found;
        nb::getattr(self, KIT_NAME("reload_worker_list"))();
    }
    return nb::list();
}

nb::object get_worker(nb::handle self, nb::handle worker_name_or_num) {
    nb::list found = find_workers(self, &name_ends_with, lower_text(worker_name_or_num));
    return nb::len(found) ? nb::object(found[0]) : nb::none();
}

void remove_worker_from_cache(nb::handle self, nb::handle worker_name) {
    kit::require_str(worker_name, "worker_name");
    nb::object gone = lower_text(worker_name);
    nb::object kept = new_list();
    for (nb::handle worker : field(self, "_Region__worker_list"))
        if (!equal(lower_text(nb::getattr(worker, KIT_NAME("name"))), gone)) kept.attr("append")(worker);
    nb::setattr(self, "_Region__worker_list", kept);
}

// ---------------------------------------------------------------- sizes and images

nb::object worker_size_list(nb::handle self) {
    reload_if_stale(self, KIT_NAME("_Region__worker_size_list_last_loaded"), KIT_NAME("SDK_RELOAD_WORKER_SIZE_SEC"),
                    KIT_NAME("reload_worker_size_list"));
    return read_only_copy(field(self, "_Region__worker_size_list"));
}

void reload_worker_size_list(nb::handle self) {
    region_logger().attr("debug")(KIT_NAME("Refreshing Worker Sizes..."));
    nb::object region = nb::getattr(self, KIT_NAME("_get_k8s_region"))();
    nb::object types = listed(registry().attr("list_instance_types")(region), "Could not load Worker Sizes: ", false);
    store_views(self, types, "WorkerSize", "_Region__worker_size_list");
}

nb::object worker_image_sort_key(nb::handle worker_image) {
    nb::object order = nb::getattr(worker_image, KIT_NAME("order"));
    if (order.is_none()) return nb::int_(-1);
    PyObject *whole = PyNumber_Long(order.ptr());
    if (!whole) throw nb::python_error();
    return nb::steal(whole);
}

nb::object worker_image_list(nb::handle self) {
    reload_if_stale(self, KIT_NAME("_Region__worker_image_list_last_loaded"), KIT_NAME("SDK_RELOAD_WORKER_IMAGE_SEC"),
                    KIT_NAME("reload_worker_image_list"));
    nb::object images = field(self, "_Region__worker_image_list");
    // Highest order first; a stable sort keeps the console's order among equals.
    images.attr("sort")("key"_a = SC_GLOBAL("Region").attr("_Region__worker_image_list_sort_key"), "reverse"_a = true);
    nb::setattr(images, KIT_NAME("read_only"), nb::bool_(true));
    return images;
}

void reload_worker_image_list(nb::handle self) {
    region_logger().attr("debug")(KIT_NAME("Refreshing Worker Images..."));
    nb::object region = nb::getattr(self, KIT_NAME("_get_k8s_region"))();
    nb::object templates =
        listed(registry().attr("list_current_instance_templates")("region"_a = region, "service_type"_a = nb::none()),
               "Could not load Worker Images: ", false);
    store_views(self, templates, "WorkerImage", "_Region__worker_image_list");
}

nb::object get_default_worker_size(nb::handle self) {
    nb::object sizes = nb::getattr(self, KIT_NAME("worker_size_list"));
    if (!nb::len(sizes))
        kit::raise(PyExc_SystemError, "No worker configuration provided, and could not retrieve default worker sizes");
    for (nb::handle size : sizes)
        if (kit::truthy(nb::getattr(size, KIT_NAME("default")))) return nb::getattr(size, KIT_NAME("name"));
    region_logger().attr("warning")(
        KIT_NAME("Could not retrieve the default cloud worker size since no size was set "
                 "as default. Will default to first one."));
    return nb::getattr(nb::object(sizes[0]), KIT_NAME("name"));
}

nb::object get_default_worker_image(nb::handle self, nb::handle service_type) {
    kit::require_str(service_type, "service_type");
    nb::object images = nb::getattr(self, KIT_NAME("worker_image_list"));
    if (!nb::len(images))
        kit::raise(PyExc_SystemError, "No worker configuration provided, and could not retrieve default worker images");
    for (nb::handle image : images)
        if (equal(nb::getattr(image, KIT_NAME("service_type")), service_type))
            return nb::getattr(image, KIT_NAME("url"));
    kit::raise(PyExc_SystemError,
               nb::str("Could not locate a default container image for service type: ") + nb::str(service_type) +
                   nb::str(". Please contact your admin, and in the mean time please try explicitly selecting a "
                           "container image."));
}

}  // namespace kvt::site_control
