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
        if (e->type() != QEvent::User) return QObject::event(e);
        for (;;) {
            UiJob* job;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                if (g_jobs.empty()) return true;
                job = g_jobs.front();
                g_jobs.pop_front();
            }
            (*job->job)();  // may run a nested event loop that takes further jobs
            std::lock_guard<std::mutex> lock(g_mutex);
            job->done = true;
            g_doneCv.notify_all();
        }
    }
};

// Lives on the user interface thread for the rest of the process; guarded by g_mutex.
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
    UiJob item{&job};
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_runner) {
        g_runner = new CUiJobRunner;
        g_runner->moveToThread(app->thread());
    }
    g_jobs.push_back(&item);
    // Posted under the lock, so the user interface thread sees the job when it wakes.
    QCoreApplication::postEvent(g_runner, new QEvent(QEvent::User));
    g_doneCv.wait(lock, [&item] { return item.done; });
    return true;
}
