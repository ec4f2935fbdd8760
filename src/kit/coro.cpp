// The Python face of kit::Coro: a heap type with send/throw/close/__await__
// that drives the C++ frame, forwarding each step to the awaited iterator and
// resuming the frame when that iterator ends (see coro.h).
#include "kit/coro.h"

#include <utility>

namespace kit {

namespace {

// The error indicator, taken as one exception object (traceback attached).
nb::object fetch_error() {
    // PyErr_Fetch hands over three references and clears the indicator. Normalizing makes v an
    // exception instance even where only a type and a plain value were set; v's reference goes to
    // the result, the other two are dropped.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return nb::steal(v);
}

[[noreturn]] void raise_object(nb::handle exc) { raise_exception(exc); }

// h is empty once the body has returned, raised or been closed, and every entry point tests that
// before touching the frame. While a started coroutine waits between steps, the iterator it waits
// on sits in the promise's iter.
struct CoroObject {
    PyObject_HEAD
    Coro::handle_t h;
    // Borrowed: never copied or freed here, so the text must outlive the object.
    const char *name;
    bool started;
    bool running;
};

PyTypeObject *coro_type = nullptr;

CoroObject *as_coro(PyObject *self) { return reinterpret_cast<CoroObject *>(self); }

// The field is emptied before the frame is destroyed: dropping the body's locals can run Python
// code that comes back to this object, and it must find no frame there.
void discard(CoroObject *c) {
    if (c->h) std::exchange(c->h, {}).destroy();
}

// The pending iterator's next step; true when it yielded (`out`), false when
// it ended (its value or error left in the promise for the awaiter).
bool forward(Coro::promise_type &p, nb::handle value, nb::handle exc, nb::object &out) {
    // Taken out of the promise and put back only when it yields, so a valid p.iter means an await
    // still pending.
    nb::object it = std::move(p.iter);
    PyObject *res = nullptr;
    if (exc.is_valid()) {
        // An iterator without throw() can't handle the exception, so it is dropped and the
        // exception goes straight to the co_await.
        nb::object thrower = nb::getattr(it, KIT_NAME("throw"), nb::none());
        if (thrower.is_none()) {
            p.thrown = nb::borrow(exc);
            return false;
        }
        res = PyObject_CallOneArg(thrower.ptr(), exc.ptr());
        if (res) {
            p.iter = std::move(it);
            out = nb::steal(res);
            return true;
        }
    } else {
        PySendResult r = PyIter_Send(it.ptr(), value.ptr(), &res);
        if (r == PYGEN_NEXT) {
            p.iter = std::move(it);
            out = nb::steal(res);
            return true;
        }
        if (r == PYGEN_RETURN) {
            p.sent = nb::steal(res);
            return false;
        }
    }
    // Reached when throw() or the send raised. An iterator that catches the thrown exception and
    // returns 5 ends with StopIteration(5): that is a result, so 5 goes to sent and the body
    // carries on.
    nb::object err = fetch_error();
    if (PyErr_GivenExceptionMatches(err.ptr(), PyExc_StopIteration))
        p.sent = nb::getattr(err, KIT_NAME("value"));
    else
        p.thrown = std::move(err);
    return false;
}

// Cleared by the destructor, so a step that leaves by an exception doesn't leave the coroutine
// marked as running.
struct Running {
    explicit Running(CoroObject *c) : c_(c) { c_->running = true; }
    ~Running() { c_->running = false; }
    CoroObject *c_;
};

// One step of the coroutine: the value it yields to the event loop (`done`
// false), or its result (`done` true); the error it raised is thrown.
struct Step {
    bool done;
    nb::object value;
};

Step step(CoroObject *c, nb::handle value, nb::handle exc) {
    if (!c->h) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    // The body, or an iterator it awaits, may call back into this object; resuming a frame that
    // isn't suspended is undefined behaviour.
    if (c->running) raise(PyExc_ValueError, "coroutine already executing");
    Running running(c);
    auto &p = c->h.promise();
    if (!c->started) {
        // Thrown into before its first step, the coroutine ends without running any of its body.
        if (exc.is_valid()) {
            discard(c);
            raise_object(exc);
        }
        // No co_await is waiting for a first value. The coroutine stays unstarted here, so a later
        // send(None) still works.
        if (!value.is_none()) raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        c->started = true;
    } else if (p.iter.is_valid()) {
        nb::object out;
        // On false the iterator has ended, with sent or thrown filled in, and the loop below
        // resumes the body to collect it.
        if (forward(p, value, exc, out)) return {false, std::move(out)};
    } else if (exc.is_valid()) {
        p.thrown = nb::borrow(exc);
    }
    // Each turn runs the body to its next co_await or its end. An await whose iterator ends at its
    // first send is answered within the loop: two such awaits and a return make one step, with
    // nothing yielded to the event loop.
    for (;;) {
        c->h.resume();
        if (c->h.done()) {
            // Both live in the frame, so they are moved out before discard destroys it; p dangles
            // from then on.
            nb::object error = std::move(p.error), result = std::move(p.result);
            discard(c);
            if (error.is_valid()) raise_object(error);
            return {true, result.is_valid() ? std::move(result) : nb::none()};
        }
        nb::object out;
        if (forward(p, nb::none(), nb::handle(), out)) return {false, std::move(out)};
    }
}

// A step as a method call: its result leaves by StopIteration.
nb::object step_or_stop(CoroObject *c, nb::handle value, nb::handle exc) {
    Step s = step(c, value, exc);
    if (!s.done) return std::move(s.value);
    // Built by a call, so that a tuple stays one value: set with the bare type, a result of (1, 2)
    // would become two arguments and its value would read 1.
    nb::object stop = nb::steal(PyObject_CallOneArg(PyExc_StopIteration, s.value.ptr()));
    if (!stop.is_valid()) throw nb::python_error();
    raise_object(stop);
}

// No C++ exception may unwind into the interpreter's C code: each one becomes the error indicator
// and a null return.
template <typename F>
PyObject *guarded(F &&f) {
    try {
        return f().release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (...) {
        nb::object exc = exception_in_flight();
        PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    }
    return nullptr;
}

PyObject *coro_send(PyObject *self, PyObject *value) {
    return guarded([&] { return step_or_stop(as_coro(self), value, nb::handle()); });
}

PyObject *coro_next(PyObject *self) {
    return guarded([&] { return step_or_stop(as_coro(self), nb::none(), nb::handle()); });
}

// The interpreter's own `await` path: the result comes back without an exception.
PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **presult) {
    try {
        Step s = step(as_coro(self), arg, nb::handle());
        *presult = s.value.release().ptr();
        return s.done ? PYGEN_RETURN : PYGEN_NEXT;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (...) {
        nb::object exc = exception_in_flight();
        PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    }
    *presult = nullptr;
    return PYGEN_ERROR;
}

PyObject *coro_throw(PyObject *self, PyObject *args) {
    return guarded([&] {
        PyObject *type = nullptr, *val = nullptr, *tb = nullptr;
        if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &val, &tb)) throw nb::python_error();
        nb::object exc;
        // An instance is raised as it is. A class is called first: throw(ValueError, "x") raises
        // ValueError("x"), and a missing or None value calls it with no arguments.
        if (PyExceptionInstance_Check(type))
            exc = nb::borrow(type);
        else if (PyExceptionClass_Check(type))
            exc = nb::borrow(type)(*(val && val != Py_None ? nb::make_tuple(nb::handle(val)) : nb::tuple()));
        else
            raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        if (tb && tb != Py_None) PyException_SetTraceback(exc.ptr(), tb);
        return step_or_stop(as_coro(self), nb::none(), exc);
    });
}

PyObject *coro_close(PyObject *self, PyObject *) {
    return guarded([&] {
        CoroObject *c = as_coro(self);
        // Closing from inside its own body would destroy a frame still executing.
        if (c->running) raise(PyExc_ValueError, "coroutine already executing");
        if (c->h) {
            // Moved out so that it outlives the frame. The body sees no exception: its locals are
            // destroyed where it stands, and its catch blocks don't run. A finished coroutine has
            // no frame, so closing it again does nothing.
            nb::object it = std::move(c->h.promise().iter);
            discard(c);
            if (it.is_valid()) {
                nb::object closer = nb::getattr(it, KIT_NAME("close"), nb::none());
                if (!closer.is_none()) closer();
            }
        }
        return nb::none();
    });
}

PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

PyObject *coro_name(PyObject *self, void *) { return PyUnicode_FromString(as_coro(self)->name); }

PyObject *coro_running(PyObject *self, void *) { return PyBool_FromLong(as_coro(self)->running); }

PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %s at %p>", as_coro(self)->name, self);
}

