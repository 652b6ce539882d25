// Threads of the relay's own (signature checks, store, checkpoints) never take the stop and reload signals:
// those must reach the service thread, whose blocking wait only they cut short.
#pragma once
#include <csignal>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>

/** Starts body on a new thread with SIGINT and SIGTERM blocked, into out, named name when one is
 *  given (at most 15 bytes: what top -H, perf and /proc/<pid>/task/<tid>/comm show; a longer one is
 *  left unset). False when no thread could be made (out untouched). */
template <class Body> bool start_background_thread(std::thread &out, Body &&body, const char *name = nullptr) {
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, &previous);
    bool started = true;
    try {
        out = std::thread(std::forward<Body>(body));
    } catch (const std::system_error &) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started && name) pthread_setname_np(out.native_handle(), name);
    return started;
}
