// The signals that ask a program to end (SIGTERM: logout, shutdown, a second start; SIGINT:
// Ctrl+C) turned into a call on the user interface thread, where the program can end in
// order. The handler itself only writes the signal's number into a pipe, which is
// async-signal-safe; a socket notifier on the pipe's other end makes the call from the
// event loop, also from a nested one (an open message box).
#pragma once

#include <QObject>
#include <csignal>
#include <functional>

class QSocketNotifier;

class CExitSignals : public QObject {
public:
    // From now on SIGTERM and SIGINT call onSignal(signal) on this thread's event loop
    // instead of ending the process. Signals that came before are not called. One watcher
    // at a time.
    explicit CExitSignals(std::function<void(int)> onSignal, QObject* parent = nullptr);
    // The dispositions from before come back.
    ~CExitSignals() override;
    CExitSignals(const CExitSignals&) = delete;
    CExitSignals& operator=(const CExitSignals&) = delete;

private:
    void OnReadable();

    std::function<void(int)> m_onSignal;
    QSocketNotifier* m_pNotifier = nullptr;
    bool m_bWatching = false;
    struct sigaction m_oldTerm {};
    struct sigaction m_oldInt {};
};
