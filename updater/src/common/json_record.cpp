#include "common/json_record.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kbo::json {

namespace {

constexpr std::string_view k_at_line = " at line {} column {}";
constexpr std::string_view k_input_too_large = "input exceeds the JSON reader's limit";
constexpr std::string_view k_eof_value = "EOF while parsing a value";
constexpr std::string_view k_eof_object = "EOF while parsing an object";
constexpr std::string_view k_eof_list = "EOF while parsing a list";
constexpr std::string_view k_eof_string = "EOF while parsing a string";
constexpr std::string_view k_expected_value = "expected value";
constexpr std::string_view k_key_must_be_string = "key must be a string";
constexpr std::string_view k_expected_colon = "expected `:`";
constexpr std::string_view k_expected_object_next = "expected `,` or `}`";
constexpr std::string_view k_expected_list_next = "expected `,` or `]`";
constexpr std::string_view k_control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view k_invalid_escape = "invalid escape";
constexpr std::string_view k_invalid_code_point = "invalid unicode code point";
constexpr std::string_view k_invalid_utf8 = "invalid UTF-8 in string";
constexpr std::string_view k_invalid_number = "invalid number";
constexpr std::string_view k_number_out_of_range = "number out of range";
constexpr std::string_view k_trailing_characters = "trailing characters";
constexpr std::string_view k_recursion_limit = "recursion limit exceeded";
constexpr std::string_view k_invalid_type = "invalid type: {}, expected {}";
constexpr std::string_view k_invalid_value = "invalid value: {}, expected {}";
constexpr std::string_view k_unknown_field = "unknown field `{}`, expected {}";
constexpr std::string_view k_duplicate_field = "duplicate field `{}`";
constexpr std::string_view k_missing_field = "missing field `{}`";
constexpr std::string_view k_undeclared_field = "field `{}` is not declared by struct {}";
constexpr std::string_view k_invalid_length = "invalid length {}, expected struct {} with {} {}";
constexpr std::string_view k_unknown_variant = "unknown variant `{}`, expected {}";
constexpr std::string_view k_variant_length = "invalid length {}, expected enum {} with one member";
constexpr std::string_view k_invalid_utf8_output = "JSON output holds a string that is not valid UTF-8";

constexpr std::uint32_t k_absent = std::numeric_limits<std::uint32_t>::max();

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() > 2) out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " or " : ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    if (names.empty()) out = "nothing";
    return out;
}

