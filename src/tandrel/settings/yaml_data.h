// YAML files of the agent (config.yaml, agent.yaml, the port file) as JSON values.
// Everything YAML goes through here, so the reading rules are the same for every
// file: the safe subset only (maps, lists, texts, numbers, booleans, null), YAML
// 1.1 booleans (yes/no/on/off as well as true/false), keys kept in file order.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}

namespace ovrin::tandrel::yaml {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Not valid YAML, a tag outside the safe subset, or a file that cannot be read.
// The message is the parser's, prefixed by the file path when there is one.
class YamlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Scalars {
    Resolved,   // plain scalars the YAML 1.1 way (below)
    AsWritten,  // plain scalars other than null stay the text written (a token 0123 stays "0123")
};

// A parsed node as JSON. Plain scalars are resolved the YAML 1.1 way (null,
// booleans, integers incl. 0x/0o/0b/leading-zero octal, floats, .inf/.nan);
// quoted scalars stay texts. Map keys become texts.
ojson to_json(const YAML::Node& node, Scalars scalars = Scalars::Resolved);

// The first document of `text`; an empty document gives null.
ojson parse(std::string_view text, Scalars scalars = Scalars::Resolved);

// parse() of a whole file; throws YamlError when it cannot be read.
ojson read_file(const fs::path& path, Scalars scalars = Scalars::Resolved);

enum class NonAscii {
    Keep,    // written as they are (UTF-8)
    Escape,  // written as \u escapes inside double quotes
};

// Block-style YAML of a JSON value, keys in their order. Texts that would read
// back as something else (yes, 123, null, "") are quoted, so dump→parse is lossless.
std::string dump(const ojson& value, NonAscii non_ascii = NonAscii::Keep);

}  // namespace ovrin::tandrel::yaml
