/*
 * Builds the Python module in a fixed sequence: imports and loaders first, then the handler base,
 * then the handler classes.
 */
#include "native/copy_routes/copy_routes.h"

KIT_MODULE(copy_routes, m) {
    m.doc() = "File transfer handlers, one per direction between the local disk, workers and object storage.";
    using namespace kvt::copy_routes;
    load_imports(m);
    define_loaders(m);
    define_handler_base(m);
    define_uploads(m);
    define_worker_side(m);
    define_local_copy(m);
    define_object_storage(m);
}
