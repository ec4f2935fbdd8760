// A category column's plain kind, read from its categories (values.h).
#include "kit/values.h"

#include "kit/columns.h"

#include <cstdint>
#include <vector>

namespace kit {

using namespace nb::literals;

// A category column's values in their plain kind, row by row: the
// categories its rows use (and a blank where a row is one) read in their
// plain kind once, then taken by the rows' codes. The kind is told by the
// values held, and these are the values its rows hold. Invalid where the
// codes cannot be read in place.
nb::object categories_with_blank(nb::handle categories, nb::handle codes) {
    nb::object np = import("numpy");
    nb::object objects = np.attr("asarray")(categories, "dtype"_a = "object");
    nb::object with_blank =
        np.attr("append")(objects, np.attr("array")(nb::make_tuple(np.attr("nan")), "dtype"_a = "object"));
    return with_blank[np.attr("asarray")(codes, "dtype"_a = "intp")];
}

nb::object plain_by_codes(nb::handle col) {
    nb::object np = import("numpy"), pd = import("pandas");
    nb::object cat = col.attr("cat");
    nb::object codes = np.attr("ascontiguousarray")(cat.attr("codes").attr("to_numpy")(), "dtype"_a = "int64");
    Py_buffer view;
    if (PyObject_GetBuffer(codes.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const auto *code = (const int64_t *)view.buf;
    size_t n = (size_t)view.len / 8;
    PyBuffer_Release(&view);  // `codes` keeps the memory
    nb::object categories = cat.attr("categories");
    size_t k = nb::len(categories);
    std::vector<int64_t> slot(k + 1, -1);  // by code (a blank's last): its place among the values used
    {
        nb::gil_scoped_release release;
        for (size_t i = 0; i < n; ++i) {
            int64_t c = code[i];
            if (c >= (int64_t)k || c < -1) return {};
            slot[c < 0 ? k : (size_t)c] = 0;
        }
    }
    nb::list used;
    int64_t next = 0;
    for (size_t c = 0; c <= k; ++c)
        if (slot[c] >= 0) {
            slot[c] = next++;
            used.append(c < k ? (int64_t)c : (int64_t)k);
        }
    // as the whole column reads: objects with the blank NaN where a row is one, else its categories' own values
    nb::object values = slot[k] >= 0 ? categories_with_blank(categories, used) : np.attr("asarray")(categories.attr("take")(used));
    nb::object small = plain_column(pd.attr("Series")(values, "copy"_a = false));
    void *data;
    nb::object at = new_array(n, "intp", &data);
    auto *place = (intptr_t *)data;
    {
        nb::gil_scoped_release release;
        for (size_t i = 0; i < n; ++i) place[i] = (intptr_t)slot[code[i] < 0 ? k : (size_t)code[i]];
    }
    nb::object taken = nb::getattr(small, KIT_NAME("array")).attr("take")(at);
    return pd.attr("Series")(taken, "index"_a = col.attr("index"), "name"_a = col.attr("name"), "copy"_a = false);
}

}  // namespace kit
