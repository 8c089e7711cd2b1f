#include "discovery/drm_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_monitor_source.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "unit/discovery/edid_fixtures.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// A /sys/class/drm and a /dev under one temporary folder, built the way the kernel lays them out:
// connector folders with `status`, `edid` and a relative `ddc` link to their I2C adapter.
class DrmTree {
public:
    DrmTree() {
        fs::create_directories(sys());
        fs::create_directories(dev());
        fs::create_directories(sys() / "card0");
        writeText(sys() / "version", "drm 1.1.0 20060810\n");
    }

    fs::path sys() const { return dir_ / "sys" / "class" / "drm"; }
    fs::path i2c() const { return dir_ / "sys" / "bus" / "i2c" / "devices"; }
    fs::path dev() const { return dir_ / "dev"; }

    // An I2C adapter as /sys/bus/i2c/devices/i2c-N with its name, and its node in /dev.
    void addAdapter(const std::string& bus, const std::string& name, bool deviceNode = true) {
        fs::create_directories(i2c() / bus);
        writeText(i2c() / bus / "name", name + "\n");
        if (deviceNode) writeText(dev() / bus, "");
    }

    struct Connector {
        std::string name;
        std::string status = "connected";
        std::optional<std::string> edidFile = {};  // fixture name; absent: no edid file at all
        bool emptyEdid = false;                    // an edid file with nothing in it (no monitor data)
        std::optional<std::string> ddc = {};       // link target's last component, e.g. "i2c-3"
        bool deviceNode = true;                    // whether /dev/<ddc> exists
    };

    void add(const Connector& c) {
        const fs::path folder = sys() / c.name;
        fs::create_directories(folder);
        writeText(folder / "status", c.status + "\n");
        if (c.edidFile) writeFile(folder / "edid", test::readEdidFixture(*c.edidFile));
        if (c.emptyEdid) writeFile(folder / "edid", {});
        if (c.ddc) {
            fs::create_symlink(fs::path("../../../devices/pci0000:00/0000:00:02.0") / *c.ddc, folder / "ddc");
            if (c.deviceNode && c.ddc->starts_with("i2c-")) writeText(dev() / *c.ddc, "");
        }
    }

    DrmMonitorSource::Options options() const {
        DrmMonitorSource::Options o;
        o.sysRoot = sys();
        o.i2cRoot = i2c();
        o.devRoot = dev();
        o.notify = [lines = lines_](std::string_view line) { lines->emplace_back(line); };
        o.noticeGiven = std::make_shared<std::atomic<bool>>(false);
        return o;
    }

