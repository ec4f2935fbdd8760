/*
 * Turns pandas, numpy and Arrow columns into plain C++ pointers, and builds numpy arrays and Arrow
 * text columns from such memory. A reading pairs its raw pointers with the Python objects that own
 * the memory, so the pointers hold while those owners do. The readers look at the dtype first and
 * return false for a column of another form, while a failed Python call throws. Wider readings
 * fall back step by step: values in place, then widened integers, then cells of Python objects.
 * Other helpers read the process's limits, hand freed memory back and advise the kernel about
 * large buffers.
 */
#include "kit/columns.h"
#include "kit/values.h"

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace kit {

using namespace nb::literals;

// The variable counts where the whole text is a number above zero: "8" gives 8, while "8x", "0"
// and an empty text fall through to the CPU count. A number given this way is not capped by the
// CPUs there are.
size_t data_threads() {
    if (const char *env = std::getenv("KVT_FORMULA_THREADS")) {
        char *end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0) return (size_t)n;
    }
    // Counts the CPUs the caller may run on, not those installed: a process pinned to 2 of 64 gets
    // 2. Where the call fails, as it does when the kernel's mask is larger than `cpu_set_t`, the
    // work gets one thread.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return (size_t)std::max(1, CPU_COUNT(&set));
    return 1;
}

// Bytes left under the tighter of the two soft limits, or -1 where neither is set or the usage
// can't be read. Callers must tell -1 (no known limit) from 0 (nothing left).
int64_t memory_room() {
    int64_t room = -1;
    for (auto [limit, field] : {std::pair{RLIMIT_DATA, "VmData:"}, std::pair{RLIMIT_AS, "VmSize:"}}) {
        struct rlimit lim;
        if (getrlimit(limit, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) continue;
        FILE *status = std::fopen("/proc/self/status", "r");
        if (!status) continue;
        char line[256];
        long long used_kb = -1;
        size_t width = std::strlen(field);
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, field, width) == 0) {
                used_kb = std::atoll(line + width);
                break;
            }
        std::fclose(status);
        if (used_kb < 0) continue;
        // The status file counts in kB, hence the shift by 10: with a limit of 1073741824 and
        // 262144 kB used, 805306368 bytes are left. Usage can exceed a limit lowered later, and
        // without the floor of 0 a negative result would read as no limit.
        int64_t left = std::max<int64_t>(0, (int64_t)lim.rlim_cur - ((int64_t)used_kb << 10));
        room = room < 0 ? left : std::min(room, left);
    }
    return room;
}

void give_back_freed_memory() {
#if defined(__GLIBC__)
    // The trim walks the allocator's arenas and can take a while, so other Python threads run
    // meanwhile. The caller must hold the GIL, as it is released here and taken again on return.
    nb::gil_scoped_release unlocked;
    malloc_trim(0);
#endif
}

void give_back_freed_memory_beside() {
#if defined(__GLIBC__)
    // Static because the detached thread outlives this call and clears the flag when it is done.
    // The exchange tests and sets in one step, so two callers at once can't both start a trim.
    static std::atomic<bool> running{false};
    if (running.exchange(true)) return;  // the one under way gives back what is freed by then
    try {
        // Thrown to reach the handler below, the same one a failed thread start reaches, so both
        // cases end in a trim on the calling thread.
        if (!threads_may_start(1)) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
        std::thread([] {
            malloc_trim(0);
            running.store(false);
        }).detach();
    } catch (const std::system_error &) {
        // No thread runs that would clear the flag, and left set it would make all later calls
        // return without trimming.
        running.store(false);
        give_back_freed_memory();
    }
#endif
}

bool threads_may_start(size_t threads) {
    // a thread's stack, its first allocations and its share of the work's buffers
    constexpr int64_t kBase = int64_t(64) << 20, kEach = int64_t(16) << 20;
    // With 4 threads the room must be at least 64 + 4 * 16 = 128 MiB. This is a look at one moment
    // and reserves nothing, so starting a thread can still fail after a true.
    int64_t room = memory_room();
    return room < 0 || room >= kBase + kEach * (int64_t)threads;
}

namespace {

// The start of a buffer object's memory (the object keeps it), or null for None.
const char *buffer_data(nb::handle buf) {
    if (buf.is_none()) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(buf.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    const char *p = (const char *)view.buf;
    // The view ends here but the address is still used, so callers must hold the object for as
    // long as they read from it.
    PyBuffer_Release(&view);
    return p;
}

}  // namespace

// The memory comes uninitialised, so the caller has to write all n elements before anyone reads
// them. `*data` points into the returned array and is good only while that array is held.
nb::object new_array(size_t n, const char *dtype, void **data) {
    nb::object arr = import("numpy").attr("empty")(n, "dtype"_a = dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE) != 0) throw nb::python_error();
    *data = view.buf;
    PyBuffer_Release(&view);
    return arr;
}

// The cells start as None, and the array owns one reference per cell. Whoever fills a cell must
// hand over a reference of its own and drop the one that was there.
nb::object new_objects(size_t n, PyObject ***cells) {
    nb::object arr = import("numpy").attr("empty")(n, "dtype"_a = "object");
    // object arrays have no buffer: their data pointer is read from the array interface
    nb::object address = nb::getattr(arr, "__array_interface__")["data"][0];
    *cells = (PyObject **)PyLong_AsVoidPtr(address.ptr());
    // A null address is also what a failed conversion gives; it is accepted only for an array
    // without cells, where nothing is read through it.
    if (!*cells && n) throw nb::python_error();
    return arr;
}

