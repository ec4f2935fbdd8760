// Column data for the native kernels of several modules: the texts that a
// pandas text dtype keeps in Arrow, read in place and written into new Arrow
// buffers, and the worker threads that run over a column's rows.
//
// Readers and builders are made and finished with the GIL held; between
// those calls their buffers may be read and written from any thread.
#pragma once

#include "kit/kit.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kit {

// ---------------------------------------------------------------- worker threads

// The threads a data kernel may use: KVT_FORMULA_THREADS when set to a
// positive number, else the cores this process may run on.
KIT_API size_t data_threads();

// The room, in bytes, that a limit of this process's memory leaves it
// (RLIMIT_DATA beside its data mappings, RLIMIT_AS beside its address
// space, the smaller where both are set); -1 where none is set.
KIT_API int64_t memory_room();

// Gives back to the system what other threads freed in malloc arenas of
// their own (pandas' threads parsing a whole CSV text): this thread's later
// work does not allocate from there. Releases the GIL while it runs.
KIT_API void give_back_freed_memory();
// The same on a thread of its own, so that the caller goes on at once (here,
// where no thread can start); one give-back at a time.
KIT_API void give_back_freed_memory_beside();

// Whether `threads` more threads may start: not where a memory limit leaves
// too little room for them. A thread that starts as the memory runs out is
// ended with the process by the C library, where its first use of a
// library's thread-local data (its first throw among them) finds no memory;
// the work runs on the threads already there instead.
KIT_API bool threads_may_start(size_t threads);

// Makes this thread's exception state now, while memory is at hand: a
// thread's first throw allocates it, and where that allocation fails the C
// library ends the process. Called first on every thread a kernel starts.
inline void ready_for_throws() {
    volatile int kept = std::uncaught_exceptions();  // the call is pure: kept so it is made
    (void)kept;
}

