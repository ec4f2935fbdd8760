// The memo of findings over columns of objects (cells_memo.h): each kept
// with a reference to every object of its column and a watch on each array
// found holding those cells (the first, and copies recalled since), the end
// of the last of which forgets it.
#include "kit/cells_memo.h"

#include <cstring>
#include <memory>
#include <utility>

namespace kit {

namespace {

struct Remembered {
    CellsFinding finding{};
    unsigned long long id = 0;
    HeldCells held;  // a reference to each of the column's objects
    std::vector<PyObject *> copy;  // the column's cells, where they are not those held in their order
    size_t n = 0;
    std::vector<Py_ssize_t> rows;
    std::vector<nb::object> watches;  // weak references to the arrays holding such cells: the first, copies recalled
    unsigned long long last_read = 0;

    explicit Remembered(HeldCells &&objects) : held(std::move(objects)) {}
    PyObject *const *cells() const { return copy.empty() ? held.objects().data() : copy.data(); }
};

// A handful of columns: each recall compares a column's cells with those of
// the ones of its length.
constexpr size_t kMemoColumns = 8;

// Never destroyed: no reference is let go once the interpreter ends.
std::vector<std::unique_ptr<Remembered>> &memo() {
    static auto *kept = new std::vector<std::unique_ptr<Remembered>>();
    return *kept;
}

unsigned long long next_id = 1, reads = 0;

// Takes the entry at `at` out of the memo before its objects are let go
// (letting one go may run code that reads the memo).
void forget_at(size_t at) {
    std::unique_ptr<Remembered> gone = std::move(memo()[at]);
    memo().erase(memo().begin() + (std::ptrdiff_t)at);
    gone.reset();
}

// The watch's callback, bound to the entry's id: an array holding its cells
// ended; the entry is forgotten with the last of them.
PyObject *forget(PyObject *self, PyObject *watch) {
    unsigned long long id = PyLong_AsUnsignedLongLong(self);
    if (PyErr_Occurred()) return nullptr;
    for (size_t i = 0; i < memo().size(); ++i) {
        if (memo()[i]->id != id) continue;
        auto &watches = memo()[i]->watches;
        for (size_t w = 0; w < watches.size(); ++w)
            if (watches[w].ptr() == watch) {
                watches.erase(watches.begin() + (std::ptrdiff_t)w);
                break;
            }
        if (watches.empty()) forget_at(i);
        break;
    }
    Py_RETURN_NONE;
}

PyMethodDef forget_def = {"forget", forget, METH_O, nullptr};

// The array owning the memory of `array`'s cells: the last array among its bases.
nb::object owner_of(nb::handle array) {
    nb::object ndarray = import("numpy").attr("ndarray");
    nb::object at = nb::borrow(array);
    for (;;) {
        nb::object base = nb::getattr(at, "base", nb::none());
        if (base.is_none() || !is_instance(base, ndarray)) return at;
        at = base;
    }
}

// A weak reference to the array owning `cells`, calling the entry `id`'s
// forget when it ends; null for an array that is not watched.
nb::object watch_of(const ObjectCells &cells, unsigned long long id_of) {
    nb::object id = nb::steal(PyLong_FromUnsignedLongLong(id_of));
    nb::object callback = nb::steal(PyCFunction_New(&forget_def, id.ptr()));
    if (!callback.is_valid()) throw nb::python_error();
    PyObject *watch = PyWeakref_NewRef(owner_of(cells.keep).ptr(), callback.ptr());
    if (!watch) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
    return nb::steal(watch);
}

// The most arrays an entry watches: the first, and copies read while it lives.
constexpr size_t kMostWatches = 8;

}  // namespace

const std::vector<Py_ssize_t> *recall_cells(CellsFinding finding, const ObjectCells &cells) {
    if (cells.n < kMemoCells) return nullptr;
    for (const auto &kept : memo())
        if (kept->finding == finding && kept->n == cells.n &&
            std::memcmp(kept->cells(), cells.cells, cells.n * sizeof(PyObject *)) == 0) {
            kept->last_read = ++reads;
            // a copy of the cells (a frame's copy) keeps the finding too, once the array first read ends
            if (cells.keep.is_valid() && kept->watches.size() < kMostWatches) {
                nb::object owner = owner_of(cells.keep);
                bool watched = false;
                for (const nb::object &w : kept->watches) watched |= PyWeakref_GetObject(w.ptr()) == owner.ptr();
                if (!watched)
                    if (nb::object w = watch_of(cells, kept->id); w.is_valid()) kept->watches.push_back(std::move(w));
            }
            return &kept->rows;
        }
    return nullptr;
}

void remember_cells(CellsFinding finding, const ObjectCells &cells, HeldCells &held, std::vector<Py_ssize_t> rows) {
    if (cells.n < kMemoCells || !cells.keep.is_valid()) return;
    unsigned long long id_of = next_id++;
    nb::object watch = watch_of(cells, id_of);
    if (!watch.is_valid()) return;  // an array that is not watched is not remembered
    auto kept = std::make_unique<Remembered>(std::move(held));
    kept->n = cells.n;
    // a column of distinct objects is held in its own order: the references are its cells
    const std::vector<PyObject *> &objects = kept->held.objects();
    if (objects.size() != cells.n || std::memcmp(objects.data(), cells.cells, cells.n * sizeof(PyObject *)) != 0)
        kept->copy.assign(cells.cells, cells.cells + cells.n);
    kept->finding = finding;
    kept->id = id_of;
    kept->watches.push_back(std::move(watch));
    kept->rows = std::move(rows);
    kept->last_read = ++reads;
    if (memo().size() >= kMemoColumns) {
        size_t oldest = 0;
        for (size_t i = 1; i < memo().size(); ++i)
            if (memo()[i]->last_read < memo()[oldest]->last_read) oldest = i;
        forget_at(oldest);
    }
    memo().push_back(std::move(kept));
}

}  // namespace kit
