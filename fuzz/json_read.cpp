// JSON from outside is read by our own grammar: whatever bytes arrive, it must
// take exactly the texts the library's reader takes and give the same values.
// A record read is also written as clients.json is, and one member changed in
// that text must give what a whole rewrite gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_read.h"
#include "tandrel/wireguard/registry_text.h"

namespace wg = ovrin::tandrel::wireguard;
using ojson = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Deeper texts are refused before any reading (the library's reader would
    // recurse once per level).
    if (ovrin::base::json_detail::shape_refusal(text, {}, {})) return 0;
    auto ours = ovrin::base::try_parse_json(text);
    auto theirs = ojson::parse(text, nullptr, false);
    if (ours.has_value() == theirs.is_discarded()) std::abort();
    if (!ours) return 0;
    if (!ovrin::base::json_detail::identical(*ours, theirs)) std::abort();
    if (!ours->is_object()) return 0;

    // Every text read is UTF-8, so it can be written back.
    std::string written = ours->dump(2, ' ', true);
    // The first member replaced by the last one's value, the last removed, and one added.
    std::string first = ours->empty() ? "new" : ours->begin().key();
    std::string last = ours->empty() ? "new" : (--ours->end()).key();
    ojson value = ours->empty() ? ojson(1) : (--ours->end()).value();
    ojson set = *ours, removed = *ours, added = *ours;
    set[first] = value;
    removed.erase(last);
    added[first + "+"] = value;
    if (wg::registry_text_with(written, first, value) != set.dump(2, ' ', true)) std::abort();
    if (wg::registry_text_without(written, last) != removed.dump(2, ' ', true)) std::abort();
    if (wg::registry_text_with(written, first + "+", value) != added.dump(2, ' ', true)) std::abort();
    return 0;
}
