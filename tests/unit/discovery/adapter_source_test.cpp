// The second way to find monitors: I2C adapters of graphics drivers that no DRM connector links
// to, probed for an EDID at 0x50. Fixture trees hold real EDIDs; the buses are fakes that answer
// the EDID and record every transfer, so the tests can also see that nothing else is ever written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "discovery/discovery_status.h"
#include "discovery/drm_source.h"
#include "discovery/edid.h"
#include "discovery/i2c_adapters.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "unit/discovery/edid_fixtures.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;

// A bus with (maybe) a monitor on it: the EDID answers at 0x50 after an offset write; DDC/CI is
// not spoken. Every write is kept.
class EdidBus final : public I2CTransport {
public:
    explicit EdidBus(std::vector<std::uint8_t> edid) : edid_(std::move(edid)) {}
    int write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes, std::uint32_t length) override {
        writes.push_back({chip, dataAddress, std::vector<std::uint8_t>(bytes, bytes + length)});
        if (chip != kEdidAddress || edid_.empty()) return -1;
        offset_ = dataAddress;
        return 0;
    }
    int read(std::uint32_t chip, std::uint32_t, std::uint8_t* buffer, std::uint32_t length) override {
        if (chip != kEdidAddress || edid_.empty()) return -1;
        for (std::uint32_t i = 0; i < length; ++i) {
            const std::size_t at = (offset_ + i) % edid_.size();
            buffer[i] = edid_[at];
        }
        return 0;
    }
    struct Write {
        std::uint32_t chip, dataAddress;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Write> writes;

private:
    std::vector<std::uint8_t> edid_;
    std::uint32_t offset_ = 0;
};

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// /sys/class/drm, /sys/bus/i2c/devices and /dev under one folder, laid out by
// DrmMonitorSource::optionsUnder.
class Machine {
public:
    Machine() {
        fs::create_directories(root() / "sys" / "class" / "drm");
        fs::create_directories(root() / "sys" / "bus" / "i2c" / "devices");
        fs::create_directories(root() / "dev");
    }
    fs::path root() const { return dir_.path(); }

    void connector(const std::string& name, const std::string& edidFile, const std::string& bus) {
        const fs::path folder = root() / "sys" / "class" / "drm" / name;
        fs::create_directories(folder);
        writeText(folder / "status", "connected\n");
        const auto edid = test::readEdidFixture(edidFile);
        std::ofstream(folder / "edid", std::ios::binary)
            .write(reinterpret_cast<const char*>(edid.data()), static_cast<std::streamsize>(edid.size()));
        if (!bus.empty())
            fs::create_symlink(fs::path("../../../devices/pci0000:00/0000:00:02.0") / bus, folder / "ddc");
    }
    // An adapter; `edid` is what its bus answers at 0x50 (empty: nothing answers).
    void adapter(const std::string& bus, const std::string& name, std::vector<std::uint8_t> edid = {}) {
        const fs::path folder = root() / "sys" / "bus" / "i2c" / "devices" / bus;
        fs::create_directories(folder);
        writeText(folder / "name", name + "\n");
        writeText(root() / "dev" / bus, "");
        buses[(root() / "dev" / bus).string()] = std::make_shared<EdidBus>(std::move(edid));
    }

    DrmMonitorSource::Options options() {
        auto o = DrmMonitorSource::optionsUnder(root());
        o.open = [this](const std::string& path, DrmMonitorSource::OpenError* error) -> std::shared_ptr<I2CTransport> {
            opened.push_back(fs::path(path).filename().string());
            if (auto it = failures.find(path); it != failures.end()) {
                *error = it->second;
                return nullptr;
            }
            auto it = buses.find(path);
            return it == buses.end() ? nullptr : it->second;
        };
        o.notify = [](std::string_view) {};
        o.noticeGiven = std::make_shared<std::atomic<bool>>(false);
        return o;
    }