nb::object uint64_objects(nb::handle col) {
    nb::object dtype = nb::getattr(col, "dtype", nb::none());
    // Only numpy's own little-endian uint64 passes. Anything else, pandas' nullable UInt64
    // included, gives an invalid object, which the caller has to test for.
    if (!is_instance(dtype, import("numpy").attr("dtype")) || !text_is(nb::getattr(dtype, "str"), "<u8")) return {};
    nb::object held = import("numpy").attr("ascontiguousarray")(col.attr("to_numpy")());
    size_t n = nb::len(held);
    PyObject **cells;
    nb::object out = new_objects(n, &cells);
    auto *from = (const uint64_t *)PyLong_AsVoidPtr(nb::object(nb::getattr(held, "__array_interface__")["data"][0]).ptr());
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = PyLong_FromUnsignedLongLong(from[i]);
        if (!v) throw nb::python_error();
        // The new value is in the cell before the old one is let go, so the array is whole at all
        // times. If a later int can't be made, the array is freed with its remaining cells still
        // None.
        Py_SETREF(cells[i], v);  // (None, as the array was made)
    }
    return out;
}

// The dtype is told by its text, and the capital letter matters: "Int64" is pandas' nullable type,
// "int64" is numpy's and is refused. `blank` is set here even where no row is blank, unlike in
// int64_values, so a non-null map doesn't prove there is a blank.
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

namespace {

// Runs a loop over n rows, with the GIL released where that pays.
template <class F>
void released(size_t n, F f) {
    // For short loops, handing the GIL over and back costs more than it gives others. As longer
    // ones run without it, `f` must touch raw memory only, never a Python object or its reference
    // count.
    if (n < 65536) {
        f();
        return;
    }
    nb::gil_scoped_release release;
    f();
}

// The source type decides how the upper bits are filled: the byte 0xff becomes -1 read as int8_t
// and 255 read as uint8_t. All types used here fit int64, so no value changes.
template <class V>
void widen(const char *data, size_t n, int64_t *out) {
    const auto *x = (const V *)data;
    released(n, [&] {
        for (size_t i = 0; i < n; ++i) out[i] = (int64_t)x[i];
    });
}

// n integers of `bytes` bytes at `data` as int64 into `out`: in place for
// int64, and for uint64 where no value outside a blank row passes int64;
// widened into a new array (kept in `out->owners[0]`) otherwise.
bool read_int64(const char *data, size_t n, int bytes, bool is_signed, MaskedInts *out) {
    out->size = n;
    if (bytes == 8) {
        if (!is_signed) {
            const auto *x = (const uint64_t *)data;
            // The blank map must be in `out` before this runs. A blank row can hold leftover bits
            // above int64's range, and without the map 9223372036854775808 under a blank would
            // refuse a column whose real values all fit.
            const uint8_t *m = out->blank;
            bool past = false;
            released(n, [&] {
                for (size_t i = 0; i < n; ++i) past |= x[i] > (uint64_t)INT64_MAX && !(m && m[i]);
            });
            if (past) return false;
        }
        // The bits are the same for values up to INT64_MAX, so no copy is made. `owners[0]` is
        // left alone, which tells the caller to put the owner of `data` there itself.
        out->values = (const int64_t *)data;
        return true;
    }
    int64_t *wide;
    nb::object arr = new_array(n, "int64", (void **)&wide);
    // Width and sign are folded into one key: 4 bytes signed is 4, 4 bytes unsigned is -4. Other
    // widths reach the default and are refused.
    switch (bytes * (is_signed ? 1 : -1)) {
        case 1: widen<int8_t>(data, n, wide); break;
        case 2: widen<int16_t>(data, n, wide); break;
        case 4: widen<int32_t>(data, n, wide); break;
        case -1: widen<uint8_t>(data, n, wide); break;
        case -2: widen<uint16_t>(data, n, wide); break;
        case -4: widen<uint32_t>(data, n, wide); break;
        default: return false;
    }
    out->owners[0] = arr;
    out->values = wide;
    return true;
}

// A numpy array's contiguous data, its length and its integer layout; false
// for an array of anything but integers.
bool int_layout(nb::handle arr, nb::object *contiguous, const char **data, size_t *n, int *bytes, bool *is_signed) {
    // The kind letter decides, so booleans ("b") and floats ("f") are refused before any data is
    // touched. An array with gaps, such as every second row of another, is copied into one run; a
    // contiguous one is used as it is.
    nb::object dtype = nb::getattr(arr, KIT_NAME("dtype"));
    nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
    if (!text_is(kind, "i") && !text_is(kind, "u")) return false;
    *is_signed = text_is(kind, "i");
    *bytes = nb::cast<int>(nb::getattr(dtype, KIT_NAME("itemsize")));
    *contiguous = import("numpy").attr("ascontiguousarray")(arr);
    Py_buffer view;
    if (PyObject_GetBuffer(contiguous->ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    *data = (const char *)view.buf;
    *n = (size_t)view.len / (size_t)*bytes;
    PyBuffer_Release(&view);  // `contiguous` keeps the memory
    return true;
}

// An Arrow column of ints as one array (`*array`, which keeps the memory):
// its values' start (null where it has no buffer) and, where it holds a
// blank, a byte per row saying which (kept in `*blank_owner`).
void arrow_int_layout(nb::handle col, nb::object *array, const char **data, int bytes, nb::object *blank_owner,
                      const uint8_t **blank) {
    // A single chunk is used without copying; otherwise the chunks are joined, so that one pointer
    // reaches all rows.
    nb::object chunked = col.attr("array").attr("__arrow_array__")();
    *array = nb::cast<long>(chunked.attr("num_chunks")) == 1 ? nb::object(chunked.attr("chunk")(0))
                                                             : nb::object(chunked.attr("combine_chunks")());
    // A sliced Arrow array shares its parent's buffers and starts `offset` rows into them. The
    // values' pointer is moved by that many elements, and the validity bits, which can't be
    // pointed at singly, are counted from `offset` instead.
    size_t n = nb::len(*array), offset = nb::cast<size_t>(array->attr("offset"));
    nb::object buffers = array->attr("buffers")();
    *data = buffer_data(buffers[1]);
    if (*data) *data += offset * (size_t)bytes;
    if (nb::cast<size_t>(array->attr("null_count")) > 0) {
        const auto *bits = (const uint8_t *)buffer_data(buffers[0]);
        uint8_t *b;
        *blank_owner = new_array(n, "bool", (void **)&b);
        released(n, [&] {
            // Arrow packs validity eight rows to a byte, lowest bit first, with 1 for a value,
            // hence the negation. With offset 3, row 6 is k = 9: byte 1, bit 1.
            for (size_t i = 0, k = offset; i < n; ++i, ++k) b[i] = !((bits[k >> 3] >> (k & 7)) & 1);
        });
        *blank = b;
    }
}

bool arrow_int64_values(nb::handle col, MaskedInts *out) {
    nb::object pa = import("pyarrow");
    nb::object type = nb::getattr(nb::getattr(col, KIT_NAME("dtype")), "pyarrow_dtype");
    if (!truthy(pa.attr("types").attr("is_integer")(type))) return false;
    int bytes = nb::cast<int>(type.attr("bit_width")) / 8;
    bool is_signed = truthy(pa.attr("types").attr("is_signed_integer")(type));
    nb::object array;
    const char *data;
    // Comes before read_int64 because that needs the blank map to judge uint64 values.
    arrow_int_layout(col, &array, &data, bytes, &out->owners[1], &out->blank);
    size_t n = nb::len(array);
    if (!data && n) return false;
    // the Arrow array keeps its data while a values owner refers to it
    if (!read_int64(data, n, bytes, is_signed, out)) return false;
    // Values read in place still lie in the Arrow buffers, so the array becomes their owner.
    // Widened values already have their new array here, and replacing it would leave `values`
    // dangling.
    if (!out->owners[0].is_valid()) out->owners[0] = array;
    return true;
}

// A whole number of a column of objects (the language's int, numpy's) in
// `*x`; false for anything else or one past int64.
bool whole_int64(PyObject *v, int64_t *x) {
    // Declared out here because `v` may come to point at the object it holds, which must live
    // until the conversion below. The exact type check sends True and False to the numpy test,
    // which they fail, so a column with booleans is not read as 0 and 1.
    nb::object held;
    if (!PyLong_CheckExact(v)) {
        // Looked up once and kept for the life of the process; the reference is given up on
        // purpose so that no destructor runs it down after the interpreter has ended.
        static PyObject *integer = nullptr;
        if (!integer) integer = nb::object(import("numpy").attr("integer")).release().ptr();
        if (!PyObject_TypeCheck(v, (PyTypeObject *)integer)) return false;
        held = nb::steal(PyNumber_Index(v));
        if (!held.is_valid()) throw nb::python_error();
        v = held.ptr();
    }
    // An int past int64, such as 2**63, sets this flag and raises no Python exception, so false
    // can be returned with nothing to clear.
    int overflow = 0;
    *x = PyLong_AsLongLongAndOverflow(v, &overflow);
    return !overflow;
}

// A masked reading of n values held in `owner` and, where `blank` is not
// null, blanks held in `blanks`.
template <class T>
void held_in(MaskedValues<T> *out, nb::object owner, const T *values, size_t n, nb::object blanks,
             const uint8_t *blank) {
    out->owners[0] = std::move(owner);
    out->values = values;
    out->size = n;
    // Without a blank row `blank` is not written, so in a fresh reading it stays null and loops
    // can skip the test per row.
    if (blank) {
        out->owners[1] = std::move(blanks);
        out->blank = blank;
    }
}

// A column of objects holding whole numbers within int64 and blanks (None,
// NaN, NA) only; a Decimal, whole or not, makes the column decimals, which
// compute as Decimals (5.00 * 3 is 15.00, 5 / 2 is 2.5).
bool object_int64_values(nb::handle values, MaskedInts *out) {
    ObjectCells read;
    any_cells(values, &read);
    PyObject *const *cells = read.cells;
    size_t n = read.n;
    PyObject *na = nb::getattr(import("pandas"), KIT_NAME("NA")).ptr();
    int64_t *ints;
    uint8_t *blank;
    nb::object owner = new_array(n, "int64", (void **)&ints), blanks = new_array(n, "bool", (void **)&blank);
    bool any_blank = false;
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = cells[i];
        // None and NA are single objects, so comparing pointers is enough. NaN counts only as a
        // plain Python float: numpy's float64 is a subclass, isn't caught here, and makes the
        // whole column refused, as does a float like 3.0.
        blank[i] = v == Py_None || v == na || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)));
        any_blank = any_blank || blank[i];
        if (blank[i]) {
            ints[i] = 0;
            continue;
        }
        // One unfit cell ends the reading. `out` is filled after the loop only, so a false from
        // here leaves it as it was.
        if (!whole_int64(v, &ints[i])) return false;
    }
    held_in(out, owner, ints, n, blanks, any_blank ? blank : nullptr);
    return true;
}

}  // namespace

