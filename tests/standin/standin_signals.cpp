// Signals against the system-call stand-in. A signal handler may call write() (Asio's signal_set
// writes the signal's number to a pipe), and the kernel or ThreadSanitizer runs it on whatever
// thread the signal lands on, maybe one that is inside the stand-in at that moment. Here one
// thread keeps going through the stand-in - a node opened and closed, a pipe written and read -
// while the main thread signals it; the handler writes as Asio's does. Run with the stand-in
// preloaded (tests/standin/test_i2c_standin.py): when the stand-in takes its lock for a descriptor
// that is none of its nodes, the handler's write waits for a lock its own thread holds, and this
// program never ends. Prints "signalled N" when every round came back.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace {

int handlerPipe[2];
std::atomic<int> handled{0};

void onSignal(int signalNumber) {
    const int saved = errno;
    (void)!::write(handlerPipe[1], &signalNumber, sizeof signalNumber);
    handled.fetch_add(1, std::memory_order_relaxed);
    errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NODE SIGNALS\n", argv[0]);
        return 2;
    }
    const std::string node = argv[1];
    const int signals = std::stoi(argv[2]);
    if (::pipe(handlerPipe) != 0 || ::fcntl(handlerPipe[1], F_SETFL, O_NONBLOCK) != 0) return 2;
    struct sigaction action {};
    action.sa_handler = onSignal;
    if (::sigaction(SIGUSR1, &action, nullptr) != 0) return 2;

    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    pthread_t busy{};
    std::thread worker([&] {
        busy = pthread_self();
        int own[2];
        if (::pipe(own) != 0) return;
        started = true;
        char byte = 'x';
        while (!stop) {
            const int fd = ::open(node.c_str(), O_RDWR);
            if (fd >= 0) ::close(fd);
            (void)!::write(own[1], &byte, 1);
            (void)!::read(own[0], &byte, 1);
        }
        ::close(own[0]);
        ::close(own[1]);
    });
    while (!started) std::this_thread::yield();
    for (int i = 0; i < signals; ++i) {
        pthread_kill(busy, SIGUSR1);
        // Each signal is let in before the next, so that they land at many different points.
        while (handled.load(std::memory_order_relaxed) <= i) std::this_thread::yield();
    }
    stop = true;
    worker.join();
    std::printf("signalled %d\n", handled.load());
    return 0;
}
