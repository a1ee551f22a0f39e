// The _Client class. Its object holds one shared reference to an OrboClient;
// every submission in flight holds another, so the client (and its temporary
// directory) lives until the last of them is gone.

#include "python/client.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "python/bridge.hpp"
#include "python/job.hpp"
#include "sdk/client.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orbo::python {
namespace {

constexpr const char* k_target = "orbo_sdk::client";

using ClientHandle = std::shared_ptr<const sdk::OrboClient>;

// What the class's methods hand to the binding layer when they fail: an SDK
// error, a Python exception already raised, or a general error.
class SdkError {
public:
    explicit SdkError(sdk::OrboError error) : m_error(std::move(error)) {}
    explicit SdkError(Raised raised) : m_error(raised) {}
    explicit SdkError(util::Error error) : m_error(std::move(error)) {}

    // RuntimeError with the SDK error's display text or with the general
    // error's outermost message (its causes go to a debug record only); a
    // Python exception stays as it was raised.
    std::unexpected<Raised> raise() const {
        if (const auto* orbo = std::get_if<sdk::OrboError>(&m_error)) {
            util::log::debug_failure(k_target, orbo->to_error());
            return python::raise(PyExc_RuntimeError, orbo->display());
        }
        if (const auto* general = std::get_if<util::Error>(&m_error)) {
            util::log::debug_failure(k_target, *general);
            return python::raise(PyExc_RuntimeError, general->message());
        }
        return raised();
    }

private:
    std::variant<sdk::OrboError, Raised, util::Error> m_error;
};

const ClientHandle& handle(PyObject* self) { return unbox<ClientHandle>(self); }

PyObject* client_default(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        if (!parse_arguments("default", args, kwargs, {}, 0)) return nullptr;
        auto client = sdk::OrboClient::try_default();
        if (!client) {
            SdkError(client.error()).raise();
            return nullptr;
        }
        auto type = client_class();
        if (!type) return nullptr;
        auto object = box(*type, ClientHandle(std::move(*client)));
        return object ? object->release() : nullptr;
    });
}

// The generated runner binds the function with "main = <name>": the name must
// be one Python can bind, as the host's own rules say.
PyResult<void> check_function_name(const sdk::OrboFunction& function) {
    const auto* code = std::get_if<sdk::OrboFunction::Code>(&function.form);
    if (code == nullptr) return {};  // refused later: no runner is written for a callable
    Ref name = from_text(code->name);
    if (!name) return raised();
    Ref identifier = Ref::steal(PyObject_CallMethod(name.get(), "isidentifier", nullptr));
    if (!identifier) return raised();
    Ref keyword = Ref::steal(PyImport_ImportModule("keyword"));
    if (!keyword) return raised();
    Ref is_keyword = Ref::steal(PyObject_CallMethod(keyword.get(), "iskeyword", "O", name.get()));
    if (!is_keyword) return raised();
    if (PyObject_IsTrue(identifier.get()) != 1 || PyObject_IsTrue(is_keyword.get()) == 1) {
        return raise(PyExc_ValueError,
                     fmt::format("Invalid main function name {}: it must be a Python identifier that is not a keyword",
                                 util::text::debug_quote(code->name)));
    }
    return {};
}

PyObject* client_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto parsed = parse_arguments("run", args, kwargs, {"job", "args"}, 2);
        if (!parsed) return nullptr;
        PyObject* job = (*parsed)[0];
        PyObject* dict = (*parsed)[1];

        // 1.-2. The argument types.
        auto type = job_class();
        if (!type) return nullptr;
        if (!is_instance(job, *type)) {
            wrong_argument_type("job", job, "_Job");
            return nullptr;
        }
        if (!PyDict_Check(dict)) {
            wrong_argument_type("args", dict, "dict");
            return nullptr;
        }

        // 3. The snapshot: later changes to the job do not reach the run.
        auto snapshot = from_py<sdk::OrboJob>(job, "job");
        if (!snapshot) return nullptr;

        // 4. The arguments, in the dictionary's order.
        std::vector<sdk::OrboFunctionArg> run_args;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(dict, &position, &key, &value)) {
            auto name = to_text(key, "args");
            if (!name) return nullptr;
            auto text = to_text(value, "args");
            if (!text) return nullptr;
            run_args.push_back({std::move(*name), std::move(*text)});
        }

        // Refused here, before anything is written or sent: what cannot go
        // into the generated files unchanged.
        if (!check_function_name(snapshot->function)) return nullptr;
        if (auto checked = sdk::check_environ(snapshot->env.environ); !checked) {
            raise(PyExc_ValueError, checked.error().message());
            return nullptr;
        }

        // 5. Started at once; the awaitable belongs to the running loop.
        auto future = bridge::spawn([client = handle(self), job = std::move(*snapshot),
                                     run_args = std::move(run_args)](const util::CancelToken& cancel) {
            return client->run(job, run_args, cancel);
        });
        return future ? future->release() : nullptr;
    });
}

PyObject* client_repr(PyObject* self) {
    return guard([&]() -> PyObject* { return from_text(handle(self)->config().display()).release(); });
}

PyMethodDef k_methods[] = {
    {"default", as_cfunction(client_default), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "default()\n--\n\n"},
    {"run", as_cfunction(client_run), METH_VARARGS | METH_KEYWORDS,
     "run($self, job, args)\n--\n\nRuns the job, returning a Future<()>."},
    {nullptr, nullptr, 0, nullptr},
};

char k_doc[] = "Python wrapper of the orbo-sdk client.";

PyType_Slot k_slots[] = {
    {Py_tp_new, as_slot(refuse_construction)},
    {Py_tp_dealloc, as_slot(dealloc_boxed<ClientHandle>)},
    {Py_tp_methods, k_methods},
    {Py_tp_repr, as_slot(client_repr)},
    {Py_tp_doc, k_doc},
    {0, nullptr},
};

PyType_Spec k_spec = {"builtins._Client", sizeof(Boxed<ClientHandle>), 0, Py_TPFLAGS_DEFAULT, k_slots};

}  // namespace

PyResult<PyTypeObject*> client_class() {
    static PyTypeObject* type = nullptr;
    return class_once(type, k_spec);
}

}  // namespace orbo::python
