#include "korvantacore/copy_director/copy_director.h"

KIT_MODULE(copy_director, m) {
    using namespace kvt::copy_director;
    load_imports(m);
    define_definitions(m);
    define_manager(m);
}