// Runs work(k) for the parts k < n, each after the first on a thread of its
// own and the first on this one, and joins every thread begun before it
// returns or throws: the first exception a part threw (an allocation that
// failed, a Python error) is rethrown here, never left to end the process.
// A part whose thread cannot start runs here; with `all_or_none`, nothing
// more runs once a thread cannot start, and the answer is false.
template <class F>
bool on_threads(size_t n, F &&work, bool all_or_none = false) {
    std::mutex lock;
    std::exception_ptr first;
    auto guarded = [&](size_t k) {
        ready_for_throws();
        try {
            work(k);
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock);
            if (!first) first = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    size_t started = 1;
    if (n > 1 && threads_may_start(n - 1)) {
        try {
            pool.reserve(n - 1);
            for (; started < n; ++started) pool.emplace_back(guarded, started);
        } catch (...) {
            // no thread (or no memory for one) to spare
        }
    }
    bool all = started >= n;
    if (all || !all_or_none) {
        guarded(0);
        for (size_t k = started; k < n; ++k) guarded(k);
    }
    for (auto &t : pool) t.join();
    if (first) std::rethrow_exception(first);
    return all || !all_or_none;
}

// fn(piece, begin, end) over [0, n) cut into `pieces` ranges whose bounds are
// multiples of `align` (the last range ends at n), each range on a thread of
// its own (the caller's included); the first exception fn threw is rethrown
// once every range is done.
template <class F>
void parallel_ranges(size_t n, size_t pieces, size_t align, F &&fn) {
    size_t step = (n + pieces - 1) / (pieces ? pieces : 1);
    step = (step + align - 1) / align * align;
    if (step == 0 || pieces <= 1 || step >= n) {
        fn((size_t)0, (size_t)0, n);
        return;
    }
    on_threads((n + step - 1) / step, [&](size_t piece) { fn(piece, piece * step, std::min(n, (piece + 1) * step)); });
}

// Asks for huge pages for the whole pages of a large buffer not yet written
// (a small one is left to the allocator's own pages), as numpy does for its
// arrays: a buffer written once, in order, takes a fault a huge page, which
// costs far less than a fault for each small one. Advice only: where the
// system refuses it, nothing changes.
KIT_API void advise_huge_pages(char *data, size_t bytes);

// A buffer of fixed-width values that several threads fill at once, each
// its own part: base_pages asks for [data, data + bytes) to be mapped in
// pages of the base size (GIL held, before the threads start), and map_in
// maps one thread's part in, ready to write, in one call instead of a fault
// at each page. On a virtual machine that hands free memory back to its host,
// a huge page often comes from memory the host no longer holds, and fills
// slowly and unevenly, where base pages come from memory it still holds:
// measured over the fixed-width columns of a filter's kept rows at 10^7
// rows, the first filter of a process took 0.13 to 0.41 s in huge pages,
// 0.18 to 0.30 s in base pages mapped in by each thread (the sort after it,
// which reads them in another order and frees them, 0.07 to 0.16 s more).
// Advice only: where it is refused, the writes fault the pages in.
KIT_API void base_pages(void *data, size_t bytes);
KIT_API void map_in(void *data, size_t bytes);

// A new numpy array of n values of `dtype` and its writable data (GIL held).
KIT_API nb::object new_array(size_t n, const char *dtype, void **data);

// A new numpy array of n objects, None in every cell, and where its cells lie
// (`cells`), each a reference the array owns: replaced with Py_SETREF.
KIT_API nb::object new_objects(size_t n, PyObject ***cells);
// The values of numpy's uint64 column (a Series or an array) as an array of
// the language's ints, made natively; invalid for any other column.
KIT_API nb::object uint64_objects(nb::handle col);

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

// The values and blanks of an integer column (or pandas array), read in
// place: values[i] counts only where blank[i] is 0.
template <class T>
struct MaskedValues {
    nb::object owners[2];  // keep the buffers alive
    const T *values = nullptr;
    const uint8_t *blank = nullptr;
    size_t size = 0;
};
using MaskedInts = MaskedValues<int64_t>;
using MaskedUints = MaskedValues<uint64_t>;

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

// The values and blanks of a uint64 column (numpy's, UInt64 or Arrow's
// uint64), read in place; `blank` is null where the column has none (a blank
// row's value is any). False for any other column.
KIT_API bool uint64_values(nb::handle col, MaskedUints *out);

// The values and blanks of a column of whole numbers within uint64 in any
// kind: uint64_values's in place; objects (the language's ints, numpy's,
// blanks None, NaN or NA), a category of them or an Arrow dictionary of
// uint64 read into a new buffer. False for any other column.
KIT_API bool uint64_ids(nb::handle col, MaskedUints *out);

// Whether a Series holds whole numbers of numpy's, a nullable or Arrow's own
// int kind (any width, signed or not; no category or dictionary of them).
KIT_API bool whole_number_kind(nb::handle col);

// ---------------------------------------------------------------- Arrow dictionaries

// An Arrow dictionary column as its values in their own Arrow kind (a new
// Series with its index and name); `col` itself for any other column.
KIT_API nb::object decoded_column(nb::handle col);

// The frame as a writer is given it: each Arrow dictionary column as its
// values in their own Arrow kind, a shallow copy whose other columns share
// their data (a Dask frame cast so); `df` itself when it holds none.
// pandas' writers read a dictionary's blanks wrong (its JSON writer fails on
// a dictionary of decimals or dates and leaves the process's memory broken;
// its CSV writer drops a dictionary's zone), so no export hands one over.
KIT_API nb::object decoded_frame(nb::handle df);

// A column of Arrow timestamps as numpy's datetime64 in their unit, in their
// zone where they have one (what astype to that kind gives), read from the
// Arrow buffers rather than a Python object a row; an invalid object for
// any other column.
KIT_API nb::object numpy_stamps(nb::handle col);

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

// Whether a column's texts are kept in Arrow (arrow_chunks), each of fewer
// than `bytes` bytes.
KIT_API bool arrow_texts_shorter_than(nb::handle col, size_t bytes);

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