std::string quoted(std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\u00";
            out += k_hex[u >> 4];
            out += k_hex[u & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_float_text(std::string_view number) {
    return number.find_first_of(".eE") != std::string_view::npos;
}

}  // namespace

namespace detail {

struct Node {
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint32_t begin = 0;      // offset of the value's first byte
    std::uint32_t key_begin = 0;  // offset of the member name's opening quote
    std::uint32_t text_offset = 0, text_size = 0;
    std::uint32_t key_offset = 0, key_size = 0;
    std::uint32_t first = 0, count = 0;  // range in Tree::children
};

// Flat storage: a 4 MiB input of small values stays a few flat vectors instead of one
// allocation per value, and destroying a deep document needs no recursion.
struct Tree {
    std::vector<Node> nodes;
    std::vector<std::uint32_t> children;
    std::string text;
    std::vector<std::uint32_t> line_starts;

    Value value(std::uint32_t index) const { return Value(this, index); }
    std::string_view slice(std::uint32_t offset, std::uint32_t size) const {
        return std::string_view(text).substr(offset, size);
    }
    Position position(std::uint32_t offset) const {
        const auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
        const auto line = static_cast<std::size_t>(it - line_starts.begin());
        return {line, offset - *(it - 1) + std::size_t{1}};
    }
};

}  // namespace detail

namespace {

using detail::Node;
using detail::Tree;

Error error_at_position(Position p, std::string_view problem) {
    return Error::msg(std::string(problem) + fill(k_at_line, {std::to_string(p.line), std::to_string(p.column)}));
}

Error error_at_offset(const Tree& tree, std::uint32_t offset, std::string_view problem) {
    return error_at_position(tree.position(offset), problem);
}

// Builds the Tree from nlohmann's SAX events. The events carry no positions, so each
// token is located by scanning forward from the end of the previous one: between two
// tokens of accepted JSON there is only white space, ',' and ':'. Each byte is looked
// at a constant number of times, so building stays linear.
class Builder {
public:
    Builder(std::string_view input, Tree& tree, const StreamedArray* streamed)
        : m_in(input), m_tree(tree), m_streamed(streamed) {}

    bool null() { return scalar(Kind::null, 4); }
    bool boolean(bool value) {
        const std::uint32_t begin = token_start();
        m_end = begin + (value ? 4 : 5);
        return add(Kind::boolean, begin, {}, value);
    }
    bool number_integer(std::int64_t) { return number(); }
    bool number_unsigned(std::uint64_t) { return number(); }
    bool number_float(double, const std::string&) { return number(); }
    bool string(std::string& value) {
        const std::uint32_t begin = token_start();
        m_end = string_end(begin);
        return add(Kind::string, begin, value);
    }
    bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by the text reader
    bool key(std::string& name) {
        m_key_begin = token_start();
        m_end = string_end(m_key_begin);
        m_key_offset = append_text(name);
        m_key_size = static_cast<std::uint32_t>(name.size());
        return true;
    }
    bool start_object(std::size_t) { return open(Kind::object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Kind::array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // nlohmann counts a read of the end of input as one byte read.
        const bool at_eof = position > m_in.size();
        std::size_t offset = at_eof || position == 0 ? std::min(position, m_in.size()) : position - 1;
        // A number too large for a double is refused after it was read: point at its start.
        if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex) != nullptr) offset = token_start();
        fail(static_cast<std::uint32_t>(offset), syntax_problem(ex, at_eof));
        return false;
    }

    // Where the root value ends (after a successful parse).
    std::uint32_t end() const { return m_end; }
    std::optional<Error> take_error() { return std::move(m_error); }

private:
    std::uint32_t token_start() const {
        std::size_t i = m_end;
        while (i < m_in.size() && (is_space(m_in[i]) || m_in[i] == ',' || m_in[i] == ':')) ++i;
        return static_cast<std::uint32_t>(i);
    }
    // Just past the closing quote of the string starting at `begin`.
    std::uint32_t string_end(std::uint32_t begin) const {
        std::size_t i = begin + std::size_t{1};
        while (i < m_in.size() && m_in[i] != '"') i += m_in[i] == '\\' ? 2 : 1;
        return static_cast<std::uint32_t>(std::min(i + 1, m_in.size()));
    }
    // The JSON number grammar over text the lexer already accepted; needed because the
    // lexer reads one byte past a number before reporting it.
    std::uint32_t number_end(std::uint32_t begin) const {
        std::size_t i = begin;
        const auto digits = [&] {
            while (i < m_in.size() && is_digit(m_in[i])) ++i;
        };
        if (i < m_in.size() && m_in[i] == '-') ++i;
        if (i < m_in.size() && m_in[i] == '0') {
            ++i;
        } else {
            digits();
        }
        if (i < m_in.size() && m_in[i] == '.') {
            ++i;
            digits();
        }
        if (i < m_in.size() && (m_in[i] == 'e' || m_in[i] == 'E')) {
            ++i;
            if (i < m_in.size() && (m_in[i] == '+' || m_in[i] == '-')) ++i;
            digits();
        }
        return static_cast<std::uint32_t>(i);
    }

    std::uint32_t append_text(std::string_view text) {
        const auto offset = static_cast<std::uint32_t>(m_tree.text.size());
        m_tree.text.append(text);
        return offset;
    }

    bool scalar(Kind kind, std::uint32_t length) {
        const std::uint32_t begin = token_start();
        m_end = begin + length;
        return add(kind, begin, {});
    }
    bool number() {
        const std::uint32_t begin = token_start();
        m_end = number_end(begin);
        return add(Kind::number, begin, m_in.substr(begin, m_end - begin));
    }

    // Adds a value; a scalar that is an element of the streamed array is handed over
    // at once (a container when it closes).
    bool add(Kind kind, std::uint32_t begin, std::string_view text, bool boolean = false) {
        if (in_streamed_array()) mark_element();
        Node node;
        node.kind = kind;
        node.boolean = boolean;
        node.begin = begin;
        if (!text.empty()) {
            node.text_offset = append_text(text);
            node.text_size = static_cast<std::uint32_t>(text.size());
        }
        if (!m_open.empty() && m_tree.nodes[m_open.back()].kind == Kind::object) {
            node.key_begin = m_key_begin;
            node.key_offset = m_key_offset;
            node.key_size = m_key_size;
        }
        const auto index = static_cast<std::uint32_t>(m_tree.nodes.size());
        m_tree.nodes.push_back(node);
        if (!m_open.empty()) m_pending.push_back(index);
        if (kind != Kind::array && kind != Kind::object && in_streamed_array()) hand_over(index);
        return true;
    }

    bool open(Kind kind) {
        const std::uint32_t begin = token_start();
        if (m_open.size() >= k_max_depth) {
            fail(begin, k_recursion_limit);
            return false;
        }
        m_end = begin + 1;
        const bool streamed = kind == Kind::array && is_streamed_array();
        add(kind, begin, {});
        m_open.push_back(static_cast<std::uint32_t>(m_tree.nodes.size() - 1));
        m_pending_start.push_back(m_pending.size());
        if (streamed) m_streamed_index = m_open.back();
        return true;
    }

    // Whether the array about to open is the one whose elements are streamed: a member
    // (object form) or element (array form) of the root, named or counted as asked.
    bool is_streamed_array() const {
        if (m_streamed == nullptr || m_open.size() != 1) return false;
        const Node& root = m_tree.nodes[m_open.front()];
        if (root.kind == Kind::object) return m_tree.slice(m_key_offset, m_key_size) == m_streamed->member;
        return m_pending.size() - m_pending_start.back() == m_streamed->index;
    }
    bool in_streamed_array() const { return m_streamed_index && !m_open.empty() && m_open.back() == *m_streamed_index; }

    // Where the tree stood before the element now starting, to go back there once the
    // element was handed over.
    void mark_element() {
        m_element_nodes = m_tree.nodes.size();
        m_element_text = m_tree.text.size();
        m_element_children = m_tree.children.size();
    }
    void hand_over(std::uint32_t index) {
        m_streamed->sink->take(m_tree.value(index));
        m_tree.nodes.resize(m_element_nodes);
        m_tree.text.resize(m_element_text);
        m_tree.children.resize(m_element_children);
        m_pending.pop_back();
    }

    // Children of one container are collected on a shared stack while its
    // grandchildren are built, then moved into one contiguous range.
    bool close() {
        m_end = token_start() + 1;
        Node& node = m_tree.nodes[m_open.back()];
        const std::size_t start = m_pending_start.back();
        node.first = static_cast<std::uint32_t>(m_tree.children.size());
        node.count = static_cast<std::uint32_t>(m_pending.size() - start);
        m_tree.children.insert(m_tree.children.end(), m_pending.begin() + static_cast<std::ptrdiff_t>(start),
                               m_pending.end());
        m_pending.resize(start);
        m_pending_start.pop_back();
        const std::uint32_t closed = m_open.back();
        m_open.pop_back();
        if (m_streamed_index == closed) {
            m_streamed_index.reset();
        } else if (in_streamed_array()) {
            hand_over(closed);
        }
        return true;
    }

    void fail(std::uint32_t offset, std::string_view problem) {
        if (!m_error) m_error = error_at_offset(m_tree, offset, problem);
    }

    // nlohmann's message names what the parser was reading ("while parsing object
    // key") and either the lexer's complaint or the unexpected token; both are mapped
    // to the reader's own wording.
    static std::string_view syntax_problem(const nlohmann::detail::exception& ex, bool at_eof) {
        if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex) != nullptr) return k_number_out_of_range;
        const std::string_view what = ex.what();
        std::string_view context;
        std::string_view detail = what;
        if (const auto p = what.find("while parsing "); p != std::string_view::npos) {
            context = what.substr(p + 14);
            context = context.substr(0, context.find(" - "));
        }
        if (const auto p = what.find(" - "); p != std::string_view::npos) detail = what.substr(p + 3);
        const auto starts = [&](std::string_view prefix) { return detail.substr(0, prefix.size()) == prefix; };

        if (starts("invalid string: missing closing quote")) return k_eof_string;
        if (starts("invalid string: control character")) return k_control_character;
        if (starts("invalid string: forbidden character after backslash") || starts("invalid string: '\\u'"))
            return k_invalid_escape;
        if (starts("invalid string: surrogate")) return k_invalid_code_point;
        if (starts("invalid string: ill-formed UTF-8")) return k_invalid_utf8;
        if (starts("invalid number") && !at_eof) return k_invalid_number;
        if (at_eof) {
            if (context == "array") return k_eof_list;
            if (context.substr(0, 6) == "object") return k_eof_object;
            return k_eof_value;
        }
        if (context == "object key") return k_key_must_be_string;
        if (context == "object separator") return k_expected_colon;
        if (context == "object") return k_expected_object_next;
        if (context == "array") return k_expected_list_next;
        return k_expected_value;
    }

    std::string_view m_in;
    Tree& m_tree;
    std::uint32_t m_end = 0;  // just past the last token reported
    std::uint32_t m_key_begin = 0, m_key_offset = 0, m_key_size = 0;
    std::vector<std::uint32_t> m_open;
    std::vector<std::uint32_t> m_pending;
    std::vector<std::size_t> m_pending_start;
    std::optional<Error> m_error;
    const StreamedArray* m_streamed;
    std::optional<std::uint32_t> m_streamed_index;  // the streamed array while it is open
    std::size_t m_element_nodes = 0, m_element_text = 0, m_element_children = 0;
};

}  // namespace

