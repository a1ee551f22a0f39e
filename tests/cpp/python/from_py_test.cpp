// The conversions from the SDK's Python objects into the native records that
// job submission works on, driven through an embedded interpreter.

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "python/env.hpp"
#include "python/function.hpp"
#include "python/job.hpp"
#include "python/py.hpp"

namespace orbo::python {
namespace {

class FromPy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Py_IsInitialized() == 0) Py_InitializeEx(0);
    }

    void TearDown() override {
        if (PyErr_Occurred() != nullptr) {
            PyErr_Print();
            ADD_FAILURE() << "a Python error was left set";
        }
    }

    static Ref call_static(PyResult<PyTypeObject*> type, const char* method, const char* format, auto... args) {
        EXPECT_TRUE(type.has_value());
        Ref result = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(*type), method, format, args...));
        if (!result) PyErr_Print();
        EXPECT_TRUE(result);
        return result;
    }

    static Ref new_env() { return call_static(env_class(), "new", "(s)", "3.11"); }
    static Ref new_function(const char* name, const char* code) {
        return call_static(function_class(), "from_code", "(ss)", name, code);
    }
    static Ref new_job(const char* name, PyObject* env) { return call_static(job_class(), "new", "(sO)", name, env); }

    static void set_variable(PyObject* env, const char* key, const char* value) {
        Ref view = Ref::steal(PyObject_GetAttrString(env, "environ"));
        ASSERT_TRUE(view);
        Ref value_object = Ref::steal(PyUnicode_FromString(value));
        ASSERT_EQ(PyObject_SetItem(view.get(), Ref::steal(PyUnicode_FromString(key)).get(), value_object.get()), 0);
    }

    // The pending exception as "TypeName: text", cleared.
    static std::string take_error() {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), trace_ref = Ref::steal(trace);
        if (!type_ref) return "<no error>";
        Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
        Ref text = Ref::steal(value != nullptr ? PyObject_Str(value) : PyUnicode_FromString(""));
        return *to_text(name.get(), "name") + ": " + *to_text(text.get(), "text");
    }
};

TEST_F(FromPy, JobWithoutMainFunctionIsRefused) {
    Ref env = new_env();
    Ref job = new_job("job", env.get());
    auto converted = from_py<sdk::OrboJob>(job.get(), "job");
    EXPECT_FALSE(converted.has_value());
    EXPECT_EQ(take_error(), "RuntimeError: Job is missing main function!");

    Ref function = new_function("main", "");
    ASSERT_EQ(PyObject_SetAttrString(job.get(), "main", function.get()), 0);
    ASSERT_EQ(PyObject_SetAttrString(job.get(), "main", Py_None), 0);
    EXPECT_FALSE(from_py<sdk::OrboJob>(job.get(), "job").has_value());
    EXPECT_EQ(take_error(), "RuntimeError: Job is missing main function!");
}

TEST_F(FromPy, OtherObjectsAreRefusedNamingTheArgument) {
    Ref env = new_env();
    EXPECT_FALSE(from_py<sdk::OrboJob>(env.get(), "job").has_value());
    EXPECT_EQ(take_error(), "TypeError: argument 'job': expected _Job, got '_Env'");
    EXPECT_FALSE(from_py<sdk::OrboEnv>(Py_None, "env").has_value());
    EXPECT_EQ(take_error(), "TypeError: argument 'env': expected _Env, got 'NoneType'");
}

TEST_F(FromPy, JobSnapshotIsTakenAtConversion) {
    Ref env = new_env();
    set_variable(env.get(), "EARLY", "1");
    Ref job = new_job("the job", env.get());
    Ref function = new_function("entry", "def entry(): pass\n");
    ASSERT_EQ(PyObject_SetAttrString(job.get(), "main", function.get()), 0);
    // Made after the job: the job refers to the live environment.
    set_variable(env.get(), "LATER", "2");
    Ref included = Ref::steal(PyObject_CallMethod(env.get(), "include", "([s])", "data/../x.csv"));
    ASSERT_TRUE(included);

    auto snapshot = from_py<sdk::OrboJob>(job.get(), "job");
    ASSERT_TRUE(snapshot.has_value());

    // Changes after the conversion do not reach the snapshot.
    set_variable(env.get(), "EARLY", "changed");
    set_variable(env.get(), "AFTER", "3");
    Ref other = new_function("other", "");
    ASSERT_EQ(PyObject_SetAttrString(job.get(), "main", other.get()), 0);

    EXPECT_EQ(snapshot->name, "the job");
    EXPECT_EQ(snapshot->env.python_version, "3.11");
    EXPECT_EQ(snapshot->env.environ, (sdk::EnvironMap{{"EARLY", "1"}, {"LATER", "2"}}));
    ASSERT_EQ(snapshot->env.includes.size(), 1u);
    EXPECT_EQ(snapshot->env.includes[0].native(), "data/../x.csv");
    const auto* code = std::get_if<sdk::OrboFunction::Code>(&snapshot->function.form);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->name, "entry");
    EXPECT_EQ(code->code, "def entry(): pass\n");

    auto again = from_py<sdk::OrboJob>(job.get(), "job");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->env.environ, (sdk::EnvironMap{{"EARLY", "changed"}, {"LATER", "2"}, {"AFTER", "3"}}));
    EXPECT_EQ(again->function.name(), "other");
}

TEST_F(FromPy, BrokenEnvironmentLockIsAnInternalFault) {
    SharedEnv shared(sdk::OrboEnv("3.11"));
    EXPECT_THROW((void)shared.write(k_write_lock_failure, [](sdk::OrboEnv&) { throw std::bad_alloc(); }),
                 std::bad_alloc);

    struct Case {
        const char* message;
        bool write;
    };
    const Case cases[] = {
        {k_view_read_lock_failure, false},
        {k_env_read_lock_failure, false},
        {k_write_lock_failure, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const bool ok = c.write ? shared.write(c.message, [](sdk::OrboEnv&) {}).has_value()
                                : shared.read(c.message, [](const sdk::OrboEnv&) {}).has_value();
        EXPECT_FALSE(ok);
        EXPECT_EQ(take_error(), std::string("InternalFault: ") + c.message);
    }
}

}  // namespace
}  // namespace orbo::python
