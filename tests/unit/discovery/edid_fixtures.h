/*
 * Loads EDID fixture files and their manifest of expected values from the KV_EDID_FIXTURES folder
 * for the discovery tests. Neither loader reports a file it cannot open; the result is just empty,
 * so a test has to check sizes itself.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovane::test {

// One row of tests/fixtures/edid/manifest.tsv.
struct EdidManifestRow {
    std::string file;
    std::int64_t vendor = 0;
    std::int64_t product = 0;
    // Held in 64 bits so that a serial such as 0xF0DEBC9A stays positive.
    std::int64_t serial = 0;
    std::string name;
    std::string serialText;
    std::size_t size = 0;
    std::string id;
};

inline std::vector<std::uint8_t> readEdidFixture(const std::string& file) {
    std::ifstream in(std::string(KV_EDID_FIXTURES) + "/" + file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<EdidManifestRow> edidManifest() {
    std::ifstream in(std::string(KV_EDID_FIXTURES) + "/manifest.tsv");
    std::vector<EdidManifestRow> rows;
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::stringstream fields(line);
        for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
        // Ten columns are enough because the notes are not used, and getline yields no column for
        // an empty field after the last tab. Shorter lines, blank ones included, are skipped.
        if (cols.size() < 10) continue;
        // file source pnp vendor_hex product_hex serial_hex name serial_string bytes id notes
        rows.push_back({cols[0], std::stoll(cols[3], nullptr, 16), std::stoll(cols[4], nullptr, 16),
                        std::stoll(cols[5], nullptr, 16), cols[6], cols[7], std::stoul(cols[8]), cols[9]});
    }
    return rows;
}

}  // namespace kestrovane::test
