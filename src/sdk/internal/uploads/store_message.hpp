#pragma once
// The message of an object store's error reply, taken from its body as the
// body streams in: the first <Message> element of an S3 error document, or
// the whole body when it has none. Memory stays bounded whatever the body's
// size, and the body is read no further than the message needs.

#include <cstddef>
#include <string>
#include <string_view>

#include "sdk/internal/uploads/http_upload.hpp"

namespace orbo::sdk::internal::uploads {

class StoreMessage : public ReplySink {
public:
    // The most bytes of a message kept: a longer one is cut there.
    static constexpr std::size_t k_max_message = 64 * 1024;

    // Takes the body's next bytes; false once the message is settled (the
    // first "<Message>" was followed by "</Message>" or by another
    // "<Message>"): nothing read after that could change it.
    bool take(std::string_view bytes) override;

    // The message of the body taken so far, as a whole body would give it:
    // what follows the first "<Message>", up to the next "<Message>" or the
    // end, and of that the part before the first "</Message>"; without any
    // "<Message>", the whole body. At most k_max_message bytes of it.
    [[nodiscard]] const std::string& text() const;

private:
    enum class Phase { Before, Inside, Settled };
    void take_inside(std::string_view bytes);

    Phase m_phase = Phase::Before;
    std::string m_start;    // the body's first bytes: the message of a body without "<Message>"
    std::string m_message;  // the first bytes after the first "<Message>"
    std::size_t m_inside = 0;  // bytes taken after the first "<Message>", kept or not
    // The last bytes taken, fewer than a tag: the start of a tag that the
    // next bytes may end.
    std::string m_tail;
};

}  // namespace orbo::sdk::internal::uploads
