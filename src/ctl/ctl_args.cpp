#include "ctl/ctl_args.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

#include "capabilities/vcp.h"

namespace kestrovane::ctl {

namespace {

std::string lower(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '-' || c == '_') continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::optional<std::int64_t> unsignedInteger(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
    return v;
}

std::optional<double> seconds(std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v <= 0 || v > 86400) {
        return std::nullopt;
    }
    return v;
}

struct Shape {
    std::size_t minOperands;
    std::size_t maxOperands;
    const char* synopsis;
};

const std::map<std::string, Shape, std::less<>>& shapes() {
    static const std::map<std::string, Shape, std::less<>> table = {
        {"phones", {0, 2, "phones [remove NAME|ID]"}},
        {"pending", {0, 0, "pending"}},
        {"approve", {1, 2, "approve CODE"}},
        {"refuse", {0, 2, "refuse [CODE]"}},
        {"monitors", {0, 0, "monitors"}},
        {"get", {2, 2, "get MONITOR CONTROL"}},
        {"set", {3, 3, "set MONITOR CONTROL VALUE|+N|-N"}},
        {"all", {2, 2, "all brightness N|+N|-N"}},
        {"scene", {1, 2, "scene list | scene apply NAME"}},
        {"refresh", {0, 0, "refresh [--full]"}},
        {"status", {0, 0, "status"}},
        {"help", {0, 0, "help"}},
    };
    return table;
}

UsageError wrong(const std::string& verb, const std::string& why) {
    const auto it = shapes().find(verb);
    std::string text = why;
    if (it != shapes().end()) text += " (usage: kestrovane ctl " + std::string(it->second.synopsis) + ")";
    return UsageError{text};
}

// A six-digit code as the phone shows it, "123456" or "123 456" (two operands).
std::optional<std::string> code(const std::vector<std::string>& operands) {
    std::string digits;
    for (const auto& o : operands) digits += o;
    if (digits.size() != 6 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return digits;
}

nlohmann::json valueJson(const ValueSpec& v) {
    switch (v.kind) {
        case ValueSpec::Kind::to:
            return {{"to", v.number}};
        case ValueSpec::Kind::by:
            return {{"by", v.number}};
        case ValueSpec::Kind::label:
            return {{"label", v.label}};
    }
    return {};
}

}  // namespace

std::optional<ValueSpec> parseValue(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text[0] == '+' || text[0] == '-') {
        const auto n = unsignedInteger(text.substr(1));
        if (!n || *n > 0xFFFF) return std::nullopt;
        return ValueSpec{ValueSpec::Kind::by, text[0] == '-' ? -*n : *n, {}};
    }
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        const auto n = unsignedInteger(text);
        if (!n || *n > 0xFFFF) return std::nullopt;
        return ValueSpec{ValueSpec::Kind::to, *n, {}};
    }
    if (text.size() > 64) return std::nullopt;
    return ValueSpec{ValueSpec::Kind::label, 0, std::string(text)};
}

std::optional<std::int64_t> parseControl(std::string_view text) {
    static const std::map<std::string, std::int64_t, std::less<>> names = {
        {"brightness", VCP::brightness},
        {"contrast", VCP::contrast},
        {"input", VCP::input},
        {"source", VCP::input},
        {"volume", VCP::volume},
        {"mute", VCP::mute},
        {"colorpreset", VCP::colorPreset},
        {"preset", VCP::colorPreset},
        {"sharpness", VCP::sharpness},
        {"picturemode", VCP::pictureMode},
        {"mode", VCP::pictureMode},
    };
    if (text.empty()) return std::nullopt;
    if (const auto it = names.find(lower(text)); it != names.end()) return it->second;
    const auto n = unsignedInteger(text);
    if (!n || *n > 0xFF) return std::nullopt;
    return n;
}

std::string usageText() {
    return "Usage: kestrovane ctl [--data-dir DIR] [--json] [--timeout SEC] COMMAND ...\n"
           "\n"
           "Controls the helper that runs for this user, over its local control socket.\n"
           "\n"
           "  phones                       paired phones: name, when paired, when last seen\n"
           "  phones remove NAME|ID        unpair a phone; its next request is refused\n"
           "  pending                      the pairing request that waits, with its code\n"
           "  approve CODE                 approve it, giving the code the phone shows\n"
           "  refuse [CODE]                refuse it\n"
           "  monitors                     the monitors with their controls and values\n"
           "  get MONITOR CONTROL          one value (MONITOR: number, id or name)\n"
           "  set MONITOR CONTROL VALUE    VALUE: a number, +N or -N for a step, or an input's name\n"
           "  all brightness N|+N|-N       every monitor to N percent of its maximum (or by N percent)\n"
           "  scene list                   the saved scenes, in their order\n"
           "  scene apply NAME             set the monitors (and the computer's sound) as scene NAME saved them\n"
           "  refresh [--full]             read the monitors again (--full: their capabilities too)\n"
           "  status                       the helper's state\n"
           "\n"
           "CONTROL: brightness, contrast, volume, input, mute, colorPreset, sharpness, pictureMode,\n"
           "or a VCP code (16, 0x10).\n"
           "\n"
           "  --data-dir DIR   the helper was started with --data-dir DIR\n"
           "  --json           print the helper's answer as JSON\n"
           "  --timeout SEC    wait at most SEC seconds for the answer (default 30)\n"
           "\n"
           "Exit status: 0 done, 1 the helper refused, 2 wrong command line, 3 no helper answers,\n"
           "4 an answer that cannot be read, 5 the socket's folder is missing or not private.\n";
}

