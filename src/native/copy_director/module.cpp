#include "native/copy_director/copy_director.h"

KIT_MODULE(copy_director, m) {
    m.doc() = "File transfers: transfer definitions, the choice of handler and transfer states.";
    using namespace kvt::copy_director;
    load_imports(m);
    define_definitions(m);
    define_manager(m);
}
