// The dialog's requests to the receiver and the cloud, off the user interface thread: one at a
// time, each on a thread of its own, its answer handed back to the UI thread as a queued call
// that takes the next step. The UI thread never waits for one (teardown aside, after every
// request was given up), and never runs an event loop of its own for one.
// Before any Qt header: the transport's headers use a name Qt defines as a keyword.
#include "MediaProcess.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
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
// the tries that any give-up ends at once; once the program leaves, a failed try is the last.
constexpr int kOwedStopTries = 3;
constexpr auto kOwedStopPause = std::chrono::milliseconds(1000);

}  // namespace

// Set once; waited for by any thread, with or without a deadline. The one way the threads of
// the request road wait.
class CAVClientDlg::Mark {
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

// What runs on a thread of its own beside the UI thread, which shares this with it: a request,
// or a stop a receiver is owed. Whatever it is given is given before its thread starts.
struct CAVClientDlg::BesideRun {
    virtual ~BesideRun() = default;
    // Given up: what it sends or reads stops within 100 ms.
    std::atomic<bool> abandon{false};
    Mark ended;  // its work has returned
    virtual void GiveUp() { abandon = true; }
    // Leaving, a request has until m_requestsLeaveBy, an owed stop until m_stopsLeaveBy.
    virtual bool IsOwedStop() const { return false; }
};

struct CAVClientDlg::RequestRun : BesideRun {
    explicit RequestRun(int a, bool earlierStart = false) : action(a), earlierStartMayBeInForce(earlierStart) {}
    const int action;
    // A start made while the receiver may still be mirroring for an earlier one that went out.
    const bool earlierStartMayBeInForce;
    std::atomic<bool> sent{false};      // the request went to the receiver whole
    std::atomic<bool> answered{false};  // a stop: the receiver answered it
    // A start whose answer the UI thread has taken: the receiver's mirror start is awaited
    // (UI thread only). Until then the start is still the request under way, even once its
    // thread has returned and its answer waits in the queue (a failure, maybe).
    bool awaitsMirrorStart = false;

    // Once the work has returned: whether the receiver is still owed a stop after it. A
    // start that went out may be in its hands; a stop it did not answer told it nothing sure.
    bool LeavesAStopOwed() const {
        if (action == ACTION_START_SHARING) return sent || earlierStartMayBeInForce;
        return TellsReceiverToStop(action) && !answered;
    }
};

struct CAVClientDlg::OwedStop : BesideRun {
    OwedStop(std::string i, int p, std::shared_ptr<RequestRun> a, const ProtocolTimeouts& l, bool failed)
        : ip(std::move(i)), port(p), after(std::move(a)), limits(l), aTryFailed(failed) {}
    const std::string ip;
    const int port;
    // Sent once this request has ended, and only when it still leaves a stop owed.
    const std::shared_ptr<RequestRun> after;
    const ProtocolTimeouts limits;
    // The request before it was a stop that got no answer: that was the first try.
    const bool aTryFailed;
    // Set once the program leaves (or the stop is given up): a try goes with the leaving
    // limits, a failed one is the last, and the pause before the next one ends at once.
    Mark lastTry;
    void GiveUp() override {
        BesideRun::GiveUp();
        lastTry.Set();
    }
    bool IsOwedStop() const override { return true; }