    std::vector<DisplayInfo> walk(DrmMonitorSource& source) {
        std::vector<DisplayInfo> out;
        for (const auto& d : discoverDisplays(source, sleeper)) out.push_back(d->info());
        return out;
    }

    std::map<std::string, std::shared_ptr<EdidBus>> buses;
    std::map<std::string, DrmMonitorSource::OpenError> failures;
    std::vector<std::string> opened;
    test::RecordingSleeper sleeper;

private:
    test::TempDir dir_;
};

// Adapter names as the kernel's drivers register them, each row saying where it comes from.
TEST(AdapterNames, EachRuleOfTheTable) {
    struct Row {
        const char* name;
        AdapterKind kind;
    };
    const Row rows[] = {
        {"NVIDIA i2c adapter 1 at 1:00.0", AdapterKind::display},  // nvidia.ko
        {"NVIDIA i2c adapter 7 at 2b:00.0", AdapterKind::display},
        {"nvkm-0000:01:00.0-bus-0005", AdapterKind::display},  // nouveau DDC
        {"nvkm-0000:01:00.0-aux-000a", AdapterKind::display},  // nouveau DP AUX
        {"i915 gmbus dpc", AdapterKind::display},
        {"i915 gmbus tc1", AdapterKind::display},
        {"DPDDC-B", AdapterKind::display},
        {"AUX B/DDI B/PHY B", AdapterKind::display},
        {"AUX USBC1/DDI TC1/PHY TC1", AdapterKind::display},
        {"DPMST", AdapterKind::display},
        {"AMDGPU DM i2c hw bus 0", AdapterKind::display},
        {"AMDGPU DM aux hw bus 2", AdapterKind::display},
        {"amdgpu_dm_i2c_hw_bus_0", AdapterKind::display},
        {"Radeon i2c bit bus 0x90", AdapterKind::display},
        {"radeon_aux_ch", AdapterKind::display},
        {"ast i2c bit bus", AdapterKind::display},
        {"DP aux 0", AdapterKind::display},
        {"SMBus I801 adapter at efa0", AdapterKind::other},
        {"SMBus PIIX4 adapter port 0 at 0b00", AdapterKind::other},
        {"SMBus nForce2 adapter at 4d00", AdapterKind::other},
        {"AMDGPU SMU 0", AdapterKind::other},  // starts like the display buses; refused first
        {"Synopsys DesignWare I2C adapter", AdapterKind::other},
        {"i2c-designware-pci", AdapterKind::other},
        {"ELAN0676:00", AdapterKind::other},
        {"AMD ISP4 I2C", AdapterKind::other},
        {"Intel PCH I2C", AdapterKind::other},
        {"", AdapterKind::other},
        {"some new controller", AdapterKind::other},   // unknown names are never written to
        {"nvidia i2c adapter 1", AdapterKind::other},  // names are matched exactly as written
    };
    for (const Row& row : rows) EXPECT_EQ(classifyAdapter(row.name), row.kind) << '"' << row.name << '"';

    // Every rule is reached by its own prefix: an earlier rule never shadows a later one.
    for (const AdapterNameRule& rule : adapterNameRules()) {
        EXPECT_EQ(classifyAdapter(std::string(rule.prefix) + "x"), rule.kind)
            << rule.prefix << " (" << rule.seenOn << ")";
    }
}

