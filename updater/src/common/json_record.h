#pragma once
// The strict JSON record reader every record of the system goes through, and the
// indented writer of state.json.
//
// Reading has two stages. parse() turns bytes into a Document: exactly one JSON value,
// surrounded only by space, tab, LF and CR, no byte-order mark, nesting at most
// k_max_depth deep. The Document keeps every object member in document order (repeated
// names included), every number as the exact text written, and the position of every
// value. The mapping stage then reads a record from a Value with Record and the read_*
// functions. Every error of either stage renders as "{problem} at line {line} column
// {column}" (both counted from 1, columns in bytes).
//
// Mapping a record is a few lines; nested records are readers of their own:
//
//   Result<ReleaseId> read_release_id(json::Value v) {
//       static constexpr std::string_view k_fields[] = {"version", "sha256"};
//       KBO_TRY_ASSIGN(const json::Record rec, json::Record::open(v, "ReleaseId", k_fields));
//       ReleaseId id;
//       KBO_TRY_ASSIGN(id.version, rec.read("version", json::read_u64));
//       KBO_TRY_ASSIGN(id.sha256, rec.read("sha256", json::read_string));
//       return id;
//   }
//   // an optional, nullable member:  KBO_TRY_ASSIGN(s.active, rec.read_optional("active", read_installed));
//   // a list of records:             KBO_TRY_ASSIGN(m.files, rec.read("files", json::array_of(read_entry)));
//   // the whole file:                json::read(bytes, read_state)
//
// A Record accepts the object form (members in any order) and the array form (member
// values in declared order, exact count). Record::open refuses unknown and repeated
// members at once, in document order; a missing member, a wrong type or an
// out-of-range number is found when the mapping reads that member, so a mapping that
// reads its members in declared order reports the first of them in declared order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace kbo::json {

// Deepest nesting of arrays and objects parse() accepts; the records nest four deep.
inline constexpr std::size_t k_max_depth = 128;
// Largest input parse() accepts. Callers bound their reads far below it (65,536 bytes
// for settings and state, 4 MiB for a manifest); it keeps every offset in 32 bits.
inline constexpr std::size_t k_max_input_bytes = 64u * 1024 * 1024;

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
    bool operator==(const Position&) const = default;
};

class Document;
struct StreamedArray;

namespace detail {
struct Tree;
Result<Document> parse_document(std::string_view bytes, const StreamedArray* streamed);
}  // namespace detail

// A handle to one value of a Document; cheap to copy, valid while the Document lives
// (moving the Document keeps it valid).
class Value {
public:
    Kind kind() const;
    bool is_null() const { return kind() == Kind::null; }
    // A string's decoded UTF-8 text, or a number's exact text as written ("1.0", "-0",
    // "18446744073709551616"); empty for every other kind.
    std::string_view text() const;
    // A boolean's value; false for every other kind.
    bool boolean() const;
    // Number of elements of an array or members of an object (repeated names counted
    // each time); 0 for scalars.
    std::size_t size() const;
    // The i-th element of an array or the i-th member value of an object, in document
    // order; i must be below size().
    Value at(std::size_t i) const;
    // The i-th member name of an object; i must be below size().
    std::string_view key(std::size_t i) const;

    // Line and column of the value's first byte.
    Position position() const;
    // Offset of the value's first byte in the parsed input (a string's opening quote).
    std::size_t offset() const;
    // Line and column of the i-th member name's opening quote.
    Position key_position(std::size_t i) const;
    // "{problem} at line {line} column {column}" at this value.
    Error error_at(std::string_view problem) const;
    // "invalid type: {found}, expected {expected}" at this value, the found part in the
    // forms `null`, "boolean `true`", "integer `-1`", "floating point `1.0`",
    // "string \"x\"", `sequence`, `map`.
    Error invalid_type(std::string_view expected) const;

private:
    friend struct detail::Tree;
    Value(const detail::Tree* tree, std::uint32_t index) : m_tree(tree), m_index(index) {}
    const detail::Tree* m_tree;
    std::uint32_t m_index;
};

// The parsed form of one input.
class Document {
public:
    Value root() const;

private:
    friend Result<Document> detail::parse_document(std::string_view bytes, const StreamedArray* streamed);
    explicit Document(std::shared_ptr<const detail::Tree> tree) : m_tree(std::move(tree)) {}
    std::shared_ptr<const detail::Tree> m_tree;
};

// Parses `bytes` strictly (see the top of this file). Fails with a syntax problem
// ("EOF while parsing a value", "expected value", "key must be a string",
// "trailing characters", "recursion limit exceeded", ...) and its position; a leading
// byte-order mark fails with "expected value at line 1 column 1".
Result<Document> parse(std::string_view bytes);

// The elements of one array of the root, handed over one at a time while parsing
// instead of kept: the array that is the root's member `member` (object form) or its
// element `index` (array form). Each element goes to `take` as soon as it is complete
// and is dropped from the Document afterwards, so a long list of records costs the
// memory of one record; the array stays in the Document with no elements. `take` sees
// positions and texts exactly as a kept element would give them.
class ElementSink {
public:
    virtual ~ElementSink() = default;
    virtual void take(Value element) = 0;
};
struct StreamedArray {
    std::string_view member;
    std::size_t index = 0;
    ElementSink* sink = nullptr;
};

