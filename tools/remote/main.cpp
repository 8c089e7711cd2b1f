// kestrovane-remote: a command-line phone for the kestrovane helper. Finds helpers, pairs, sends signed
// commands and prints the verified replies. The pure parts live in the kv_remote library; this file does the
// talking and the printing.

#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "dns_sd_browser.h"
#include "pairing/pair_crypto.h"
#include "pairing/pair_store.h"
#include "platform/clock.h"
#include "platform/computer_name.h"
#include "platform/defaults.h"
#include "platform/language.h"
#include "protocol/error_texts.h"
#include "remote_args.h"
#include "remote_format.h"
#include "remote_identity.h"
#include "remote_protocol.h"
#include "ws_client.h"

namespace kestrovane::remote {
namespace {

using Clock = std::chrono::steady_clock;

// What this program says is in Japanese under a Japanese locale and in English under any other;
// the helper's texts are printed as they came, with their English beside them unless the locale
// is Japanese.
const Language kLanguage = languageFromEnvironment();

std::string says(std::string english, std::string japanese) {
    return kLanguage == Language::Japanese ? std::move(japanese) : std::move(english);
}

std::string helperText(const std::string& message) {
    return ErrorText::shown(message, kLanguage);
}

// Ends the run with a status after the message has gone out.
struct Stop {
    int status;
};

[[noreturn]] void fail(int status, const std::string& message) {
    std::cerr << "kestrovane-remote: " << message << std::endl;
    throw Stop{status};
}

Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

std::filesystem::path dataDirOf(const Invocation& inv) {
    const auto dir = resolveDataDir(inv.dataDir, DataDirEnvironment::fromProcess());
    if (!dir) {
        fail(Exit::local, says("no data directory: give --data-dir DIR, or set KESTROVANE_REMOTE_DIR or HOME",
                               "データフォルダーがありません: --data-dir DIR を指定するか、KESTROVANE_REMOTE_DIR "
                               "か HOME を設定してください"));
    }
    return *dir;
}

// Talks to one helper; every network failure becomes exit 3 with the URL in the message.
class Session {
public:
    Session(const WsUrl& url, Clock::time_point deadline) : url_(url), deadline_(deadline) {
        guard([&] { ws_.connect(url_, deadline_); });
    }

    void send(const Envelope& e) {
        guard([&] { ws_.send(encode(e), deadline_); });
    }
    std::string receive() {
        std::string text;
        guard([&] { text = ws_.receive(deadline_); });
        return text;
    }

    // The next message of one of the given types; an "error" ends the run with the helper's message.
    Envelope expect(const std::vector<std::string>& types) {
        for (;;) {
            const auto e = decodeEnvelope(receive());
            if (!e) continue;
            if (e->type == "error") refused(e->message.value_or(""));
            for (const auto& t : types) {
                if (e->type == t) return *e;
            }
        }
    }

    [[noreturn]] static void refused(const std::string& message) {
        std::cerr << "error: " << helperText(message) << std::endl;
        throw Stop{Exit::refused};
    }

    const WsUrl& url() const { return url_; }

private:
    template <class F>
    void guard(F&& f) {
        try {
            f();
        } catch (const NetworkError& e) {
            fail(Exit::network, url_.text() + ": " + e.what());
        }
    }