// ---- Value

Kind Value::kind() const { return m_tree->nodes[m_index].kind; }

std::string_view Value::text() const {
    const Node& n = m_tree->nodes[m_index];
    return m_tree->slice(n.text_offset, n.text_size);
}

bool Value::boolean() const { return m_tree->nodes[m_index].boolean; }

std::size_t Value::size() const { return m_tree->nodes[m_index].count; }

Value Value::at(std::size_t i) const {
    const Node& n = m_tree->nodes[m_index];
    return m_tree->value(m_tree->children[n.first + i]);
}

std::string_view Value::key(std::size_t i) const {
    const Node& child = m_tree->nodes[at(i).m_index];
    return m_tree->slice(child.key_offset, child.key_size);
}

Position Value::position() const { return m_tree->position(m_tree->nodes[m_index].begin); }

std::size_t Value::offset() const { return m_tree->nodes[m_index].begin; }

Position Value::key_position(std::size_t i) const { return m_tree->position(m_tree->nodes[at(i).m_index].key_begin); }

Error Value::error_at(std::string_view problem) const {
    return error_at_offset(*m_tree, m_tree->nodes[m_index].begin, problem);
}

Error Value::invalid_type(std::string_view expected) const {
    std::string found;
    switch (kind()) {
        case Kind::null: found = "null"; break;
        case Kind::boolean: found = boolean() ? "boolean `true`" : "boolean `false`"; break;
        case Kind::number:
            found = (is_float_text(text()) ? "floating point `" : "integer `") + std::string(text()) + "`";
            break;
        case Kind::string: found = "string " + quoted(text()); break;
        case Kind::array: found = "sequence"; break;
        case Kind::object: found = "map"; break;
    }
    return error_at(fill(k_invalid_type, {found, expected}));
}

