// The _Env class: the description of a job's remote environment.

#include "python/env.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace orbo::python {
namespace {

using sdk::OrboEnv;

// Every method below reaches the record through this, so each read and write goes through the
// SharedEnv lock. An _Env and each of its _Environ views hold the same handle.
SharedEnv& shared(PyObject* self) { return *unbox<EnvHandle>(self); }

// Exposed as the static method `new`, because tp_new refuses direct construction. A non-str
// python_version raises TypeError naming that argument before the class is looked up. Each call
// wraps the record in a fresh SharedEnv, so the new _Env starts with its own lock and an unbroken
// record.
PyObject* env_new(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto parsed = parse_arguments("new", args, kwargs, {"python_version"}, 1);
        if (!parsed) return nullptr;
        auto version = to_text((*parsed)[0], "python_version");
        if (!version) return nullptr;
        auto type = env_class();
        if (!type) return nullptr;
        auto env = box(*type, std::make_shared<SharedEnv>(OrboEnv(std::move(*version))));
        return env ? env->release() : nullptr;
    });
}

// Each read of the property makes a new _Environ holding the same handle, not a copy. Writes
// through the view are seen by this _Env and by every other view.
PyObject* env_get_environ(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        auto view = make_environ_view(unbox<EnvHandle>(self));
        return view ? view->release() : nullptr;
    });
}

// A null value means `del env.environ`, which is refused. The dict is converted to a map before
// the lock is taken, so no Python code runs under it. A non-str key or value raises TypeError and
// leaves the record unchanged.
int env_set_environ(PyObject* self, PyObject* value, void*) {
    return guard([&]() -> int {
        if (value == nullptr) return refuse_deletion();
        auto map = to_environ_map(value, "environ");
        if (!map) return -1;
        // Replacement, not merge: keys absent from the dict are gone.
        auto done = shared(self).write(k_write_lock_failure, [&](OrboEnv& env) { env.environ = std::move(*map); });
        return done ? 0 : -1;
    });
}

// The sequence is converted to strings and then to paths outside the lock. Only the call to
// OrboEnv::include runs under the exclusive lock. A str or bytes argument is rejected rather than
// read as characters.
PyObject* env_include(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto parsed = parse_arguments("include", args, kwargs, {"paths"}, 1);
        if (!parsed) return nullptr;
        auto texts = to_text_list((*parsed)[0], "paths");
        if (!texts) return nullptr;
        const std::vector<std::filesystem::path> paths(texts->begin(), texts->end());
        auto done = shared(self).write(k_write_lock_failure, [&](OrboEnv& env) { env.include(paths); });
        if (!done) return nullptr;
        Py_RETURN_NONE;
    });
}

// Appends in the order given and keeps duplicates. For example, requirements ["a"] followed by
// pip_install(["b", "a"]) gives ["a", "b", "a"]. An empty sequence changes nothing.
PyObject* env_pip_install(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto parsed = parse_arguments("pip_install", args, kwargs, {"requirements"}, 1);
        if (!parsed) return nullptr;
        auto texts = to_text_list((*parsed)[0], "requirements");
        if (!texts) return nullptr;
        auto done = shared(self).write(k_write_lock_failure, [&](OrboEnv& env) {
            env.requirements.insert(env.requirements.end(), texts->begin(), texts->end());
        });
        if (!done) return nullptr;
        Py_RETURN_NONE;
    });
}

// PyList_SetItem steals the item's reference, which is why item is released into it. On a failure
// part-way, the Ref frees the partly filled list. Invalid UTF-8 is replaced, not rejected, by
// from_text.
PyResult<Ref> text_list(const std::vector<std::string>& texts) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return raised();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Ref item = from_text(texts[i]);
        if (!item) return raised();
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

// Takes the conversion's result as it is, so a failed conversion (an error, or an empty Ref) ends
// here as raised. PyDict_SetItemString does not steal, so the Ref still frees its own reference.
PyResult<void> set_item(PyObject* dict, const char* key, PyResult<Ref> value) {
    if (!value || !*value) return raised();
    if (PyDict_SetItemString(dict, key, value->get()) != 0) return raised();
    return {};
}

