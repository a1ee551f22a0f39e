// The extension entry point: the module definition and its body, which
// registers the SDK classes and then `main`, each appended to __all__.

#include "python/bridge.hpp"
#include "python/cli_main.hpp"
#include "python/client.hpp"
#include "python/env.hpp"
#include "python/function.hpp"
#include "python/job.hpp"
#include "python/py.hpp"
#include "sdk/internal/service_clients.hpp"

namespace orbo::python {
namespace {

// Set once the body has run to the end; a second initialisation (a
// sub-interpreter, or a reload through the import machinery) is refused.
bool g_initialised = false;

int add_to_all(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return -1;
        if (PyObject_SetAttrString(module, "__all__", all) != 0) {
            Py_DECREF(all);
            return -1;
        }
    }
    Ref all_ref = Ref::steal(all);
    Ref name_ref = Ref::steal(PyUnicode_FromString(name));
    if (!name_ref || PyList_Append(all, name_ref.get()) != 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

// Adds a class under its own __name__.
int add_type(PyObject* module, PyResult<PyTypeObject*> type) {
    if (!type) return -1;
    PyObject* object = reinterpret_cast<PyObject*>(*type);
    Ref name = Ref::steal(PyObject_GetAttrString(object, "__name__"));
    if (!name) return -1;
    auto text = to_text(name.get(), "__name__");
    if (!text) return -1;
    return add_to_all(module, text->c_str(), object);
}

// The module body: the classes in their fixed order, then `main`. The first
// failure ends it; the caller discards the half-built module.
int module_body(PyObject* module) {
    if (add_type(module, client_class()) != 0) return -1;
    if (add_type(module, env_class()) != 0) return -1;
    if (add_type(module, environ_class()) != 0) return -1;
    if (add_type(module, function_class()) != 0) return -1;
    if (add_type(module, job_class()) != 0) return -1;
    auto main = main_function(module);
    if (!main) return -1;
    return add_to_all(module, "main", main->get());
}

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, "orbo", "See orbo.pyi for stubs.", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace orbo::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_orbo() {
    using namespace orbo::python;
    return guard([]() -> PyObject* {
        if (g_initialised) {
            PyErr_SetString(PyExc_ImportError, "the orbo module can be initialised only once per process");
            return nullptr;
        }
        // Here, on the importing thread, before orbo or the gRPC library
        // has started a thread: the set-up may have to write the environment.
        orbo::sdk::internal::prepare_control_plane_library();
        Ref module = Ref::steal(PyModule_Create(&g_definition));
        if (!module) return nullptr;
        if (module_body(module.get()) != 0) return nullptr;
        if (!bridge::ensure_exit_hook()) return nullptr;
        g_initialised = true;
        return module.release();
    });
}
