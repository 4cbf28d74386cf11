#pragma once

// The probe child mode of our own executable.
namespace tolv {

// Probe child: one request object on stdin, one reply on stdout.
int run_worker(int argc, char** argv);

}  // namespace tolv
