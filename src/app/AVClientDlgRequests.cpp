// The dialog's requests to the receiver and the cloud, off the user interface thread: one at a
// time, each on a thread of its own, its answer handed back to the UI thread as a queued call
// that takes the next step. The UI thread never waits for one (teardown aside, after every
// request was given up), and never runs an event loop of its own for one.
// Before any Qt header: the transport's headers use a name Qt defines as a keyword.
#include "MediaProcess.h"

#include <QCoreApplication>
#include <QEvent>

#include <chrono>
#include <condition_variable>

#include "AVClientDlg.h"
#include "ProtocolManager.h"
#include "log4z.h"

namespace {

const char* ActionName(int action) {
    switch (action) {
    case CDuiActionTarget::ACTION_CONNECT: return "connect";
    case CDuiActionTarget::ACTION_START_SHARING: return "start sharing";
    case CDuiActionTarget::ACTION_STOP_SHARING: return "stop sharing";
    case CDuiActionTarget::ACTION_DISCONNECT: return "disconnect";
    case CAVClientDlg::kLoginRequest: return "login";
    default: return "request";
    }
}

// An owed stop that is not answered is tried this many times in all, with a pause between
// the tries that any give-up ends at once.
constexpr int kOwedStopTries = 3;
constexpr int kOwedStopPauseMs = 1000;

}  // namespace

// Set once, by the thread that did the work; waited for by others.
class CAVClientDlg::EndMark {
public:
    void Set() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_set = true;
        m_cv.notify_all();
    }
    bool IsSet() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_set;
    }
    void Wait() {
        std::unique_lock<std::mutex> lk(m_lock);
        m_cv.wait(lk, [this] { return m_set; });
    }
    // False when the deadline came first.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_cv.wait_until(lk, deadline, [this] { return m_set; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_set = false;
};

// What the request's thread and the UI thread share of one request.
struct CAVClientDlg::RequestRun {
    explicit RequestRun(int a) : action(a) {}
    const int action;
    std::atomic<bool> abandon{false};  // given up: the work stops, the next step never runs
    std::atomic<bool> sent{false};     // the request went to the receiver whole
    EndMark ended;                     // the work has returned
    // A stop: set by the work once the receiver answered it. Given before anyone else looks.
    std::shared_ptr<std::atomic<bool>> answered;
    // A start made while the receiver may already be mirroring for an earlier one.
    bool afterAStartThatWentOut = false;

    // Once the work has returned: whether the receiver is still owed a stop after it. A
    // start that went out may be in its hands; a stop it did not answer told it nothing sure.
    bool OwesStop() const {
        if (action == ACTION_START_SHARING) return sent || afterAStartThatWentOut;
        return TellsReceiverToStop(action) && !(answered && *answered);
    }
};

// A stop the receiver is owed, sent on a thread of its own.
struct CAVClientDlg::OwedStop {
    OwedStop(std::string i, int p) : ip(std::move(i)), port(p) {}
    const std::string ip;
    const int port;
    std::atomic<bool> abandon{false};
    EndMark ended;  // answered, or given up
};

int CAVClientDlg::PendingAction() const { return m_request ? m_request->action : -1; }

bool CAVClientDlg::RefusedWhileARequestWaits(int action) {
    if (!m_request) return false;
    LOGI("%s refused: the %s request waits for its answer", ActionName(action), ActionName(m_request->action));
    Notice("正在等待接收端应答，请稍后再试！");
    return true;
}

bool CAVClientDlg::TellsReceiverToStop(int action) {
    return action == ACTION_STOP_SHARING || action == ACTION_DISCONNECT;
}

