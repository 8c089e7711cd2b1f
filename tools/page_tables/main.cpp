// Writes the phone page's tables of the helper's texts as an ES module (web/src/helper_texts.js):
// every text a phone can be told with its English (protocol/error_texts.h), and the labels of the
// listed VCP values in both languages (capabilities/vcp.cpp). The page keeps no copy of its own, so
// what it shows beside a helper's message or in a list is exactly what the helper's tables say.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "capabilities/vcp.h"
#include "protocol/error_texts.h"

namespace {

using nlohmann::ordered_json;

std::string module() {
    ordered_json texts = ordered_json::object();
    for (const auto& e : kestrovane::ErrorText::kAll) texts[e.japanese] = e.english;

    ordered_json labels = ordered_json::object();
    for (const auto& table : kestrovane::VCP::labelTables()) {
        ordered_json named = ordered_json::object();
        for (const auto& l : table.named) named[std::to_string(l.value)] = {{"ja", l.japanese}, {"en", l.english}};
        labels[std::to_string(table.code)] = {
            {"lowByteOnly", table.lowByteOnly},
            {"named", named},
            {"fallback", {{"ja", table.japaneseFallback}, {"en", table.englishFallback}}}};
    }
    return "// Written by tools/page_tables from the helper's own tables at build time; do not edit.\n"
           "\n"
           "// Every text a phone can be told, Japanese as it comes, with its English.\n"
           "export const HELPER_TEXTS = " +
           texts.dump(2, ' ', false) +
           ";\n"
           "\n"
           "// Labels of the listed values of input (96), colour preset (20) and picture mode (220); any\n"
           "// other value is the fallback followed by the value in upper-case hexadecimal, two digits at\n"
           "// least (of its low byte alone when lowByteOnly).\n"
           "export const VALUE_LABELS = " +
           labels.dump(2, ' ', false) + ";\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: page_tables OUT.js\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << module();
    return out.good() ? 0 : 1;
}
