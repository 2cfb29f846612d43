#include "QvUiThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace {

// One call waiting for the user interface thread.
struct UiTask {
    const std::function<void()>* fn = nullptr;
    std::exception_ptr error;
    bool done = false;
    std::mutex mutex;
    std::condition_variable cv;

    void Run() {
        try {
            (*fn)();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lk(mutex);
        done = true;
        cv.notify_one();
    }
};

// The calls waiting for the user interface thread. They are handed over under our own lock,
// in memory made before any thread starts, never inside a Qt event or object: the toolkit's
// own locks are invisible to the thread checker, ours are not.
std::mutex g_tasksMutex;
std::deque<UiTask*> g_tasks;

// Lives on the user interface thread and runs the waiting calls when poked.
class UiDispatcher : public QObject {
public:
    static const QEvent::Type kRun;

protected:
    // Only our own event (a user type) arrives here; it carries nothing and is not looked at.
    void customEvent(QEvent*) override {
        for (;;) {
            UiTask* t;
            {
                std::lock_guard<std::mutex> lk(g_tasksMutex);
                if (g_tasks.empty()) break;
                t = g_tasks.front();
                g_tasks.pop_front();
            }
            t->Run();
        }
    }
};

const QEvent::Type UiDispatcher::kRun = static_cast<QEvent::Type>(QEvent::registerEventType());

UiDispatcher* Dispatcher(QCoreApplication* app) {
    // Made once for the process and kept; it follows the application's thread.
    static UiDispatcher* d = [app] {
        auto* obj = new UiDispatcher;
        obj->moveToThread(app->thread());
        return obj;
    }();
    return d;
}

}  // namespace

bool QvHasUiThread() { return QCoreApplication::instance() != nullptr; }

bool QvIsUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void QvRunOnUiThread(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    UiTask task;
    task.fn = &fn;
    {
        std::lock_guard<std::mutex> lk(g_tasksMutex);
        g_tasks.push_back(&task);
    }
    QCoreApplication::postEvent(Dispatcher(app), new QEvent(UiDispatcher::kRun));
    std::unique_lock<std::mutex> lk(task.mutex);
    task.cv.wait(lk, [&] { return task.done; });
    if (task.error) std::rethrow_exception(task.error);
}
