// gRPC's default EventEngine, made at its first use instead of with the first channel. gRPC 1.51
// gives every channel the default engine (it adds one to the channel's arguments when they
// carry none), and the built-in engine starts a pool of one thread per core and a timer thread
// as it is made. The tool's connection does its work through gRPC's older I/O layer, whose
// threads gRPC's start makes anyway: in the tool's runs nothing calls the engine, so its nine
// threads were made, never ran anything, and were joined at the end. InstallLazyEventEngine
// puts a factory in place whose engine hands every call to the built-in one, made at the first
// call.
#pragma once

namespace zolvactl::client {

// Before gRPC's start (the first credentials or channel); the first call of the engine given
// out resets gRPC's factory to the built-in one.
void InstallLazyEventEngine();

}  // namespace zolvactl::client
