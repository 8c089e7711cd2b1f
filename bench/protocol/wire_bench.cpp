// Cost of the JSON work on every request: decoding the incoming "req" envelope and its command, and
// encoding the reply with a full state. Compare the numbers of one run with each other, not across machines.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/wire.h"

namespace kestrovane {
namespace {

Envelope typicalRequest() {
    Envelope e("req");
    e.deviceId = "8C5F1A2E-3B4D-4E6F-9A0B-1C2D3E4F5A6B";
    e.id = "F0E1D2C3-B4A5-4697-8887-766554433221";
    e.ts = 1717171717;
    e.nonce = "k3J9qL2mX8vR1tY6wZ0bN4cH7pF5sD==";
    e.body = encode(Command{"set", "37D8832A-2D66-02CA-B9F7-8F30A301B230", 16, 50, {}});
    e.mac = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=";
    return e;
}

DisplayState display(std::string id, std::string name, std::int64_t brightness) {
    DisplayState d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.features = {{0x02, {}},
                  {0x04, {}},
                  {0x05, {}},
                  {0x08, {}},
                  {0x10, {}},
                  {0x12, {}},
                  {0x14, {1, 4, 5, 6, 8, 9, 10, 11, 12}},
                  {0x16, {}},
                  {0x18, {}},
                  {0x1A, {}},
                  {0x52, {}},
                  {0x60, {15, 16, 17, 18, 27}},
                  {0x62, {}},
                  {0x87, {}},
                  {0x8D, {1, 2}},
                  {0xAC, {}},
                  {0xAE, {}},
                  {0xB6, {}},
                  {0xC6, {}},
                  {0xC8, {}},
                  {0xDC, {0, 2, 3, 5, 6, 11, 12}},
                  {0xDF, {}}};
    d.values = {{"16", brightness}, {"18", 75}, {"20", 5}, {"96", 15}, {"98", 30}, {"141", 2}, {"135", 50}, {"220", 0}};
    d.maxes = {{"16", 100}, {"18", 100}, {"20", 12}, {"96", 27}, {"98", 100}, {"141", 2}, {"135", 100}, {"220", 12}};
    d.macInput = 15;
    return d;
}

Reply typicalReply() {
    HostState m;
    m.macId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    m.macName = "山田のMac Studio";
    m.displays = {display("37D8832A-2D66-02CA-B9F7-8F30A301B230", "DELL U2720Q", 50),
                  display("5A1E0C77-90B2-4C1B-8F2E-6D3A9B8C7E10", "EIZO EV2785", 70),
                  display("C0FFEE00-1234-5678-9ABC-DEF012345678", "LG HDR 4K", 30)};
    m.volume = 40;
    m.muted = false;
    m.keepAwake = true;
    m.appVersion = "1.0.0";
    return Reply{true, {}, m};
}

void BM_DecodeRequestEnvelope(benchmark::State& state) {
    const std::string text = encode(typicalRequest());
    for (auto _ : state) benchmark::DoNotOptimize(decodeEnvelope(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRequestEnvelope);

void BM_DecodeRequestEnvelopeAndCommand(benchmark::State& state) {
    const std::string text = encode(typicalRequest());
    for (auto _ : state) {
        auto envelope = decodeEnvelope(text);
        benchmark::DoNotOptimize(decodeCommand(*envelope->body));
    }
}
BENCHMARK(BM_DecodeRequestEnvelopeAndCommand);

void BM_EncodeRequestEnvelope(benchmark::State& state) {
    const Envelope envelope = typicalRequest();
    for (auto _ : state) benchmark::DoNotOptimize(encode(envelope));
}
BENCHMARK(BM_EncodeRequestEnvelope);

void BM_EncodeReplyThreeDisplays(benchmark::State& state) {
    const Reply reply = typicalReply();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = encode(reply);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeReplyThreeDisplays);

// What the server sends: the reply text, wrapped as the body of a "res" envelope.
void BM_EncodeResponseEnvelopeThreeDisplays(benchmark::State& state) {
    const Reply reply = typicalReply();
    for (auto _ : state) {
        Envelope e("res");
        e.id = "F0E1D2C3-B4A5-4697-8887-766554433221";
        e.body = encode(reply);
        e.mac = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=";
        benchmark::DoNotOptimize(encode(e));
    }
}
BENCHMARK(BM_EncodeResponseEnvelopeThreeDisplays);

// The server's share of that: the reply text is ready, only the envelope around it is written (the
// body escaped once more).
void BM_EncodeResponseEnvelopeAroundReplyText(benchmark::State& state) {
    Envelope e("res");
    e.id = "F0E1D2C3-B4A5-4697-8887-766554433221";
    e.body = encode(typicalReply());
    e.mac = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=";
    for (auto _ : state) benchmark::DoNotOptimize(encode(e));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.body->size()));
}
BENCHMARK(BM_EncodeResponseEnvelopeAroundReplyText);

// The same through the server's writer, which keeps the last long body's escape: the state of one
// answer is most often the next one's too.
void BM_EncodeResponseEnvelopeAroundTheSameReplyText(benchmark::State& state) {
    Envelope e("res");
    e.id = "F0E1D2C3-B4A5-4697-8887-766554433221";
    e.body = encode(typicalReply());
    e.mac = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=";
    EnvelopeWriter writer;
    for (auto _ : state) benchmark::DoNotOptimize(writer.encode(e));
}
BENCHMARK(BM_EncodeResponseEnvelopeAroundTheSameReplyText);

// The tree-based writer (JSON tree, then its compact dump) that the direct writer replaced; it
// stays as the reference the tests compare with, and here as the figure to compare against.
void BM_EncodeReplyThreeDisplaysThroughTree(benchmark::State& state) {
    const Reply reply = typicalReply();
    for (auto _ : state) benchmark::DoNotOptimize(dumpCompact(toJson(reply)));
}
BENCHMARK(BM_EncodeReplyThreeDisplaysThroughTree);

// The request path's form: the displays kept as split text, joined with their input memory.
void BM_EncodeReplyThreeDisplaysFromSplitText(benchmark::State& state) {
    const Reply reply = typicalReply();
    std::vector<DisplayStateText> texts;
    for (const auto& d : reply.state->displays) texts.push_back(encodeSplit(d));
    Reply withoutDisplays = reply;
    withoutDisplays.state->displays.clear();
    for (auto _ : state) {
        std::string text;
        text.reserve(4096);
        appendJson(text, withoutDisplays, [&](std::string& out) {
            out += '[';
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (i > 0) out += ',';
                appendJson(out, texts[i], reply.state->displays[i].macInput);
            }
            out += ']';
        });
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EncodeReplyThreeDisplaysFromSplitText);

// What the phone reads back: the "res" envelope around a full reply.
void BM_DecodeResponseEnvelopeThreeDisplays(benchmark::State& state) {
    Envelope e("res");
    e.id = "F0E1D2C3-B4A5-4697-8887-766554433221";
    e.body = encode(typicalReply());
    e.mac = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=";
    const std::string text = encode(e);
    for (auto _ : state) benchmark::DoNotOptimize(decodeEnvelope(text));
}
BENCHMARK(BM_DecodeResponseEnvelopeThreeDisplays);

void BM_DecodeReplyThreeDisplays(benchmark::State& state) {
    const std::string text = encode(typicalReply());
    for (auto _ : state) benchmark::DoNotOptimize(decodeReply(text));
}
BENCHMARK(BM_DecodeReplyThreeDisplays);

}  // namespace
}  // namespace kestrovane

BENCHMARK_MAIN();
