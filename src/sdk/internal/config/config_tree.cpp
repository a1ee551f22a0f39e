#include "sdk/internal/config/config_tree.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "sdk/internal/config/yaml_scalar.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace orbo::sdk::internal::config {
namespace {

// A configuration file is a handful of entries. These bounds stop a hostile
// or broken file (an alias cycle, nested aliases that expand exponentially)
// from exhausting the stack or memory while it is turned into a tree.
constexpr int k_max_depth = 64;
constexpr std::size_t k_max_values = 100000;
constexpr const char* k_too_many_values = "the document holds too many values";
// Every value but the top mapping comes with at most one key, so a document
// that keeps to the cap on values yields at most this many nodes (scalars,
// nulls, aliases, sequences and mappings, keys included) while it is read.
constexpr std::size_t k_max_nodes = 2 * k_max_values + 1;
// The file is read whole before it is parsed. The cap on values is what
// bounds a document; this bound only keeps a device, or a file that grows
// without end, from taking the memory, and lies well above any file whose
// values keep to the cap (a configuration is a few hundred bytes).
constexpr std::size_t k_max_file_bytes = std::size_t{64} << 20;

std::string position(const YAML::Mark& mark) {
    if (mark.is_null()) return "";
    return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

bool is_string_tag(const std::string& tag) { return tag == "!" || tag == "tag:yaml.org,2002:str"; }

ConfigValue from_plain(const std::string& text) {
    const auto plain = yaml::resolve_plain(text);
    ConfigValue out;
    switch (plain.kind) {
        case yaml::PlainKind::Null: break;
        case yaml::PlainKind::Bool:
            out.kind = ConfigValue::Kind::Bool;
            out.boolean = plain.boolean;
            break;
        case yaml::PlainKind::Int:
            out.kind = ConfigValue::Kind::Int;
            out.integer = plain.integer;
            break;
        case yaml::PlainKind::Float:
            out.kind = ConfigValue::Kind::Float;
            out.floating = plain.floating;
            break;
        case yaml::PlainKind::String: out = ConfigValue::of_string(text); break;
    }
    return out;
}

class Converter {
public:
    util::Result<ConfigValue> convert(const YAML::Node& node, int depth) {
        if (depth > k_max_depth) return util::fail("the document nests too deeply");
        if (++m_values > k_max_values) return util::fail(k_too_many_values);
        switch (node.Type()) {
            case YAML::NodeType::Scalar:
                return is_string_tag(node.Tag()) ? ConfigValue::of_string(node.Scalar()) : from_plain(node.Scalar());
            case YAML::NodeType::Sequence: {
                ConfigValue out;
                out.kind = ConfigValue::Kind::Array;
                for (const auto& element : node) {
                    auto value = convert(element, depth + 1);
                    if (!value) return value;
                    out.array.push_back(std::move(*value));
                }
                return out;
            }
            case YAML::NodeType::Map: {
                auto table = convert_map(node, depth);
                if (!table) return std::unexpected(table.error());
                return ConfigValue::of_table(std::move(*table));
            }
            case YAML::NodeType::Null:
            case YAML::NodeType::Undefined: break;
        }
        return ConfigValue{};
    }

    util::Result<ConfigValue::Table> convert_map(const YAML::Node& node, int depth) {
        ConfigValue::Table table;
        std::set<std::string> seen;
        for (const auto& entry : node) {
            auto key = key_text(entry.first);
            if (!key) return std::unexpected(key.error());
            if (!seen.insert(*key).second) {
                return util::fail(
                    fmt::format("duplicate key `{}`{}", util::text::excerpt(*key), position(entry.first.Mark())));
            }
            auto value = convert(entry.second, depth + 1);
            if (!value) return std::unexpected(value.error());
            table.emplace_back(std::move(*key), std::move(*value));
        }
        return table;
    }

private:
    static util::Result<std::string> key_text(const YAML::Node& key) {
        if (key.Type() == YAML::NodeType::Scalar) {
            if (is_string_tag(key.Tag())) return key.Scalar();
            if (auto text = from_plain(key.Scalar()).scalar_text()) return *std::move(text);
        }
        return util::fail(fmt::format("a mapping key must be a text, a number or a boolean{}", position(key.Mark())));
    }

    std::size_t m_values = 0;
};

// YAML admits only printable characters in a stream: tab, line breaks, and
// no other C0 control, DEL, C1 control (but NEL), surrogate or U+FFFE/U+FFFF.
// A raw escape sequence in a name would otherwise reach the terminal when the
// configuration is shown. `text` is valid UTF-8.
util::Result<void> check_printable(std::string_view text) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = util::text::decode_one(text.substr(at));
        const char32_t c = decoded.length == 0 ? U'\uFFFD' : decoded.code_point;
        const bool printable = c == U'\t' || c == U'\n' || c == U'\r' || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
                               (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                               (c >= 0x10000 && c <= 0x10FFFF);
        if (!printable) {
            return util::fail(fmt::format("control characters are not allowed at line {}, column {}", line, column));
        }
        if (c == U'\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        at += decoded.length == 0 ? 1 : decoded.length;
    }
    return {};
}

// Counts the parser's events and refuses a document that needs more of them
// than any text of its size can hold, or whose first document holds more
// nodes than one within the cap on values can: such a document is refused
// while it is read, before a tree of it takes the memory.
class EventBudget final : public YAML::EventHandler {
public:
    explicit EventBudget(std::size_t budget) : m_budget(budget) {}

    std::optional<YAML::Mark> document_start;

    void OnDocumentStart(const YAML::Mark& mark) override {
        document_start = mark;
        ++m_documents;
        spend();
    }
    void OnDocumentEnd() override { spend(); }
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { node(); }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override { node(); }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { node(); }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        node();
    }
    void OnSequenceEnd() override { spend(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        node();
    }
    void OnMapEnd() override { spend(); }

private:
    void spend() {
        if (++m_spent > m_budget) throw std::runtime_error(k_too_many_values);
    }
    void node() {
        if (m_documents == 1 && ++m_nodes > k_max_nodes) throw std::runtime_error(k_too_many_values);
        spend();
    }

    std::size_t m_budget;
    std::size_t m_spent = 0;
    std::size_t m_nodes = 0;
    int m_documents = 0;
};

// How many documents the stream holds: 0, 1, or 2 for "more than one".
// The YAML library can fail to consume a token it has no rule for (a `,`
// outside any flow collection) and then yields empty documents at the same
// place for ever; a document that starts where the one before it started is
// that token, reported as the syntax error it is. Throws the parser's errors.
util::Result<int> count_documents(const std::string& text) {
    std::istringstream stream(text);
    YAML::Parser parser(stream);
    EventBudget events(8 * text.size() + 64);
    std::optional<YAML::Mark> previous_start;
    for (int count = 0;; ++count) {
        if (!parser.HandleNextDocument(events)) return count;
        if (previous_start && events.document_start && events.document_start->pos == previous_start->pos) {
            return util::fail("did not find expected node content" + position(*events.document_start));
        }
        // A third document tells a stalled parser from a genuine second one.
        if (count == 2) return 2;
        previous_start = events.document_start;
    }
}

bool is_path_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The names of a dotted key, or the key itself when it is no valid path.
std::vector<std::string> path_of(std::string_view key) {
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = key.find('.', start);
        const std::string_view name = key.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_path_char)) return {std::string(key)};
        names.emplace_back(name);
        if (dot == std::string_view::npos) return names;
        start = dot + 1;
    }
}

