#pragma once
// An OpenSSL configuration under which every digest call fails: it loads
// only the base provider, which has no digests.
//
// OpenSSL reads its configuration once, when first used, and the test binary
// may use it before a test body runs. So the setting takes effect in a child
// process started while it is in place: a death test in the "threadsafe"
// style, which runs the test binary again with this environment.

#include <filesystem>

#include "support/temp_dir.hpp"

namespace orbo::sdk::internal::test {

class OpenSslWithoutDigests {
public:
    OpenSslWithoutDigests() : m_env("OPENSSL_CONF", write_config().c_str()) {}

private:
    std::filesystem::path write_config() const {
        return m_dir.write("openssl.cnf",
                           "openssl_conf = init\n"
                           "[init]\n"
                           "providers = providers\n"
                           "[providers]\n"
                           "base = base\n"
                           "[base]\n"
                           "activate = 1\n");
    }

    orbo::testing::ScratchDir m_dir;
    orbo::testing::ScopedEnv m_env;
};

}  // namespace orbo::sdk::internal::test
