// Column data for the native kernels of several modules: the texts that a
// pandas text dtype keeps in Arrow, read in place and written into new Arrow
// buffers, and the worker threads that run over a column's rows.
//
// Readers and builders are made and finished with the GIL held; between
// those calls their buffers may be read and written from any thread.
#pragma once

#include "kit/kit.h"

#include <cstdint>
#include <thread>
#include <vector>

namespace kit {

// ---------------------------------------------------------------- worker threads

// The threads a data kernel may use: KVT_FORMULA_THREADS when set to a
// positive number, else the cores this process may run on.
KIT_API size_t data_threads();

// fn(piece, begin, end) over [0, n) cut into `pieces` ranges whose bounds are
// multiples of `align` (the last range ends at n), each range on a thread of
// its own (the caller's included). fn must not throw.
template <class F>
void parallel_ranges(size_t n, size_t pieces, size_t align, F &&fn) {
    size_t step = (n + pieces - 1) / (pieces ? pieces : 1);
    step = (step + align - 1) / align * align;
    if (step == 0 || pieces <= 1 || step >= n) {
        fn((size_t)0, (size_t)0, n);
        return;
    }
    std::vector<std::thread> pool;
    size_t piece = 1;
    for (size_t b = step; b < n; b += step, ++piece)
        pool.emplace_back([&fn, piece, b, e = std::min(n, b + step)] { fn(piece, b, e); });
    fn((size_t)0, (size_t)0, std::min(n, step));
    for (auto &t : pool) t.join();
}

// A new numpy array of n values of `dtype` and its writable data (GIL held).
KIT_API nb::object new_array(size_t n, const char *dtype, void **data);

// A new numpy array of n objects, None in every cell, and where its cells lie
// (`cells`), each a reference the array owns: replaced with Py_SETREF.
KIT_API nb::object new_objects(size_t n, PyObject ***cells);

// ---------------------------------------------------------------- objects

// The cells of a Series or numpy array of objects, read in place (the
// values' own array, made contiguous where it is not).
struct ObjectCells {
    nb::object keep;  // the array holding the cells
    PyObject *const *cells = nullptr;
    size_t n = 0;
};

// The cells of a column of numpy's object dtype, or false for any other.
KIT_API bool object_cells(nb::handle col, ObjectCells *out);

// The cells of any column or sequence: in place where they are numpy's
// objects (object_cells), else those of a list of its values.
KIT_API void any_cells(nb::handle values, ObjectCells *out);

// ---------------------------------------------------------------- nullable integers

// The values and blanks of an Int64 column (or pandas array), read in place:
// values[i] counts only where blank[i] is 0.
struct MaskedInts {
    nb::object owners[2];  // keep the buffers alive
    const int64_t *values = nullptr;
    const uint8_t *blank = nullptr;
    size_t size = 0;
};

// The values and mask of an Int64 column, or false for any other.
KIT_API bool masked_ints(nb::handle col, MaskedInts *out);

// The whole numbers of a Series of integers of any kind (numpy's, nullable or
// Arrow, of any width, signed or not; objects, categories and Arrow
// dictionaries holding whole numbers and blanks; no Decimals, which compute
// as Decimals) as int64 values and blanks: in place
// where they are int64 (or unsigned within int64), else widened into a new
// buffer; `blank` is null where the column has none. False for any other
// column, and for an unsigned value past int64 (int64 can't hold it).
KIT_API bool int64_values(nb::handle col, MaskedInts *out);

// Whether a Series holds whole numbers of numpy's, a nullable or Arrow's own
// int kind (any width, signed or not; no category or dictionary of them).
KIT_API bool whole_number_kind(nb::handle col);

// ---------------------------------------------------------------- Arrow texts

// One chunk of an Arrow large_string array, read in place.
struct ArrowTexts {
    nb::object chunk, validity_buf, offsets_buf, data_buf;  // keep the memory
    const uint8_t *validity = nullptr;
    const int64_t *offsets = nullptr;
    const char *data = nullptr;
    size_t offset = 0, length = 0;

    bool valid(size_t i) const {
        size_t k = offset + i;
        return !validity || (validity[k >> 3] >> (k & 7)) & 1;
    }
    int64_t at(size_t i) const { return offsets[offset + i]; }
    const char *text(size_t i) const { return data + at(i); }
    size_t size(size_t i) const { return (size_t)(at(i + 1) - at(i)); }
    // The bytes of all its texts.
    size_t bytes() const { return length ? (size_t)(at(length) - at(0)) : 0; }
};

// The chunks of a Series (or a pandas array) whose text dtype keeps its
// texts in Arrow as large_string, or false for anything else.
KIT_API bool arrow_chunks(nb::handle col, std::vector<ArrowTexts> *chunks);

// A new Arrow large_string array of n texts, its buffers filled by the caller.
class KIT_API ArrowTextsBuilder {
  public:
    // Room for n texts of `bytes` bytes in all; with `nullable` a validity
    // map in which every text is valid.
    ArrowTextsBuilder(size_t n, size_t bytes, bool nullable);

    int64_t *offsets() const { return offsets_; }  // n + 1 of them, the first 0
    char *data() const;
    // Room for `bytes` bytes in all, the data written so far kept (GIL held).
    void reserve(size_t bytes);
    // Marks text i missing (needs `nullable`; rows of one byte of the map
    // belong to one thread).
    void set_missing(size_t i) { validity_[i >> 3] &= (uint8_t) ~(1u << (i & 7)); }
    bool nullable() const { return !validity_.empty(); }

    // The pandas array of the texts, the first `bytes` of the data used, of
    // the text dtype `dtype` (GIL held).
    nb::object finish(size_t bytes, nb::handle dtype);

  private:
    size_t n_;
    nb::object offsets_arr_, data_;
    int64_t *offsets_ = nullptr;
    std::vector<uint8_t> validity_;
};

}  // namespace kit
