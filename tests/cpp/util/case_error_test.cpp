#include "util/case_error.hpp"

#include <gtest/gtest.h>

#include "support/error_forms.hpp"
#include "support/temp_dir.hpp"

namespace orbo::util {
namespace {

using testing::ScopedEnv;

// A payload with a display and a debug form but no general error of its own,
// as a call's status is.
struct Status {
    std::string text;
    [[nodiscard]] std::string display() const { return "status: " + text; }
    [[nodiscard]] std::string debug() const { return "Status(" + text + ")"; }
};

enum class SampleKind { Bare, Texted, Wrapped, Middle, Status, Passed };

class SampleError : public CaseError<SampleError, SampleKind, std::string, Error, Status> {
public:
    static constexpr std::array k_cases{
        Case{Kind::Bare, "Bare", "nothing to add"},
        Case{Kind::Texted, "Texted", "text: {}"},
        Case{Kind::Wrapped, "Wrapped", "Failed to wrap", CauseOf::Payload},
        Case{Kind::Middle, "Middle", "type '{}' is not allowed"},
        Case{Kind::Status, "Status", "call failed: {}", CauseOf::Payload},
        Case{Kind::Passed, "Passed", "{}", CauseOf::Transparent},
    };
    SampleError(Kind kind, Payload payload = {}) : CaseError(kind, std::move(payload)) {}
};
static_assert(cases_follow_kinds(SampleError::k_cases));

TEST(CaseError, FormsReadOffTheTable) {
    ScopedEnv off("ORBO_BACKTRACE", nullptr);
    using Kind = SampleKind;
    const Error inner = Error("root").context("inner");
    const orbo::test::ErrorForms<SampleError> cases[] = {
        {SampleError(Kind::Bare), "nothing to add", "Bare", {}},
        // A text that is not a cause stays out of the general error.
        {SampleError(Kind::Texted, std::string("a \"quoted\" {}")),
         "text: a \"quoted\" {}",
         R"(Texted("a \"quoted\" {}"))",
         {}},
        {SampleError(Kind::Wrapped, inner), "Failed to wrap", R"(Wrapped("inner"))", {"inner", "root"}},
        {SampleError(Kind::Middle, std::string("LOCAL")), "type 'LOCAL' is not allowed", R"(Middle("LOCAL"))", {}},
        {SampleError(Kind::Status, Status{"down"}),
         "call failed: status: down",
         "Status(Status(down))",
         {"status: down"}},
        // The general error passed through as it is: no second copy of its message.
        {SampleError(Kind::Passed, inner), "inner", R"(Passed("inner"))", {"root"}},
    };
    orbo::test::expect_error_forms(cases);
}

TEST(CaseError, WrappedErrorKeepsItsBacktrace) {
    ScopedEnv on("ORBO_BACKTRACE", "1");
    const Error inner("root");
    EXPECT_EQ(SampleError(SampleKind::Wrapped, inner).to_error().backtrace(), inner.backtrace());
    EXPECT_EQ(SampleError(SampleKind::Passed, inner).to_error().backtrace(), inner.backtrace());
}

}  // namespace
}  // namespace orbo::util
