// Scenes: the names they may have, what "save the current values" takes, and the book in the
// settings file across restarts and damaged files.
#include "scenes/scene.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "protocol/error_texts.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using test::TempDir;

TEST(SceneName, IsTrimmedAndHoldsOneToFortyCharacters) {
    const std::string forty(40, 'a');
    std::string fortyKana;
    for (int i = 0; i < 40; ++i) fortyKana += "夜";  // three bytes each: the limit counts characters
    struct Case {
        std::string raw;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"Work", "Work"},
        {"  Movie night \t", "Movie night"},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {forty, forty},
        {" " + forty + " ", forty},
        {forty + "a", std::nullopt},
        {fortyKana, fortyKana},
        {fortyKana + "夜", std::nullopt},
        {"Wo\x01rk", std::nullopt},      // control character inside
        {"Wo\x7Frk", std::nullopt},      // DEL
        {"\xC3\x28", std::nullopt},      // broken UTF-8
        {"\xC0\xAF", std::nullopt},      // overlong form
        {"\xED\xA0\x80", std::nullopt},  // a surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(sceneName(c.raw), c.kept) << "raw: " << c.raw;
}

DisplayState display(std::string id, std::vector<std::int64_t> codes, std::map<std::string, std::int64_t> values) {
    DisplayState d;
    d.id = std::move(id);
    for (auto code : codes)
        d.features.push_back({code, code == 0x14 ? std::vector<std::int64_t>{5, 6} : std::vector<std::int64_t>{}});
    d.values = std::move(values);
    return d;
}

TEST(CaptureScene, TakesListedSceneControlsWithValuesAndTheInputOnlyWhenAsked) {
    const std::vector<DisplayState> displays = {
        // Volume has a value but is not listed; mute is listed but is no scene control; sharpness
        // is listed but was never read.
        display("a", {0x10, 0x12, 0x14, 0x87, 0x8D},
                {{"16", 70}, {"18", 50}, {"20", 6}, {"98", 30}, {"141", 1}, {"96", 0x0F}}),
        display("b", {0x10, 0xDC}, {{"16", 20}, {"220", 3}}), display("c", {}, {}),  // nothing to keep: left out
    };
    const Scene plain = captureScene("Work", displays, false, 40, false);
    EXPECT_EQ(plain.name, "Work");
    EXPECT_EQ(plain.monitors.size(), 2u);
    EXPECT_EQ(plain.monitors.at("a"), (Scene::Values{{0x10, 70}, {0x12, 50}, {0x14, 6}}));
    EXPECT_EQ(plain.monitors.at("b"), (Scene::Values{{0x10, 20}, {0xDC, 3}}));
    EXPECT_EQ(plain.volume, 40);
    EXPECT_EQ(plain.muted, false);

    const Scene withInputs = captureScene("Work", displays, true, std::nullopt, std::nullopt);
    EXPECT_EQ(withInputs.monitors.at("a").at(0x60), 0x0F);
    EXPECT_EQ(withInputs.monitors.at("b").count(0x60), 0u) << "no input was read on b";
    EXPECT_FALSE(withInputs.volume.has_value());
}

Scene sample(std::string name, std::int64_t brightness) {
    Scene s;
    s.name = std::move(name);
    s.monitors["10ac-a0c3-00000001"] = {{0x10, brightness}, {0x14, 5}, {0x60, 0x11}};
    s.monitors["unknown-1"] = {{0x12, 40}};
    s.volume = 25;
    s.muted = true;
    return s;
}

TEST(SceneCodec, RoundTripsAndRefusesWhatItNeverWrites) {
    const std::vector<Scene> scenes = {sample("Work", 70), sample("夜", 10)};
    EXPECT_EQ(decodeScenes(encodeScenes(scenes)), scenes);
    EXPECT_EQ(decodeScenes("[]"), std::vector<Scene>{});
    for (const char* bad :
         {"", "{}", "[1]", R"([{"name":"x"}])", R"([{"name":"","monitors":{}}])", R"([{"name":" x","monitors":{}}])",
          R"([{"name":"x","monitors":{"a":{"16":"5"}}}])", R"([{"name":"x","monitors":{"a":{"256":5}}}])",
          R"([{"name":"x","monitors":{"a":{"016":5}}}])", R"([{"name":"x","monitors":{"a":{"16":70000}}}])",
          R"([{"name":"x","monitors":{},"muted":1}])", R"([{"name":"x","monitors":{}},{"name":"x","monitors":{}}])"}) {
        EXPECT_FALSE(decodeScenes(bad).has_value()) << bad;
    }
}

class SceneBookTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir / "defaults.json";
};

