#pragma once
// The layered configuration loader: a tree of values, a YAML file read into
// it, and the merge that lays a file's top-level entries over defaults
// addressed by dotted keys.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace orbo::sdk::internal::config {

struct ConfigValue {
    enum class Kind { Null, Bool, Int, Float, String, Table, Array };
    // Entries keep the order in which they were first set.
    using Table = std::vector<std::pair<std::string, ConfigValue>>;
    using Array = std::vector<ConfigValue>;

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    double floating = 0;
    std::string string;
    Table table;
    Array array;

    static ConfigValue of_string(std::string text);
    static ConfigValue of_table(Table entries = {});

    // The entry `key` of a table; null for a missing key or a value that is no table.
    [[nodiscard]] const ConfigValue* find(std::string_view key) const;

    // The text a scalar reads as: a text itself, or a boolean or number as
    // written; nothing for null, tables and arrays.
    [[nodiscard]] std::optional<std::string> scalar_text() const;

    // What the value is, for error messages: `string "x"`, `integer `5``,
    // `floating point `1.5``, `boolean `true``, `unit value`, `map`, `sequence`;
    // a long text is quoted in part (util::text::excerpt).
    [[nodiscard]] std::string describe() const;

    // Deep equality (tests).
    friend bool operator==(const ConfigValue&, const ConfigValue&) = default;
};

// Parses one YAML document whose top level is a mapping. An empty text, or
// one of comments only, is an empty mapping. Scalars resolve by the core
// schema; mapping keys become their text (a number or boolean key its
// decimal or "true"/"false" text). Fails on a syntax error, several
// documents, a top level that is not a mapping, a key that is null or a
// collection, a key given twice in one mapping, and absurd nesting or size.
util::Result<ConfigValue::Table> parse_yaml_mapping(std::string_view text);

// Reads and parses `path`. A missing file is an empty mapping unless
// `required`; other read failures (a FIFO or a device is refused at once,
// a file above 64 MiB too), text that is not UTF-8 and parse failures are
// errors naming the path.
util::Result<ConfigValue::Table> read_yaml_file(const std::filesystem::path& path, bool required);

// Lays `value` over the entry that `key` addresses in the table `root`.
// A key made of dot-separated names (letters, digits, '_' and '-') is a path
// into nested tables, created as needed; any other key is taken literally.
// A table laid over a table merges entry by entry, recursively; any other
// value replaces what was there.
void set_dotted(ConfigValue& root, std::string_view key, ConfigValue value);

}  // namespace orbo::sdk::internal::config
