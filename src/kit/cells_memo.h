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
// otherwise. Valid until the memo is next changed. The array holding
// `cells` then keeps the finding too, once the one first read ends.
KIT_API const std::vector<Py_ssize_t> *recall_cells(CellsFinding finding, const ObjectCells &cells);

// References to the objects of a column, taken while a pass reads them
// (each object at least once), for remember_cells to keep; let go if it
// does not.
class HeldCells {
  public:
    HeldCells() = default;
    HeldCells(HeldCells &&o) noexcept : owned_(std::move(o.owned_)) { o.owned_.clear(); }
    HeldCells(const HeldCells &) = delete;
    HeldCells &operator=(const HeldCells &) = delete;
    HeldCells &operator=(HeldCells &&) = delete;
    ~HeldCells() { let_go(); }
    void reserve(size_t n) { owned_.reserve(n); }
    void hold(PyObject *o) { owned_.push_back(Py_NewRef(o)); }
    // The objects held, in the order they were taken.
    const std::vector<PyObject *> &objects() const { return owned_; }
    void let_go() {
        for (PyObject *o : owned_) Py_DECREF(o);
        owned_.clear();
    }

  private:
    std::vector<PyObject *> owned_;
};

// Remembers `rows` as what `finding` found over `cells`, whose every object
// `held` holds (so that no other object takes the address of one while it
// is kept: the caller took them in a pass over these very cells, in which
// nothing changed them), for as long as the array owning the cells lives,
// or an array a recall found the same cells in (a copy of the column); a
// few columns at a time, the least recently read forgotten first. Nothing
// for a column of fewer than kMemoCells cells or an array that cannot be
// watched.
KIT_API void remember_cells(CellsFinding finding, const ObjectCells &cells, HeldCells &held,
                            std::vector<Py_ssize_t> rows);

// The fewest cells a column has that the memo keeps.
inline constexpr size_t kMemoCells = size_t(1) << 15;

}  // namespace kit
