#pragma once

// Makes this process not dumpable for the rest of its life: no core file,
// and no ptrace or /proc/PID/mem by the same user, for a process that holds
// a client secret, a token or a signing key from its first instruction (its
// environment) to its exit. Call it first thing in main.
void hold_secrets_undumpable();
