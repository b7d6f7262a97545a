// The program-load set-up: the registrations every process of the program needs before it
// reads, writes or sends a record or builds a server. The program entry calls it first;
// tests call it too.
//
// Runs its work once per process however often it is called, from any task. It starts no
// task of its own: the entry fixes the process's time zone around it while no other task
// exists.
#pragma once

namespace pellan {

// Registers the BN256 kinds and suite, makes sure the root Suite is there, registers the
// client API's framework messages, and files the node service ("MorvekService" with its
// constructor, its messages and its package registries).
void SetUpProgram();

}  // namespace pellan
