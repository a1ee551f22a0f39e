#pragma once
// The two credentials chains the rest of the system asks for a token.

#include "auth/browser_login_provider.hpp"
#include "auth/provider.hpp"
#include "util/error.hpp"

namespace orbo::auth {

// The cached token first, a browser login on `dashboard` when the cache
// holds nothing usable. Both on the token cache under the home directory;
// fails only when there is no home directory.
util::Result<OwnedCredentialsProvider> build_default_interactive_local(LoginDashboard dashboard,
                                                                       BrowserLoginOptions options = {});

// A browser login only, whatever the cache holds.
util::Result<OwnedCredentialsProvider> build_interactive_login(LoginDashboard dashboard,
                                                               BrowserLoginOptions options = {});

}  // namespace orbo::auth
