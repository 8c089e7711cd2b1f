#include "remote_protocol.h"

#include "pairing/pair_crypto.h"

namespace kestrovane::remote {

Envelope makeHello(const std::string& deviceId) {
    Envelope e("hello");
    e.deviceId = deviceId;
    return e;
}

Envelope makePairRequest(const std::string& deviceId, const std::string& deviceName, const Bytes& pub) {
    Envelope e("pairRequest");
    e.deviceId = deviceId;
    e.deviceName = deviceName;
    e.pub = base64Encode(pub);
    return e;
}

std::vector<std::string> requestParts(const Envelope& r) {
    if (!r.deviceId || !r.id || !r.ts || !r.nonce || !r.body) return {};
    return {*r.deviceId, *r.id, std::to_string(*r.ts), *r.nonce, *r.body};
}

Envelope makeRequest(const std::string& deviceId, const Bytes& key, const Command& command, const std::string& id,
                     std::int64_t ts, const std::string& nonce) {
    Envelope e("req");
    e.deviceId = deviceId;
    e.id = id;
    e.ts = ts;
    e.nonce = nonce;
    // The body is signed as the very text that travels; it is never serialised a second time.
    e.body = encode(command);
    e.mac = PairCrypto::sign(key, requestParts(e));
    return e;
}

Answer readAnswer(const Bytes& key, const std::string& requestId, std::string_view text) {
    Answer a;
    const auto envelope = decodeEnvelope(text);
    if (!envelope) {
        a.kind = Answer::Kind::malformed;
        a.message = "the helper sent something that is not a message";
        return a;
    }
    if (envelope->type == "error") {
        if (envelope->id && *envelope->id != requestId) return a;
        a.kind = Answer::Kind::refused;
        a.message = envelope->message.value_or("");
        return a;
    }
    if (envelope->type != "res" || envelope->id != requestId) return a;
    const std::string body = envelope->body.value_or("");
    if (!envelope->body || !PairCrypto::verify(key, {"res", requestId, body}, envelope->mac)) {
        a.kind = Answer::Kind::untrusted;
        a.message = "the answer's signature does not verify with the pair key";
        return a;
    }
    a.body = body;
    a.reply = decodeReply(body);
    if (!a.reply) {
        a.kind = Answer::Kind::malformed;
        a.message = "the signed answer is not a reply";
        return a;
    }
    a.kind = Answer::Kind::reply;
    return a;
}

bool pairResultVerifies(const Bytes& key, const std::string& deviceId, const std::string& macId,
                        const Envelope& result) {
    return result.type == "pairResult" && result.ok == true &&
           PairCrypto::verify(key, {"pairResult", deviceId, macId}, result.mac);
}

std::string groupedCode(const std::string& code) {
    if (code.size() != 6) return code;
    return code.substr(0, 3) + " " + code.substr(3);
}

bool mustPairAgain(const std::string& refusal) {
    // The helper's text for a device id it has no key for.
    return refusal == "組み合わせからやり直してください";
}

}  // namespace kestrovane::remote
