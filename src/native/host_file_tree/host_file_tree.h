// The local file tree: drives, home folder, volumes and folders of this
// machine (or a node's home folder) as ObjectStorageMeta records.
#pragma once

#include "kit/kit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace kvt::host_file_tree {

void load_imports(nb::module_ &m);
void define_local_file_meta_tree(nb::module_ &m);  // meta_tree.cpp

}  // namespace kvt::host_file_tree
