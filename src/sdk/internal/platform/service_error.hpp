#pragma once
// The common body of the errors of the control plane's resource services
// (spaces, deployments): a case of the service's own `Kind` and the one
// payload that case carries, the failed call's status, the client factory's
// error, or a text (some cases carry nothing). Each service's error derives
// from this and keeps its own kinds, factories and display texts; the debug
// form and the general error are built the same way for all of them.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "controlplane/status.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal {

template <class Kind>
class ServiceError {
public:
    [[nodiscard]] Kind kind() const { return m_kind; }
    // The status of the call-failure cases.
    [[nodiscard]] const std::optional<controlplane::GrpcStatus>& status() const { return m_status; }
    // The factory's error of ClientError.
    [[nodiscard]] const std::optional<util::Error>& client_error_value() const { return m_client_error; }
    // The text of the cases that carry one.
    [[nodiscard]] const std::string& text() const { return m_text; }

protected:
    explicit ServiceError(Kind kind) : m_kind(kind) {}
    ServiceError(Kind kind, controlplane::GrpcStatus status) : m_kind(kind), m_status(std::move(status)) {}
    ServiceError(Kind kind, util::Error client) : m_kind(kind), m_client_error(std::move(client)) {}
    ServiceError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)), m_carries_text(true) {}

    // `case_name` with the payload's debug form in parentheses; the bare name
    // for a case without a payload.
    [[nodiscard]] std::string debug_as(std::string_view case_name) const {
        if (m_status) return fmt::format("{}({})", case_name, m_status->debug());
        if (m_client_error) return fmt::format("{}({})", case_name, util::text::debug_quote(m_client_error->message()));
        if (m_carries_text) return fmt::format("{}({})", case_name, util::text::debug_quote(m_text));
        return std::string(case_name);
    }

    // A general error whose message is `display`. The factory's error stays
    // under it with its chain; a status stays as its text only for the case
    // `status_kept`; nothing else carries causes.
    [[nodiscard]] util::Error general_error(std::string display, Kind status_kept) const {
        if (m_client_error) return m_client_error->context(std::move(display));
        if (m_status && m_kind == status_kept) return util::Error(std::move(display), {m_status->display()});
        return util::Error(std::move(display));
    }

private:
    Kind m_kind;
    std::optional<controlplane::GrpcStatus> m_status;
    std::optional<util::Error> m_client_error;
    std::string m_text;
    bool m_carries_text = false;
};

}  // namespace orbo::sdk::internal