// ---- Document and parse

Value Document::root() const { return m_tree->value(0); }

Result<Document> parse(std::string_view bytes) { return detail::parse_document(bytes, nullptr); }

Result<Document> parse(std::string_view bytes, const StreamedArray& streamed) {
    return detail::parse_document(bytes, &streamed);
}

Result<Document> detail::parse_document(std::string_view bytes, const StreamedArray* streamed) {
    auto tree = std::make_shared<Tree>();
    tree->line_starts.push_back(0);
    if (bytes.size() > k_max_input_bytes) return Error::msg(k_input_too_large);
    for (const char* p = bytes.data(), *end = bytes.data() + bytes.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr;) {
        ++p;
        tree->line_starts.push_back(static_cast<std::uint32_t>(p - bytes.data()));
        if (p == end) break;
    }

    // nlohmann skips a byte-order mark silently; here it is not white space, so it is
    // refused like any other byte that cannot start a value.
    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0xEF) {
        return error_at_offset(*tree, 0, k_expected_value);
    }

    Builder builder(bytes, *tree, streamed);
    // Not strict: nlohmann would report trailing bytes in its own words; they are
    // looked for below instead.
    const bool parsed = nlohmann::json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &builder,
                                                  nlohmann::json::input_format_t::json, /*strict=*/false);
    if (std::optional<Error> error = builder.take_error()) return std::move(*error);
    if (!parsed || tree->nodes.empty()) return error_at_offset(*tree, 0, k_expected_value);

    std::size_t rest = builder.end();
    while (rest < bytes.size() && is_space(bytes[rest])) ++rest;
    if (rest != bytes.size()) return error_at_offset(*tree, static_cast<std::uint32_t>(rest), k_trailing_characters);
    return Document(std::move(tree));
}

// ---- Record

