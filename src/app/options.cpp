#include "app/options.h"

#include <charconv>

namespace kestrovane {

std::string usageText() {
    return "Usage: kestrovane [--headless] [--data-dir DIR] [--port N] [--simulate FILE] [--mqtt URL]\n"
           "                  [--ddc-pace=fixed]\n"
           "       kestrovane ctl COMMAND ...   (control the running helper; kestrovane ctl help)\n"
           "\n"
           "Turns a paired phone into a remote control for this computer's external monitors.\n"
           "\n"
           "  --headless        run without a window or tray icon; pairing requests are shown on the\n"
           "                    terminal and answered there (y/n)\n"
           "  --data-dir DIR    keep every file of the helper under DIR instead of the XDG folders\n"
           "  --port N          listen on TCP port N instead of 49770; 0 lets the system choose\n"
           "  --simulate FILE   use the simulated monitors described in FILE instead of real ones\n"
           "  --ddc-pace=fixed  talk to every monitor at the nominal DDC/CI pauses instead of the\n"
           "                    shorter ones learned per monitor\n"
           "  --mqtt URL        publish the monitors and the computer to a home-automation broker\n"
           "                    (mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; \"off\": not even a stored one);\n"
           "                    a login goes in the file mqtt-login in the settings folder, its password\n"
           "                    there or in the desktop keyring\n"
           "  --help            show this text\n"
           "  --version         show the version\n";
}

OptionsResult parseOptions(const std::vector<std::string>& args) {
    AppOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            (void)name;
            return args[++i];
        };
        if (a == "--headless") {
            o.headless = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--data-dir") {
            auto v = value("--data-dir");
            if (!v || v->empty()) return {std::nullopt, "--data-dir needs a folder"};
            o.dataDir = *v;
        } else if (a == "--simulate") {
            auto v = value("--simulate");
            if (!v || v->empty()) return {std::nullopt, "--simulate needs a file"};
            o.simulate = *v;
        } else if (a.rfind("--ddc-pace", 0) == 0) {
            // Only the fixed pace can be asked for: learning is the default.
            if (a != "--ddc-pace=fixed") return {std::nullopt, "--ddc-pace takes only the form --ddc-pace=fixed"};
            o.fixedDdcPace = true;
        } else if (a == "--mqtt") {
            auto v = value("--mqtt");
            if (!v || v->empty()) return {std::nullopt, "--mqtt needs a broker address (mqtt://HOST[:PORT]) or off"};
            o.mqtt = *v;
        } else if (a == "--port") {
            auto v = value("--port");
            if (!v) return {std::nullopt, "--port needs a number from 0 to 65535"};
            unsigned n = 0;
            const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
            if (ec != std::errc() || end != v->data() + v->size() || n > 65535) {
                return {std::nullopt, "--port needs a number from 0 to 65535, not \"" + *v + "\""};
            }
            o.port = static_cast<std::uint16_t>(n);
        } else {
            return {std::nullopt, "unknown option \"" + a + "\""};
        }
    }
    return {o, {}};
}

}  // namespace kestrovane