    const std::vector<std::string>& notices() const { return *lines_; }

private:
    test::TempDir dir_;
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

std::vector<DisplayInfo> infos(const std::vector<std::shared_ptr<DDCDisplay>>& displays) {
    std::vector<DisplayInfo> out;
    for (const auto& d : displays) out.push_back(d->info());
    return out;
}

TEST(DrmMonitorSource, WalksConnectedConnectorsWithABusInSortedOrder) {
    DrmTree tree;
    // Added out of order on purpose: the walk must not depend on directory order.
    tree.add({.name = "card1-DP-2", .edidFile = "asus-vg248.bin", .ddc = "i2c-8"});
    tree.add({.name = "card0-HDMI-A-1", .status = "disconnected", .edidFile = "benq-gw2480.bin", .ddc = "i2c-4"});
    tree.add({.name = "card0-DP-1", .edidFile = "dell-u2415.bin", .ddc = "i2c-3"});
    tree.add({.name = "card0-DP-2", .edidFile = "samsung-s24f350.bin"});  // no ddc link
    tree.add({.name = "card0-DP-3", .emptyEdid = true, .ddc = "i2c-5"});
    tree.add({.name = "card0-DP-4", .edidFile = "hp-e243i.bin", .ddc = "card0-DP-4-aux"});  // not an I2C adapter
    tree.add({.name = "card0-DVI-D-1", .ddc = "i2c-6"});                                    // no edid file at all
    tree.add({.name = "card0-eDP-1", .edidFile = "lenovo-t24i-10.bin", .ddc = "i2c-0"});    // built-in panel
    tree.add({.name = "card1-DP-1", .edidFile = "asus-vg248.bin", .ddc = "i2c-7"});

    DrmMonitorSource source(tree.options());
    test::RecordingSleeper sleeper;
    const auto displays = discoverDisplays(source, sleeper);

    const std::vector<DisplayInfo> expected = {
        {"10ac-a0b8-31304153", "DELL U2415", 0x10AC, 0xA0B8, 0x31304153},
        {"0000-0000-00000000", "Display", 0, 0, 0},
        {"0000-0000-00000000-2", "Display", 0, 0, 0},
        {"06b3-24ab-01010101", "VG248", 0x06B3, 0x24AB, 0x01010101},
        {"06b3-24ab-01010101-4", "VG248", 0x06B3, 0x24AB, 0x01010101},
    };
    EXPECT_EQ(infos(displays), expected);
    EXPECT_TRUE(tree.notices().empty());
}

TEST(DrmMonitorSource, MonitorsCarryTheirEdidIdentityAndTheirOwnBus) {
    DrmTree tree;
    tree.add({.name = "card0-DP-1", .edidFile = "dell-u2415.bin", .ddc = "i2c-3"});
    tree.add({.name = "card0-eDP-1", .edidFile = "lenovo-t24i-10.bin", .ddc = "i2c-0"});  // built-in panel
    tree.add({.name = "card0-DP-2", .emptyEdid = true, .ddc = "i2c-4"});
    std::vector<std::string> opened;
    auto options = tree.options();
    options.open = [&opened](const std::string& path, DrmMonitorSource::OpenError*) -> std::shared_ptr<I2CTransport> {
        opened.push_back(path);
        return std::make_shared<test::TaggedTransport>(path);
    };
    DrmMonitorSource source(options);

    const auto monitors = source.monitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].identity, (MonitorIdentity{"DELL U2415", 0x10AC, 0xA0B8, 0x31304153}));
    // Without an EDID a monitor is still described, as an unnamed one: it must never be taken
    // for a monitor without identity, whose id depends on its position.
    EXPECT_EQ(monitors[1].identity, MonitorIdentity{});
    const auto tag = [](const ReachableMonitor& m) { return dynamic_cast<test::TaggedTransport&>(*m.transport).tag; };
    EXPECT_EQ(tag(monitors[0]), (tree.dev() / "i2c-3").string());
    EXPECT_EQ(tag(monitors[1]), (tree.dev() / "i2c-4").string());
    EXPECT_EQ(opened, (std::vector<std::string>{tag(monitors[0]), tag(monitors[1])}))
        << "the built-in panel's bus is never opened";
    ASSERT_TRUE(source.facts());
    EXPECT_EQ(source.facts()->connectors, 3);
}

// Every real EDID, on a connector of its own, gives the id and name the manifest says.
TEST(DrmMonitorSource, RealEdidsGiveTheirManifestIds) {
    DrmTree tree;
    const auto rows = test::edidManifest();
    ASSERT_FALSE(rows.empty());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        tree.add({.name = "card0-DP-" + std::to_string(i + 1),
                  .edidFile = rows[i].file,
                  .ddc = "i2c-" + std::to_string(i + 1)});
    }
    DrmMonitorSource source(tree.options());
    test::RecordingSleeper sleeper;
    const auto displays = discoverDisplays(source, sleeper);
    ASSERT_EQ(displays.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(displays[i]->info().id, rows[i].id) << rows[i].file;
        EXPECT_EQ(displays[i]->info().name, rows[i].name) << rows[i].file;
    }
}

