// Coroutines written in C++ that Python sees as coroutines.
//
// A function returning kit::Coro is a C++20 coroutine; kit::coroutine(...)
// wraps it in a Python object with send/throw/close/__await__, registered as
// a collections.abc.Coroutine, so asyncio tasks, `await` and gather drive it
// like a coroutine written in Python. Inside, `co_await kit::await(obj)`
// awaits any Python awaitable: its __await__() iterator is driven by the
// Python object's send, what it yields goes to the event loop, and its
// StopIteration value (or its error, thrown at the co_await) comes back.
//
// All of it runs with the GIL held, on the thread that drives the coroutine.
// Arguments of a Coro function live in its frame: take nb::object by value,
// never handles or references.
#pragma once

#include <coroutine>

#include "kit/kit.h"

namespace kit {

class KIT_API Coro {
  public:
    struct promise_type {
        // User-declared: otherwise C++20 would aggregate-initialise the
        // promise from the coroutine's own arguments.
        promise_type() noexcept {}
        Coro get_return_object() noexcept { return Coro(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::object value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept;

        nb::object result;  // what the body returned
        nb::object error;   // what the body raised
        nb::object iter;    // the __await__ iterator of the pending co_await
        nb::object sent;    // its StopIteration value, for the awaiter
        nb::object thrown;  // or its error, for the awaiter
    };
    using handle_t = std::coroutine_handle<promise_type>;

    explicit Coro(handle_t h) noexcept : h_(h) {}
    Coro(Coro &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro &operator=(Coro &&o) noexcept;
    Coro(const Coro &) = delete;
    Coro &operator=(const Coro &) = delete;
    ~Coro();

    handle_t release() noexcept { return std::exchange(h_, {}); }

  private:
    handle_t h_;
};

// The awaiter of `co_await kit::await(obj)`.
class KIT_API Await {
  public:
    explicit Await(nb::handle awaitable);
    bool await_ready() const noexcept { return false; }
    void await_suspend(Coro::handle_t h) noexcept;
    nb::object await_resume();

  private:
    nb::object iter_;
    Coro::promise_type *promise_ = nullptr;
};

// obj.__await__() (or the generator-based coroutine itself), awaited.
inline Await await(nb::handle awaitable) { return Await(awaitable); }

// Raises `exc` (an exception object) as the interpreter's `raise exc`.
[[noreturn]] KIT_API void raise_exception(nb::handle exc);

// The Python coroutine object running `coro`; `name` shows in its repr and
// __qualname__ (a static string).
KIT_API nb::object coroutine(Coro coro, const char *name);

}  // namespace kit
