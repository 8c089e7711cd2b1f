#include "remote_args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "capabilities/vcp.h"

namespace kestrovane::remote {

namespace {

std::optional<bool> parseSwitch(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

std::optional<double> parseSeconds(std::string_view text) {
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value) || value <= 0 || value > 86400) return std::nullopt;
    return value;
}

// A command whose operand count depends on its first operand.
constexpr std::size_t kVariable = static_cast<std::size_t>(-1);

struct CommandShape {
    std::size_t operands;
    const char* synopsis;
};

// The operands each command takes; the option checks are done per verb below.
const std::map<std::string, CommandShape, std::less<>>& commands() {
    static const std::map<std::string, CommandShape, std::less<>> table = {
        {"discover", {0, "discover [--timeout SEC]"}},
        {"pair", {1, "pair URL [--name NAME] [--timeout SEC]"}},
        {"state", {0, "state"}},
        {"set", {3, "set DISPLAY CODE VALUE"}},
        {"input", {2, "input DISPLAY VALUE"}},
        {"refresh", {0, "refresh [--full]"}},
        {"volume", {1, "volume N"}},
        {"mute", {1, "mute on|off"}},
        {"sleep", {0, "sleep"}},
        {"wake", {0, "wake"}},
        {"keep-awake", {1, "keep-awake on|off"}},
        // These two take a sub-command, so their operands are counted below.
        {"scene", {kVariable, "scene list|apply NAME|save NAME [--inputs]|delete NAME|rename NAME NEW"}},
        {"all", {2, "all brightness|contrast N"}},
        {"help", {0, "help"}},
    };
    return table;
}

UsageError wrong(const std::string& verb, const std::string& why) {
    const auto it = commands().find(verb);
    std::string text = why;
    if (it != commands().end()) text += " (usage: kestrovane-remote " + std::string(it->second.synopsis) + ")";
    return UsageError{text};
}

}  // namespace

std::string WsUrl::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return "ws://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + path;
}

