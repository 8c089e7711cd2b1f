#include "ddc/mac/mac_av.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ddc/ddc_display.h"
#include "support/fakes.h"

namespace kestrovane::test {
namespace {

using ::testing::ElementsAre;

class RecordingLoader final : public AV::Loader {
public:
    explicit RecordingLoader(void* library) : library_(library) {}
    void* open(const char* path, int mode) override {
        calls.push_back(std::string("open ") + path + " " + std::to_string(mode));
        return library_;
    }
    void* symbol(void* h, const char* name) override {
        calls.push_back(std::string("symbol ") + (h == library_ ? "lib " : "other ") + name);
        return symbolValue;
    }
    std::vector<std::string> calls;
    void* symbolValue = nullptr;

private:
    void* library_;
};

TEST(AVResolve, NoSymbolLookupWhenTheLibraryIsMissing) {
    ASSERT_EQ(RTLD_NOW, 2);
    RecordingLoader loader(nullptr);
    auto points = AV::resolve(loader);
    EXPECT_THAT(loader.calls, ElementsAre("open /System/Library/Frameworks/IOKit.framework/IOKit 2"));
    EXPECT_EQ(points.handle, nullptr);
    EXPECT_EQ(points.create, nullptr);
    EXPECT_EQ(points.read, nullptr);
    EXPECT_EQ(points.write, nullptr);
}

TEST(AVResolve, LooksUpTheThreeEntryPointsInTheOpenedLibrary) {
    int library = 0;
    RecordingLoader loader(&library);
    auto points = AV::resolve(loader);
    EXPECT_THAT(loader.calls, ElementsAre("open /System/Library/Frameworks/IOKit.framework/IOKit 2",
                                          "symbol lib IOAVServiceCreateWithService", "symbol lib IOAVServiceReadI2C",
                                          "symbol lib IOAVServiceWriteI2C"));
    EXPECT_EQ(points.handle, &library);
    EXPECT_EQ(points.read, nullptr);  // the loader found no symbol
}

// This machine has no IOKit: the process-wide values are all null, and everything built on them
// takes its failure path.
TEST(AVOnLinux, EntryPointsAreAbsent) {
    EXPECT_EQ(AV::handle(), nullptr);
    EXPECT_EQ(AV::create(), nullptr);
    EXPECT_EQ(AV::read(), nullptr);
    EXPECT_EQ(AV::write(), nullptr);
}

TEST(AVOnLinux, TransfersFailWithoutTouchingTheBuffer) {
    int fakeService = 0;
    MacAVTransport transport(&fakeService);
    const std::uint8_t message[] = {0x82, 0x01, 0x10, 0xAC};
    EXPECT_NE(transport.write(0x37, 0x51, message, 4), 0);
    std::uint8_t buffer[12] = {};
    EXPECT_NE(transport.read(0x37, 0x51, buffer, 12), 0);
    for (auto b : buffer) EXPECT_EQ(b, 0);
}

TEST(AVOnLinux, DisplayRunsItsFullAttemptsAndPauses) {
    RecordingSleeper sleeper;
    int fakeService = 0;
    DDCDisplay display{DisplayInfo{}, std::make_shared<MacAVTransport>(&fakeService), sleeper};

    EXPECT_EQ(display.get(0x10).error, VCPError::noReply);
    EXPECT_THAT(sleeper.pauses(), ElementsAre(50000, 50000, 50000, 50000));
    sleeper.clear();

    EXPECT_EQ(display.set(0x10, 50), VCPError::noReply);
    EXPECT_THAT(sleeper.pauses(), ElementsAre(50000, 50000));
    sleeper.clear();

    EXPECT_EQ(display.capabilities(), std::nullopt);
    EXPECT_THAT(sleeper.pauses(), ElementsAre(60000, 60000, 60000, 60000, 60000, 60000));
}

TEST(MacAVTransport, ReleasesItsServiceOnceOnDestruction) {
    int fakeService = 0;
    std::vector<void*> released;
    {
        MacAVTransport transport(&fakeService, [&](void* s) { released.push_back(s); });
        EXPECT_TRUE(released.empty());
    }
    EXPECT_THAT(released, ElementsAre(&fakeService));
}

}  // namespace
}  // namespace kestrovane::test
