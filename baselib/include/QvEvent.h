// A manual-reset event that every wait resets, so a post made before the wait is kept
// and one post releases at most one wait.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

// Copies a log name into a 64-byte field: whole when shorter than 64 characters, else its
// first 63. A null name leaves the field as it was.
void QvCopyObjectName(char (&dst)[64], const char* name);

class CQvEvent {
public:
    CQvEvent();
    virtual ~CQvEvent();
    void SetName(const char* name);
    int Create();
    void Close();
    void Reset();
    int Wait();
    int WaitTime(unsigned int ms);
    int Post();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cond;
        bool signalled = false;
    };
    std::unique_ptr<State> m_pHandle;
    char m_szName[64];
};
