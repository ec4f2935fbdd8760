#include "native/repo_kit/repo_kit.h"

namespace kvt::repo_kit {

kit::Globals g_names;

namespace {

void define_imports(nb::module_ &m) {
    for (const char *name : {"os", "re", "copy", "subprocess"}) nb::setattr(m, name, kit::import(name));
    kit::from_import(m, "korvantacore.base_runtime", {"base_runtime_glbl"});
    kit::from_import(m, "korvantacore.base_terms", {"CoreDef"});
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    kit::from_import(m, "korvantacore.wire_base", {"GitConfig"});
}

}  // namespace

}  // namespace kvt::repo_kit

KIT_MODULE(repo_kit, m) {
    m.doc() = "Git: clone, pull, sync and push of repositories with token credentials (the `git` facade).";
    using namespace kvt::repo_kit;
    g_names.bind(m);
    define_imports(m);
    define_git_helper(m);  // GitHelper
    define_git(m);         // git
}
