#include "kit/columns.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace kit {

using namespace nb::literals;

size_t data_threads() {
    if (const char *env = std::getenv("KVT_FORMULA_THREADS")) {
        char *end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0) return (size_t)n;
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return (size_t)std::max(1, CPU_COUNT(&set));
    return 1;
}

namespace {

// The start of a buffer object's memory (the object keeps it), or null for None.
const char *buffer_data(nb::handle buf) {
    if (buf.is_none()) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(buf.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    const char *p = (const char *)view.buf;
    PyBuffer_Release(&view);
    return p;
}

// A new numpy array of n elements of `dtype` and its writable data.
nb::object new_array(size_t n, const char *dtype, void **data) {
    nb::object arr = import("numpy").attr("empty")(n, "dtype"_a = dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE) != 0) throw nb::python_error();
    *data = view.buf;
    PyBuffer_Release(&view);
    return arr;
}

}  // namespace

bool masked_ints(nb::handle col, MaskedInts *out) {
    nb::object dtype = nb::getattr(col, "dtype", nb::none());
    if (!text_is(nb::str(dtype), "Int64")) return false;
    nb::object np = import("numpy");
    nb::object array = nb::hasattr(col, "array") ? nb::object(col.attr("array")) : nb::borrow(col);
    out->owners[0] = np.attr("ascontiguousarray")(nb::getattr(array, "_data"));
    out->owners[1] = np.attr("ascontiguousarray")(nb::getattr(array, "_mask"));
    Py_buffer view;
    if (PyObject_GetBuffer(out->owners[0].ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    out->values = (const int64_t *)view.buf;
    out->size = (size_t)view.len / sizeof(int64_t);
    PyBuffer_Release(&view);  // the owners keep the memory
    if (PyObject_GetBuffer(out->owners[1].ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    out->blank = (const uint8_t *)view.buf;
    PyBuffer_Release(&view);
    return true;
}

bool arrow_chunks(nb::handle col, std::vector<ArrowTexts> *chunks) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    nb::object storage = nb::getattr(dtype, "storage", nb::none());
    if (!PyUnicode_Check(storage.ptr()) || PyUnicode_CompareWithASCIIString(storage.ptr(), "pyarrow") != 0)
        return false;
    nb::object array = nb::hasattr(col, "array") ? nb::getattr(col, KIT_NAME("array")) : nb::borrow(col);
    nb::object chunked = array.attr("__arrow_array__")();
    // large_string, the type pandas keeps its texts in and makes its results of
    if (!truthy(import("pyarrow").attr("types").attr("is_large_string")(chunked.attr("type")))) return false;
    for (nb::handle chunk : chunked.attr("chunks")) {
        nb::object buffers = chunk.attr("buffers")();
        if (nb::len(buffers) != 3) return false;
        ArrowTexts t{nb::borrow(chunk), buffers[0], buffers[1], buffers[2]};
        t.validity = (const uint8_t *)buffer_data(t.validity_buf);
        t.offsets = (const int64_t *)buffer_data(t.offsets_buf);
        t.data = buffer_data(t.data_buf);
        t.offset = nb::cast<size_t>(chunk.attr("offset"));
        t.length = nb::len(chunk);
        if (t.length > 0 && !t.offsets) return false;
        chunks->push_back(std::move(t));
    }
    return true;
}

ArrowTextsBuilder::ArrowTextsBuilder(size_t n, size_t bytes, bool nullable) : n_(n) {
    offsets_arr_ = new_array(n + 1, "int64", (void **)&offsets_);
    offsets_[0] = 0;
    PyObject *p = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)std::max<size_t>(bytes, 1));
    if (!p) throw nb::python_error();
    data_ = nb::steal(p);
    if (nullable) validity_.assign((n + 7) / 8, 0xff);
}

char *ArrowTextsBuilder::data() const { return PyBytes_AS_STRING(data_.ptr()); }

void ArrowTextsBuilder::reserve(size_t bytes) {
    size_t capacity = (size_t)PyBytes_GET_SIZE(data_.ptr());
    if (bytes <= capacity) return;
    PyObject *p = data_.release().ptr();
    if (_PyBytes_Resize(&p, (Py_ssize_t)std::max(2 * capacity, bytes)) < 0) throw nb::python_error();
    data_ = nb::steal(p);
}

nb::object ArrowTextsBuilder::finish(size_t bytes, nb::handle dtype) {
    PyObject *p = data_.release().ptr();
    if (_PyBytes_Resize(&p, (Py_ssize_t)bytes) < 0) throw nb::python_error();
    data_ = nb::steal(p);
    size_t nulls = 0;  // the bits past the last text stay set
    for (uint8_t b : validity_) nulls += (size_t)(8 - std::popcount(b));
    nb::object pa = import("pyarrow");
    nb::object py_buffer = pa.attr("py_buffer");
    nb::object validity = nulls ? py_buffer(nb::bytes(validity_.data(), validity_.size())) : nb::none();
    nb::list buffers;
    buffers.append(validity);
    buffers.append(py_buffer(offsets_arr_));
    buffers.append(py_buffer(data_));
    nb::object array = pa.attr("Array").attr("from_buffers")(pa.attr("large_string")(), n_, buffers, nulls);
    return import("pandas.arrays").attr("ArrowStringArray")(pa.attr("chunked_array")(nb::make_tuple(array)),
                                                            "dtype"_a = dtype);
}

}  // namespace kit