TEST(DrmMonitorSource, MissingDeviceNodeIsReportedOnceAndTheOthersStay) {
    DrmTree tree;
    tree.add({.name = "card0-DP-1", .edidFile = "dell-u2415.bin", .ddc = "i2c-3", .deviceNode = false});
    tree.add({.name = "card0-DP-2", .edidFile = "samsung-s24f350.bin", .ddc = "i2c-4"});
    tree.add({.name = "card0-DP-3", .edidFile = "benq-gw2480.bin", .ddc = "i2c-5", .deviceNode = false});
    tree.add({.name = "card0-DP-4", .emptyEdid = true, .ddc = "i2c-6"});
    DrmMonitorSource source(tree.options());
    test::RecordingSleeper sleeper;

    for (int refresh = 0; refresh < 3; ++refresh) {
        const auto displays = discoverDisplays(source, sleeper);
        ASSERT_EQ(displays.size(), 2u);
        EXPECT_EQ(displays[0]->info().id, "4c2d-0d20-5a5a5055");
        // The monitor whose bus cannot be opened must not lend its identity to the next one, even
        // when that one has no EDID of its own.
        EXPECT_EQ(displays[1]->info(), (DisplayInfo{"0000-0000-00000000", "Display", 0, 0, 0}));
    }
    ASSERT_EQ(tree.notices().size(), 1u);
    const std::string& line = tree.notices()[0];
    EXPECT_NE(line.find((tree.dev() / "i2c-3").string()), std::string::npos) << line;
    EXPECT_NE(line.find("i2c-dev"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(DrmMonitorSource, PermissionProblemIsSaidOncePerRunAcrossSources) {
    DrmTree tree;
    tree.add({.name = "card0-DP-1", .edidFile = "dell-u2415.bin", .ddc = "i2c-3"});
    tree.add({.name = "card0-DP-2", .edidFile = "samsung-s24f350.bin", .ddc = "i2c-4"});
    std::vector<std::string> tried;
    auto options = tree.options();
    // Running as root here, file modes do not stop an open; stand in for a user without access.
    options.open = [&tried](const std::string& path,
                            DrmMonitorSource::OpenError* error) -> std::shared_ptr<I2CTransport> {
        tried.push_back(path);
        if (path.ends_with("i2c-4")) return std::make_shared<test::TaggedTransport>(path);
        *error = {DrmMonitorSource::OpenError::Kind::denied,
                  "no permission to open " + path + ": add the user to the i2c group"};
        return nullptr;
    };
    test::RecordingSleeper sleeper;

    // A new source for every refresh, as a caller may make them, still shares the one notice.
    for (int refresh = 0; refresh < 2; ++refresh) {
        DrmMonitorSource source(options);
        const auto displays = discoverDisplays(source, sleeper);
        ASSERT_EQ(displays.size(), 1u);
        EXPECT_EQ(displays[0]->info().name, "S24F350");
    }
    EXPECT_EQ(tried.size(), 4u);
    ASSERT_EQ(tree.notices().size(), 1u);
    EXPECT_NE(tree.notices()[0].find("no permission to open " + (tree.dev() / "i2c-3").string()), std::string::npos);
}

TEST(DrmMonitorSource, NoSysfsMeansNoMonitors) {
    DrmMonitorSource::Options options;
    options.sysRoot = "/nonexistent/sys/class/drm";
    options.i2cRoot = "/nonexistent/sys/bus/i2c/devices";
    DrmMonitorSource source(options);
    EXPECT_TRUE(source.monitors().empty());
    EXPECT_EQ(source.lastFacts(), DiscoveryFacts{});
    test::RecordingSleeper sleeper;
    EXPECT_TRUE(discoverDisplays(source, sleeper).empty());
}

TEST(DrmMonitorSource, StatusMustReadExactlyConnected) {
    DrmTree tree;
    tree.add({.name = "card0-DP-1", .status = "unknown", .edidFile = "dell-u2415.bin", .ddc = "i2c-3"});
    tree.add({.name = "card0-DP-2", .status = "connected-ish", .edidFile = "dell-u2415.bin", .ddc = "i2c-4"});
    tree.add({.name = "card0-DP-3", .edidFile = "eizo-ev2450.bin", .ddc = "i2c-5"});
    fs::remove(tree.sys() / "card0-DP-3" / "status");
    DrmMonitorSource source(tree.options());
    EXPECT_TRUE(source.monitors().empty());
}

}  // namespace
}  // namespace kestrovane
