/*
 * Sets the module's docstring, then passes the same module object `m` to each helper in turn.
 */
#include "native/host_file/host_file.h"

KIT_MODULE(host_file, m) {
    m.doc() = "Local files: reading CSV, spreadsheet, JSON and pickle files with sampling, and worksheet files.";
    using namespace kvt::host_file;
    load_imports(m);
    define_local_file(m);
    define_read_stats(m);
    define_folio_file(m);
    define_sampling_helpers(m);
    define_numeral_marks(m);
}
