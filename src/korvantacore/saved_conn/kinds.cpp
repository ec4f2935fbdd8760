// DefinedConnectionType (the seven kinds, a plain integer Enum that does not
// compare equal to its integers) and the abstract provider interface.
#include "korvantacore/saved_conn/saved_conn.h"

namespace kvt::saved_conn {

namespace {

// The position sets the enum value: define_kinds counts from 1, so DATA_CONNECTION is 1 and APP is
// 7. A name inserted in the middle would renumber those after it.
const char *const kKinds[] = {"DATA_CONNECTION", "WN_FILE", "MODEL", "WORKFLOW", "EXPERIMENT", "OBSERVABILITY", "APP"};

void provider_init(nb::handle self, nb::handle region) {
    nb::setattr(self, KIT_NAME("region"), region);
    nb::setattr(self, KIT_NAME("cloud_manager"), SC_GLOBAL("cloud_manager_glbl"));
    nb::setattr(self, KIT_NAME("conn_reader_writer"), SC_GLOBAL("DefinedConnectionLocalReaderWriter")());
    nb::setattr(self, KIT_NAME("logger"), SC_GLOBAL("get_logger")(SC_GLOBAL("Log").attr("CORE")));
}

// Takes any arguments, so a call ends in NotImplementedError whatever signature the caller
// assumed.
nb::object not_implemented(nb::args, nb::kwargs) {
    kit::raise(PyExc_NotImplementedError, "implemented by each connection provider");
}

// An abstract method: its function object marked for ABCMeta.
void abstract(kit::ClassBuilder &c, const char *name, const char *doc) {
    c.def_function(name, &not_implemented, "args"_a, "kwargs"_a, doc);
    // The function is fetched back from the class namespace because abstractmethod marks the
    // function object itself; its return value can therefore be dropped. The marking has to come
    // before finish(), as ABCMeta collects the abstract names when the class is created.
    nb::object fn = nb::steal(PyObject_GetItem(c.namespace_().ptr(), nb::str(name).ptr()));
    if (!fn.is_valid()) throw nb::python_error();
    SC_GLOBAL("abstractmethod")(fn);
}

}  // namespace

// None means no filter, so it selects whichever member is asked about; another value must equal
// that one enum member.
bool selects(nb::handle saved_conn_type, const char *member) {
    return saved_conn_type.is_none() ||
           kit::equals(saved_conn_type, nb::getattr(SC_GLOBAL("DefinedConnectionType"), member));
}

void define_kinds(nb::module_ &m) {
    kit::ClassBuilder c(m, "DefinedConnectionType", {SC_GLOBAL("Enum")});
    c.attr("__doc__", nb::str("The kinds of defined connection a provider lists (the filter of `get_conn_list`)."));
    int value = 1;
    for (const char *name : kKinds) c.attr(name, nb::int_(value++));
    c.finish();
}

void define_provider(nb::module_ &m) {
    // With ABCMeta as metaclass, a subclass that leaves one of the methods marked by abstract()
    // undefined cannot be instantiated: Python raises TypeError before provider_init runs.
    kit::ClassBuilder c(m, "DefinedConnectionProvider", {}, SC_GLOBAL("ABCMeta"));
    c.attr("__doc__", nb::str("The interface of a region's defined-connection providers: list, read, create, update "
                              "and delete connections."));
    c.def("__init__", &provider_init, "self"_a, "region"_a.none());
    abstract(c, "get_conn_list", "The region's connections, of one kind when `saved_conn_type` is given.");
    abstract(c, "create", "Creates a connection; (its uuid or None, OPResult).");
    abstract(c, "update", "Updates the connection `conn_uuid`; OPResult.");
    abstract(c, "get_conn", "The connection `conn_uuid`; (the connection or None, OPResult).");
    abstract(c, "delete_conn", "Deletes the connection `conn_uuid`; OPResult.");
    c.finish();
}

}  // namespace kvt::saved_conn
