// Parses arbitrary bytes and maps them as a small record shaped like the state file
// (nested records, an optional nullable member, a two-variant choice). Whatever maps
// must survive a write in the indented layout and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"

namespace {

using namespace kbo;

struct Id {
    std::uint64_t version = 0;
    std::string sha256;
    bool operator==(const Id&) const = default;
};
struct Copy {
    Id id;
    std::string nonce;
    bool operator==(const Copy&) const = default;
};
struct Sample {
    std::uint32_t format = 0;
    std::optional<Copy> current;
    std::size_t source = 0;
    std::string where;
    std::vector<Id> ids;
    bool flag = false;
    bool operator==(const Sample&) const = default;
};

Result<Id> read_id(json::Value v) {
    static constexpr std::string_view k_fields[] = {"version", "sha256"};
    KBO_TRY_ASSIGN(const json::Record rec, json::Record::open(v, "Id", k_fields));
    Id id;
    KBO_TRY_ASSIGN(id.version, rec.read("version", json::read_u64));
    KBO_TRY_ASSIGN(id.sha256, rec.read("sha256", json::read_string));
    return id;
}

Result<Copy> read_copy(json::Value v) {
    static constexpr std::string_view k_fields[] = {"id", "nonce"};
    KBO_TRY_ASSIGN(const json::Record rec, json::Record::open(v, "Copy", k_fields));
    Copy copy;
    KBO_TRY_ASSIGN(copy.id, rec.read("id", read_id));
    KBO_TRY_ASSIGN(copy.nonce, rec.read("nonce", json::read_string));
    return copy;
}

Result<Sample> read_sample(json::Value v) {
    static constexpr std::string_view k_fields[] = {"format", "current", "source", "ids", "flag"};
    static constexpr std::string_view k_variants[] = {"local", "url"};
    KBO_TRY_ASSIGN(const json::Record rec, json::Record::open(v, "Sample", k_fields));
    Sample s;
    KBO_TRY_ASSIGN(s.format, rec.read("format", json::read_u32));
    KBO_TRY_ASSIGN(s.current, rec.read_optional("current", read_copy));
    KBO_TRY_ASSIGN(const json::Value source, rec.required("source"));
    KBO_TRY_ASSIGN(const json::Variant variant, json::read_variant(source, "Source", k_variants));
    s.source = variant.index;
    KBO_TRY_ASSIGN(s.where, json::read_string(variant.value));
    KBO_TRY_ASSIGN(s.ids, rec.read("ids", json::array_of(read_id)));
    KBO_TRY_ASSIGN(s.flag, rec.read("flag", json::read_bool));
    return s;
}

nlohmann::ordered_json id_json(const Id& id) { return {{"version", id.version}, {"sha256", id.sha256}}; }

nlohmann::ordered_json to_json(const Sample& s) {
    nlohmann::ordered_json out;
    out["format"] = s.format;
    out["current"] = s.current ? nlohmann::ordered_json{{"id", id_json(s.current->id)}, {"nonce", s.current->nonce}}
                               : nlohmann::ordered_json(nullptr);
    out["source"] = {{s.source == 0 ? "local" : "url", s.where}};
    out["ids"] = nlohmann::ordered_json::array();
    for (const Id& id : s.ids) out["ids"].push_back(id_json(id));
    out["flag"] = s.flag;
    return out;
}

// Touches every value, so positions and texts of any accepted input are exercised.
void walk(json::Value v, int depth) {
    (void)v.position();
    (void)v.text();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v.kind() == json::Kind::object) (void)v.key_position(i);
        walk(v.at(i), depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Result<json::Document> doc = json::parse(bytes);
    if (!doc.ok()) return 0;
    walk(doc->root(), 0);
    const Result<Sample> sample = read_sample(doc->root());
    if (!sample.ok()) return 0;
    const Result<std::string> written = json::write_pretty(to_json(*sample));
    if (!written.ok()) std::abort();
    const Result<Sample> again = json::read(*written, read_sample);
    if (!again.ok() || !(*again == *sample)) std::abort();
    return 0;
}
