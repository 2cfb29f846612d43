#include "QvThread.h"

#include <cstring>

#include "log4z.h"

CQvThread::CQvThread()
    : m_pProc(nullptr), m_pProcEx(nullptr), m_pStop(nullptr), m_pStopEx(nullptr), m_pUser(nullptr),
      m_pUser2(nullptr), m_th(), m_bHasThread(false), m_nStatus(STATUS_STOPPED) {
    strcpy(m_szName, "DefaultName");
    m_exitEvent.Create();
}

CQvThread::~CQvThread() {
    // An owner that forgot Close must not leave a thread running on a freed object.
    if (m_bHasThread) Close();
    m_exitEvent.Close();
}

void CQvThread::SetName(const char* name) { QvCopyObjectName(m_szName, name); }

bool CQvThread::IsRunning() const { return m_nStatus.load() != STATUS_STOPPED || m_bHasThread; }

// The CQvThread whose procedure runs on this thread.
static thread_local const CQvThread* t_currentThread = nullptr;

void* CQvThread::ThreadProc(void* arg) {
    CQvThread* self = static_cast<CQvThread*>(arg);
    t_currentThread = self;
    // The OS keeps 15 characters of a thread's name; the log name stays whole.
    char osName[16];
    strncpy(osName, self->m_szName, 15);
    osName[15] = '\0';
    pthread_setname_np(pthread_self(), osName);

    self->m_nStatus.store(STATUS_RUNNING);
    int ret;
    if (self->m_pProcEx) {
        ret = self->m_pProcEx(self->m_pUser, self->m_pUser2);
    } else if (self->m_pProc) {
        ret = self->m_pProc(self->m_pUser);
    } else {
        return nullptr;
    }
    self->m_nStatus.store(STATUS_STOPPED);
    self->m_exitEvent.Post();
    return reinterpret_cast<void*>(static_cast<intptr_t>(ret));
}

int CQvThread::StartThread() {
    m_exitEvent.Reset();
    // Marked before the thread exists, so its procedure never sees itself as unstarted.
    m_bHasThread = true;
    if (pthread_create(&m_th, nullptr, &CQvThread::ThreadProc, this) != 0) {
        m_bHasThread = false;
        return 0;
    }
    return 1;
}

int CQvThread::Create(QvThreadProc proc, QvThreadStop stop, void* user) {
    int status = m_nStatus.load();
    if (!proc || !stop || status == STATUS_RUNNING || m_bHasThread) {
        LOGF("CreateThread:%s failed, status:%d!", m_szName, status);
        return 0;
    }
    m_pProc = proc;
    m_pStop = stop;
    m_pUser = user;
    if (!StartThread()) {
        LOGF("CreateThread:%s failed!", m_szName);
        m_pProc = nullptr;
        m_pUser = nullptr;
        return 0;
    }
    return 1;
}

int CQvThread::CreateEx(QvThreadProcEx proc, QvThreadStopEx stop, void* user, void* user2) {
    int status = m_nStatus.load();
    if (!proc || !stop || status == STATUS_RUNNING || m_bHasThread) {
        LOGE("CreateThread:%s failed, status:%d!", m_szName, status);
        return 0;
    }
    m_pProcEx = proc;
    m_pStopEx = stop;
    m_pUser = user;
    m_pUser2 = user2;
    if (!StartThread()) {
        LOGF("CreateThread:%s failed!", m_szName);
        m_pProcEx = nullptr;
        m_pUser = nullptr;
        m_pUser2 = nullptr;
        return 0;
    }
    return 1;
}

void CQvThread::CallStop() {
    if (m_pProc && m_pStop)
        m_pStop(m_pUser);
    else if (m_pProcEx && m_pStopEx)
        m_pStopEx(m_pUser, m_pUser2);
}

int CQvThread::Close() {
    if (m_nStatus.load() == STATUS_STOPPED && !m_bHasThread) return 1;

    int result = 1;
    if (m_bHasThread && t_currentThread == this) {
        // Closed from its own procedure: waiting for itself would only time out. The
        // thread is let go and cleans up after itself when the procedure returns.
        LOGE("Thread:%s is closed by itself, detach it!", m_szName);
        CallStop();
        pthread_detach(m_th);
        result = 0;
    } else if (m_bHasThread) {
        CallStop();

        // A thread that has not yet entered its routine is waited for as well: the exit
        // event is posted when its procedure returns.
        int last = 0;
        for (int i = 0; i < 8; ++i) {
            last = m_exitEvent.WaitTime(200);
            if (last == 1) break;
        }
        if (last != 1 && m_nStatus.load() != STATUS_STOPPED) {
            LOGF("Thread:%s force close is call,force the running thread out!", m_szName);
            result = 0;
        } else {
            result = last == 1 ? 1 : 0;
            if (m_nStatus.load() == STATUS_STOPPED) result = 1;
        }
        // Threads cannot be killed safely here: join, so no thread outlives its owner.
        pthread_join(m_th, nullptr);
    } else {
        LOGE("Thread:%s is not closed,but m_pth is NULL!", m_szName);
    }

    m_pProc = nullptr;
    m_pProcEx = nullptr;
    m_pStop = nullptr;
    m_pStopEx = nullptr;
    m_pUser = nullptr;
    m_pUser2 = nullptr;
    m_bHasThread = false;
    m_nStatus.store(STATUS_STOPPED);
    return result;
}
