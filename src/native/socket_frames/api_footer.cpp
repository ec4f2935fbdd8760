// APIFooter: the tag-delimited JSON footer that ends a worker message, its keys,
// and the two operations that write a footer and find one at a message's end.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "native/socket_frames/socket_frames.h"

namespace kvt::socket_frames {

namespace {

constexpr char kTag[] = "<)(>";
constexpr Py_ssize_t kTagLen = 4;

nb::object generate(nb::handle footer_dict) {
    nb::object text = kit::import("json").attr("dumps")(footer_dict);
    PyObject *r = PyUnicode_FromFormat("%s%U%s", kTag, text.ptr(), kTag);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

template <typename T>
bool tag_at(const T *data, Py_ssize_t pos) {
    for (Py_ssize_t i = 0; i < kTagLen; ++i)
        if (data[pos + i] != static_cast<T>(kTag[i])) return false;
    return true;
}

// Index of the opening tag, or -1 when the message does not end with the tag.
// Only the footer window is read: the last `max_footer + 8` elements at most.
[[noreturn]] void no_opening_tag() {
    kit::raise(PyExc_SystemError, "Could not get message footer. Found the end tag but not the opening tag");
}

template <typename T>
Py_ssize_t find_opening(const T *data, Py_ssize_t len, Py_ssize_t max_candidates) {
    if (len < kTagLen || !tag_at(data, len - kTagLen)) return -1;
    Py_ssize_t start = len - 2 * kTagLen;
    Py_ssize_t lowest = std::max<Py_ssize_t>(0, start - max_candidates + 1);
    if (max_candidates <= 0 || start < 0) no_opening_tag();
    if constexpr (sizeof(T) == 1) {
        // Byte-sized elements: jump between the '<' of candidate tags.
        while (start >= lowest) {
            const void *p = memrchr(data + lowest, '<', (size_t)(start - lowest + 1));
            if (!p) break;
            Py_ssize_t at = static_cast<const T *>(p) - data;
            if (tag_at(data, at)) return at;
            start = at - 1;
        }
    } else {
        for (; start >= lowest; --start)
            if (tag_at(data, start)) return start;
    }
    no_opening_tag();
}

nb::object parse(nb::handle footer_text) { return kit::import("json").attr("loads")(footer_text); }

nb::tuple found(nb::handle footer_text, Py_ssize_t start) {
    return nb::make_tuple(parse(footer_text), nb::steal(PyLong_FromSsize_t(start)));
}

nb::object locate(nb::handle message) {
    nb::object max_obj = kit::import("korvantacore.base_terms").attr("CoreDef").attr("API_MAX_MESSAGE_FOOTER_LEN");
    Py_ssize_t max_candidates = PyLong_AsSsize_t(max_obj.ptr());
    if (max_candidates == -1 && PyErr_Occurred()) throw nb::python_error();
    PyObject *msg = message.ptr();

    if (PyUnicode_Check(msg)) {
        if (PyUnicode_READY(msg) < 0) throw nb::python_error();
        Py_ssize_t len = PyUnicode_GET_LENGTH(msg);
        const void *data = PyUnicode_DATA(msg);
        Py_ssize_t start;
        switch (PyUnicode_KIND(msg)) {
            case PyUnicode_1BYTE_KIND:
                start = find_opening(static_cast<const Py_UCS1 *>(data), len, max_candidates);
                break;
            case PyUnicode_2BYTE_KIND:
                start = find_opening(static_cast<const Py_UCS2 *>(data), len, max_candidates);
                break;
            default:
                start = find_opening(static_cast<const Py_UCS4 *>(data), len, max_candidates);
                break;
        }
        if (start < 0) return nb::make_tuple(nb::none(), nb::none());
        nb::object text = nb::steal(PyUnicode_Substring(msg, start + kTagLen, len - kTagLen));
        if (!text.is_valid()) throw nb::python_error();
        return found(text, start);
    }

    Py_buffer view;
    if (PyObject_GetBuffer(msg, &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument 'message' must be str, bytes or bytearray, not %s",
                     Py_TYPE(msg)->tp_name);
        throw nb::python_error();
    }
    struct Release {
        Py_buffer *v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const auto *data = static_cast<const unsigned char *>(view.buf);
    Py_ssize_t start = find_opening(data, view.len, max_candidates);
    if (start < 0) return nb::make_tuple(nb::none(), nb::none());
    // A byte footer is UTF-8 JSON text; only the footer is decoded.
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(data) + start + kTagLen,
                                                     view.len - kTagLen - (start + kTagLen), "strict"));
    if (!text.is_valid()) throw nb::python_error();
    return found(text, start);
}

}  // namespace

void define_api_footer(nb::module_ &m) {
    kit::ClassBuilder c(m, "APIFooter");
    c.doc("The tag-delimited JSON footer that ends every worker message.");
    c.attr("NO_BODY", nb::str(")NO_BODY("));
    for (const char *key : {"COMPRESSION",
                            "IS_STR_BEFORE_COMPRESSION",
                            "START_MULTI_PART_APP_TO_NODE",
                            "STOP_MULTI_PART_APP_TO_NODE",
                            "START_MULTI_PART_NODE_TO_APP",
                            "STOP_MULTI_PART_NODE_TO_APP",
                            "OP_RESULT",
                            "OP_RESULT_MSG",
                            "OP_RESULT_DETAILS",
                            "NODE_PATH",
                            "CLOUD_PATH",
                            "CLIENT_PATH",
                            "FILE_OPERATION",
                            "FILE_CHUNK",
                            "FILE_MODIFIED_EPOCH",
                            "CUSTOM_RESPONSE_DICT",
                            "DF_META",
                            "DF_DTYPE",
                            "DF_WORKER_ROWS",
                            "DF_TOTAL_ROWS",
                            "DF_TOTAL_ROWS_IS_ESTIMATED"})
        c.attr(key, nb::str(key));
    c.def_static("generate", &generate, "footer_dict"_a.none());
    c.def_static("locate", &locate, "message"_a.none());
    c.types("generate", {{"return", "str"}});
    c.types("locate", {{"return", "tuple[dict | None, int | None]"}});
    c.doc("generate", "Writes a message footer: the JSON text of `footer_dict` between two footer tags.\nReturns the footer text.");
    c.doc("locate", "Finds the footer at the end of a text or byte message.\nReturns (footer dictionary, index of the opening tag), or (None, None) when the\nmessage has no footer. Raises SystemError when the end tag has no opening tag.");
    c.finish();
}

}  // namespace kvt::socket_frames