    WsUrl url_;
    Clock::time_point deadline_;
    WsClient ws_;
};

int runDiscover(const Invocation& inv) {
    const double seconds = inv.timeout.value_or(kDiscoverSeconds);
    std::vector<FoundService> found;
    try {
        found = browseHelpers(std::chrono::milliseconds(std::llround(seconds * 1000)));
    } catch (const BrowseError& e) {
        fail(Exit::network, e.what());
    }
    if (found.empty()) {
        std::ostringstream within;
        within << seconds;
        std::cerr << "kestrovane-remote: "
                  << says("no helper found within " + within.str() + " s",
                          within.str() + " 秒以内にヘルパーが見つかりませんでした")
                  << std::endl;
        return Exit::ok;
    }
    std::cout << formatServices(found) << std::flush;
    return Exit::ok;
}

int runPair(const Invocation& inv) {
    const auto dir = dataDirOf(inv);
    const auto file = identityFile(dir);
    const auto previous = loadIdentity(file);
    if (previous.status == LoadedIdentity::Status::unreadable) {
        // Not silently overwritten: the old file stays beside the new one.
        keepAside(file, "kestrovane-remote", previous.reason);
    }
    Identity me;
    me.deviceId = previous.identity ? previous.identity->deviceId : makeUuid();
    me.deviceName =
        inv.name ? *inv.name
                 : (previous.identity ? previous.identity->deviceName : "kestrovane-remote (" + computerName() + ")");

    Session s(*inv.url, deadlineAfter(inv.timeout.value_or(kPairSeconds)));
    s.send(makeHello(me.deviceId));
    const Envelope hello = s.expect({"hello"});
    if (hello.ok == true) {
        std::cout << says("already paired with this helper; pairing again",
                          "このヘルパーとは組み合わせ済みです。組み合わせ直します")
                  << std::endl;
    }

    const auto priv = PairCrypto::PrivateKey::generate();
    const Bytes myPub = priv.publicKey();
    s.send(makePairRequest(me.deviceId, me.deviceName, myPub));
    const Envelope challenge = s.expect({"pairChallenge"});
    const auto macPub = base64Decode(challenge.pub.value_or(""));
    if (!macPub || macPub->size() != 32 || !challenge.macId || challenge.macId->empty()) {
        fail(Exit::untrusted, s.url().text() + ": " +
                                  says("the pairing challenge lacks a valid key or identifier",
                                       "組み合わせの応答に使える鍵か識別子がありません"));
    }
    me.macId = *challenge.macId;
    me.macName = challenge.macName.value_or(hello.macName.value_or(""));
    const std::string code = groupedCode(PairCrypto::code(myPub, *macPub));
    std::cout << says("pairing with " + me.macName + " as 「" + me.deviceName + "」\n" + "code " + code + "\n" +
                          "approve on the computer if it shows the same code",
                      "「" + me.deviceName + "」として " + me.macName + " と組み合わせます\n" + "番号 " + code + "\n" +
                          "コンピューターに同じ番号が出ていれば許可してください")
              << std::endl;

    const Envelope result = s.expect({"pairResult"});
    if (result.ok != true) Session::refused(result.message.value_or("pairing refused"));
    try {
        me.key = PairCrypto::deriveKey(priv, *macPub, me.deviceId, me.macId);
    } catch (const PairCryptoError& e) {
        fail(Exit::untrusted, s.url().text() + ": " +
                                  says("the helper's key cannot be used: ", "ヘルパーの鍵が使えません: ") + e.what());
    }
    // The result must come from the same helper that sent the challenge and be signed with the key both
    // sides derived; anything else means the keys were not the ones compared by the code.
    if ((result.macId && *result.macId != me.macId) || !pairResultVerifies(me.key, me.deviceId, me.macId, result)) {
        fail(Exit::untrusted, s.url().text() + ": " +
                                  says("the pairing result is not signed with the agreed key; nothing stored",
                                       "組み合わせの結果が合意した鍵で署名されていません。何も保存していません"));
    }
    me.url = s.url().text();
    if (const auto error = saveIdentity(file, me); !error.empty()) {
        fail(Exit::local,
             says("paired, but the key could not be stored: ", "組み合わせましたが、鍵を保存できませんでした: ") +
                 error);
    }
    std::cout << says("paired with " + me.macName + " (" + me.macId + ")",
                      me.macName + " (" + me.macId + ") と組み合わせました")
              << std::endl;
    return Exit::ok;
}

int runCommand(const Invocation& inv) {
    const auto dir = dataDirOf(inv);
    const auto loaded = loadIdentity(identityFile(dir));
    if (loaded.status == LoadedIdentity::Status::missing) {
        fail(
            Exit::local,
            says("not paired yet (nothing in " + dir.string() + "): run `kestrovane-remote pair ws://HOST:PORT/` first",
                 "まだ組み合わせていません (" + dir.string() +
                     " に何もありません): 先に `kestrovane-remote pair ws://HOST:PORT/` を実行してください"));
    }
    if (loaded.status == LoadedIdentity::Status::unreadable) {
        fail(Exit::local, says(identityFile(dir).string() + " cannot be read (" + loaded.reason +
                                   "): run `kestrovane-remote pair ws://HOST:PORT/` again",
                               identityFile(dir).string() + " を読めません (" + loaded.reason +
                                   "): `kestrovane-remote pair ws://HOST:PORT/` をもう一度実行してください"));
    }
    const Identity& me = *loaded.identity;
    std::optional<WsUrl> url = inv.url ? inv.url : parseUrl(me.url);
    if (!url) {
        fail(Exit::local, says("the stored address " + me.url + " is not usable: give --url URL",
                               "保存されたアドレス " + me.url + " は使えません: --url URL を指定してください"));
    }

    Session s(*url, deadlineAfter(inv.timeout.value_or(kCommandSeconds)));
    const std::string id = makeUuid();
    const auto ts = static_cast<std::int64_t>(std::floor(SystemClock::instance().now()));
    s.send(makeRequest(me.deviceId, me.key, inv.command, id, ts, PairCrypto::nonce()));
    for (;;) {
        const Answer a = readAnswer(me.key, id, s.receive());
        switch (a.kind) {
            case Answer::Kind::unrelated:
                continue;
            case Answer::Kind::refused:
                if (mustPairAgain(a.message)) {
                    std::cerr << "error: " << helperText(a.message) << std::endl;
                    fail(Exit::local, says("the helper no longer knows this phone: run `kestrovane-remote pair " +
                                               url->text() + "` again",
                                           "ヘルパーはもうこの端末を知りません: `kestrovane-remote pair " +
                                               url->text() + "` をもう一度実行してください"));
                }
                Session::refused(a.message);
            case Answer::Kind::untrusted:
            case Answer::Kind::malformed:
                fail(Exit::untrusted, url->text() + ": " + a.message);
            case Answer::Kind::reply:
                if (inv.json) {
                    std::cout << a.body << std::endl;
                } else if (a.reply->ok && inv.sceneNamesOnly) {
                    if (a.reply->state && a.reply->state->scenes) {
                        for (const auto& name : *a.reply->state->scenes) std::cout << name << "\n";
                    }
                    std::cout << std::flush;
                } else if (a.reply->ok) {
                    std::cout << formatReply(*a.reply, kLanguage) << std::flush;
                } else {
                    // The helper's refusal is an error like any other; the state that came with it
                    // is still the answer's content.
                    std::cerr << "error: " << helperText(a.reply->message.value_or("failed")) << std::endl;
                    if (a.reply->state) std::cout << formatState(*a.reply->state, kLanguage) << std::flush;
                }
                return a.reply->ok ? Exit::ok : Exit::refused;
        }
    }
}

int run(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "kestrovane-remote " << KESTROVANE_VERSION << std::endl;
        return Exit::ok;
    }
    const auto parsed = parseArguments(args);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        std::cerr << "kestrovane-remote: " << error->message << "\n\n" << usageText();
        return Exit::usage;
    }
    const auto& inv = std::get<Invocation>(parsed);
    try {
        switch (inv.verb) {
            case Verb::help:
                std::cout << usageText();
                return Exit::ok;
            case Verb::discover:
                return runDiscover(inv);
            case Verb::pair:
                return runPair(inv);
            case Verb::signedCommand:
                return runCommand(inv);
        }
    } catch (const Stop& stop) {
        return stop.status;
    }
    return Exit::usage;
}

}  // namespace
}  // namespace kestrovane::remote

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return kestrovane::remote::run(args);
    } catch (const std::exception& e) {
        std::cerr << "kestrovane-remote: " << e.what() << std::endl;
        return kestrovane::remote::Exit::local;
    }
}
