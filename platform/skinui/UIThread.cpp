#include "UIThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace DuiLib {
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

// Lives on the user interface thread and runs the queued calls when poked. The calls are
// handed over under our own lock (not inside the Qt event) so that every hand-over is
// ordered by a lock the thread checker sees.
class UiDispatcher : public QObject {
public:
    static const QEvent::Type kRun;

    void Push(UiTask* t) {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_tasks.push_back(t);
    }

protected:
    bool event(QEvent* e) override {
        if (e->type() != kRun) return QObject::event(e);
        for (;;) {
            UiTask* t;
            {
                std::lock_guard<std::mutex> lk(m_mutex);
                if (m_tasks.empty()) break;
                t = m_tasks.front();
                m_tasks.pop_front();
            }
            t->Run();
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::deque<UiTask*> m_tasks;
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

bool IsUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void RunOnUiThread(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    UiTask task;
    task.fn = &fn;
    UiDispatcher* d = Dispatcher(app);
    d->Push(&task);
    QCoreApplication::postEvent(d, new QEvent(UiDispatcher::kRun));
    std::unique_lock<std::mutex> lk(task.mutex);
    task.cv.wait(lk, [&] { return task.done; });
    if (task.error) std::rethrow_exception(task.error);
}

}  // namespace DuiLib