TEST(AdapterSource, UnlinkedDisplayAdaptersAnsweringAnEdidAreMonitors) {
    // The proprietary NVIDIA driver: connectors without ddc links, eight adapters, two monitors.
    Machine m;
    m.connector("card0-DP-1", "dell-u2415.bin", "");
    m.connector("card0-HDMI-A-1", "benq-gw2480.bin", "");
    for (int i = 0; i < 8; ++i) {
        std::vector<std::uint8_t> edid;
        if (i == 2) edid = test::readEdidFixture("dell-u2415.bin");
        if (i == 5) edid = test::readEdidFixture("benq-gw2480.bin");
        m.adapter("i2c-" + std::to_string(i), "NVIDIA i2c adapter " + std::to_string(i) + " at 1:00.0", edid);
    }
    // An SMBus with an EEPROM at 0x50 that would pass for an EDID: never touched.
    m.adapter("i2c-10", "SMBus I801 adapter at efa0", test::readEdidFixture("eizo-ev2450.bin"));
    m.adapter("i2c-9", "Synopsys DesignWare I2C adapter", test::readEdidFixture("hp-e243i.bin"));

    DrmMonitorSource source(m.options());
    const std::vector<DisplayInfo> expected = {
        {"10ac-a0b8-31304153", "DELL U2415", 0x10AC, 0xA0B8, 0x31304153},
        {"09d1-78e7-01010101", "BenQ GW2480", 0x09D1, 0x78E7, 0x01010101},
    };
    EXPECT_EQ(m.walk(source), expected);
    for (const std::string& bus : m.opened) EXPECT_TRUE(bus != "i2c-10" && bus != "i2c-9") << bus;
    EXPECT_EQ(m.opened.size(), 8u) << "every NVIDIA adapter probed once, the monitors' buses not reopened";

    // Only the one-byte EDID offset was ever written.
    for (const auto& [path, bus] : m.buses) {
        for (const auto& w : bus->writes) {
            EXPECT_EQ(w.chip, kEdidAddress) << path;
            EXPECT_EQ(w.dataAddress, 0u) << path;
            EXPECT_TRUE(w.bytes.empty()) << path;
        }
    }
    const DiscoveryFacts facts = source.lastFacts();
    EXPECT_EQ(facts.connectors, 2);
    EXPECT_EQ(facts.displayAdapters, 8);
}

TEST(AdapterSource, AMonitorSeenBothWaysIsListedOnce) {
    // i915 registers a GMBUS and an AUX adapter for each port; the connector links to one of
    // them and the other answers the same EDID. A monitor behind an MST dock has only its own.
    Machine m;
    m.connector("card0-DP-1", "dell-u2415.bin", "i2c-3");
    m.adapter("i2c-3", "AUX B/DDI B/PHY B", test::readEdidFixture("dell-u2415.bin"));
    m.adapter("i2c-4", "i915 gmbus dpb", test::readEdidFixture("dell-u2415.bin"));
    m.adapter("i2c-12", "DPMST", test::readEdidFixture("samsung-s24f350.bin"));
    m.adapter("i2c-13", "DPMST", test::readEdidFixture("samsung-s24f350.bin"));  // the hub shows it twice
    m.adapter("i2c-11", "DPMST", test::readEdidFixture("asus-vg248.bin"));

    DrmMonitorSource source(m.options());
    const auto found = m.walk(source);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].id, "10ac-a0b8-31304153");
    EXPECT_EQ(found[1].id, "06b3-24ab-01010101") << "adapters go by number: 11 before 12";
    EXPECT_EQ(found[2].id, "4c2d-0d20-5a5a5055");
    EXPECT_EQ(std::count(m.opened.begin(), m.opened.end(), "i2c-3"), 1) << "the linked bus is opened for DDC only";
}

TEST(AdapterSource, OnlyAValidEdidMakesAMonitor) {
    Machine m;
    auto badChecksum = test::readEdidFixture("eizo-ev2450.bin");
    badChecksum[127] ^= 0x01;
    auto badExtension = test::readEdidFixture("dell-u2415.bin");
    badExtension[255] ^= 0x01;  // the base block still counts
    m.adapter("i2c-1", "AMDGPU DM i2c hw bus 0", badChecksum);
    m.adapter("i2c-2", "AMDGPU DM i2c hw bus 1", std::vector<std::uint8_t>(128, 0xFF));
    m.adapter("i2c-3", "AMDGPU DM i2c hw bus 2");  // nothing answers
    m.adapter("i2c-4", "AMDGPU DM i2c hw bus 3", badExtension);
    DrmMonitorSource source(m.options());
    const auto found = m.walk(source);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "DELL U2415");
}