// `out` must come in empty. At the end a valid `owners[0]` is taken to mean that the values were
// widened into it; an owner left from an earlier reading would keep the column's own array from
// being held, and `values` would dangle.
bool int64_values(nb::handle col, MaskedInts *out) {
    nb::object pd = import("pandas");
    if (!is_instance(col, pd.attr("Series"))) return false;
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (is_instance(dtype, pd.attr("ArrowDtype"))) {
        nb::object type = nb::getattr(dtype, "pyarrow_dtype");
        nb::object types = import("pyarrow").attr("types");
        // dictionaries by their values, of whole numbers only (pandas gives a
        // dictionary of dates as their counts); decimals, whole or not,
        // compute as decimals
        if (truthy(types.attr("is_dictionary")(type))) {
            if (!truthy(types.attr("is_integer")(type.attr("value_type")))) return false;
            return object_int64_values(col.attr("astype")("object").attr("to_numpy")(), out);
        }
        if (truthy(types.attr("is_decimal")(type))) return false;
        return arrow_int64_values(col, out);
    }
    if (is_instance(dtype, pd.attr("CategoricalDtype"))) {
        // The categories' kind rules out most columns, floats and dates for instance, before the
        // costly conversion to objects. Kind "O" says nothing about the values, so those are
        // judged cell by cell.
        nb::object kind = nb::getattr(nb::getattr(nb::getattr(dtype, "categories"), KIT_NAME("dtype")), KIT_NAME("kind"));
        if (!text_is(kind, "i") && !text_is(kind, "u") && !text_is(kind, "O")) return false;
        return object_int64_values(col.attr("astype")("object").attr("to_numpy")(), out);
    }
    if (is_instance(dtype, import("numpy").attr("dtype")) && text_is(nb::getattr(dtype, KIT_NAME("kind")), "O"))
        return object_int64_values(col.attr("to_numpy")(), out);
    nb::object contiguous;
    const char *data;
    size_t n;
    int bytes;
    bool is_signed;
    if (is_instance(dtype, import("numpy").attr("dtype"))) {
        if (!int_layout(col.attr("to_numpy")(), &contiguous, &data, &n, &bytes, &is_signed)) return false;
    } else {
        // This base class covers nullable floats and booleans too; int_layout refuses them by the
        // kind of their `_data`.
        static PyObject *masked = nullptr;
        if (!masked) masked = nb::object(import("pandas.core.dtypes.dtypes").attr("BaseMaskedDtype")).release().ptr();
        if (!is_instance(dtype, masked)) return false;
        nb::object array = col.attr("array");
        if (!int_layout(nb::getattr(array, "_data"), &contiguous, &data, &n, &bytes, &is_signed)) return false;
        nb::object mask = import("numpy").attr("ascontiguousarray")(nb::getattr(array, "_mask"));
        Py_buffer view;
        if (PyObject_GetBuffer(mask.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
        const auto *m = (const uint8_t *)view.buf;
        PyBuffer_Release(&view);  // `mask` keeps the memory
        // The mask holds a byte of 0 or 1 per row. It is handed on only if some row is blank, and
        // this has to happen before read_int64 looks at it.
        if (n && std::memchr(m, 1, n)) {
            out->owners[1] = mask;
            out->blank = m;
        }
    }
    if (!read_int64(data, n, bytes, is_signed, out)) return false;
    if (!out->owners[0].is_valid()) out->owners[0] = contiguous;
    return true;
}

// Takes 8-byte unsigned values only and never widens, so a uint32 column is refused here although
// int64_values reads it. Values above INT64_MAX are kept, which is what sets this reading apart.
bool uint64_values(nb::handle col, MaskedUints *out) {
    nb::object pd = import("pandas"), np = import("numpy");
    if (!is_instance(col, pd.attr("Series"))) return false;
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    const char *data = nullptr;
    if (is_instance(dtype, pd.attr("ArrowDtype"))) {
        nb::object type = nb::getattr(dtype, "pyarrow_dtype");
        if (!truthy(import("pyarrow").attr("types").attr("is_uint64")(type))) return false;
        arrow_int_layout(col, &out->owners[0], &data, 8, &out->owners[1], &out->blank);
        out->size = nb::len(out->owners[0]);
    } else {
        nb::object values;
        if (is_instance(dtype, np.attr("dtype"))) {
            if (!text_is(nb::getattr(dtype, KIT_NAME("str")), "<u8")) return false;
            values = col.attr("to_numpy")();
        } else {
            if (!text_is(str(dtype), "UInt64")) return false;
            nb::object array = col.attr("array");
            values = nb::getattr(array, "_data");
            nb::object mask = np.attr("ascontiguousarray")(nb::getattr(array, "_mask"));
            Py_buffer view;
            if (PyObject_GetBuffer(mask.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
            const auto *m = (const uint8_t *)view.buf;
            size_t n = (size_t)view.len;
            PyBuffer_Release(&view);  // `mask` keeps the memory
            if (n && std::memchr(m, 1, n)) {
                out->owners[1] = mask;
                out->blank = m;
            }
        }
        size_t n;
        int bytes;
        bool is_signed;
        if (!int_layout(values, &out->owners[0], &data, &n, &bytes, &is_signed) || bytes != 8 || is_signed)
            return false;
        out->size = n;
    }
    // Arrow may leave out the values buffer. That is fine for a column without rows, but with rows
    // there would be nothing to read.
    if (!data && out->size) return false;
    out->values = (const uint64_t *)data;
    return true;
}

namespace {

// A column of objects holding whole numbers within uint64 (the language's
// ints, numpy's) and blanks (None, NaN, NA) only, read into a new buffer.
bool object_uint64_values(nb::handle values, MaskedUints *out) {
    ObjectCells read;
    any_cells(values, &read);
    size_t n = read.n;
    PyObject *na = nb::getattr(import("pandas"), KIT_NAME("NA")).ptr();
    static PyObject *integer = nullptr;
    if (!integer) integer = nb::object(import("numpy").attr("integer")).release().ptr();
    uint64_t *ids;
    uint8_t *blank;
    nb::object owner = new_array(n, "uint64", (void **)&ids), blanks = new_array(n, "bool", (void **)&blank);
    bool any_blank = false;
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = read.cells[i];
        blank[i] = v == Py_None || v == na || (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)));
        any_blank = any_blank || blank[i];
        ids[i] = 0;
        if (blank[i]) continue;
        nb::object held;
        if (!PyLong_CheckExact(v)) {
            if (!PyObject_TypeCheck(v, (PyTypeObject *)integer)) return false;
            held = nb::steal(PyNumber_Index(v));
            if (!held.is_valid()) throw nb::python_error();
            v = held.ptr();
        }
        ids[i] = PyLong_AsUnsignedLongLong(v);
        // The error value is also a real one, 18446744073709551615, so only a pending exception
        // tells them apart. It has to be cleared, or it would surface in some later Python call
        // after this plain false.
        if (ids[i] == (uint64_t)-1 && PyErr_Occurred()) {
            PyErr_Clear();  // a negative int, or one past uint64
            return false;
        }
    }
    held_in(out, owner, ids, n, blanks, any_blank ? blank : nullptr);
    return true;
}

}  // namespace

// Tries the column as it stands, then cells of objects, an Arrow dictionary and a pandas category.
// The categories go through this same function as a Series, so ids held as Python ints work there
// too.
bool uint64_ids(nb::handle col, MaskedUints *out) {
    if (uint64_values(col, out)) return true;
    nb::object pd = import("pandas"), np = import("numpy");
    if (!is_instance(col, pd.attr("Series"))) return false;
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (is_instance(dtype, np.attr("dtype"))) {
        if (!text_is(nb::getattr(dtype, KIT_NAME("kind")), "O")) return false;
        *out = MaskedUints();
        // Begins from an emptied reading because held_in writes the blank map only if a row is
        // blank; an old map would otherwise stay and be applied to the new values.
        return object_uint64_values(col.attr("to_numpy")(), out);
    }
    if (is_instance(dtype, pd.attr("ArrowDtype"))) {  // a dictionary of them, by its values
        nb::object type = nb::getattr(dtype, "pyarrow_dtype");
        nb::object types = import("pyarrow").attr("types");
        if (!truthy(types.attr("is_dictionary")(type)) || !truthy(types.attr("is_uint64")(type.attr("value_type"))))
            return false;
        return uint64_values(col.attr("astype")(pd.attr("ArrowDtype")(type.attr("value_type"))), out);
    }
    if (!is_instance(dtype, pd.attr("CategoricalDtype"))) return false;
    // a category: each row's category's id
    MaskedUints categories;
    MaskedInts codes;
    // The codes come in the smallest integer type that fits, and int64_values widens them. A blank
    // among the categories is refused, since the loop below takes blanks from the codes alone.
    if (!uint64_ids(pd.attr("Series")(nb::getattr(dtype, "categories")), &categories) || categories.blank ||
        !int64_values(col.attr("cat").attr("codes"), &codes))
        return false;
    size_t n = codes.size;
    uint64_t *ids;
    uint8_t *blank;
    nb::object owner = new_array(n, "uint64", (void **)&ids), blanks = new_array(n, "bool", (void **)&blank);
    bool any_blank = false;
    {
        nb::gil_scoped_release release;
        for (size_t i = 0; i < n; ++i) {
            int64_t code = codes.values[i];
            // A missing row has code -1, which must not be used as an index. Categories [70, 90]
            // with codes [1, -1, 0] give ids [90, 0, 70] and blanks [0, 1, 0].
            blank[i] = code < 0;
            any_blank = any_blank || blank[i];
            ids[i] = code < 0 ? 0 : categories.values[code];
        }
    }
    *out = MaskedUints();
    held_in(out, owner, ids, n, blanks, any_blank ? blank : nullptr);
    return true;
}

bool whole_number_kind(nb::handle col) {
    nb::object pd = import("pandas");
    // The type must be Series itself; a subclass gives false. The answer comes from the dtype
    // alone, so no value is read, and dictionaries or categories of integers are false as well.
    if (col.type().ptr() != pd.attr("Series").ptr()) return false;
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (is_instance(dtype, pd.attr("ArrowDtype")))
        return truthy(import("pyarrow").attr("types").attr("is_integer")(nb::getattr(dtype, "pyarrow_dtype")));
    if (!is_instance(dtype, import("numpy").attr("dtype")) &&
        !is_instance(dtype, import("pandas.core.dtypes.dtypes").attr("BaseMaskedDtype")))
        return false;
    nb::object kind = nb::getattr(dtype, KIT_NAME("kind"));
    return text_is(kind, "i") || text_is(kind, "u");
}

namespace {

// The chunks last taken of an Arrow column, with a weak reference to it
// while it lives: a column's texts are looked at by several checks in a row,
// and an Arrow column's chunks never change. Made once and never freed (no
// Python object is let go after the interpreter ends).
struct TakenChunks {
    PyObject *column = nullptr;  // the weak reference
    // These entries hold references to the chunks and their buffers, so the text memory stays
    // until the column dies or another column takes its place here.
    std::vector<ArrowTexts> chunks;
};
TakenChunks &taken_chunks() {
    static TakenChunks *taken = new TakenChunks;
    return *taken;
}

// Called as the column dies: its chunks are let go with it.
PyObject *column_gone() {
    static PyObject *gone = nb::cpp_function([](nb::handle ref) {
                                TakenChunks &taken = taken_chunks();
                                // Only the reference now stored may empty the store; a call for
                                // any other would throw away the chunks of a newer column.
                                if (ref.ptr() != taken.column) return;
                                Py_CLEAR(taken.column);
                                taken.chunks.clear();
                            }).release().ptr();
    return gone;
}

}  // namespace

// Adds to `*chunks` and keeps what was there, so one vector can gather several columns. The
// pointers in the entries are held up by the Python objects stored beside them.
bool arrow_chunks(nb::handle col, std::vector<ArrowTexts> *chunks) {
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    nb::object storage = nb::getattr(dtype, "storage", nb::none());
    if (!PyUnicode_Check(storage.ptr()) || PyUnicode_CompareWithASCIIString(storage.ptr(), "pyarrow") != 0)
        return false;
    // a pandas array is its own array (asked for one, it fails, at a cost)
    nb::object extension = import("pandas.api.extensions").attr("ExtensionArray");
    bool holder = !PyObject_TypeCheck(col.ptr(), (PyTypeObject *)extension.ptr()) && nb::hasattr(col, "array");
    nb::object array = holder ? nb::getattr(col, KIT_NAME("array")) : nb::borrow(col);
    nb::object chunked = array.attr("__arrow_array__")();
    TakenChunks &taken = taken_chunks();
    // A hit needs the very same chunked array, not an equal one. A dead reference gives None,
    // which matches no column.
    if (taken.column && PyWeakref_GetObject(taken.column) == chunked.ptr()) {
        chunks->insert(chunks->end(), taken.chunks.begin(), taken.chunks.end());
        return true;
    }
    // large_string, the type pandas keeps its texts in and makes its results of
    static PyObject *is_large_string =
        nb::object(import("pyarrow").attr("types").attr("is_large_string")).release().ptr();
    // The offsets are read as int64 below, which holds for large_string; Arrow's plain string type
    // has 32-bit offsets and is refused.
    if (!truthy(nb::handle(is_large_string)(chunked.attr("type")))) return false;
    // The caller's vector may already hold other columns' chunks, so this marks where the new ones
    // start and only those are remembered.
    size_t first = chunks->size();
    for (nb::handle chunk : chunked.attr("chunks")) {
        nb::object buffers = chunk.attr("buffers")();
        if (nb::len(buffers) != 3) return false;
        ArrowTexts t{nb::borrow(chunk), buffers[0], buffers[1], buffers[2]};
        t.validity = (const uint8_t *)buffer_data(t.validity_buf);
        t.offsets = (const int64_t *)buffer_data(t.offsets_buf);
        t.data = buffer_data(t.data_buf);
        t.offset = nb::cast<size_t>(chunk.attr("offset"));
        t.length = nb::len(chunk);
        // Arrow may omit the offsets of an empty chunk, but with rows the lengths of the texts
        // could not be found.
        if (t.length > 0 && !t.offsets) return false;
        chunks->push_back(std::move(t));
    }
    if (PyObject *ref = PyWeakref_NewRef(chunked.ptr(), column_gone())) {
        Py_XDECREF(taken.column);  // (the reference let go calls nothing)
        taken.column = ref;
        taken.chunks.assign(chunks->begin() + (std::ptrdiff_t)first, chunks->end());
    } else {
        PyErr_Clear();  // a column without weak references is taken each time
    }
    return true;
}

bool arrow_texts_shorter_than(nb::handle col, size_t bytes) {
    std::vector<ArrowTexts> chunks;
    if (!arrow_chunks(col, &chunks)) return false;
    // The limit is in UTF-8 bytes, not characters, and is strict: for 4, "abc" passes and "abcd"
    // does not. Blanks are passed over whatever length their offsets give. A column without rows
    // is true, and one that isn't Arrow text was already answered with false.
    for (const ArrowTexts &c : chunks)
        for (size_t i = 0; i < c.length; ++i)
            if (c.size(i) >= bytes && c.valid(i)) return false;
    return true;
}

// (declared with the column view, values.h)
nb::object column_values(nb::handle df, Py_ssize_t i) {
    // Goes by position, so two columns of the same name stay distinct. This gives the bare array
    // without building a Series, and a frame without the method goes through its indexer.
    nb::object take = nb::getattr(df, "_get_column_array", nb::none());
    if (!take.is_none()) return take(i);
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    return nb::getattr(df, KIT_NAME("iloc"))[nb::make_tuple(all_rows, i)].attr("array");
}

nb::object column_at(nb::handle df, Py_ssize_t i) {
    // a pandas frame's own taking of a column by position, which its indexer
    // calls; any other frame (and a pandas without it) through the indexer
    nb::object pd = import("pandas");
    if (is_instance(df, pd.attr("DataFrame"))) {
        nb::object take = nb::getattr(df, "_ixs", nb::none());
        // Axis 1 makes the number a column's position; along axis 0 it would pick a row.
        if (!take.is_none()) return take(i, "axis"_a = 1);
    }
    nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
    return nb::getattr(df, KIT_NAME("iloc"))[nb::make_tuple(all_rows, i)];
}

namespace {

// The positions a block of a frame's manager holds (its placement: a slice
// or an array of positions) added to `at`; false where the placement is of
// neither form.
bool block_positions(nb::handle block, std::vector<Py_ssize_t> &at) {
    nb::object placement = nb::getattr(block, "_mgr_locs", nb::none());
    nb::object indexer = placement.is_none() ? nb::none() : nb::getattr(placement, "indexer", nb::none());
    if (PySlice_Check(indexer.ptr())) {
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(indexer.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
        // Slices that run forward from a position of 0 or more are taken, so slice(1, 7, 2) adds
        // 1, 3 and 5. Others are refused, and the caller then gets the dtypes another way.
        if (start < 0 || stop < start || step < 1) return false;
        for (Py_ssize_t i = start; i < stop; i += step) at.push_back(i);
        return true;
    }
    Py_buffer view;
    if (indexer.is_none() || PyObject_GetBuffer(indexer.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        // An object without a buffer is an expected case here, so its exception must not stay
        // pending behind the false.
        PyErr_Clear();
        return false;
    }
    // The letters are signed integers whose width can differ by platform, so the item size is
    // checked as well. The test of the first character is needed because strchr also finds the
    // terminating zero, which would let an empty format through.
    bool read = view.ndim == 1 && view.itemsize == (Py_ssize_t)sizeof(int64_t) && view.format && view.format[0] &&
                std::strchr("qln", view.format[0]) && view.format[1] == '\0';
    if (read) {
        const auto *p = static_cast<const int64_t *>(view.buf);
        at.insert(at.end(), p, p + view.shape[0]);
    }
    PyBuffer_Release(&view);
    return read;
}

// The dtypes of a frame's columns read from its manager's blocks (each
// block's dtype at the positions it holds), or an invalid object where the
// blocks do not tell every position once.
nb::object block_dtypes(nb::handle manager) {
    nb::object blocks = nb::getattr(manager, "blocks", nb::none());
    if (!PyTuple_Check(blocks.ptr())) return nb::object();
    // Positions are collected block by block and then spread out. With floats at 0 and 2 and ints
    // at 1, `at` is [0, 2, 1], the ends are 2 and 3, and the result is [float, int, float].
    std::vector<Py_ssize_t> at;
    std::vector<std::pair<size_t, nb::object>> ends;  // where each block's positions end, and its dtype
    for (nb::handle block : blocks) {
        if (!block_positions(block, at)) return nb::object();
        ends.emplace_back(at.size(), nb::getattr(block, KIT_NAME("dtype")));
    }
    size_t n = at.size();
    // Plain pointers without references of their own; `ends` keeps the dtypes alive until the list
    // has taken its references.
    std::vector<PyObject *> kinds(n, nullptr);
    size_t k = 0;
    for (const auto &[end, dtype] : ends)
        for (; k < end; ++k) {
            Py_ssize_t i = at[k];
            // There are n positions for n places, so when none is out of range or taken twice, all
            // places are filled. The list below relies on this, as a null there would crash on
            // use.
            if (i < 0 || (size_t)i >= n || kinds[(size_t)i]) return nb::object();
            kinds[(size_t)i] = dtype.ptr();
        }
    PyObject *list = PyList_New((Py_ssize_t)n);
    if (!list) throw nb::python_error();
    nb::list out = nb::steal<nb::list>(list);
    // The macro takes over the reference it is given, so a new one is made per cell; a dtype
    // shared by several columns is counted once for each.
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), (Py_ssize_t)i, Py_NewRef(kinds[i]));
    return out;
}

}  // namespace

// Reading the blocks avoids building a Series of dtypes; the slower ways follow when the manager
// has another shape or is absent. The result is a list or an array, so callers should do no more
// than iterate over it.
nb::object column_dtypes(nb::handle df) {
    nb::object manager = nb::getattr(df, "_mgr", nb::none());
    if (manager.is_none()) return nb::getattr(df, KIT_NAME("dtypes")).attr("values");
    if (nb::object kinds = block_dtypes(manager); kinds.is_valid()) return kinds;
    nb::object kinds = nb::getattr(manager, "get_dtypes", nb::none());
    if (!kinds.is_none()) return kinds();
    return nb::getattr(df, KIT_NAME("dtypes")).attr("values");
}

namespace {

// Below this many bytes a buffer is left to the allocator's own pages
// (numpy asks for huge pages from the same size on).
constexpr size_t kHugePagesFrom = size_t{4} << 20;

// The whole pages of [data, data + bytes) given `advice`.
void advise_pages(void *data, size_t bytes, int advice) {
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    // Rounds inwards so that memory of neighbours on the edge pages gets no advice. With 4096-byte
    // pages, 10000 bytes at address 5000 give 8192 to 12288, a single page.
    uintptr_t from = ((uintptr_t)data + page - 1) / page * page, to = ((uintptr_t)data + bytes) / page * page;
    // A buffer that covers no whole page gives an end at or before the start, and the unsigned
    // difference would wrap to a huge length.
    if (to > from) madvise((void *)from, to - from, advice);  // advice only: a refusal changes nothing
}

}  // namespace

void advise_huge_pages(char *data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    // Most useful before the buffer is first written, since the kernel picks a page's size when it
    // is first touched.
    if (bytes >= kHugePagesFrom) advise_pages(data, bytes, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void base_pages(void *data, size_t bytes) {
#if defined(MADV_NOHUGEPAGE)
    if (bytes >= kHugePagesFrom) advise_pages(data, bytes, MADV_NOHUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void map_in(void *data, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    // Makes the pages present and writable now, with their contents kept, so later writes don't
    // fault one by one. There is no lower size limit here, and a kernel that doesn't know the
    // advice leaves pages to come in on first write.
    advise_pages(data, bytes, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

ArrowTextsBuilder::ArrowTextsBuilder(size_t n, size_t bytes, bool nullable) : n_(n) {
    // One more offset than texts: text i spans the bytes from offset i to offset i + 1. Only the
    // first is set here, and the caller writes the other n.
    offsets_arr_ = new_array(n + 1, "int64", (void **)&offsets_);
    offsets_[0] = 0;
    // At least one byte is asked for because an empty bytes object is shared by the whole
    // interpreter and must not be written to or resized.
    PyObject *p = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)std::max<size_t>(bytes, 1));
    if (!p) throw nb::python_error();
    data_ = nb::steal(p);
    advise_huge_pages(PyBytes_AS_STRING(p), bytes);
    // All rows start as valid and the caller clears the bit of a blank one. Ten texts take 2
    // bytes, and the 6 bits left over must stay set for the count in finish.
    if (nullable) validity_.assign((n + 7) / 8, 0xff);
}

char *ArrowTextsBuilder::data() const { return PyBytes_AS_STRING(data_.ptr()); }

// Growing can move the memory, so a pointer taken from data() before this call must be fetched
// again. The capacity at least doubles: from 100 bytes, a request for 120 gives 200 and one for
// 250 gives 250.
void ArrowTextsBuilder::reserve(size_t bytes) {
    size_t capacity = (size_t)PyBytes_GET_SIZE(data_.ptr());
    if (bytes <= capacity) return;
    // Ownership is given up first because the resize needs the sole reference, and on failure it
    // frees the object and sets `p` to null.
    PyObject *p = data_.release().ptr();
    if (_PyBytes_Resize(&p, (Py_ssize_t)std::max(2 * capacity, bytes)) < 0) throw nb::python_error();
    data_ = nb::steal(p);
    advise_huge_pages(PyBytes_AS_STRING(p), (size_t)PyBytes_GET_SIZE(p));
}

nb::object ArrowTextsBuilder::finish(size_t bytes, nb::handle dtype) {
    // Cuts the buffer from its capacity to the `bytes` in use, which may move it as well. After
    // this the Arrow array shares the offsets and the data, so the builder must not be written to
    // again.
    PyObject *p = data_.release().ptr();
    if (_PyBytes_Resize(&p, (Py_ssize_t)bytes) < 0) throw nb::python_error();
    data_ = nb::steal(p);
    size_t nulls = 0;  // the bits past the last text stay set
    // Counts cleared bits. With 10 texts and rows 2 and 5 blank, the bytes are 0xdb and 0xff,
    // which gives 2 + 0 = 2.
    for (uint8_t b : validity_) nulls += (size_t)(8 - std::popcount(b));
    nb::object pa = import("pyarrow");
    nb::object py_buffer = pa.attr("py_buffer");
    // The bits are copied into a bytes object because the vector dies with the builder, while the
    // offsets and texts are Python objects that Arrow can hold. None in place of the bits means
    // that no row is blank.
    nb::object validity = nulls ? py_buffer(nb::bytes(validity_.data(), validity_.size())) : nb::none();
    nb::list buffers;
    buffers.append(validity);
    buffers.append(py_buffer(offsets_arr_));
    buffers.append(py_buffer(data_));
    nb::object array = pa.attr("Array").attr("from_buffers")(pa.attr("large_string")(), n_, buffers, nulls);
    return import("pandas.arrays").attr("ArrowStringArray")(pa.attr("chunked_array")(nb::make_tuple(array)),
                                                            "dtype"_a = dtype);
}

bool object_cells(nb::handle col, ObjectCells *out) {
    nb::object np = import("numpy");
    bool array = is_instance(col, np.attr("ndarray"));
    if (!array && !is_instance(col, import("pandas").attr("Series"))) return false;
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"));
    if (!is_instance(dtype, np.attr("dtype")) || !text_is(nb::getattr(dtype, KIT_NAME("kind")), "O")) return false;
    // Made contiguous so that cell i is simply `cells[i]`. The pointers are borrowed from the
    // array, which may share the column's own memory, so they hold while `keep` lives and nobody
    // assigns to those cells.
    out->keep = np.attr("ascontiguousarray")(array ? nb::borrow(col) : nb::object(col.attr("to_numpy")()));
    out->n = nb::cast<size_t>(nb::getattr(out->keep, KIT_NAME("size")));
    nb::object address = nb::getattr(out->keep, "__array_interface__")["data"][0];
    out->cells = (PyObject *const *)PyLong_AsVoidPtr(address.ptr());
    if (!out->cells && out->n) throw nb::python_error();
    return true;
}

void any_cells(nb::handle values, ObjectCells *out) {
    if (object_cells(values, out)) return;
    // A list or tuple is used itself and other iterables are read into a new list. As the items
    // pointer goes straight into it, the list must not change length while the cells are in use.
    out->keep = nb::steal(PySequence_Fast(values.ptr(), "a column's values"));
    if (!out->keep.is_valid()) throw nb::python_error();
    out->n = (size_t)PySequence_Fast_GET_SIZE(out->keep.ptr());
    out->cells = PySequence_Fast_ITEMS(out->keep.ptr());
}

// Returns the same column unless it is an Arrow dictionary, so callers can pass anything. A
// dictionary of strings becomes a plain Arrow column of strings, with the row labels kept by the
// cast.
nb::object decoded_column(nb::handle col) {
    nb::object pd = import("pandas");
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"), nb::none());
    if (!is_instance(dtype, pd.attr("ArrowDtype"))) return nb::borrow(col);
    nb::object type = dtype.attr("pyarrow_dtype");
    if (!truthy(import_attr("pyarrow.types", "is_dictionary")(type))) return nb::borrow(col);
    return col.attr("astype")(pd.attr("ArrowDtype")(type.attr("value_type")));
}

nb::object numpy_stamps(nb::handle col) {
    nb::object pd = import("pandas");
    nb::object dtype = nb::getattr(col, KIT_NAME("dtype"), nb::none());
    if (!is_instance(col, pd.attr("Series")) || !is_instance(dtype, pd.attr("ArrowDtype"))) return nb::object();
    nb::object type = dtype.attr("pyarrow_dtype");
    if (!truthy(import_attr("pyarrow.types", "is_timestamp")(type))) return nb::object();
    nb::object unit = type.attr("unit"), tz = type.attr("tz");
    // Arrow counts instants from 1970 in UTC; a blank is NaT
    nb::object chunked = nb::getattr(col, KIT_NAME("array")).attr("__arrow_array__")();
    // Copying is allowed because several chunks or blanks can't be shown as one numpy array
    // without it. The column's unit goes into the dtype, so counts in "us" become datetime64[us]
    // and lose no precision.
    nb::object counts = import("numpy").attr("asarray")(chunked.attr("to_numpy")("zero_copy_only"_a = false),
                                                        "dtype"_a = nb::str("datetime64[{}]").format(unit));
    nb::object naive = pd.attr("Series")(counts, "index"_a = col.attr("index"), "name"_a = col.attr("name"),
                                         "copy"_a = false);
    if (tz.is_none()) return naive.attr("__finalize__")(col);
    // The counts are UTC instants, so they are marked as UTC first and then moved to the zone.
    // Noon UTC shows as 13:00 in Berlin in winter; putting the zone on directly would call it noon
    // there, an hour off.
    nb::object utc = naive.attr("dt").attr("tz_localize")(KIT_NAME("UTC"));
    return utc.attr("dt").attr("tz_convert")(tz).attr("__finalize__")(col);
}

nb::object decoded_frame(nb::handle df) {
    nb::object pd = import("pandas");
    // a Dask frame by its empty form, decoded by the cluster's own cast (a
    // function of ours does not travel to its workers)
    bool lazy = nb::hasattr(df, "__dask_graph__");
    nb::object frame = lazy ? nb::getattr(df, "_meta") : nb::borrow(df);
    if (!is_instance(frame, pd.attr("DataFrame"))) return nb::borrow(df);
    nb::object arrow = pd.attr("ArrowDtype"), out;
    nb::dict casts;
    Py_ssize_t at = 0;
    for (nb::handle dtype : column_dtypes(frame)) {
        // Counted before the skips below, so that `i` stays in step with the dtypes.
        Py_ssize_t i = at++;
        if (!is_instance(dtype, arrow)) continue;
        nb::object type = dtype.attr("pyarrow_dtype");
        if (!truthy(import_attr("pyarrow.types", "is_dictionary")(type))) continue;
        nb::object values_dtype = arrow(type.attr("value_type"));
        if (lazy) {
            // The cast takes column labels, so the position is turned into its name. For a frame
            // in memory the work below goes by position, where repeated names do no harm.
            casts[nb::getattr(frame, "columns")[nb::int_(i)]] = values_dtype;
            continue;
        }
        nb::object col = column_at(df, i);
        // The shallow copy is made at the first dictionary column and shares the other columns'
        // data. Setting a column on it replaces that column there, so the caller's frame keeps its
        // own; without a dictionary the same frame is returned.
        if (!out.is_valid()) out = df.attr("copy")("deep"_a = false);
        out.attr("isetitem")(i, decoded_column(col).attr("array"));
    }
    if (lazy) return nb::len(casts) ? nb::object(df.attr("astype")(casts)) : nb::borrow(df);
    return out.is_valid() ? out : nb::borrow(df);
}

}  // namespace kit
