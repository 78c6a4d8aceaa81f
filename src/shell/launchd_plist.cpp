#include "shell/launchd_plist.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace ovrin::shell::launchd {

namespace {

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};

plist_t node(const std::variant<std::string, bool, Strings, Names>& value) {
    if (auto* text = std::get_if<std::string>(&value)) return plist_new_string(text->c_str());
    if (auto* flag = std::get_if<bool>(&value)) return plist_new_bool(*flag ? 1 : 0);
    if (auto* items = std::get_if<Strings>(&value)) {
        plist_t array = plist_new_array();
        for (const auto& item : *items) plist_array_append_item(array, plist_new_string(item.c_str()));
        return array;
    }
    plist_t dict = plist_new_dict();
    for (const auto& [name, text] : std::get<Names>(value))
        plist_dict_set_item(dict, name.c_str(), plist_new_string(text.c_str()));
    return dict;
}

}  // namespace

std::string property_list(const std::vector<Key>& keys) {
    std::unique_ptr<void, PlistFree> root(plist_new_dict());
    for (const auto& key : keys) plist_dict_set_item(root.get(), key.name.c_str(), node(key.value));
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(root.get(), &xml, &len);
    if (!xml) throw std::runtime_error("property list could not be written as XML");
    std::string out(xml, len);
    free(xml);  // libplist allocates with malloc (newer versions dropped plist_to_xml_free)
    return out;
}

}  // namespace ovrin::shell::launchd
