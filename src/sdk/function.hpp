#pragma once
// A job's main function and the arguments of one run.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orbo::sdk {

// The function a job calls, either as Python source or as a pickled callable.
// Nothing is validated: the source is not parsed, the name need not occur in
// it, and the pickled bytes are not inspected.
struct OrboFunction {
    struct Code {
        std::string name;  // the callable in `code` that the job calls
        std::string code;  // Python source text
    };
    struct Callable {
        std::string name;
        std::vector<std::uint8_t> pickled;  // what cloudpickle.dumps returned
    };

    std::variant<Code, Callable> form;

    [[nodiscard]] const std::string& name() const {
        return std::visit([](const auto& f) -> const std::string& { return f.name; }, form);
    }
};

// One argument of a job run: (name, value).
struct OrboFunctionArg {
    std::string name;
    std::string value;
};

}  // namespace orbo::sdk