Record::Record(Value value, std::string_view name, std::span<const std::string_view> members,
               std::vector<std::uint32_t> slots)
    : m_value(value), m_name(name), m_members(members), m_slots(std::move(slots)) {}

Result<Record> Record::open(Value value, std::string_view name, std::span<const std::string_view> members) {
    std::vector<std::uint32_t> slots(members.size(), k_absent);
    if (value.kind() == Kind::array) {
        if (value.size() != members.size()) {
            return value.error_at(fill(k_invalid_length, {std::to_string(value.size()), name,
                                                          std::to_string(members.size()),
                                                          members.size() == 1 ? "element" : "elements"}));
        }
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<std::uint32_t>(i);
        return Record(value, name, members, std::move(slots));
    }
    if (value.kind() != Kind::object) return value.invalid_type("struct " + std::string(name));

    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string_view key = value.key(i);
        const auto declared = std::find(members.begin(), members.end(), key);
        if (declared == members.end()) {
            return error_at_position(value.key_position(i), fill(k_unknown_field, {key, expected_names(members)}));
        }
        std::uint32_t& slot = slots[static_cast<std::size_t>(declared - members.begin())];
        if (slot != k_absent) {
            return error_at_position(value.key_position(i), fill(k_duplicate_field, {key}));
        }
        slot = static_cast<std::uint32_t>(i);
    }
    return Record(value, name, members, std::move(slots));
}

std::optional<std::size_t> Record::declared(std::string_view member) const {
    const auto it = std::find(m_members.begin(), m_members.end(), member);
    if (it == m_members.end()) return std::nullopt;
    return static_cast<std::size_t>(it - m_members.begin());
}

Result<Value> Record::required(std::string_view member) const {
    const std::optional<std::size_t> index = declared(member);
    if (!index) return m_value.error_at(fill(k_undeclared_field, {member, m_name}));
    if (m_slots[*index] == k_absent) return m_value.error_at(fill(k_missing_field, {member}));
    return m_value.at(m_slots[*index]);
}

std::optional<Value> Record::optional(std::string_view member) const {
    const std::optional<std::size_t> index = declared(member);
    if (!index || m_slots[*index] == k_absent) return std::nullopt;
    return m_value.at(m_slots[*index]);
}

// ---- scalars

namespace {

template <typename T>
Result<T> read_unsigned(Value value, std::string_view type) {
    if (value.kind() != Kind::number) return value.invalid_type(type);
    const std::string_view text = value.text();
    if (text.front() == '-' || is_float_text(text)) return value.invalid_type(type);
    T result = 0;
    for (const char c : text) {
        const auto digit = static_cast<T>(c - '0');
        if (result > (std::numeric_limits<T>::max() - digit) / 10) {
            return value.error_at(fill(k_invalid_value, {"integer `" + std::string(text) + "`", type}));
        }
        result = static_cast<T>(result * 10 + digit);
    }
    return result;
}

}  // namespace

Result<std::uint32_t> read_u32(Value value) { return read_unsigned<std::uint32_t>(value, "u32"); }

Result<std::uint64_t> read_u64(Value value) { return read_unsigned<std::uint64_t>(value, "u64"); }

Result<std::string> read_string(Value value) {
    KBO_TRY_ASSIGN(const std::string_view text, read_text(value));
    return std::string(text);
}

Result<std::string_view> read_text(Value value) {
    if (value.kind() != Kind::string) return value.invalid_type("a string");
    return value.text();
}

Result<bool> read_bool(Value value) {
    if (value.kind() != Kind::boolean) return value.invalid_type("a boolean");
    return value.boolean();
}

Result<Variant> read_variant(Value value, std::string_view name, std::span<const std::string_view> variants) {
    if (value.kind() != Kind::object) return value.invalid_type("enum " + std::string(name));
    std::size_t index = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto it = std::find(variants.begin(), variants.end(), value.key(i));
        if (it == variants.end()) {
            return error_at_position(value.key_position(i),
                                     fill(k_unknown_variant, {value.key(i), expected_names(variants)}));
        }
        index = static_cast<std::size_t>(it - variants.begin());
    }
    if (value.size() != 1) return value.error_at(fill(k_variant_length, {std::to_string(value.size()), name}));
    return Variant{index, value.at(0)};
}

// ---- writing

Result<std::string> write_pretty(const nlohmann::ordered_json& value) {
    try {
        return value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return Error::msg(k_invalid_utf8_output);
    }
}

}  // namespace kbo::json
