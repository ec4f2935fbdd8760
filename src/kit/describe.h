// Help texts and result annotations of class members built by ClassBuilder:
// what help(), inspect and stub generators show for an operation.
#pragma once

#include <initializer_list>

#include "kit/kit.h"

namespace kit {

struct Description {
    const char *name;
    const char *doc;
    const char *result;  // the result annotation, or nullptr
};

// Gives each named member already in the class namespace its docstring and
// result annotation. A method becomes a function object that carries them
// (keeping its place and kind, instance or static); a property keeps its
// getter and setter and gets the docstring, the annotation going to its getter.
KIT_API void describe(ClassBuilder &c, std::initializer_list<Description> members);

}  // namespace kit
