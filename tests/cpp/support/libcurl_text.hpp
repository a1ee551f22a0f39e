#pragma once
// What the loaded libcurl itself says, as the release on this system words
// it: upload errors pass its text on, so tests compare with this instead of
// holding one release's wording.

#include <string>

namespace orbo::testing {

// libcurl's error text for a request to `url` made with only http and https
// allowed (a refused protocol fails before anything is sent).
std::string libcurl_refusal(const std::string& url);

}  // namespace orbo::testing
