// What was found by a pass over a column of objects (rows of it), kept with
// the very objects the column held, so that a later read of a column
// holding the same objects in the same order (the column again, a copy of
// it, or a frame's copy) finds it again without another pass over their
// values: only the column's array of cells is compared. Called with the GIL
// held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kit/columns.h"

namespace kit {

// What the memo keeps apart: the passes whose findings it holds.
enum class CellsFinding { decimal_rows };

// The rows `finding` found over a column whose cells are `cells`, where
// they were remembered over the same objects in the same order; null
// otherwise. Valid until the memo is next changed.
KIT_API const std::vector<Py_ssize_t> *recall_cells(CellsFinding finding, const ObjectCells &cells);

// A column's cells with a reference to each, taken in order while a pass
// reads them, for remember_cells to keep; let go if it does not.
class HeldCells {
  public:
    explicit HeldCells(size_t n) : cells_(new PyObject *[n]), n_(n) {}
    HeldCells(HeldCells &&o) noexcept : cells_(std::move(o.cells_)), n_(o.n_), held_(o.held_) {
        o.n_ = o.held_ = 0;
    }
    HeldCells(const HeldCells &) = delete;
    HeldCells &operator=(const HeldCells &) = delete;
    HeldCells &operator=(HeldCells &&) = delete;
    ~HeldCells() { let_go(); }
    // The next cell, `o` (the i-th of the column).
    void hold(PyObject *o) { cells_[held_++] = Py_NewRef(o); }
    bool complete() const { return held_ == n_; }
    size_t size() const { return n_; }
    PyObject *const *cells() const { return cells_.get(); }
    void let_go() {
        for (size_t i = 0; i < held_; ++i) Py_DECREF(cells_[i]);
        held_ = 0;
    }

  private:
    std::unique_ptr<PyObject *[]> cells_;
    size_t n_, held_ = 0;
};

// Remembers `rows` as what `finding` found over `cells` (held: a reference
// to each of their objects, so that no other object takes the address of
// one while it is kept), for as long as the array owning the cells lives;
// a few columns at a time, the least recently read forgotten first. Nothing
// for a column of fewer than kMemoCells cells, cells not all held, or an
// array that cannot be watched.
KIT_API void remember_cells(CellsFinding finding, const ObjectCells &cells, HeldCells &held,
                            std::vector<Py_ssize_t> rows);

// The fewest cells a column has that the memo keeps.
inline constexpr size_t kMemoCells = size_t(1) << 15;

}  // namespace kit
