#pragma once
// The kit's verifier and virtual machine as the filter driver runs them over its conditions
// (platform/ConditionMachine.h). The library installs it when it loads, so every process that
// holds the kit, a host that only loads the shared library included, gives the emulated driver
// the same contract the real driver keeps: the bytecode the rule provider compiled, run over
// the operation's values with the casts and intersections, and nothing of the processes.
namespace Z::QB {

// Installs the machine (again): for a program that links the kit's static library without
// its static registrations.
void InstallDriverConditionMachine();

}  // namespace Z::QB