bool CAVClientDlg::Request(int action, RequestWork work, std::function<void()> then) {
    if (m_bDestroying || RefusedWhileARequestWaits(action)) return false;
    JoinRequestThreads(false);
    auto run = std::make_shared<RequestRun>(action);
    ProtocolTimeouts limits = m_protocolTimeouts;
    limits.abandon = &run->abandon;
    limits.sent = &run->sent;
    m_request = run;
    if (!m_busy) m_busy.emplace();
    ShowState();
    std::thread thread([this, run, limits, work = std::move(work), then = std::move(then)]() mutable {
        work(limits);
        run->ended.Set();
        // Teardown joins this thread before the dialog goes; once it has begun, nothing runs.
        QueueCall([this, run, then = std::move(then)] {
            if (m_request != run || run->abandon) return;
            m_request.reset();
            m_busy.reset();
            ShowState();
            then();
        });
    });
    m_requestThreads.emplace_back(std::move(thread), std::move(run));
    return true;
}

bool CAVClientDlg::RequestStop(int action, std::function<void()> then) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const bool asked = Request(
        action,
        [ip = std::string(m_szRemoteIp), port = static_cast<int>(m_unRemotePort), answered](const ProtocolTimeouts& limits) {
            *answered = UpnpStop(ip.c_str(), port, limits) == 0;
        },
        [this, answered, then = std::move(then)] {
            if (*answered) {
                m_mayMirror.reset();
            } else if (m_mayMirror) {
                LOGI("the receiver %s:%d did not answer the stop: it stays owed and is tried again beside",
                     m_mayMirror->ip.c_str(), m_mayMirror->port);
                OweTheMirroringReceiverAStop(true);
            }
            then();
        });
    // Read by the request's thread only once it has ended, and by whatever follows it.
    if (asked) m_request->answered = answered;
    return asked;
}

void CAVClientDlg::StartMayLeaveTheReceiverMirroring() {
    m_request->afterAStartThatWentOut = m_mayMirror.has_value();
    m_mayMirror = MayMirror{m_szRemoteIp, static_cast<int>(m_unRemotePort), m_request};
}

void CAVClientDlg::StartFailed() {
    // A start that went out whole may be in the receiver's hands all the same.
    if (m_mayMirror && m_mayMirror->start && !m_mayMirror->start->OwesStop())
        m_mayMirror.reset();
    else
        OweTheMirroringReceiverAStop();
}

int CAVClientDlg::AbandonRequest() {
    if (!m_request) return -1;
    std::shared_ptr<RequestRun> run = std::move(m_request);
    LOGI("the %s request is given up", ActionName(run->action));
    m_busy.reset();
    const ProtocolTimeouts limits = m_bLeaving ? kLeavingStopLimits : m_protocolTimeouts;
    if (TellsReceiverToStop(run->action)) {
        // A stop goes on to its answer, beside: given up, it might reach the receiver after
        // a stop sent again, and it tells the receiver what the one sent again would. Tried
        // again when it got no answer.
        OweStop(m_mayMirror ? m_mayMirror->ip : std::string(m_szRemoteIp),
                m_mayMirror ? m_mayMirror->port : static_cast<int>(m_unRemotePort), run, limits, true);
        m_mayMirror.reset();
    } else {
        run->abandon = true;
        // A start may have reached the receiver: it is followed by its stop once its
        // connection has closed. The window does not wait for it.
        if (m_mayMirror && m_mayMirror->start == run) {
            OweStop(m_mayMirror->ip, m_mayMirror->port, run, limits, false);
            m_mayMirror.reset();
        }
    }
    if (!m_bDestroying) ShowState();
    return run->action;
}

void CAVClientDlg::JoinRequestThreads(bool all, std::chrono::steady_clock::time_point deadline) {
    if (all) AbandonRequest();
    for (auto it = m_requestThreads.begin(); it != m_requestThreads.end();) {
        // A thread whose work has returned only hands its answer over: it ends at once.
        if (!all && !it->second->ended.IsSet()) {
            ++it;
            continue;
        }
        // A stop given up still goes on until the deadline; then it gives up within 100 ms.
        if (!it->second->ended.WaitUntil(deadline)) it->second->abandon = true;
        it->first.join();
        it = m_requestThreads.erase(it);
    }
}

