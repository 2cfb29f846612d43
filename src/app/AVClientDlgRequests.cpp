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

// How long teardown waits for the stops still owed to a receiver before it gives them up:
// a stop sent with the leaving limits ends well within it.
constexpr int kOwedStopsWaitMs = 500;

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

    // Once the work has returned and the request was given up: whether the receiver is
    // still owed a stop. A start that went out may be in its hands, and the receiver is
    // told to stop after it; a stop that never went out told it nothing.
    bool OwesStop() const {
        if (action == ACTION_START_SHARING) return sent;
        return TellsReceiverToStop(action) && !sent;
    }
};

// A stop the receiver is owed, sent on a thread of its own.
struct CAVClientDlg::OwedStop {
    std::atomic<bool> abandon{false};
    EndMark ended;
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

int CAVClientDlg::AbandonRequest() {
    if (!m_request) return -1;
    std::shared_ptr<RequestRun> run = std::move(m_request);
    LOGI("the %s request is given up", ActionName(run->action));
    run->abandon = true;
    m_busy.reset();
    // It may have reached the receiver: a start is still followed by a stop, and a stop that
    // never went out is sent again. The window does not wait for it.
    if (run->action == ACTION_START_SHARING || TellsReceiverToStop(run->action))
        SendStopBeside(run, m_bLeaving ? kLeavingStopLimits : m_protocolTimeouts);
    if (!m_bDestroying) ShowState();
    return run->action;
}

void CAVClientDlg::JoinRequestThreads(bool all) {
    if (all) AbandonRequest();
    for (auto it = m_requestThreads.begin(); it != m_requestThreads.end();) {
        // A thread whose work has returned only hands its answer over: it ends at once.
        if (!all && !it->second->ended.IsSet()) {
            ++it;
            continue;
        }
        it->first.join();
        it = m_requestThreads.erase(it);
    }
}

void CAVClientDlg::SendStopBeside(std::shared_ptr<RequestRun> after, ProtocolTimeouts limits) {
    JoinOwedStops(false);
    auto owed = std::make_shared<OwedStop>();
    limits.abandon = &owed->abandon;
    limits.sent = nullptr;
    std::thread thread([owed, after, limits, ip = std::string(m_szRemoteIp), port = static_cast<int>(m_unRemotePort)] {
        // After the request given up has closed its connection: the receiver takes the
        // connections in their order, so the stop comes after what it may still act on.
        if (after) after->ended.Wait();
        if (!after || after->OwesStop()) {
            LOGI("the receiver %s:%d is told to stop%s", ip.c_str(), port,
                 after ? after->action == ACTION_START_SHARING ? " after the start sharing request given up"
                                                               : " again: the stop given up never went out"
                       : "");
            UpnpStop(ip.c_str(), port, limits);
        }
        owed->ended.Set();
    });
    m_owedStops.emplace_back(std::move(thread), std::move(owed));
}

void CAVClientDlg::JoinOwedStops(bool leaving) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOwedStopsWaitMs);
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

void CAVClientDlg::TellReceiverToStopWhileLeaving() { SendStopBeside(nullptr, kLeavingStopLimits); }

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