// Destroys the frame of a coroutine dropped unfinished. An instance of a heap type holds a
// reference to its type, given back last because tp_free is read from it.
void coro_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    discard(as_coro(self));
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value) -> the next value yielded to the event loop."},
    {"throw", coro_throw, METH_VARARGS, "throw(exc) -> raise exc at the pending await."},
    {"close", coro_close, METH_NOARGS, "close() -> end the coroutine where it stands."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_name, nullptr, nullptr, nullptr},
    {"cr_running", coro_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Filling am_await lets these objects pass the check in Await, so one C++ coroutine can await
// another; PyIter_Send then takes the am_send path, with no StopIteration made for the result.
PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, (void *)coro_dealloc},
    {Py_tp_iternext, (void *)coro_next},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_repr, (void *)coro_repr},
    {Py_am_await, (void *)coro_await},
    {Py_am_send, (void *)coro_am_send},
    {Py_tp_doc, (void *)"A coroutine whose body is C++."},
    {0, nullptr},
};

PyType_Spec coro_spec = {"korvantacore.coroutine", sizeof(CoroObject), 0, Py_TPFLAGS_DEFAULT, coro_slots};

PyTypeObject *the_type() {
    if (!coro_type) {
        PyObject *t = PyType_FromSpec(&coro_spec);
        if (!t) throw nb::python_error();
        import_attr("collections.abc", "Coroutine").attr("register")(nb::handle(t));
        // Stored only after registration succeeded, so a failed import is tried again at the next
        // call.
        coro_type = (PyTypeObject *)t;  // kept for the life of the process
    }
    return coro_type;
}

}  // namespace

