// A named worker thread with a stop callback and an exit event.
#pragma once

#include <atomic>
#include <pthread.h>

#include "QvEvent.h"

typedef int (*QvThreadProc)(void* user);
typedef int (*QvThreadProcEx)(void* user, void* user2);
typedef int (*QvThreadStop)(void* user);
typedef int (*QvThreadStopEx)(void* user, void* user2);

class CQvThread {
public:
    enum { STATUS_RUNNING = 1, STATUS_STOPPED = 2 };

    CQvThread();
    virtual ~CQvThread();
    void SetName(const char* name);
    const char* GetName() const { return m_szName; }
    int Create(QvThreadProc proc, QvThreadStop stop, void* user);
    int CreateEx(QvThreadProcEx proc, QvThreadStopEx stop, void* user, void* user2);
    // Calls the stop callback, waits up to 8 x 200 ms for the procedure to return and
    // joins the thread. A thread that does not leave in time is reported and still joined:
    // no thread outlives its owner. 1 when the thread left in time, 0 otherwise.
    int Close();
    bool IsRunning() const;

private:
    static void* ThreadProc(void* self);
    int StartThread();
    void CallStop();

    QvThreadProc m_pProc;
    QvThreadProcEx m_pProcEx;
    QvThreadStop m_pStop;
    QvThreadStopEx m_pStopEx;
    void* m_pUser;
    void* m_pUser2;
    pthread_t m_th;
    std::atomic<bool> m_bHasThread;
    char m_szName[64];
    std::atomic<int> m_nStatus;
    CQvEvent m_exitEvent;
};