ConfigValue* find_mutable(ConfigValue& table, std::string_view key) {
    for (auto& [name, value] : table.table) {
        if (name == key) return &value;
    }
    return nullptr;
}

void merge(ConfigValue& target, ConfigValue value) {
    if (target.kind != ConfigValue::Kind::Table || value.kind != ConfigValue::Kind::Table) {
        target = std::move(value);
        return;
    }
    for (auto& [name, entry] : value.table) {
        if (ConfigValue* existing = find_mutable(target, name)) {
            merge(*existing, std::move(entry));
        } else {
            target.table.emplace_back(name, std::move(entry));
        }
    }
}

}  // namespace

ConfigValue ConfigValue::of_string(std::string text) {
    ConfigValue out;
    out.kind = Kind::String;
    out.string = std::move(text);
    return out;
}

ConfigValue ConfigValue::of_table(Table entries) {
    ConfigValue out;
    out.kind = Kind::Table;
    out.table = std::move(entries);
    return out;
}

const ConfigValue* ConfigValue::find(std::string_view key) const {
    if (kind != Kind::Table) return nullptr;
    for (const auto& [name, value] : table) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::optional<std::string> ConfigValue::scalar_text() const {
    switch (kind) {
        case Kind::String: return string;
        case Kind::Bool: return std::string(boolean ? "true" : "false");
        case Kind::Int: return std::to_string(integer);
        case Kind::Float: return yaml::number_text(floating);
        default: return std::nullopt;
    }
}

std::string ConfigValue::describe() const {
    switch (kind) {
        case Kind::Null: return "unit value";
        case Kind::Bool: return fmt::format("boolean `{}`", boolean);
        case Kind::Int: return fmt::format("integer `{}`", integer);
        case Kind::Float: return fmt::format("floating point `{}`", yaml::number_text(floating));
        case Kind::String: return "string " + util::text::debug_quote(util::text::excerpt(string));
        case Kind::Table: return "map";
        case Kind::Array: return "sequence";
    }
    return "unit value";
}

util::Result<ConfigValue::Table> parse_yaml_mapping(std::string_view text) {
    if (auto refused = check_printable(text); !refused) return std::unexpected(refused.error());
    const std::string owned(text);
    YAML::Node document;
    try {
        auto count = count_documents(owned);
        if (!count) return std::unexpected(count.error());
        if (*count == 0) return ConfigValue::Table{};
        if (*count > 1) return util::fail("the file holds more than one YAML document");
        document = YAML::Load(owned);
    } catch (const YAML::Exception& e) {
        return util::fail(e.msg + position(e.mark));
    } catch (const std::exception& e) {
        return util::fail(e.what());
    }
    if (!document.IsMap()) return util::fail("the top level of the file is not a mapping");
    try {
        return Converter().convert_map(document, 0);
    } catch (const std::exception& e) {
        return util::fail(e.what());
    }
}

util::Result<ConfigValue::Table> read_yaml_file(const std::filesystem::path& path, bool required) {
    const std::string shown = util::text::lossy_utf8(path.string());
    if (!required) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) && !ec) return ConfigValue::Table{};
    }
    auto bytes = util::files::read_bounded_file(path, k_max_file_bytes);
    if (!bytes) return util::fail(bytes.error().context(fmt::format("Failed to read {}", shown)));
    if (!util::text::is_valid_utf8(*bytes)) {
        return util::fail(
            util::Error("stream did not contain valid UTF-8").context(fmt::format("Failed to read {}", shown)));
    }
    auto table = parse_yaml_mapping(*bytes);
    if (!table) return util::fail(table.error().context(fmt::format("Failed to parse {}", shown)));
    return table;
}

void set_dotted(ConfigValue& root, std::string_view key, ConfigValue value) {
    const std::vector<std::string> names = path_of(key);
    ConfigValue* node = &root;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        ConfigValue* child = find_mutable(*node, names[i]);
        if (child == nullptr) {
            node->table.emplace_back(names[i], ConfigValue::of_table());
            child = &node->table.back().second;
        } else if (child->kind != ConfigValue::Kind::Table) {
            *child = ConfigValue::of_table();
        }
        node = child;
    }
    if (ConfigValue* existing = find_mutable(*node, names.back())) {
        merge(*existing, std::move(value));
    } else {
        node->table.emplace_back(names.back(), std::move(value));
    }
}

}  // namespace orbo::sdk::internal::config
