#include "UiThread.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <mutex>


namespace {

struct UiJob {
    const std::function<void()>* job;
    bool done = false;
};

// Jobs wait in this queue, under a standard lock, for the user interface thread; the
// event posted to wake that thread carries nothing, so every hand-over between the two
// threads goes through the lock.
std::mutex g_mutex;
std::condition_variable g_doneCv;
std::deque<UiJob*> g_jobs;

class CUiJobRunner : public QObject {
public:
    bool event(QEvent* e) override {
        // The poster held the lock while it made and posted the event.
        std::unique_lock<std::mutex> lock(g_mutex);
        if (e->type() != QEvent::User) {
            lock.unlock();
            return QObject::event(e);
        }
        while (!g_jobs.empty()) {
            UiJob* job = g_jobs.front();
            g_jobs.pop_front();
            lock.unlock();
            (*job->job)();  // may run a nested event loop that takes further jobs
            lock.lock();
            job->done = true;
            g_doneCv.notify_all();
        }
        return true;
    }
};

// Lives on the user interface thread for the rest of the process; made once.
CUiJobRunner* g_runner = nullptr;

}  // namespace

bool QvIsUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool QvCallOnUiThread(const std::function<void()>& job) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    if (QThread::currentThread() == app->thread()) {
        job();
        return true;
    }
    // Made outside the lock: moving it to the other thread delivers an event to it here.
    static std::once_flag made;
    std::call_once(made, [app] {
        g_runner = new CUiJobRunner;
        g_runner->moveToThread(app->thread());
    });
    UiJob item{&job};
    std::unique_lock<std::mutex> lock(g_mutex);
    g_jobs.push_back(&item);
    // Posted under the lock, so the user interface thread sees the job when it wakes.
    QCoreApplication::postEvent(g_runner, new QEvent(QEvent::User));
    g_doneCv.wait(lock, [&item] { return item.done; });
    return true;
}