std::optional<WsUrl> parseUrl(std::string_view text) {
    constexpr std::string_view scheme = "ws://";
    if (!text.starts_with(scheme)) return std::nullopt;
    text.remove_prefix(scheme.size());
    const auto slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    WsUrl url;
    url.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
    if (url.path.find_first_of(" \t\r\n#") != std::string::npos) return std::nullopt;
    std::string_view portText;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host = std::string(authority.substr(1, close - 1));
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            portText = rest.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        const auto colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
        if (url.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
    }
    if (url.host.empty() || url.host.find_first_of(" \t@/?") != std::string::npos) return std::nullopt;
    if (!portText.empty()) {
        unsigned value = 0;
        const auto* end = portText.data() + portText.size();
        const auto [ptr, ec] = std::from_chars(portText.data(), end, value);
        if (ec != std::errc() || ptr != end || value == 0 || value > 65535) return std::nullopt;
        url.port = static_cast<std::uint16_t>(value);
    }
    return url;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (text.starts_with('-')) {
        negative = true;
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return negative ? -value : value;
}

std::optional<std::int64_t> parseCode(std::string_view text) {
    for (const std::int64_t code : {VCP::brightness, VCP::contrast, VCP::input, VCP::volume, VCP::mute,
                                    VCP::colorPreset, VCP::sharpness, VCP::pictureMode, VCP::power}) {
        if (text == VCP::codeName(code)) return code;
    }
    const auto value = parseInteger(text);
    if (!value || *value < 0 || *value > 0xFF) return std::nullopt;
    return value;
}

std::variant<Invocation, UsageError> parseArguments(const std::vector<std::string>& args) {
    Invocation inv;
    std::vector<std::string> operands;
    bool full = false;
    bool inputs = false;
    bool help = false;
    std::vector<std::string> seenOptions;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (!a.starts_with("--") && a != "-h") {
            operands.push_back(a);
            continue;
        }
        // --option=value is accepted as well as --option value.
        std::string option = a;
        std::optional<std::string> inlineValue;
        if (const auto eq = a.find('='); eq != std::string::npos) {
            option = a.substr(0, eq);
            inlineValue = a.substr(eq + 1);
        }
        auto takeValue = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        const bool flag =
            option == "--json" || option == "--full" || option == "--inputs" || option == "--help" || option == "-h";
        if (flag && inlineValue) return UsageError{option + " takes no value"};
        if (option == "--help" || option == "-h") {
            help = true;
            continue;
        }
        if (flag) {
            (option == "--json" ? inv.json : option == "--inputs" ? inputs : full) = true;
            seenOptions.push_back(option);
            continue;
        }
        if (option != "--data-dir" && option != "--url" && option != "--name" && option != "--timeout") {
            return UsageError{"unknown option " + option};
        }
        const auto value = takeValue();
        if (!value) return UsageError{option + " needs a value"};
        seenOptions.push_back(option);
        if (option == "--data-dir") {
            if (value->empty()) return UsageError{"--data-dir needs a folder"};
            inv.dataDir = std::filesystem::path(*value);
        } else if (option == "--url") {
            inv.url = parseUrl(*value);
            if (!inv.url) return UsageError{"not a ws:// address: " + *value};
        } else if (option == "--name") {
            if (value->empty()) return UsageError{"--name needs a name"};
            inv.name = *value;
        } else {
            inv.timeout = parseSeconds(*value);
            if (!inv.timeout) return UsageError{"--timeout needs a number of seconds above 0: " + *value};
        }
    }

    if (help) {
        inv.verb = Verb::help;
        return inv;
    }
    if (operands.empty()) return UsageError{"no command given"};
    const std::string verb = operands.front();
    operands.erase(operands.begin());
    const auto shape = commands().find(verb);
    if (shape == commands().end()) return UsageError{"unknown command " + verb};
    if (verb == "scene") {
        const std::string sub = operands.empty() ? std::string() : operands.front();
        const std::size_t wanted = sub == "list" ? 1 : sub == "rename" ? 3 : 2;
        if (sub != "list" && sub != "apply" && sub != "save" && sub != "delete" && sub != "rename") {
            return wrong(verb, sub.empty() ? "missing operand" : "unknown scene command " + sub);
        }
        if (operands.size() != wanted) {
            return wrong(verb, operands.size() < wanted ? "missing operand" : "too many operands");
        }
    } else if (operands.size() != shape->second.operands) {
        return wrong(verb, operands.size() < shape->second.operands ? "missing operand" : "too many operands");
    }

    // Which options each kind of command understands; anything else is a mistake worth reporting.
    std::vector<std::string> allowed;
    if (verb == "discover") {
        allowed = {"--timeout"};
    } else if (verb == "pair") {
        allowed = {"--name", "--timeout", "--data-dir"};
    } else if (verb != "help") {
        allowed = {"--url", "--json", "--timeout", "--data-dir"};
        if (verb == "refresh") allowed.push_back("--full");
        if (verb == "scene" && operands[0] == "save") allowed.push_back("--inputs");
    }
    for (const auto& option : seenOptions) {
        if (std::find(allowed.begin(), allowed.end(), option) == allowed.end()) {
            return wrong(verb, option + " does not apply to " + verb);
        }
    }

    if (verb == "help") {
        inv.verb = Verb::help;
        return inv;
    }
    if (verb == "discover") {
        inv.verb = Verb::discover;
        return inv;
    }
    if (verb == "pair") {
        inv.verb = Verb::pair;
        inv.url = parseUrl(operands[0]);
        if (!inv.url) return wrong(verb, "not a ws:// address: " + operands[0]);
        return inv;
    }

    inv.verb = Verb::signedCommand;
    Command& c = inv.command;
    if (verb == "state") {
        c.op = "state";
    } else if (verb == "refresh") {
        c.op = "refresh";
        c.on = full;
    } else if (verb == "set") {
        c.op = "set";
        c.display = operands[0];
        c.code = parseCode(operands[1]);
        if (!c.code) return wrong(verb, "not a VCP code: " + operands[1]);
        c.value = parseInteger(operands[2]);
        if (!c.value) return wrong(verb, "not an integer: " + operands[2]);
    } else if (verb == "input") {
        c.op = "macInput";
        c.display = operands[0];
        c.value = parseInteger(operands[1]);
        if (!c.value) return wrong(verb, "not an integer: " + operands[1]);
    } else if (verb == "volume") {
        c.op = "macVolume";
        c.value = parseInteger(operands[0]);
        if (!c.value || *c.value < 0 || *c.value > 100) return wrong(verb, "the volume is 0 to 100: " + operands[0]);
    } else if (verb == "mute" || verb == "keep-awake") {
        c.op = verb == "mute" ? "macMute" : "keepAwake";
        c.on = parseSwitch(operands[0]);
        if (!c.on) return wrong(verb, "expected on or off: " + operands[0]);
    } else if (verb == "sleep") {
        c.op = "displaySleep";
    } else if (verb == "wake") {
        c.op = "displayWake";
    } else if (verb == "scene") {
        const std::string& sub = operands[0];
        if (sub == "list") {
            c.op = "state";
            inv.sceneNamesOnly = true;
        } else {
            c.op = sub == "apply"    ? "sceneApply"
                   : sub == "save"   ? "sceneSave"
                   : sub == "rename" ? "sceneRename"
                                     : "sceneDelete";
            c.name = operands[1];
            if (sub == "save") c.on = inputs;
            if (sub == "rename") c.to = operands[2];
            // The helper trims and checks the names as well; an empty one is a slip worth naming here.
            for (std::size_t i = 1; i < operands.size(); ++i) {
                if (operands[i].find_first_not_of(" \t") == std::string::npos)
                    return wrong(verb, "the scene name is empty");
            }
        }
    } else if (verb == "all") {
        c.op = "setAll";
        if (operands[0] != "brightness" && operands[0] != "contrast") {
            return wrong(verb, "expected brightness or contrast: " + operands[0]);
        }
        c.code = parseCode(operands[0]);
        c.value = parseInteger(operands[1]);
        if (!c.value || *c.value < 0 || *c.value > 100) return wrong(verb, "the share is 0 to 100: " + operands[1]);
    }
    if (c.display && c.display->empty()) return wrong(verb, "the display id is empty");
    return inv;
}

