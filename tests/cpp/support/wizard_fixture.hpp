#pragma once
// A control plane and a terminal for the set-up wizard's tests: replies by
// method, the configuration file as it stood when each call arrived, the
// configuration module's records with their levels, and the texts printed.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/internal/wizard/config_wizard.hpp"
#include "support/debug_records.hpp"
#include "support/fake_control_plane.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_terminal.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "wire/codec.hpp"

namespace orbo::sdk::internal::test {

inline constexpr const char* k_list_organizations = "/public.user.v1.UserService/ListOrganizations";
inline constexpr const char* k_no_file = "<no file>";

// Keys as a terminal sends them.
inline constexpr const char* k_down = "\x1b[B";
inline constexpr const char* k_enter = "\r";

inline wire::common::v1::Deployment wire_deployment(std::string id, std::string name,
                                                    wire::common::v1::DeploymentType type) {
    wire::common::v1::Deployment d;
    d.deployment_id = std::move(id);
    d.deployment_name = std::move(name);
    d.deployment_type = type;
    d.status = wire::common::v1::DeploymentStatus::Online;
    return d;
}

inline wire::common::v1::Space wire_space(std::string id, std::string name, std::string deployment_id) {
    wire::common::v1::Space s;
    s.space_id = std::move(id);
    s.name = std::move(name);
    s.organization_id = "org-7";
    s.deployment_id = std::move(deployment_id);
    return s;
}

inline wire::user::v1::Organization wire_organization(std::string id, std::string name, std::string slug) {
    return {std::move(id), std::move(name), std::move(slug)};
}

// One arrived call: its method, its request, and the configuration file's
// text at that moment.
struct PlaneCall {
    std::string method;
    std::string request;
    std::string file;
};

// Records of "orbo_sdk::internal::config" as "LEVEL message".
class ConfigRecords {
public:
    // The records so far, forgotten once read.
    std::vector<std::string> take() {
        EXPECT_TRUE(util::log::enabled(util::log::Level::Info, wizard::detail::k_target))
            << "the logger was set up before this test with a filter that hides the records it checks";
        std::vector<std::string> out;
        for (const auto& record : m_log.take()) {
            if (record.target == wizard::detail::k_target) out.push_back(record.level + " " + record.message);
        }
        return out;
    }

private:
    orbo::testing::LogCapture m_log{k_test_log_filter};
};

class WizardTest : public ::testing::Test {
protected:
    WizardTest() {
        m_plane.server.set_handler([this](const orbo::testing::RecordedCall& call) {
            std::lock_guard lock(m_mutex);
            const auto text = util::files::read_file(config::config_path());
            m_calls.push_back({call.method, call.messages.empty() ? "" : call.messages.front(),
                               text ? *text : std::string(k_no_file)});
            if (call.method == m_interrupt_at) m_interrupted = true;
            auto found = m_replies.find(call.method);
            if (found == m_replies.end()) return orbo::testing::FakeReply::status(grpc::StatusCode::UNIMPLEMENTED, "");
            return found->second;
        });
    }

    template <class Message>
    void reply(const std::string& method, const Message& message) {
        std::lock_guard lock(m_mutex);
        m_replies.insert_or_assign(method, orbo::testing::FakeReply::ok(wire::encode(message)));
    }
    void fail(const std::string& method, grpc::StatusCode code, std::string message) {
        std::lock_guard lock(m_mutex);
        m_replies.insert_or_assign(method, orbo::testing::FakeReply::status(code, std::move(message)));
    }
    void organizations(std::vector<wire::user::v1::Organization> list) {
        reply(k_list_organizations, wire::user::v1::ListOrganizationsResponse{std::move(list)});
    }
    void shared_deployments(std::vector<wire::common::v1::Deployment> list) {
        reply(k_list_shared_deployments, wire::deployment::v1::ListSharedDeploymentsResponse{std::move(list)});
    }
    void own_deployments(std::vector<wire::common::v1::Deployment> list) {
        reply(k_list_deployments, wire::deployment::v1::ListDeploymentsResponse{std::move(list)});
    }
    void spaces(std::vector<wire::common::v1::Space> list) {
        reply(k_list_spaces, wire::space::v1::ListSpacesResponse{std::move(list)});
    }
    // The call to `method` never gets an answer, and the run's cancel token
    // fires once it has arrived: a Ctrl-C while the wizard waits on it.
    void interrupt_at(const std::string& method) {
        std::lock_guard lock(m_mutex);
        m_interrupt_at = method;
        m_replies.insert_or_assign(method, orbo::testing::FakeReply::held());
    }

    // The production and local pairs of the runs: both on the fake server.
    [[nodiscard]] config::OrboServiceConfig production() const { return m_plane.service(); }
    [[nodiscard]] config::OrboServiceConfig local() const { return {m_plane.server.url(), "http://localhost:3000"}; }

    // Runs `body` with a context over a terminal that sends `keys`.
    template <class Body>
    auto with_context(std::string keys, Body body, bool interactive = true) {
        m_terminal = std::make_unique<orbo::testing::ScriptedTerminal>(std::move(keys), interactive);
        util::Prompter prompter(*m_terminal, m_cancel);
        wizard::WizardContext context{prompter, m_out, m_cancel, production(), local()};
        return body(context);
    }

    wizard::WizardResult run(wizard::WizardMode mode, const std::optional<config::OrboCLIConfig>& existing,
                             std::string keys, bool interactive = true) {
        return with_context(
            std::move(keys),
            [&](wizard::WizardContext& context) {
                return wizard::create_interactive_with_mode(existing, mode, context);
            },
            interactive);
    }

    // The calls so far, oldest first.
    std::vector<PlaneCall> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (const auto& call : calls()) out.push_back(call.method);
        return out;
    }
    // The file's text when the first call of `method` arrived.
    std::string file_at(const std::string& method) {
        for (const auto& call : calls()) {
            if (call.method == method) return call.file;
        }
        ADD_FAILURE() << "no call of " << method;
        return {};
    }
    std::string file_now() { return util::files::read_file(config::config_path()).value_or(k_no_file); }

    [[nodiscard]] const std::string& printed() const { return *m_printed; }
    // What was printed so far, forgotten once read.
    std::string take_printed() { return std::exchange(*m_printed, {}); }
    [[nodiscard]] const std::string& drawn() const { return m_terminal->output(); }
    [[nodiscard]] const orbo::testing::ScriptedTerminal& terminal() const { return *m_terminal; }

private:
    std::mutex m_mutex;
    std::map<std::string, orbo::testing::FakeReply> m_replies;
    std::vector<PlaneCall> m_calls;
    std::string m_interrupt_at;
    std::atomic<bool> m_interrupted{false};
    util::CancelToken m_cancel{[this] { return m_interrupted.load(); }};
    std::shared_ptr<std::string> m_printed = std::make_shared<std::string>();
    util::Console m_out = util::Console::into(m_printed);
    std::unique_ptr<orbo::testing::ScriptedTerminal> m_terminal;

protected:
    // Last, so that the server stops before the state its handler uses goes.
    ConfigRecords m_records;
    FakeControlPlane m_plane;  // a home whose token cache holds a valid token
};

// The file's text for a record, as the save writes it.
inline std::string yaml(const config::OrboCLIConfig& config) {
    return config::render_config_yaml(config).value_or("<unrenderable>");
}

}  // namespace orbo::sdk::internal::test
