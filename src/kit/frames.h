// Copies of data frames of any engine the worksheets accept (pandas, Dask,
// cudf, pandas on Spark), for code that must not share a frame with its
// caller.
#pragma once

#include "kit/kit.h"

namespace kit {

// A frame of one's own with the values of `df`: later column changes and
// in-place fills on either side stay on that side. Shallow where the
// library's copy-on-write keeps it apart (pandas 3, or the option turned on)
// and for Dask (its partitions never change in place); the library's
// default copy otherwise.
KIT_API nb::object own_frame(nb::handle df);

// A frame that no later change of either side reaches, whatever changes it
// (a step's column changes, in-place fills, the user's own code): pandas'
// shallow copy where its copy-on-write keeps the two apart (pandas 3, or the
// option turned on), so that no value is copied until a side changes it; a
// Dask frame's own shallow copy (it refuses a deep one, and needs none); a
// deep copy otherwise.
KIT_API nb::object frame_snapshot(nb::handle df);

// Whether a Dask frame is its computed partitions, kept, with nothing to do on them.
KIT_API bool persisted(nb::handle df);

// A Dask frame computed once and kept (persisted) unless it already is, so
// that what reads its values next reads its partitions rather than its file
// and every step before; any other frame as it is.
KIT_API nb::object kept(nb::handle df);

// The values of a pandas column that a type change could lose: not blank,
// and not an empty or all-space text either (which reads as blank).
KIT_API nb::object given_values(nb::handle column);

// How many values given in pandas column `before` its type-changed rows
// `after` (the same rows, in order) hold as blanks: read only on the rows
// left blank.
KIT_API Py_ssize_t values_left_blank(nb::handle before, nb::handle after);

// The distributed module, or an invalid object where it is not installed.
KIT_API nb::object distributed_module();
// The default client of a distributed Dask cluster, or None (no client, or
// no distributed installed).
KIT_API nb::object dask_client();

}  // namespace kit
