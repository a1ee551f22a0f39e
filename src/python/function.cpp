// The _Function class. Instances are immutable and show nothing of their
// content; they are only handed to _Job.main.

#include "python/function.hpp"

#include "python/pickle.hpp"

namespace orbo::python {
namespace {

using sdk::OrboFunction;

// Returns nullptr with the Python error set if the class cannot be built or the object cannot be
// allocated.
PyObject* make(OrboFunction function) {
    auto type = function_class();
    if (!type) return nullptr;
    auto object = box(*type, std::move(function));
    return object ? object->release() : nullptr;
}

// Both arguments must be str. The name and the code are stored exactly as given: nothing here
// compiles or checks the code.
PyObject* function_from_code(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto parsed = parse_arguments("from_code", args, kwargs, {"py_name", "py_code"}, 2);
        if (!parsed) return nullptr;
        auto name = to_text((*parsed)[0], "py_name");
        if (!name) return nullptr;
        auto code = to_text((*parsed)[1], "py_code");
        if (!code) return nullptr;
        return make(OrboFunction{OrboFunction::Code{std::move(*name), std::move(*code)}});
    });
}

// py_obj can be any object. It is serialised now, so later changes to it are not reflected in the
// _Function. Import and pickling errors from cloudpickle propagate unchanged.
PyObject* function_from_callable(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto parsed = parse_arguments("from_callable", args, kwargs, {"py_name", "py_obj"}, 2);
        if (!parsed) return nullptr;
        auto name = to_text((*parsed)[0], "py_name");
        if (!name) return nullptr;
        auto pickled = pickle::dumps((*parsed)[1]);
        if (!pickled) return nullptr;
        return make(OrboFunction{OrboFunction::Callable{std::move(*name), std::move(*pickled)}});
    });
}

PyMethodDef k_methods[] = {
    {"from_code", as_cfunction(function_from_code), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_code(py_name, py_code)\n--\n\n"},
    {"from_callable", as_cfunction(function_from_callable), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_callable(py_name, py_obj)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// There are no getters or setters, so Python code cannot read or change the stored function after
// it is made.
PyType_Slot k_slots[] = {
    {Py_tp_new, as_slot(refuse_construction)},
    {Py_tp_dealloc, as_slot(dealloc_boxed<OrboFunction>)},
    {Py_tp_methods, k_methods},
    {0, nullptr},
};

PyType_Spec k_spec = {"builtins._Function", sizeof(Boxed<OrboFunction>), 0, Py_TPFLAGS_DEFAULT, k_slots};

}  // namespace

PyResult<PyTypeObject*> function_class() {
    static PyTypeObject* type = nullptr;
    return class_once(type, k_spec);
}

// No lock is taken, because the boxed function is never modified after make.
template <>
PyResult<OrboFunction> from_py<OrboFunction>(PyObject* instance, const char* argument) {
    auto type = function_class();
    if (!type) return raised();
    if (!is_instance(instance, *type)) return wrong_argument_type(argument, instance, "_Function");
    return unbox<OrboFunction>(instance);
}

}  // namespace orbo::python
