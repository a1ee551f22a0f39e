#pragma once
// The classes _Env and _Environ: one environment record shared, under a
// reader-writer lock, by an _Env object and every _Environ view made from it.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "python/from_py.hpp"
#include "python/py.hpp"
#include "sdk/env.hpp"

namespace orbo::python {

// The record and its lock. Every holder (an _Env, its views) shares one of
// these; it goes when the last holder goes.
//
// No Python code may run while the lock is held: arguments are converted
// before it is taken and results are built after it is released, so a
// finaliser or another thread that touches the same environment can never
// wait on a lock held under the interpreter lock.
class SharedEnv {
public:
    explicit SharedEnv(sdk::OrboEnv env) : m_env(std::move(env)) {}

    // Runs `body(const OrboEnv&)` under the shared lock and returns its result.
    // Once a writer has failed half-way, raises the internal fault `failure`.
    template <class F>
    auto read(const char* failure, F&& body) -> PyResult<std::invoke_result_t<F, const sdk::OrboEnv&>> {
        std::shared_lock lock(m_mutex);
        if (m_broken) return raise(internal_fault_type(), failure);
        if constexpr (std::is_void_v<std::invoke_result_t<F, const sdk::OrboEnv&>>) {
            body(std::as_const(m_env));
            return {};
        } else {
            return body(std::as_const(m_env));
        }
    }

    // Runs `body(OrboEnv&)` under the exclusive lock. A write that fails
    // half-way (an allocation failure) leaves the record in an unknown state:
    // it is marked broken and every later operation raises the internal fault.
    template <class F>
    PyResult<void> write(const char* failure, F&& body) {
        std::unique_lock lock(m_mutex);
        if (m_broken) return raise(internal_fault_type(), failure);
        try {
            body(m_env);
        } catch (...) {
            m_broken = true;
            throw;
        }
        return {};
    }

private:
    std::shared_mutex m_mutex;
    bool m_broken = false;
    sdk::OrboEnv m_env;
};

using EnvHandle = std::shared_ptr<SharedEnv>;

inline constexpr const char* k_write_lock_failure = "Failed to get env write lock.";
inline constexpr const char* k_env_read_lock_failure = "Failed to get env read lock.";
inline constexpr const char* k_view_read_lock_failure = "Failed to get read lock";

// The classes, created on first need and kept for the process.
PyResult<PyTypeObject*> env_class();
PyResult<PyTypeObject*> environ_class();

// A new _Environ view on `env`.
PyResult<Ref> make_environ_view(EnvHandle env);

// A snapshot of an _Env's record, copied under the shared lock.
template <>
PyResult<sdk::OrboEnv> from_py<sdk::OrboEnv>(PyObject* instance, const char* argument);

}  // namespace orbo::python

namespace orbo::python {

// The entries of a dict (or dict subclass) of str to str, every one
// converted before anything is applied. TypeError naming `argument` for a
// non-dict or for the first key or value that is not a str.
PyResult<sdk::EnvironMap> to_environ_map(PyObject* dict, const char* argument);

}  // namespace orbo::python
