#pragma once

// A private dbus-daemon for tests that talk to fake D-Bus services written in Python.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unit/host/child_process.h"

namespace kestrovane::test {

// Whether this machine can run the Python fakes: dbus-daemon, and python3 with dbus and GLib.
inline bool havePythonDbus() {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon") || !std::filesystem::exists("/usr/bin/python3")) return false;
    ChildProcess probe({"/usr/bin/python3", "-c", "import dbus, dbus.mainloop.glib, gi.repository.GLib; print('ok')"});
    const bool ok = probe.readLine() == std::string("ok");
    probe.stop();
    return ok;
}

struct PrivateBus {
    std::unique_ptr<ChildProcess> process;
    std::string address;
};

// Starts a bus that listens in `dir` and lets anyone own any name; nothing when it does not start.
inline std::optional<PrivateBus> startPrivateBus(const std::filesystem::path& dir) {
    const std::filesystem::path config = dir / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    PrivateBus bus;
    bus.process = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--nofork", "--nosyslog", "--config-file=" + config.string(), "--print-address=1"});
    const auto address = bus.process->readLine();
    if (!address) return std::nullopt;
    bus.address = *address;
    return bus;
}

}  // namespace kestrovane::test
