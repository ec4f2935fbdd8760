// Exact-type argument checks that explain a refused subclass: the TypeError
// reads like kit::require_* ("argument 'p' must be list, not MyList") and,
// when the given type derives from the expected one, carries a note saying
// that the exact type is required.
#pragma once

#include "kit/kit.h"

namespace kit {

KIT_API void require_exact_noted(nb::handle h, PyTypeObject *type, const char *param, bool none_ok = false);

inline void require_list_noted(nb::handle h, const char *param, bool none_ok = false) {
    require_exact_noted(h, &PyList_Type, param, none_ok);
}
inline void require_str_noted(nb::handle h, const char *param, bool none_ok = false) {
    require_exact_noted(h, &PyUnicode_Type, param, none_ok);
}
inline void require_int_noted(nb::handle h, const char *param, bool none_ok = false) {
    require_exact_noted(h, &PyLong_Type, param, none_ok);
}

}  // namespace kit
