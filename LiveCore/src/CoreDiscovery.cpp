/*
 * Reads the JSON discovery file into one of two separate records and turns every problem into an
 * empty result. Both readers first go through readObject, which caps the size, reads the whole
 * file and parses it without exceptions. Fields are then pulled with the records helpers inside a
 * try block, so a missing or mistyped field also ends as nothing. discoveryPath derives the file's
 * location from the store path.
 */
#include "CoreDiscovery.hpp"

#include <fstream>
#include <iterator>

#include "records/Json.hpp"

namespace tarsel {

namespace {

// A discovery file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxDiscoveryBytes = 1 << 20;

// A failed size query (a missing file, say) or a file over 1 << 20 = 1,048,576 bytes returns
// nothing before the file is opened. The parse is called with exceptions off, so bad JSON comes
// back as a discarded value; a valid array or scalar is refused too.
std::optional<nlohmann::json> readObject(const std::filesystem::path &file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxDiscoveryBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

}  // namespace

// Every field is required, so one missing or mistyped field makes the whole display endpoint fail.
void from_json(const nlohmann::json &j, DisplayEndpoint &out) {
    using namespace records;
    expectObject(j);
    out.protocol = required<std::int64_t>(j, "protocol");
    out.landscape = required<std::int64_t>(j, "landscape");
    out.coreId = required<std::string>(j, "coreId");
    out.caPin = required<std::string>(j, "caPin");
    out.port = required<std::int64_t>(j, "port");
    out.controlUrl = required<std::string>(j, "controlUrl");
    out.controlToken = required<std::string>(j, "controlToken");
}

std::filesystem::path discoveryPath(const std::string &storePath) {
    // This is string concatenation, not a path join: "/data/store.db" gives
    // "/data/store.db.core.json".
    return std::filesystem::path(storePath + ".core.json");
}

std::optional<DiscoveryRecord> readDiscoveryRecord(const std::filesystem::path &file) {
    auto value = readObject(file);
    if (!value) return std::nullopt;
    try {
        DiscoveryRecord record;
        record.pid = records::required<std::int32_t>(*value, "pid");
        record.url = records::required<std::string>(*value, "url");
        return record;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<DisplayEndpoint> readDisplayEndpoint(const std::filesystem::path &file) {
    auto value = readObject(file);
    if (!value) return std::nullopt;
    try {
        // An absent "display" gives nothing. A present but incomplete one throws from from_json,
        // and the catch below turns that into nothing.
        return records::optional<DisplayEndpoint>(*value, "display");
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

}  // namespace tarsel