std::variant<Invocation, UsageError> parseArguments(const std::vector<std::string>& args) {
    Invocation inv;
    std::vector<std::string> words;
    bool full = false;
    bool options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options && a == "--") {
            options = false;
        } else if (options && (a == "--help" || a == "-h")) {
            inv.help = true;
        } else if (options && a == "--json") {
            inv.json = true;
        } else if (options && a == "--full") {
            full = true;
        } else if (options && a == "--data-dir") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return UsageError{"--data-dir needs a folder"};
            inv.dataDir = args[++i];
        } else if (options && a == "--timeout") {
            const auto s = i + 1 < args.size() ? seconds(args[i + 1]) : std::nullopt;
            if (!s) return UsageError{"--timeout needs a number of seconds above 0"};
            inv.timeout = *s;
            ++i;
        } else if (options && a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1]))) {
            return UsageError{"unknown option \"" + a + "\""};
        } else {
            words.push_back(a);
        }
    }
    if (inv.help || words.empty()) {
        inv.help = true;
        return inv;
    }
    const std::string verb = words[0];
    const std::vector<std::string> ops(words.begin() + 1, words.end());
    const auto shape = shapes().find(verb);
    if (shape == shapes().end()) return UsageError{"unknown command \"" + verb + "\""};
    if (ops.size() < shape->second.minOperands || ops.size() > shape->second.maxOperands) {
        return wrong(verb, "wrong number of operands");
    }
    if (full && verb != "refresh") return wrong(verb, "--full belongs to refresh");

    nlohmann::json& r = inv.request;
    if (verb == "help") {
        inv.help = true;
    } else if (verb == "phones") {
        if (ops.empty()) {
            r = {{"op", "phones"}};
        } else if (ops[0] == "remove" && ops.size() == 2 && !ops[1].empty()) {
            r = {{"op", "phonesRemove"}, {"phone", ops[1]}};
        } else {
            return wrong(verb, "unknown phones command");
        }
    } else if (verb == "pending" || verb == "monitors" || verb == "status") {
        r = {{"op", verb}};
    } else if (verb == "approve" || verb == "refuse") {
        r = {{"op", "decide"}, {"approve", verb == "approve"}};
        if (!ops.empty()) {
            const auto c = code(ops);
            if (!c) return wrong(verb, "the code is six digits, as the phone shows it");
            r["code"] = *c;
        }
    } else if (verb == "get" || verb == "set") {
        const auto control = parseControl(ops[1]);
        if (!control) return wrong(verb, "unknown control \"" + ops[1] + "\"");
        r = {{"op", verb}, {"monitor", ops[0]}, {"control", *control}};
        if (verb == "set") {
            const auto v = parseValue(ops[2]);
            if (!v) return wrong(verb, "a value is a number from 0 to 65535, +N, -N or a name, not \"" + ops[2] + "\"");
            r["value"] = valueJson(*v);
        }
    } else if (verb == "all") {
        const auto control = parseControl(ops[0]);
        if (!control) return wrong(verb, "unknown control \"" + ops[0] + "\"");
        const auto v = parseValue(ops[1]);
        if (!v || v->kind == ValueSpec::Kind::label || std::abs(v->number) > 100) {
            return wrong(verb, "give a percentage from 0 to 100, or a step +N or -N");
        }
        r = {{"op", "all"}, {"control", *control}, {"value", valueJson(*v)}};
    } else if (verb == "scene") {
        if (ops[0] == "list" && ops.size() == 1) {
            r = {{"op", "scenes"}};
        } else if (ops[0] == "apply" && ops.size() == 2 && !ops[1].empty()) {
            r = {{"op", "sceneApply"}, {"name", ops[1]}};
        } else {
            return wrong(verb, "unknown scene command");
        }
    } else if (verb == "refresh") {
        r = {{"op", "refresh"}, {"full", full}};
    }
    return inv;
}

}  // namespace kestrovane::ctl
