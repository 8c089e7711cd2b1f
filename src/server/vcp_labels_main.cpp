// Writes the program's VCP names and value labels as JSON, for the phone page (/vcp.json), so the
// page shows exactly the labels of src/capabilities/vcp.cpp.
#include <fstream>
#include <iostream>

#include "server/http_page.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vcp_labels OUT.json\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << kestrovane::HttpPage::vcpLabelsJson();
    return out.good() ? 0 : 1;
}