    // The thread's work.
    void Run() {
        if (after) {
            // The receiver takes the connections in their order: the stop comes after the
            // answer of what it may still act on, or after its connection closed unanswered.
            after->ended.Wait();
            if (!after->LeavesAStopOwed()) return;
        }
        for (int tries = aTryFailed ? 1 : 0;; ++tries) {
            if (tries == kOwedStopTries) {
                LOGI("the stop owed to %s:%d is given up after %d tries", ip.c_str(), port, tries);
                return;
            }
            if (tries > 0 && lastTry.WaitUntil(std::chrono::steady_clock::now() + kOwedStopPause)) {
                LOGI("the stop owed to %s:%d is not tried again: the program leaves", ip.c_str(), port);
                return;
            }
            ProtocolTimeouts now = lastTry.IsSet() ? kLeavingStopLimits : limits;
            now.abandon = &abandon;
            now.sent = nullptr;
            LOGI("the receiver %s:%d is told to stop%s", ip.c_str(), port,
                 tries > 0 ? " again: the stop before got no answer" : "");
            if (UpnpStop(ip.c_str(), port, now) == 0) return;
            LOGI("the stop to %s:%d got no answer", ip.c_str(), port);
        }
    }
};

int CAVClientDlg::PendingAction() const { return m_request ? m_request->action : -1; }

bool CAVClientDlg::AwaitsMirrorStart() const {
    return m_request && m_request->awaitsMirrorStart;
}

bool CAVClientDlg::RefusedWhileARequestWaits(int action) {
    if (!m_request) return false;
    LOGI("%s refused: the %s request waits for its answer", ActionName(action), ActionName(m_request->action));
    Notice("正在等待接收端应答，请稍后再试！");
    return true;
}

bool CAVClientDlg::TellsReceiverToStop(int action) {
    return action == ACTION_STOP_SHARING || action == ACTION_DISCONNECT;
}

std::shared_ptr<CAVClientDlg::RequestRun> CAVClientDlg::MakeRequest(int action, bool earlierStart) {
    return std::make_shared<RequestRun>(action, earlierStart);
}

bool CAVClientDlg::Request(int action, RequestWork work, std::function<void()> then) {
    return Request(MakeRequest(action), std::move(work), std::move(then));
}

bool CAVClientDlg::Request(std::shared_ptr<RequestRun> run, RequestWork work, std::function<void()> then) {
    if (m_bDestroying || RefusedWhileARequestWaits(run->action)) return false;
    JoinThreads(false);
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
    m_threads.emplace_back(std::move(thread), std::move(run));
    return true;
}

bool CAVClientDlg::RequestStop(int action, std::function<void()> then) {
    auto run = std::make_shared<RequestRun>(action);
    return Request(
        run,
        [ip = std::string(m_szRemoteIp), port = static_cast<int>(m_unRemotePort), run](const ProtocolTimeouts& limits) {
            run->answered = UpnpStop(ip.c_str(), port, limits) == 0;
        },
        [this, run, then = std::move(then)] {
            if (run->answered) {
                m_mayMirror.reset();
            } else if (m_mayMirror) {
                LOGI("the receiver %s:%d did not answer the stop: it stays owed and is tried again beside",
                     m_mayMirror->ip.c_str(), m_mayMirror->port);
                OweTheMirroringReceiverAStop(true);
            }
            then();
        });
}

void CAVClientDlg::AwaitMirrorStart(std::shared_ptr<RequestRun> start) {
    start->awaitsMirrorStart = true;
    m_request = std::move(start);
    if (!m_busy) m_busy.emplace();
    ShowState();
}

void CAVClientDlg::EndTheMirrorStartWait() {
    if (!AwaitsMirrorStart()) return;
    m_request.reset();
    m_busy.reset();
    ShowState();
}

void CAVClientDlg::StartFailed() {
    // A start that went out whole may be in the receiver's hands all the same.
    if (m_mayMirror && m_mayMirror->start && !m_mayMirror->start->LeavesAStopOwed())
        m_mayMirror.reset();
    else
        OweTheMirroringReceiverAStop();
}

int CAVClientDlg::AbandonRequest() {
    if (!m_request) return -1;
    std::shared_ptr<RequestRun> run = std::move(m_request);
    m_busy.reset();
    if (TellsReceiverToStop(run->action)) {
        LOGI("the %s request is given up: it goes on beside to its answer", ActionName(run->action));
        // A stop goes on to its answer, beside: given up, it might reach the receiver after
        // a stop sent again, and it tells the receiver what the one sent again would. Tried
        // again when it got no answer.
        StartOwedStop(m_mayMirror ? m_mayMirror->ip : std::string(m_szRemoteIp),
                      m_mayMirror ? m_mayMirror->port : static_cast<int>(m_unRemotePort), run, true);
        m_mayMirror.reset();
    } else if (run->action == ACTION_START_SHARING && run->sent) {
        // A start that went out whole is never cut off: the receiver acts on it whether or not
        // its answer is still read, so it goes on beside to its answer or its reply limit (the
        // leaving limit once the program leaves), and the stop it owes follows that.
        LOGI(run->awaitsMirrorStart ? "the wait for the mirror start is given up"
                                : "the start sharing request is given up: it went out, and goes on beside to its answer");
        if (m_mayMirror && m_mayMirror->start == run) OweTheMirroringReceiverAStop();
    } else {
        LOGI("the %s request is given up", ActionName(run->action));
        run->abandon = true;
        // A start not gone out whole still owes the stop of an earlier one.
        if (m_mayMirror && m_mayMirror->start == run) OweTheMirroringReceiverAStop();
    }
    if (!m_bDestroying) ShowState();
    return run->action;
}

void CAVClientDlg::JoinThreads(bool all) {
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        BesideRun& run = *it->second;
        // A thread whose work has returned at most hands its answer over: it ends at once.
        if (!all && !run.ended.IsSet()) {
            ++it;
            continue;
        }
        // Leaving, what still goes on has until its deadline; then it gives up within 100 ms.
        // The threads are joined in the order they started, so what one waits for is joined
        // before it.
        if (!run.ended.WaitUntil(run.IsOwedStop() ? m_stopsLeaveBy : m_requestsLeaveBy)) run.GiveUp();
        it->first.join();
        it = m_threads.erase(it);
    }
    m_owedStops.erase(std::remove_if(m_owedStops.begin(), m_owedStops.end(),
                                     [](const std::shared_ptr<OwedStop>& owed) { return owed->ended.IsSet(); }),
                      m_owedStops.end());
}