// parse(bytes) with the elements of `streamed` handed to its sink as they complete. A
// syntax error still fails the whole parse, wherever it lies, so a sink's findings
// count only when this succeeds.
Result<Document> parse(std::string_view bytes, const StreamedArray& streamed);

// A record opened for mapping: its member names in declared order and, for each,
// where its value is.
class Record {
public:
    // Opens `value` as the record `name` ("Settings") with the member names `members`
    // in declared order; `members` must outlive the Record (a static array). Fails with
    // "invalid type: {found}, expected struct {name}" when the value is neither object
    // nor array; for an object with "unknown field `{x}`, expected {names}" or
    // "duplicate field `{x}`" at the first offending name; for an array with
    // "invalid length {n}, expected struct {name} with {k} elements".
    static Result<Record> open(Value value, std::string_view name, std::span<const std::string_view> members);

    // The value of a declared member; "missing field `{member}`" at the record when absent.
    Result<Value> required(std::string_view member) const;
    // The value of a declared member, none when absent. A present `null` is returned as
    // a null Value.
    std::optional<Value> optional(std::string_view member) const;

    // `reader(required(member))`: a member that must be present, mapped by `reader`
    // (any callable Value -> Result<T>, e.g. read_u64 or a record's own reader).
    template <typename Reader>
    auto read(std::string_view member, Reader&& reader) const -> std::invoke_result_t<Reader&, Value>;
    // A member that may be absent or `null` (both give none); any other value is mapped
    // by `reader`.
    template <typename Reader>
    auto read_optional(std::string_view member, Reader&& reader) const;

    // The record as given (for an error about the whole record).
    Value value() const { return m_value; }

private:
    Record(Value value, std::string_view name, std::span<const std::string_view> members,
           std::vector<std::uint32_t> slots);
    std::optional<std::size_t> declared(std::string_view member) const;

    Value m_value;
    std::string_view m_name;
    std::span<const std::string_view> m_members;
    std::vector<std::uint32_t> m_slots;  // per declared member: index into m_value, or k_absent
};

// A plain JSON integer (no sign, fraction or exponent) within the type's range.
// A string, null, boolean, array or object, a negative integer or one with fraction or
// exponent is "invalid type: ..., expected u32"; an integer above the range is
// "invalid value: integer `{text}`, expected u32" (likewise u64).
Result<std::uint32_t> read_u32(Value value);
Result<std::uint64_t> read_u64(Value value);
// A JSON string's text; anything else is "invalid type: ..., expected a string".
Result<std::string> read_string(Value value);
// read_string without a copy: a view into the Document, valid while it lives.
Result<std::string_view> read_text(Value value);
// `true` or `false`; anything else is "invalid type: ..., expected a boolean".
Result<bool> read_bool(Value value);

// An externally tagged choice such as Feed: an object with exactly one member whose
// name is one of `variants`.
struct Variant {
    std::size_t index;  // into the variants given
    Value value;        // the member's value, for the caller to map (e.g. read_string)
};
// Fails with "invalid type: {found}, expected enum {name}" for anything but an object
// (a bare string too), "unknown variant `{x}`, expected `local` or `url`" for another
// member name, and "invalid length {n}, expected enum {name} with one member" for an
// object with no member or several (both variants, or one twice).
Result<Variant> read_variant(Value value, std::string_view name, std::span<const std::string_view> variants);

namespace detail {
template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
    using type = T;
};
template <typename Reader>
using ReadType = typename ResultValue<std::invoke_result_t<Reader&, Value>>::type;
}  // namespace detail

// A JSON array whose every element is mapped by `reader`, e.g. array_of(read_entry) for
// a manifest's files; anything else is "invalid type: ..., expected a sequence".
template <typename Reader>
auto read_array(Value value, Reader&& reader) -> Result<std::vector<detail::ReadType<Reader>>> {
    using T = detail::ReadType<Reader>;
    if (value.kind() != Kind::array) return value.invalid_type("a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        KBO_TRY_ASSIGN(T item, reader(value.at(i)));
        out.push_back(std::move(item));
    }
    return out;
}
// read_array as a reader of its own, for Record::read.
template <typename Reader>
auto array_of(Reader reader) {
    return [reader](Value value) { return read_array(value, reader); };
}

// parse(bytes), then `reader(root)`: reads a whole file as one record.
template <typename Reader>
auto read(std::string_view bytes, Reader&& reader) -> std::invoke_result_t<Reader&, Value> {
    KBO_TRY_ASSIGN(const Document doc, parse(bytes));
    return reader(doc.root());
}

// `value` in the indented layout of state.json: two spaces per level, "key": value,
// members in insertion order, standard escapes, UTF-8 written as is, no final newline.
// Fails only on a string that is not valid UTF-8.
Result<std::string> write_pretty(const nlohmann::ordered_json& value);

template <typename Reader>
auto Record::read(std::string_view member, Reader&& reader) const -> std::invoke_result_t<Reader&, Value> {
    KBO_TRY_ASSIGN(const Value value, required(member));
    return reader(value);
}

template <typename Reader>
auto Record::read_optional(std::string_view member, Reader&& reader) const {
    using T = detail::ReadType<Reader>;
    using Out = Result<std::optional<T>>;
    const std::optional<Value> value = optional(member);
    if (!value || value->is_null()) return Out(std::optional<T>());
    auto mapped = reader(*value);
    if (!mapped.ok()) return Out(std::move(mapped).error());
    return Out(std::optional<T>(std::move(mapped).value()));
}

}  // namespace kbo::json
