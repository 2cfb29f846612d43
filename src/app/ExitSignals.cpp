#include "ExitSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "log4z.h"

namespace {

// The pipe lives as long as the process: a handler running on another thread never
// writes into a descriptor that has been closed and reused meanwhile.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_watching{false};

void OnSignal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
    errno = saved;
}

bool OpenPipe() {
    static const bool opened = pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
    return opened;
}

void Drain() {
    unsigned char buf[64];
    while (read(g_pipe[0], buf, sizeof(buf)) > 0) {
    }
}

}  // namespace

CExitSignals::CExitSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), m_onSignal(std::move(onSignal)) {
    if (!OpenPipe()) {
        LOGE("ending signals: no pipe, error:%d", errno);
        return;
    }
    if (g_watching.exchange(true)) {
        LOGE("ending signals: another watcher is active");
        return;
    }
    Drain();
    m_pNotifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, [this] { OnReadable(); });
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGINT);
    // Calls under way on other threads go on instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &m_oldTerm);
    sigaction(SIGINT, &sa, &m_oldInt);
    m_bWatching = true;
}

CExitSignals::~CExitSignals() {
    if (!m_bWatching) return;
    sigaction(SIGTERM, &m_oldTerm, nullptr);
    sigaction(SIGINT, &m_oldInt, nullptr);
    delete m_pNotifier;
    m_pNotifier = nullptr;
    g_watching = false;
}

void CExitSignals::OnReadable() {
    unsigned char buf[64];
    const ssize_t n = read(g_pipe[0], buf, sizeof(buf));
    // One call per read is enough: the first signal starts the road, later ones find it taken.
    if (n > 0 && m_onSignal) m_onSignal(buf[0]);
}
