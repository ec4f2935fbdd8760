// Message encoding and consumer declaration: model bodies as UTF-8 JSON,
// received bodies turned into a consumer's positional arguments by the
// signature of the consumer (read anew for every message), and the decorator
// that marks a consumer with its queue configuration.
#include "native/broker_kit/broker_kit.h"

namespace kvt::broker_kit {

namespace {

nb::object serialize_msg(nb::handle msg) { return msg.attr("model_dump_json")().attr("encode")("utf-8"); }

// The annotation selects a model when it is a class deriving from BaseModel.
bool is_model_class(nb::handle annotation) {
    if (!PyType_Check(annotation.ptr())) return false;
    int r = PyObject_IsSubclass(annotation.ptr(), MQ_GLOBAL("BaseModel").ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object prepare_consumer_args(nb::handle func, nb::handle message) {
    nb::object body = message.attr("body");
    nb::object inspect = MQ_GLOBAL("inspect");
    nb::list params(inspect.attr("signature")(func).attr("parameters").attr("values")());
    if (params.size() == 0) return nb::tuple();
    nb::object annotation = params[0].attr("annotation");
    nb::object text = body.attr("decode")("utf-8");
    nb::object value;
    if (!annotation.is(inspect.attr("Parameter").attr("empty")) && is_model_class(annotation)) {
        try {
            value = annotation.attr("model_validate_json")(text);
        } catch (...) {
            nb::object cause = kit::ordinary_exception_in_flight();
            kit::raise_from(PyExc_ValueError, kit::concat_str({nb::str("Failed to deserialize: "), cause}), cause);
        }
    } else {
        value = text;
    }
    if (params.size() >= 2) return nb::make_tuple(value, message);
    return nb::make_tuple(value);
}

nb::object consumer(nb::handle mq_config) {
    nb::object config = nb::borrow(mq_config);
    nb::object decorator = nb::cpp_function(
        [config](nb::handle func) {
            nb::setattr(func, "__mq_config__", config);
            return nb::borrow(func);
        },
        nb::name("decorator"), "func"_a.none());
    return annotated(decorator, "decorator", "MQHelper.consumer.<locals>.decorator", {},
                     "Marks func as a consumer of the configured queue and returns it.");
}

}  // namespace

nb::object op_serialize_msg() {
    return annotated(nb::cpp_function(&serialize_msg, nb::name("serialize_msg"), "msg"_a.none()), "serialize_msg",
                     "MQHelper.serialize_msg", {{"msg", "BaseModel"}, {"return", "bytes"}},
                     "The message body of a pydantic model: its JSON text, UTF-8 encoded.");
}

nb::object op_prepare_consumer_args() {
    return annotated(
        nb::cpp_function(&prepare_consumer_args, nb::name("prepare_consumer_args"), "func"_a.none(),
                         "message"_a.none()),
        "prepare_consumer_args", "MQHelper.prepare_consumer_args", {{"return", "tuple"}},
        "The positional arguments of a consumer for a received message: none for a consumer without parameters, else "
        "the body (a model instance when the first parameter is annotated with a pydantic model class, otherwise the "
        "UTF-8 text), then the message itself when the consumer has two or more parameters.");
}

nb::object op_consumer() {
    return annotated(nb::cpp_function(&consumer, nb::name("consumer"), "mq_config"_a.none()), "consumer",
                     "MQHelper.consumer", {{"mq_config", "MQConfig"}},
                     "A decorator that marks an async function as the consumer (subscriber) of the configured queue: "
                     "it sets the function's __mq_config__ and returns the function itself.");
}

}  // namespace kvt::broker_kit
