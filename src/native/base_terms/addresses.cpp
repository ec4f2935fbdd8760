// ResourceAddress and AWSResourceAddress: an object in a cloud's object
// storage by cloud, bucket and key, with the key's prefix kept.
#include "native/base_terms/base_terms.h"

namespace kvt::base_terms {

namespace {

// prefix, _ = <split result>: exactly two items, with the interpreter's
// unpacking errors otherwise.
nb::object first_of_two(nb::handle split) {
    nb::object it = nb::steal(PyObject_GetIter(split.ptr()));
    if (!it.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(split.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = nb::steal(PyIter_Next(it.ptr()));
        if (!items[i].is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw nb::python_error();
        }
    }
    nb::object extra = nb::steal(PyIter_Next(it.ptr()));
    if (extra.is_valid()) kit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw nb::python_error();
    return items[0];
}

void address_init(nb::handle self, nb::handle cloud, nb::handle bucket, nb::handle key) {
    kit::require_str(cloud, "cloud");
    kit::require_str(bucket, "bucket");
    kit::require_str(key, "key");
    nb::setattr(self, KIT_NAME("cloud"), cloud);
    nb::setattr(self, KIT_NAME("bucket"), bucket);
    nb::setattr(self, KIT_NAME("key"), key);
    // The tool module is fetched at every construction, never at load.
    nb::object util = kit::import_from("korvantacore.toolbox", "ObjectMetaTextUtil");
    nb::object split = util.attr("split_to_prefix_and_name")(key);
    nb::setattr(self, KIT_NAME("prefix"), first_of_two(split));
}

void aws_address_init(nb::handle self, nb::handle bucket, nb::handle key) {
    kit::require_str(bucket, "bucket");
    kit::require_str(key, "key");
    address_init(self, KIT_NAME("AWS"), bucket, key);
}

nb::object address_str(nb::handle self) {
    return nb::str("ResourceAddress - cloud: ") + text_of(nb::getattr(self, KIT_NAME("cloud"))) +
           nb::str(" bucket: ") + text_of(nb::getattr(self, KIT_NAME("bucket"))) + nb::str(" key = ") +
           text_of(nb::getattr(self, KIT_NAME("key")));
}

}  // namespace

void define_addresses(nb::module_ &m) {
    kit::ClassBuilder base(m, "ResourceAddress");
    base.doc("The address of a resource in a cloud provider.");
    base.def("__init__", &address_init, "self"_a, "cloud"_a.none(), "bucket"_a.none(), "key"_a.none());
    base.def("__str__", &address_str, "self"_a);
    base.types("__init__", {{"cloud", "str"}, {"bucket", "str"}, {"key", "str"}});
    base.types("__str__", {{"return", "str"}});
    nb::object base_cls = base.finish();

    kit::ClassBuilder aws(m, "AWSResourceAddress", {base_cls});
    aws.doc("The address of an AWS resource.");
    aws.def("__init__", &aws_address_init, "self"_a, "bucket"_a.none(), "key"_a.none());
    aws.types("__init__", {{"bucket", "str"}, {"key", "str"}});
    aws.finish();
}

}  // namespace kvt::base_terms
