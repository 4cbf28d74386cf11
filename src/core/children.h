#pragma once

// Entry routines of the two child modes. Each returns the process exit code.
namespace tolv {

// Download child: one job line on stdin, event lines on stdout, control lines after the job line.
int run_download(int argc, char** argv);

// Probe child: one request object on stdin, one reply on stdout.
int run_worker(int argc, char** argv);

}  // namespace tolv