void CAVClientDlg::OweStop(const std::string& ip, int port, std::shared_ptr<RequestRun> after,
                           ProtocolTimeouts limits, bool retryLater) {
    JoinOwedStops(false);
    auto owed = std::make_shared<OwedStop>(ip, port);
    limits.abandon = &owed->abandon;
    limits.sent = nullptr;
    std::thread thread([owed, after, limits, retryLater] {
        // After the request before it has closed its connection: the receiver takes the
        // connections in their order, so the stop comes after what it may still act on.
        if (after) after->ended.Wait();
        if (after && !after->OwesStop()) {
            owed->ended.Set();
            return;
        }
        const char* ip = owed->ip.c_str();
        int tries = retryLater ? 1 : 0;
        for (; tries < kOwedStopTries && !owed->abandon; ++tries) {
            if (tries > 0) {
                // The pause ends at once when the stop is given up.
                for (int waited = 0; waited < kOwedStopPauseMs && !owed->abandon; waited += 20)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (owed->abandon) break;
            }
            LOGI("the receiver %s:%d is told to stop%s", ip, owed->port,
                 tries > 0 ? " again: the stop before got no answer" : "");
            if (UpnpStop(ip, owed->port, limits) == 0) break;
            LOGI("the stop to %s:%d got no answer", ip, owed->port);
        }
        if (tries == kOwedStopTries) LOGI("the stop owed to %s:%d is given up after %d tries", ip, owed->port, tries);
        owed->ended.Set();
    });
    m_owedStops.emplace_back(std::move(thread), std::move(owed));
}

void CAVClientDlg::OweTheMirroringReceiverAStop(bool retryLater) {
    if (!m_mayMirror) return;
    const MayMirror owed = std::move(*m_mayMirror);
    m_mayMirror.reset();
    OweStop(owed.ip, owed.port, owed.start, m_bLeaving ? kLeavingStopLimits : m_protocolTimeouts, retryLater);
}

bool CAVClientDlg::WaitsForAStopOwedTo(const std::string& ip, unsigned port, int action, std::function<void()> then) {
    JoinOwedStops(false);
    for (const auto& [thread, owed] : m_owedStops) {
        if (owed->ip != ip || owed->port != static_cast<int>(port) || owed->ended.IsSet()) continue;
        LOGI("%s to %s:%u waits its turn: the stop owed to it is not answered yet", ActionName(action), ip.c_str(),
             port);
        Request(
            action,
            [owed = owed](const ProtocolTimeouts& limits) {
                while (!owed->ended.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))
                    if (limits.abandon && *limits.abandon) return;
            },
            std::move(then));
        return true;
    }
    return false;
}

void CAVClientDlg::JoinOwedStops(bool leaving, std::chrono::steady_clock::time_point deadline) {
    for (auto it = m_owedStops.begin(); it != m_owedStops.end();) {
        OwedStop& owed = *it->second;
        if (!leaving && !owed.ended.IsSet()) {
            ++it;
            continue;
        }
        // Leaving, each has until the deadline to go out and be answered; then it gives up
        // within 100 ms.
        if (!owed.ended.WaitUntil(deadline)) owed.abandon = true;
        it->first.join();
        it = m_owedStops.erase(it);
    }
}

bool CAVClientDlg::QueueCall(std::function<void()> run, std::function<void()> dropped) {
    {
        std::lock_guard<std::mutex> lk(m_effectLock);
        if (!m_bDestroying) {
            m_calls.push_back(QueuedCall{std::move(run), std::move(dropped)});
            // The event carries nothing: the call waits in our own queue, under our own lock.
            QCoreApplication::postEvent(m_pEffectWaker, new QEvent(QEvent::User));
            return true;
        }
    }
    if (dropped) dropped();
    return false;
}

void CAVClientDlg::RunQueuedCalls() {
    // Each call runs once, as soon as it is taken; a call that shows a box serves the events
    // meanwhile, and the calls that come then run inside it: none waits for another.
    for (;;) {
        QueuedCall call;
        {
            std::lock_guard<std::mutex> lk(m_effectLock);
            if (m_calls.empty() || m_bDestroying) break;
            call = std::move(m_calls.front());
            m_calls.pop_front();
        }
        call.run();
    }
}
