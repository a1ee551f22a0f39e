#pragma once
// Masking of secret-looking environment values before they leave the machine
// in a control-plane request.

#include "sdk/env.hpp"

namespace orbo::sdk::env_masking {

// The fixed mask of a secret-looking, non-empty value. It reveals neither the
// length nor any character of the value.
inline constexpr const char* k_mask = "********";

// A copy of `environ` with the same keys, where every non-empty value whose
// key looks like the name of a secret is replaced by `k_mask`. A key looks
// like a secret when its full Unicode upper case contains one of
// ACCESS_KEY, API_KEY, AUTH, CREDENTIAL, DATABASE_URL, INGESTION_KEY,
// PASSPHRASE, PASSWORD, PRIVATE_KEY, SECRET, SESSION_ID or TOKEN anywhere
// (a plain substring test: AUTHOR and TOKENIZER_THREADS match too).
EnvironMap mask_environment_variables(const EnvironMap& environ);

}  // namespace orbo::sdk::env_masking
