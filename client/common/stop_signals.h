#pragma once

#include <functional>

// SIGINT, SIGTERM and SIGHUP: the signals that stop a tool.
//
// A thread starts with the signal mask of the thread that starts it, and a
// signal sent to the process goes to any thread that does not block it. One
// thread started with these open (a store's writer, libcurl's resolver)
// would take a stop signal meant for the batch run's watch and end the whole
// process by it, without a summary and with photos claimed. So every tool
// blocks them first thing in main, before any thread can start, and then
// either watches them (the batch run) or has them end it as they did
// before they were blocked (run_ended_by_stop_signals).

// Blocks the stop signals in the calling thread, and so in every thread it
// starts from now on.
void block_stop_signals();

// Runs `work` on a thread of its own while this one waits for a stop signal.
// One that comes before `work` returns ends the process at once by the
// signal's default action, as if it had never been blocked: nothing more is
// written, no destructor runs. Where no thread can be started, `work` runs
// here, and a signal that came meanwhile ends the process once it returns.
void run_ended_by_stop_signals(const std::function<void()>& work);

// A tool's whole main: blocks the stop signals and runs `tool` as
// run_ended_by_stop_signals() runs its work; returns the tool's status.
int main_ended_by_stop_signals(int (*tool)(int, char**), int argc, char* argv[]);
