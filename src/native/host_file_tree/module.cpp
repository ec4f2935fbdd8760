#include "native/host_file_tree/host_file_tree.h"

KIT_MODULE(host_file_tree, m) {
    m.doc() = "The tree of local drives, folders and files.";
    using namespace kvt::host_file_tree;
    load_imports(m);
    define_local_file_meta_tree(m);
}
