// What was found by a pass over a column of objects (rows of it), kept with
// the very objects the column held, so that a later read of a column
// holding the same objects in the same order (the column again, a copy of
// it, or a frame's copy) finds it again without another pass over their
// values: only the column's array of cells is compared. Called with the GIL
// held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/columns.h"

namespace kit {

// What the memo keeps apart: the passes whose findings it holds.
enum class CellsFinding { decimal_rows };

// The rows `finding` found over a column whose cells are `cells`, where
// they were remembered over the same objects in the same order; null
// otherwise. Valid until the memo is next changed.
KIT_API const std::vector<Py_ssize_t> *recall_cells(CellsFinding finding, const ObjectCells &cells);

// Remembers `rows` as what `finding` found over `cells`, holding a
// reference to each of their objects (so no other object takes an address
// of them while it is kept), for as long as the array owning the cells
// lives; a few columns at a time, the least recently read forgotten first.
// Nothing for a column of fewer than kMemoCells cells or whose array cannot
// be watched.
KIT_API void remember_cells(CellsFinding finding, const ObjectCells &cells, std::vector<Py_ssize_t> rows);

// The fewest cells a column has that the memo keeps.
inline constexpr size_t kMemoCells = size_t(1) << 15;

// Tests: how many columns the memo holds.
KIT_API size_t remembered_columns();

}  // namespace kit
