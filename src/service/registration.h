// The node service's part of the program-load set-up: the framework files "MorvekService"
// with the BN256 suite and its constructor, the service's message records are registered,
// and the package's process-wide registries are built.
//
// Runs its work once per process however often it is called, from any task, before any
// service exists. A framework that refuses the service ends the process with a fatal line.
#pragma once

namespace service {

void RegisterService();

}  // namespace service