void raise_exception(nb::handle exc) {
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

// Kept in the promise rather than let out of resume(); step raises it once the frame is gone.
void Coro::promise_type::unhandled_exception() noexcept { error = exception_in_flight(); }

Coro &Coro::operator=(Coro &&o) noexcept {
    if (this != &o) {
        if (h_) h_.destroy();
        h_ = std::exchange(o.h_, {});
    }
    return *this;
}

Coro::~Coro() {
    if (h_) h_.destroy();
}

// Runs inside the body, as part of the co_await expression, so the body can catch these errors.
// The iterator check matters because forward hands the object to PyIter_Send.
Await::Await(nb::handle awaitable) {
    PyTypeObject *t = Py_TYPE(awaitable.ptr());
    if (!t->tp_as_async || !t->tp_as_async->am_await)
        raise(PyExc_TypeError, concat_str({nb::str("object "), nb::str(nb::handle((PyObject *)t).attr("__name__")),
                                           nb::str(" can't be used in 'await' expression")}));
    iter_ = nb::steal(t->tp_as_async->am_await(awaitable.ptr()));
    if (!iter_.is_valid()) throw nb::python_error();
    if (!PyIter_Check(iter_.ptr()))
        raise(PyExc_TypeError, concat_str({nb::str("__await__() returned non-iterator of type '"),
                                           nb::str(nb::handle((PyObject *)Py_TYPE(iter_.ptr())).attr("__name__")),
                                           nb::str("'")}));
}

void Await::await_suspend(Coro::handle_t h) noexcept {
    // The promise and this awaiter share one frame, so the pointer stays good until await_resume.
    // step finds the iterator in the promise as soon as resume() returns.
    promise_ = &h.promise();
    promise_->iter = std::move(iter_);
}

nb::object Await::await_resume() {
    Coro::promise_type &p = *promise_;
    // Both slots are left empty, so the next co_await can't pick up an old outcome.
    if (p.thrown.is_valid()) {
        nb::object exc = std::move(p.thrown);
        p.sent.reset();
        raise_object(exc);
    }
    nb::object value = std::move(p.sent);
    return value.is_valid() ? value : nb::none();
}

nb::object coroutine(Coro coro, const char *name) {
    PyTypeObject *tp = the_type();
    PyObject *obj = tp->tp_alloc(tp, 0);
    if (!obj) throw nb::python_error();
    CoroObject *c = as_coro(obj);
    // Ownership passes only after the allocation succeeded; on the throw above, coro's destructor
    // frees the frame. None of the body has run yet, as it starts suspended.
    c->h = coro.release();
    c->name = name;
    c->started = false;
    c->running = false;
    return nb::steal(obj);
}

}  // namespace kit
