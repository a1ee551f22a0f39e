// The _Environ class: a live mapping view onto an environment's variables.
// Iteration yields (key, value) pairs from a snapshot taken when the
// iterator is made.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/env.hpp"

namespace orbo::python {
namespace {

using sdk::OrboEnv;

// Reaches the SharedEnv behind this view, which is the same one its _Env and any other views
// share.
SharedEnv& shared(PyObject* self) { return *unbox<EnvHandle>(self); }

// The value under `key`, if any, copied under the shared lock.
PyResult<std::optional<std::string>> look_up(PyObject* self, const std::string& key) {
    // The value is copied into the optional while the lock is held, so the result never points
    // into the record after the lock is released.
    return shared(self).read(k_view_read_lock_failure, [&](const OrboEnv& env) -> std::optional<std::string> {
        const auto found = env.environ.find(key);
        if (found == env.environ.end()) return std::nullopt;
        return found->second;
    });
}

// A non-str key raises TypeError, not KeyError. A str key that is absent raises KeyError carrying
// the original key object.
PyObject* environ_getitem(PyObject* self, PyObject* key) {
    return guard([&]() -> PyObject* {
        auto key_text = to_text(key, "key");
        if (!key_text) return nullptr;
        auto value = look_up(self, *key_text);
        if (!value) return nullptr;
        if (!*value) {
            PyErr_SetObject(PyExc_KeyError, key);
            return nullptr;
        }
        return from_text(**value).release();
    });
}

// A null value means `del view[key]`. Deleting an absent key succeeds silently, unlike a dict. Key
// and value are both converted before the lock is taken.
int environ_setitem(PyObject* self, PyObject* key, PyObject* value) {
    return guard([&]() -> int {
        auto key_text = to_text(key, "key");
        if (!key_text) return -1;
        if (value == nullptr) {
            // A missing key is not an error.
            auto done = shared(self).write(k_write_lock_failure, [&](OrboEnv& env) { env.environ.erase(*key_text); });
            return done ? 0 : -1;
        }
        auto value_text = to_text(value, "value");
        if (!value_text) return -1;
        auto done = shared(self).write(k_write_lock_failure, [&](OrboEnv& env) {
            env.environ.insert_or_assign(std::move(*key_text), std::move(*value_text));
        });
        return done ? 0 : -1;
    });
}

// Returns -1 with the Python error set, as the mapping protocol expects, when the record is
// broken.
Py_ssize_t environ_len(PyObject* self) {
    return guard([&]() -> Py_ssize_t {
        auto size = shared(self).read(k_view_read_lock_failure, [](const OrboEnv& env) { return env.environ.size(); });
        return size ? static_cast<Py_ssize_t>(*size) : -1;
    });
}

// The entries are copied under the lock, and the str tuples are built after it is released. The
// returned iterator walks that list, so later changes to the environment are not seen.
// PyTuple_Pack adds its own references while the Refs drop theirs, and PyList_SetItem steals each
// pair.
PyObject* environ_iter(PyObject* self) {
    return guard([&]() -> PyObject* {
        using Pairs = std::vector<std::pair<std::string, std::string>>;
        auto pairs = shared(self).read(
            k_view_read_lock_failure, [](const OrboEnv& env) { return Pairs(env.environ.begin(), env.environ.end()); });
        if (!pairs) return nullptr;
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs->size())));
        if (!list) return nullptr;
        Py_ssize_t index = 0;
        for (const auto& [key, value] : *pairs) {
            Ref key_object = from_text(key);
            if (!key_object) return nullptr;
            Ref value_object = from_text(value);
            if (!value_object) return nullptr;
            PyObject* pair = PyTuple_Pack(2, key_object.get(), value_object.get());
            if (pair == nullptr) return nullptr;
            PyList_SetItem(list.get(), index++, pair);
        }
        return PyObject_GetIter(list.get());
    });
}

// An omitted default becomes None, returned as a new reference. For example, get("A") on a missing
// key gives None, while get("A", 5) raises TypeError whether or not "A" is present.
PyObject* environ_get(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto parsed = parse_arguments("get", args, kwargs, {"key", "default"}, 1);
        if (!parsed) return nullptr;
        auto key_text = to_text((*parsed)[0], "key");
        if (!key_text) return nullptr;
        // The default is checked before the look-up, so a wrong one fails
        // even when the key is present.
        PyObject* fallback = (*parsed)[1] != nullptr ? (*parsed)[1] : Py_None;
        if (fallback != Py_None && !to_text(fallback, "default")) return nullptr;
        auto value = look_up(self, *key_text);
        if (!value) return nullptr;
        if (!*value) return Ref::borrow(fallback).release();
        return from_text(**value).release();
    });
}

// Accepts only a dict, passed as the single argument _other. Keys that are already present are
// overwritten and the rest are kept. For example, {"A": "1", "B": "2"} updated with {"B": "3",
// "C": "4"} becomes {"A": "1", "B": "3", "C": "4"}.
PyObject* environ_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto parsed = parse_arguments("update", args, kwargs, {"_other"}, 1);
        if (!parsed) return nullptr;
        // Every entry is converted first, so a bad one changes nothing.
        auto entries = to_environ_map((*parsed)[0], "_other");
        if (!entries) return nullptr;
        auto done = shared(self).write(k_write_lock_failure, [&](OrboEnv& env) {
            for (auto& [key, value] : *entries) env.environ.insert_or_assign(key, std::move(value));
        });
        if (!done) return nullptr;
        Py_RETURN_NONE;
    });
}

PyMethodDef k_methods[] = {
    {"get", as_cfunction(environ_get), METH_VARARGS | METH_KEYWORDS, "get($self, key, default=None)\n--\n\n"},
    {"update", as_cfunction(environ_update), METH_VARARGS | METH_KEYWORDS, "update($self, _other)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The mapping slots give view[k], view[k] = v, del view[k], len(view) and iter(view). The methods
// add get and update.
PyType_Slot k_slots[] = {
    {Py_tp_doc, const_cast<char*>("Implements the mutable mapping protocol over a reference to the env.")},
    {Py_tp_new, as_slot(refuse_construction)},
    {Py_tp_dealloc, as_slot(dealloc_boxed<EnvHandle>)},
    {Py_tp_methods, k_methods},
    {Py_mp_subscript, as_slot(environ_getitem)},
    {Py_mp_ass_subscript, as_slot(environ_setitem)},
    {Py_mp_length, as_slot(environ_len)},
    {Py_tp_iter, as_slot(environ_iter)},
    {0, nullptr},
};

PyType_Spec k_spec = {"builtins._Environ", sizeof(Boxed<EnvHandle>), 0, Py_TPFLAGS_DEFAULT, k_slots};

}  // namespace

PyResult<PyTypeObject*> environ_class() {
    static PyTypeObject* type = nullptr;
    return class_once(type, k_spec);
}

// The view holds its own share of the SharedEnv, so the record lives while either the _Env or any
// of its views does.
PyResult<Ref> make_environ_view(EnvHandle env) {
    auto type = environ_class();
    if (!type) return raised();
    return box(*type, std::move(env));
}

}  // namespace orbo::python
