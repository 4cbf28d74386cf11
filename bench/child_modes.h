#pragma once

// A bench that runs a download manager is also the executable the manager starts its download
// children from: its fork server and download children are this program started with a child
// flag, as the real program is. Started so, the bench acts as that child. Run as a bench again
// instead, each such child would start a manager, and so a fork server, of its own, without end,
// and every one killed for not answering would leave its temporary folder behind.

#include <optional>
#include <string>

#include "engines/isolation/child_process.h"
#include "engines/isolation/children.h"

namespace tolv::bench {

// The child's exit code when `argv` asks for a child; nothing for the bench itself.
inline std::optional<int> run_as_child(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--tolv-download") return run_download(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--tolv-forkserver") return run_fork_server(argc, argv);
    return std::nullopt;
}

}  // namespace tolv::bench
