// NodeState: the states of a worker node, each a text (its title) carrying a
// display title, its AWS name and the state a worker pod reports on Kubernetes.
#include "native/fleet_model/fleet_model.h"

namespace kvt::fleet_model {

// Builds a Python enum whose members are also strings and keeps a C++ handle to each member for
// the other node code. A table of rows supplies the members, the `__new__` registered here turns
// each row into a string with extra attributes, and the three class methods share one linear
// search to map outside texts back to members. `g_states` is empty until define_node_state has
// run, so code that reads it, such as the node constructors' default state, has to be set up
// afterwards.
States g_states{};

namespace {

nb::object state_new(nb::handle cls, nb::handle title, nb::handle display_title, nb::handle aws_state,
                     nb::handle k8s_state) {
    // The two titles must be text, while the two platform states may also be None, for a state
    // that has no counterpart there.
    kit::require_str(title, "title");
    kit::require_str(display_title, "display_title");
    kit::require_str(aws_state, "aws_state", true);
    kit::require_str(k8s_state, "k8s_state", true);
    // Calls str's own `__new__` with the enum class, so the member is itself a string equal to its
    // title.
    nb::object member = nb::borrow((PyObject *)&PyUnicode_Type).attr("__new__")(cls, title);
    // Enum takes `_value_` as the member's value. Without it, Enum would try to derive one from
    // the whole four-part tuple.
    nb::setattr(member, KIT_NAME("_value_"), title);
    nb::setattr(member, KIT_NAME("display_title"), display_title);
    nb::setattr(member, KIT_NAME("aws_state"), aws_state);
    nb::setattr(member, KIT_NAME("k8s_state"), k8s_state);
    return member;
}

// The first member whose field (the member itself when `field` is null)
// equals `value`; ValueError "<prefix><value> is not a valid Worker state".
nb::object lookup(nb::handle cls, nb::handle field, nb::handle value, const char *prefix) {
    // Iterating an enum class gives its members in definition order, so the row order decides
    // which one wins when several match. For example, the K8s state "TERMINATING" passes over five
    // rows and stops at SHUTTING_DOWN.
    for (nb::handle member : cls) {
        nb::object compared = field.is_valid() ? nb::getattr(member, field) : nb::borrow(member);
        if (equal(compared, value)) return nb::borrow(member);
    }
    PyErr_Format(PyExc_ValueError, "%s%S is not a valid Worker state", prefix, value.ptr());
    throw nb::python_error();
}

}  // namespace

void define_node_state(nb::module_ &m) {
    kit::ClassBuilder c(m, "NodeState", {&PyUnicode_Type, FM_GLOBAL("Enum")});
    nb::dict annotations;
    annotations["display_title"] = "str";
    annotations["aws_state"] = "str | None";
    annotations["k8s_state"] = "str | None";
    c.attr("__annotations__", annotations);

    // A null `aws_state` or `k8s_state` becomes None on the member.
    struct Row {
        const char *name, *title, *display_title, *aws_state, *k8s_state;
    };
    // Titles must stay distinct, because Enum makes a second member with an equal value an alias
    // of the first and iteration then skips it.
    static const Row rows[] = {
        {"UNKNOWN", "Unknown", "Unknown", "Unknown", "UNKNOWN"},
        {"PENDING", "Pending", "Pending", "Pending", "PENDING"},
        {"STARTING", "Starting", "Starting", "Starting", nullptr},
        {"RUNNING", "Running", "Running", "Running", "RUNNING"},
        {"STOPPING", "Stopping", "Stopping", "Stopping", nullptr},
        {"SHUTTING_DOWN", "Shutting-down", "Shutting Down", "Shutting-down", "TERMINATING"},
        {"STOPPED", "Stopped", "Stopped", "Stopped", nullptr},
        {"TERMINATED", "Terminated", "Terminated", "Terminated", nullptr},
        {"CAPACITY_NOT_AVAILABLE", "Provisioning", "Provisioning", nullptr, "CAPACITY_NOT_AVAILABLE"},
        {"FAILED", "Failed", "Failed", nullptr, "FAILED"},
    };
    auto text = [](const char *s) { return s ? nb::object(nb::str(s)) : nb::none(); };
    for (const Row &r : rows)
        c.attr(r.name,
               nb::make_tuple(nb::str(r.title), nb::str(r.display_title), text(r.aws_state), text(r.k8s_state)));

    c.static_method("__new__", annotated(c, "__new__",
                                         {{"title", "str"},
                                          {"display_title", "str"},
                                          {"aws_state", "str | None"},
                                          {"k8s_state", "str | None"},
                                          {"return", "'NodeState'"}},
                                         &state_new, "cls"_a, "title"_a.none(), "display_title"_a.none(),
                                         "aws_state"_a.none() = nb::none(), "k8s_state"_a.none() = nb::none()));
    // Gives the bare title, so str() of a running state is "Running" and not "NodeState.RUNNING";
    // the nodes' to_dict relies on this.
    c.def("__str__", [](nb::handle self) { return nb::getattr(self, KIT_NAME("_value_")); }, "self"_a);
    c.class_method("from_value",
                   annotated(
                       c, "from_value", {{"return", "'NodeState'"}},
                       [](nb::handle cls, nb::handle value) { return lookup(cls, nb::handle(), value, "state "); },
                       "cls"_a, "value"_a.none()));
    c.class_method("from_aws_value", annotated(
                                         c, "from_aws_value", {{"return", "'NodeState'"}},
                                         [](nb::handle cls, nb::handle value) {
                                             return lookup(cls, KIT_NAME("aws_state"), value, "AWS state ");
                                         },
                                         "cls"_a, "aws_value"_a.none()));
    c.class_method("from_k8s_value", annotated(
                                         c, "from_k8s_value", {{"return", "'NodeState'"}},
                                         [](nb::handle cls, nb::handle value) {
                                             return lookup(cls, KIT_NAME("k8s_state"), value, "K8s state ");
                                         },
                                         "cls"_a, "k8s_value"_a.none()));
    nb::object cls = c.finish();

    // Slot i receives the member of row i, so both lists need the same order and length: index 5
    // is SHUTTING_DOWN in each. Add a row and its slot together.
    PyObject **slots[] = {&g_states.UNKNOWN, &g_states.PENDING,    &g_states.STARTING,
                          &g_states.RUNNING, &g_states.STOPPING,   &g_states.SHUTTING_DOWN,
                          &g_states.STOPPED, &g_states.TERMINATED, &g_states.CAPACITY_NOT_AVAILABLE,
                          &g_states.FAILED};
    // The extra reference keeps each member alive for the raw pointers in `g_states`, which do not
    // own anything themselves.
    for (size_t i = 0; i < std::size(rows); ++i) *slots[i] = cls.attr(rows[i].name).inc_ref().ptr();
}

}  // namespace kvt::fleet_model