void CAVClientDlg::StartOwedStop(const std::string& ip, int port, std::shared_ptr<RequestRun> after, bool aTryFailed) {
    JoinThreads(false);
    auto owed = std::make_shared<OwedStop>(ip, port, std::move(after), m_protocolTimeouts, aTryFailed);
    if (m_bLeaving) owed->lastTry.Set();
    m_owedStops.push_back(owed);
    std::thread thread([owed] {
        owed->Run();
        owed->ended.Set();
    });
    m_threads.emplace_back(std::move(thread), std::move(owed));
}

void CAVClientDlg::OweTheMirroringReceiverAStop(bool aTryFailed) {
    if (!m_mayMirror) return;
    const MayMirror owed = std::move(*m_mayMirror);
    m_mayMirror.reset();
    StartOwedStop(owed.ip, owed.port, owed.start, aTryFailed);
}

bool CAVClientDlg::WaitsForAStopOwedTo(const std::string& ip, unsigned port, int action, std::function<void()> then) {
    JoinThreads(false);
    for (const std::shared_ptr<OwedStop>& owed : m_owedStops) {
        if (owed->ip != ip || owed->port != static_cast<int>(port) || owed->ended.IsSet()) continue;
        LOGI("%s to %s:%u waits its turn: the stop owed to it is not answered yet", ActionName(action), ip.c_str(),
             port);
        // Given up, the wait still ends only with the stop's: the stop is given up by
        // teardown before it, and nothing else waits for this one.
        Request(
            action, [owed](const ProtocolTimeouts&) { owed->ended.Wait(); }, std::move(then));
        return true;
    }
    return false;
}

void CAVClientDlg::Leave() {
    if (m_bLeaving.exchange(true)) return;
    m_requestsLeaveBy = std::chrono::steady_clock::now() + m_leavingStart;
    m_stopsLeaveBy = m_requestsLeaveBy + m_leavingStop;
    for (const std::shared_ptr<OwedStop>& owed : m_owedStops) owed->lastTry.Set();
}

void CAVClientDlg::StopAfterTheStartForTheUpdate(void* user) {
    auto* self = static_cast<CAVClientDlg*>(user);
    // Handed over on the UI thread, with the leaving deadline, before the answer Yes was.
    std::shared_ptr<RequestRun> start = std::move(self->m_startBeforeTheUpdatesStop);
    if (!start || start->ended.WaitUntil(self->m_requestsLeaveBy)) return;
    LOGI("the start sharing request got no answer before the program leaves: it is given up before the update's stop");
    start->GiveUp();
    start->ended.Wait();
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