TEST(AdapterSource, NodesThatCannotBeOpenedAreCountedByCause) {
    Machine m;
    m.adapter("i2c-1", "NVIDIA i2c adapter 1 at 1:00.0");
    m.adapter("i2c-2", "NVIDIA i2c adapter 2 at 1:00.0");
    m.adapter("i2c-3", "NVIDIA i2c adapter 3 at 1:00.0");
    m.adapter("i2c-4", "SMBus I801 adapter at efa0");
    const std::string dev = (m.root() / "dev").string();
    m.failures[dev + "/i2c-1"] = {DrmMonitorSource::OpenError::Kind::denied, "no permission"};
    m.failures[dev + "/i2c-2"] = {DrmMonitorSource::OpenError::Kind::missing, "missing"};
    m.failures[dev + "/i2c-3"] = {DrmMonitorSource::OpenError::Kind::denied, "no permission"};
    DrmMonitorSource source(m.options());
    EXPECT_TRUE(m.walk(source).empty());
    DiscoveryFacts expected;
    expected.displayAdapters = 3;
    expected.deniedNodes = 2;
    expected.deniedExample = dev + "/i2c-1";
    expected.missingNodes = 1;
    expected.missingExample = dev + "/i2c-2";
    EXPECT_EQ(source.lastFacts(), expected);

    // The next walk starts its count again.
    m.failures.clear();
    EXPECT_TRUE(m.walk(source).empty());
    EXPECT_EQ(source.lastFacts().deniedNodes, 0);
}

TEST(DiscoveryStatus, TheReasonForWhatWasFound) {
    using Kind = DiscoveryStatus::Kind;
    DiscoveryFacts none;
    DiscoveryFacts connectors;
    connectors.connectors = 3;
    connectors.displayAdapters = 2;
    DiscoveryFacts denied = connectors;
    denied.deniedNodes = 2;
    denied.deniedExample = "/dev/i2c-3";
    denied.missingNodes = 1;
    denied.missingExample = "/dev/i2c-4";
    DiscoveryFacts missing = connectors;
    missing.missingNodes = 2;
    missing.missingExample = "/dev/i2c-4";
    const std::vector<MonitorOutcome> two = {{"DELL U2415", true}, {"EV2450", false}};
    const std::vector<MonitorOutcome> silent = {{"EV2450", false}};

    struct Row {
        const char* why;
        std::optional<DiscoveryFacts> facts;
        std::vector<MonitorOutcome> monitors;
        Kind kind;
        const char* inLine;
    };
    const Row rows[] = {
        {"monitors listed by name", connectors, two, Kind::found, "1 monitor: DELL U2415; answering no DDC/CI: EV2450"},
        {"monitors found although some buses are closed", denied, two, Kind::found, "3 buses could not be opened"},
        {"EDID but no DDC/CI", connectors, silent, Kind::ddcOff, "turn DDC/CI on in the monitor's own menu"},
        {"no permission",
         denied,
         {},
         Kind::noPermission,
         "no permission to open /dev/i2c-3: add the user to the i2c group"},
        {"no nodes", missing, {}, Kind::noDeviceNodes, "/dev/i2c-4 does not exist: load the i2c-dev module"},
        {"no connectors", none, {}, Kind::noConnectors, "no display connectors"},
        {"connectors but no monitor", connectors, {}, Kind::noneConnected, "no monitor answered"},
        {"simulated monitors", std::nullopt, {{"Sim", true}}, Kind::found, "1 monitor: Sim"},
        {"nothing simulated", std::nullopt, {}, Kind::noneConnected, "none found"},
    };
    for (const Row& row : rows) {
        const DiscoveryStatus status = explainDiscovery(row.facts, row.monitors);
        EXPECT_EQ(status.kind, row.kind) << row.why;
        const std::string line = logLine(status);
        EXPECT_NE(line.find(row.inLine), std::string::npos) << row.why << ": " << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << row.why;
    }
}

}  // namespace
}  // namespace kestrovane
