#pragma once

// The phone's side of the messages: building greetings, pairing requests and signed requests, and
// judging what comes back. Pure: the caller supplies ids, times and nonces, and does the I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "protocol/wire.h"

namespace kestrovane::remote {

Envelope makeHello(const std::string& deviceId);
Envelope makePairRequest(const std::string& deviceId, const std::string& deviceName, const Bytes& pub);

// A "req" carrying command, signed with key over deviceId, id, ts, nonce and the body text.
Envelope makeRequest(const std::string& deviceId, const Bytes& key, const Command& command, const std::string& id,
                     std::int64_t ts, const std::string& nonce);

// The parts a request's signature covers, in order; empty when the envelope lacks one of them.
std::vector<std::string> requestParts(const Envelope& request);

// What one incoming message means for the request with the given id.
struct Answer {
    enum class Kind {
        unrelated,  // not for this request: keep waiting
        reply,      // a "res" whose signature verified and whose body is a Reply
        refused,    // an "error" envelope: message holds the helper's text
        untrusted,  // a "res" for this request whose signature does not verify
        malformed,  // not an envelope, or a verified "res" whose body is not a Reply
    };
    Kind kind = Kind::unrelated;
    std::optional<Reply> reply;
    std::string body;     // the verified body text, exactly as carried
    std::string message;  // refused: the helper's message; malformed: what was wrong
};

// The signature is checked before the body is read at all. An "error" counts for this request when it
// echoes this id or carries none (the helper leaves the id out only for errors that are not about a
// request, and only one request is in flight).
Answer readAnswer(const Bytes& key, const std::string& requestId, std::string_view text);

// True for the helper's refusal of a phone it does not know (its key is gone, or it never paired):
// pairing again is the way out, so the remote ends as "not paired".
bool mustPairAgain(const std::string& refusal);

// Whether an approving pairResult is signed by key over "pairResult", deviceId, macId.
bool pairResultVerifies(const Bytes& key, const std::string& deviceId, const std::string& macId,
                        const Envelope& result);

// "123456" as "123 456"; any other text unchanged.
std::string groupedCode(const std::string& code);

}  // namespace kestrovane::remote
