// The dialog's requests to the receiver and the cloud, off the user interface thread: one at a
// time, each on a thread of its own, its answer handed back to the UI thread as a queued call
// that takes the next step. The UI thread never waits for one (teardown aside, after every
// request was given up), and never runs an event loop of its own for one.
// Before any Qt header: the transport's headers use a name Qt defines as a keyword.
#include "MediaProcess.h"

#include <QCoreApplication>
#include <QEvent>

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
    default: return "request";
    }
}

}  // namespace

// What the request's thread and the UI thread share of one request.
struct CAVClientDlg::RequestRun {
    explicit RequestRun(int a) : action(a) {}
    const int action;
    std::atomic<bool> abandon{false};  // given up: the work stops, the next step never runs
    std::atomic<bool> ended{false};    // the work has returned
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
    m_request = run;
    if (!m_busy) m_busy.emplace();
    ShowState();
    std::thread thread([this, run, limits, work = std::move(work), then = std::move(then)]() mutable {
        work(limits);
        run->ended = true;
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
    const int action = m_request->action;
    LOGI("the %s request is given up", ActionName(action));
    m_request->abandon = true;
    m_request.reset();
    m_busy.reset();
    if (!m_bDestroying) ShowState();
    return action;
}

void CAVClientDlg::JoinRequestThreads(bool all) {
    if (all) AbandonRequest();
    for (auto it = m_requestThreads.begin(); it != m_requestThreads.end();) {
        // A thread whose work has returned only hands its answer over: it ends at once.
        if (!all && !it->second->ended) {
            ++it;
            continue;
        }
        it->first.join();
        it = m_requestThreads.erase(it);
    }
}

void CAVClientDlg::TellReceiverToStopWhileLeaving() {
    if (m_leavingStop.joinable()) return;
    m_leavingStop = std::thread([ip = std::string(m_szRemoteIp), port = static_cast<int>(m_unRemotePort)] {
        UpnpStop(ip.c_str(), port, kLeavingStopLimits);
    });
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