std::string usageText() {
    return R"(usage: kestrovane-remote COMMAND [OPTIONS]

Find, pair with and control a kestrovane helper from the command line.

commands:
  discover [--timeout SEC]              list helpers announced on the local network (default 3 s)
  pair URL [--name NAME] [--timeout SEC]
                                        pair with the helper at URL (ws://HOST:PORT/); shows the code
                                        and waits for approval on the computer (default 120 s)
  state                                 show the computer's state
  set DISPLAY CODE VALUE                write a VCP code (16, 0x10 or brightness) on a display
  input DISPLAY VALUE                   remember VALUE as this computer's input on a display
  refresh [--full]                      read the monitors again (--full: capabilities too)
  volume N                              set the output volume (0 to 100)
  mute on|off                           mute or unmute the output
  sleep | wake                          put the displays to sleep, or wake them
  keep-awake on|off                     keep the displays from sleeping
  scene list                            list the saved scenes, one a line
  scene apply NAME                      apply a saved scene
  scene save NAME [--inputs]            save the current values as scene NAME (--inputs: with
                                        each monitor's input source)
  scene delete NAME                     delete a saved scene
  scene rename NAME NEW                 give a saved scene a new name (its schedule rules follow)
  all brightness|contrast N             set every monitor to N percent of its own maximum
  help                                  this text
  --version                             print the version

options of the signed commands:
  --url URL        talk to URL instead of the paired address
  --json           print the reply as JSON instead of text
  --timeout SEC    wait at most SEC seconds for the answer (default 30)
  --data-dir DIR   keep the pairing in DIR (default $KESTROVANE_REMOTE_DIR,
                   else $XDG_DATA_HOME/kestrovane-remote)

exit status: 0 done; 1 the helper refused (an error, a failed command, a refused pairing);
2 usage error; 3 network failure (cannot connect, closed, no answer in time);
4 an answer that fails its signature check or cannot be read; 5 not paired (also when the
helper asks to pair again), or the data directory cannot be used.
)";
}

}  // namespace kestrovane::remote
