#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_queue.h"
#include "protocol/wire.h"
#include "server/request_handler.h"

namespace kestrovane {

class PairStore;
class DisplayService;
class HostControls;
class SceneRunner;
class ScheduleBook;
class Clock;

// Carries out authenticated commands and writes the state report that answers every one of them.
// The commands themselves are the branches of execute() in command_runner.cpp: a new command is
// one branch there (and its texts in protocol/error_texts.h). Called on the server queue; the
// request path (RequestHandler), the computer's own user (ctl) and home automation (mqtt) all come
// through here.
class CommandRunner {
public:
    struct Dependencies {
        PairStore& store;
        DisplayService& displays;
        HostControls& controls;
        std::function<std::string()> computerName;
        std::string appVersion;
        // The server queue: reports are written and answers signed here.
        SerialQueue& queue;
        // Keep-awake and wake calls run here.
        SerialQueue& mainQueue;
        // Scenes and schedules; without them the scene and schedule commands are unknown and the
        // state lists no scenes.
        SceneRunner* scenes = nullptr;
        ScheduleBook* scheduleBook = nullptr;
        // Posted to mainQueue after the rules changed, where the schedules' timer runs.
        std::function<void()> schedulesChanged = {};
        // The time of the next schedule event in the state; the system clock when absent.
        const Clock* clock = nullptr;
    };

    explicit CommandRunner(Dependencies deps) : d_(std::move(deps)) {}

    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // Executes one command; completion runs once, on any queue, with the reply and a fresh state.
    void run(const Command& command, std::function<void(Reply)> completion);
    // The state report; completion runs on the server queue.
    void state(std::function<void(HostState)> completion);
    // run() for the request path: the reply as its JSON text, written straight from the display
    // service's published snapshot. The same text as encode() of run()'s reply; completion runs
    // once, on any queue (at once, on the calling queue, when nothing needs waiting for).
    // With keySeed, the reply carries it (the answer to "rollKey").
    void runForText(const Command& command, std::function<void(std::string)> completion,
                    std::optional<std::string> keySeed = std::nullopt);
    // The request handler's runner (RequestHandler::Runner): runForText, or the failure it was
    // handed, with `done` called on the server queue, where the answer is signed and sent.
    void answer(const Command& command, const RequestHandler::ReplyExtras& extras,
                std::function<void(std::string)> done);

private:
    // How a command went: a failure's text, or ok (with a note and the monitors left out, for a
    // scene applied without some of its monitors).
    struct Answer {
        bool ok = true;
        std::optional<std::string> message;
        std::vector<std::string> skipped;

        Answer(std::nullopt_t) {}
        Answer(const char* failure) : ok(false), message(failure) {}
        Answer(std::optional<std::string> failure) : ok(!failure), message(std::move(failure)) {}
        Answer(bool ok_, std::optional<std::string> message_, std::vector<std::string> skipped_)
            : ok(ok_), message(std::move(message_)), skipped(std::move(skipped_)) {}
    };

    // Carries out the command; `answer` runs once, after the command's change.
    void execute(const Command& command, std::function<void(Answer)> answer);
    void executeSceneOrSchedule(const Command& command, std::function<void(Answer)> answer);
    void replyText(Answer answer, std::function<void(std::string)> completion,
                   std::optional<std::string> keySeed = std::nullopt);
    HostState stateWithoutDisplays();

    Dependencies d_;
};

}  // namespace kestrovane