TEST_F(SceneBookTest, SaveRenameDeleteKeepTheOrderAndSurviveARestart) {
    {
        Defaults defaults(file);
        SceneBook book(defaults);
        EXPECT_TRUE(book.names().empty());
        EXPECT_EQ(book.save(sample("Work", 70)), SceneBook::Result::ok);
        EXPECT_EQ(book.save(sample("  Movie ", 30)), SceneBook::Result::ok) << "saved under the trimmed name";
        EXPECT_EQ(book.save(sample("Night", 5)), SceneBook::Result::ok);
        EXPECT_EQ(book.names(), (std::vector<std::string>{"Work", "Movie", "Night"}));

        // Saving again under a name edits that scene where it stands.
        EXPECT_EQ(book.save(sample("Work", 80)), SceneBook::Result::ok);
        EXPECT_EQ(book.names(), (std::vector<std::string>{"Work", "Movie", "Night"}));
        EXPECT_EQ(book.find("Work")->monitors.at("10ac-a0c3-00000001").at(0x10), 80);

        EXPECT_EQ(book.rename("Movie", "Night"), SceneBook::Result::nameTaken);
        EXPECT_EQ(book.rename("Cinema", "Film"), SceneBook::Result::notFound);
        EXPECT_EQ(book.rename("Movie", "  "), SceneBook::Result::badName);
        EXPECT_EQ(book.rename(" Movie", "Film"), SceneBook::Result::ok);
        EXPECT_EQ(book.remove("Night"), SceneBook::Result::ok);
        EXPECT_EQ(book.remove("Night"), SceneBook::Result::notFound);
        EXPECT_EQ(book.save(sample(std::string(41, 'x'), 1)), SceneBook::Result::badName);
        EXPECT_EQ(book.names(), (std::vector<std::string>{"Work", "Film"}));
    }
    Defaults reopened(file);
    SceneBook book(reopened);
    EXPECT_EQ(book.names(), (std::vector<std::string>{"Work", "Film"}));
    auto work = sample("Work", 80);
    EXPECT_EQ(book.find("Work"), work);
    EXPECT_FALSE(book.find("Night").has_value());
    EXPECT_STREQ(SceneBook::describe(SceneBook::Result::notFound), ErrorText::kNoSuchScene);
}

TEST_F(SceneBookTest, ADamagedSettingsFileIsKeptAsideAndTheBookStartsEmpty) {
    {
        Defaults defaults(file);
        SceneBook book(defaults);
        ASSERT_EQ(book.save(sample("Work", 70)), SceneBook::Result::ok);
    }
    // Cut in the middle, as a full disk or another program might leave it.
    std::string whole;
    {
        std::ifstream in(file);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    {
        std::ofstream out(file, std::ios::trunc);
        out << whole.substr(0, whole.size() / 2);
    }
    Defaults defaults(file);
    EXPECT_TRUE(defaults.lostAtLoad());
    SceneBook book(defaults);
    EXPECT_TRUE(book.names().empty());
    EXPECT_EQ(book.save(sample("Night", 5)), SceneBook::Result::ok);

    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("defaults.json.unreadable-", 0) != 0) continue;
        ++kept;
        std::ifstream in(entry.path());
        const std::string aside(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(aside, whole.substr(0, whole.size() / 2)) << "the damaged file is kept as it was";
    }
    EXPECT_EQ(kept, 1);
}

TEST_F(SceneBookTest, AnUnreadableScenesEntryIsCopiedAsideBeforeAnythingReplacesIt) {
    const std::string damaged = R"([{"name":"Work","monitors":{"a":{"16":"seventy"}}}])";
    {
        Defaults defaults(file);
        ASSERT_TRUE(defaults.setData(SceneBook::kKey, Bytes(damaged.begin(), damaged.end())));
    }
    Defaults defaults(file);
    {
        SceneBook book(defaults);
        EXPECT_TRUE(book.names().empty());
        EXPECT_EQ(book.save(sample("Night", 5)), SceneBook::Result::ok);
    }
    const auto aside = defaults.data(SceneBook::kUnreadableKey);
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(std::string(aside->begin(), aside->end()), damaged);

    // The next start reads the new entry and leaves the copy alone.
    SceneBook again(defaults);
    EXPECT_EQ(again.names(), std::vector<std::string>{"Night"});
    EXPECT_EQ(defaults.data(SceneBook::kUnreadableKey), aside);
}

TEST_F(SceneBookTest, AWriteThatFailsChangesNothing) {
    Defaults defaults(dir / "folder" / "defaults.json");
    SceneBook book(defaults);
    ASSERT_EQ(book.save(sample("Work", 70)), SceneBook::Result::ok);
    // The folder is replaced by a plain file: no temporary file can be made there, root or not.
    std::filesystem::rename(dir / "folder", dir / "moved");
    std::ofstream(dir / "folder") << "in the way";
    EXPECT_EQ(book.save(sample("Night", 5)), SceneBook::Result::notStored);
    EXPECT_EQ(book.remove("Work"), SceneBook::Result::notStored);
    EXPECT_EQ(book.rename("Work", "Day"), SceneBook::Result::notStored);
    EXPECT_EQ(book.names(), std::vector<std::string>{"Work"});
}

}  // namespace
}  // namespace kestrovane