// Copies the three fields into plain strings under the shared lock, then builds the dict after the
// lock is released. Include paths go through lossy_utf8. The environ map is not part of the
// result.
PyObject* env_dump(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        struct Copy {
            std::string python_version;
            std::vector<std::string> includes;
            std::vector<std::string> requirements;
        };
        auto copy = shared(self).read(k_env_read_lock_failure, [](const OrboEnv& env) {
            Copy out{env.python_version, {}, env.requirements};
            out.includes.reserve(env.includes.size());
            for (const auto& path : env.includes) out.includes.push_back(util::text::lossy_utf8(path.native()));
            return out;
        });
        if (!copy) return nullptr;
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        if (!set_item(dict.get(), "python_version", from_text(copy->python_version))) return nullptr;
        if (!set_item(dict.get(), "includes", text_list(copy->includes))) return nullptr;
        if (!set_item(dict.get(), "requirements", text_list(copy->requirements))) return nullptr;
        return dict.release();
    });
}

// `new` is METH_STATIC so it is called on the class; the others are called on an instance. Each
// doc string uses CPython's "sig\n--\n\n" form, which supplies the text signature.
PyMethodDef k_methods[] = {
    {"new", as_cfunction(env_new), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "new(python_version)\n--\n\n"},
    {"include", as_cfunction(env_include), METH_VARARGS | METH_KEYWORDS, "include($self, paths)\n--\n\n"},
    {"pip_install", as_cfunction(env_pip_install), METH_VARARGS | METH_KEYWORDS,
     "pip_install($self, requirements)\n--\n\n"},
    {"dump", as_cfunction(env_dump), METH_NOARGS, "dump($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef k_properties[] = {
    {"environ", env_get_environ, env_set_environ, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With construction refused, instances come only from `new`. Dealloc destroys the boxed handle,
// dropping this holder's share of the record.
PyType_Slot k_slots[] = {
    {Py_tp_new, as_slot(refuse_construction)},
    {Py_tp_dealloc, as_slot(dealloc_boxed<EnvHandle>)},
    {Py_tp_methods, k_methods},
    {Py_tp_getset, k_properties},
    {0, nullptr},
};

// There is no Py_TPFLAGS_BASETYPE, so Python code cannot subclass _Env.
PyType_Spec k_spec = {"builtins._Env", sizeof(Boxed<EnvHandle>), 0, Py_TPFLAGS_DEFAULT, k_slots};

}  // namespace

// The first successful call builds the class and stores it in the static. Later calls return the
// cached pointer.
PyResult<PyTypeObject*> env_class() {
    static PyTypeObject* type = nullptr;
    return class_once(type, k_spec);
}

// The record is copied under the shared lock, so later changes to the _Env do not reach the
// returned value. A record marked broken raises the internal fault instead.
template <>
PyResult<sdk::OrboEnv> from_py<sdk::OrboEnv>(PyObject* instance, const char* argument) {
    auto type = env_class();
    if (!type) return raised();
    if (!is_instance(instance, *type)) return wrong_argument_type(argument, instance, "_Env");
    return shared(instance).read(k_env_read_lock_failure, [](const OrboEnv& env) { return env; });
}

// PyDict_Check also accepts dict subclasses. Every error message names `argument`, not the
// offending key. Nothing is returned until all entries have converted, so a caller can apply the
// map all at once or not at all.
PyResult<sdk::EnvironMap> to_environ_map(PyObject* dict, const char* argument) {
    if (!PyDict_Check(dict)) return wrong_argument_type(argument, dict, "dict");
    sdk::EnvironMap map;
    map.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict, &position, &key, &value)) {
        auto key_text = to_text(key, argument);
        if (!key_text) return raised();
        auto value_text = to_text(value, argument);
        if (!value_text) return raised();
        map.insert_or_assign(std::move(*key_text), std::move(*value_text));
    }
    return map;
}

}  // namespace orbo::python
