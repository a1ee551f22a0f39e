// The _Job class. It refers to its _Env object, not to a copy, so the
// environment is read only when the job is turned into a snapshot.

#include "python/job.hpp"

#include <string>

#include "python/env.hpp"
#include "python/function.hpp"

namespace orbo::python {
namespace {

// env holds a strong reference to the _Env object itself, not a record copy, so changes to that
// environment are still seen at snapshot time. An empty main means no function has been set.
struct JobState {
    std::string name;
    Ref env;   // an _Env
    Ref main;  // a _Function, or empty
};

JobState& state(PyObject* self) { return unbox<JobState>(self); }

// env must pass is_instance against the _Env class, or TypeError is raised. Ref::borrow takes the
// job's own reference to env. main starts empty, so converting a new job raises RuntimeError until
// main is set.
PyObject* job_new(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto parsed = parse_arguments("new", args, kwargs, {"name", "env"}, 2);
        if (!parsed) return nullptr;
        auto name = to_text((*parsed)[0], "name");
        if (!name) return nullptr;
        auto env_type = env_class();
        if (!env_type) return nullptr;
        PyObject* env = (*parsed)[1];
        if (!is_instance(env, *env_type)) {
            wrong_argument_type("env", env, "_Env");
            return nullptr;
        }
        auto type = job_class();
        if (!type) return nullptr;
        auto job = box(*type, JobState{std::move(*name), Ref::borrow(env), Ref()});
        return job ? job->release() : nullptr;
    });
}

// An empty main reads as None. Either way, the caller gets a new reference.
PyObject* job_get_main(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        const Ref& main = state(self).main;
        return Ref::borrow(main ? main.get() : Py_None).release();
    });
}

// Assigning None clears main. Any other object must be a _Function, and deletion is refused.
int job_set_main(PyObject* self, PyObject* value, void*) {
    return guard([&]() -> int {
        if (value == nullptr) return refuse_deletion();
        if (value == Py_None) {
            state(self).main = Ref();
            return 0;
        }
        auto function_type = function_class();
        if (!function_type) return -1;
        if (!is_instance(value, *function_type)) {
            wrong_argument_type("main", value, "_Function or None");
            return -1;
        }
        state(self).main = Ref::borrow(value);
        return 0;
    });
}

// For example, a name of a'b gives Job('a'b').
PyObject* job_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        // The name as stored: quotes and line breaks are not escaped.
        return from_text("Job('" + state(self).name + "')").release();
    });
}

PyGetSetDef k_properties[] = {
    {"main", job_get_main, job_set_main, "The job's main callable with its env and signature.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef k_methods[] = {
    {"new", as_cfunction(job_new), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "new(name, env)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot k_slots[] = {
    {Py_tp_new, as_slot(refuse_construction)},
    {Py_tp_dealloc, as_slot(dealloc_boxed<JobState>)},
    {Py_tp_methods, k_methods},
    {Py_tp_getset, k_properties},
    {Py_tp_repr, as_slot(job_repr)},
    {0, nullptr},
};

PyType_Spec k_spec = {"builtins._Job", sizeof(Boxed<JobState>), 0, Py_TPFLAGS_DEFAULT, k_slots};

}  // namespace

PyResult<PyTypeObject*> job_class() {
    static PyTypeObject* type = nullptr;
    return class_once(type, k_spec);
}

// The checks run in order: class, then main, then the environment copy under its read lock, then
// the function copy. Errors from the parts name "env" or "main" rather than `argument`.
template <>
PyResult<sdk::OrboJob> from_py<sdk::OrboJob>(PyObject* instance, const char* argument) {
    auto type = job_class();
    if (!type) return raised();
    if (!is_instance(instance, *type)) return wrong_argument_type(argument, instance, "_Job");
    const JobState& job = state(instance);
    if (!job.main) return raise(PyExc_RuntimeError, "Job is missing main function!");
    std::string name = job.name;
    auto env = from_py<sdk::OrboEnv>(job.env.get(), "env");
    if (!env) return raised();
    auto function = from_py<sdk::OrboFunction>(job.main.get(), "main");
    if (!function) return raised();
    return sdk::OrboJob{std::move(*function), std::move(name), std::move(*env)};
}

}  // namespace orbo::python
