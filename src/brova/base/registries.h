// The package-level state of the base layer, in one list. Each registry lives in the .cc
// of its header, beside the lock that guards it, and is reached only through the functions
// named here; all of them are safe for concurrent access from multiple threads without any
// external synchronization.
//
// - Suites by name (suite.h: RegisterSuite, SuiteByName), suite.cc under a mutex. Holds
//   Ed25519 from its first use; other suites are filed at start.
// - Kind constructors by 8-byte tag (kind_registry.h: RegisterKindConstructor,
//   NewKindValue), kind_registry.cc under a read-write lock. Holds the Ed25519 kinds from
//   its first use; RegisterBn256Kinds (bn256_suite.h) files the BN256 ones.
//
// The process's suite objects (Ed25519Suite(), Bn256()) are made once and never change.
#pragma once

#include "brova/base/kind_registry.h"
#include "brova/base/suite.h"
